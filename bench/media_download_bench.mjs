// `ravo media asset get` of a 200 MB video from the loopback emulator beside
// `curl -o` of the same presigned URL, and beside `curl -o` followed by
// `sync FILE`; runs interleaved so drift hits all alike. Reports medians,
// the ratios to curl and the peak RSS (GNU time). ravo's time includes
// fetching the asset record and syncing the file to disk.
//   node bench/media_download_bench.mjs [runs]     (default 5)
//   RAVO_BIN (default build/ravo, the release build), RAVO_BENCH_MEDIA_MB (default 200)
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { signedInEnv, timedRun } from './pull_bench_setup.mjs';

const runs = Number(process.argv[2] ?? 5);
const megabytes = Number(process.env.RAVO_BENCH_MEDIA_MB ?? 200);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-media-bench-'));

const platform = await startFakePlatform();
const size = megabytes * 1000 * 1000;
const video = platform.media.addAsset({ kind: 'video', mime_type: 'video/mp4', bytes: randomBytes(size), url_expires_in_seconds: 3600 });
const { env } = signedInEnv(platform, root);

// Runs a command under GNU time; %M is the child's peak resident set in
// KiB, on the last line.
async function timed(cmd, args) {
  const { ms, stderr } = await timedRun('/usr/bin/time', ['-f', '%M', cmd, ...args], env);
  return { ms, rssKiB: Number(stderr.trim().split('\n').pop()) };
}

const ravoDir = join(root, 'ravo-out');
const curlFile = join(root, 'curl.mp4');
const checkSize = (path) => { if (statSync(path).size !== size) throw new Error(`${path} has ${statSync(path).size} bytes`); };
const sides = {
  'ravo media asset get': async () => {
    rmSync(ravoDir, { recursive: true, force: true });
    const r = await timed(ravo, ['media', 'asset', 'get', video.asset_id, '--out-dir', ravoDir]);
    checkSize(join(ravoDir, 'images', `${video.asset_id}.mp4`));
    return r;
  },
  // The same with the file synced to disk afterwards, as ravo does before
  // it renames the file into place: the cost of a download that survives a
  // crash.
  'curl -o; sync FILE': async () => {
    rmSync(curlFile, { force: true });
    const url = platform.media.assetResponse(video.asset_id).url;
    const r = await timed('sh', ['-c', 'curl -sSf -o "$1" "$2" && sync "$1"', 'sh', curlFile, url]);
    checkSize(curlFile);
    return r;
  },
  'curl -o': async () => {
    rmSync(curlFile, { force: true });
    const r = await timed('curl', ['-sSf', '-o', curlFile, platform.media.assetResponse(video.asset_id).url]);
    checkSize(curlFile);
    return r;
  },
};

// Every run starts with nothing dirty in the page cache: the write-back of
// the previous run's file (curl's is left to the kernel) would otherwise
// compete with the next run's writes and its sync.
const settle = () => new Promise((resolveSync) => spawn('sync', [], { stdio: 'ignore' }).on('close', resolveSync));
const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (const side of Object.values(sides)) { await settle(); await side(); }  // warm the page cache and the emulator
for (let i = 0; i < runs; i++) {
  for (const [name, side] of Object.entries(sides)) {
    await settle();
    results[name].push(await side());
  }
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const curlMs = median(results['curl -o'].map((r) => r.ms));
console.log(`${megabytes} MB video, ${runs} runs, ${ravo}`);
for (const [name, rs] of Object.entries(results)) {
  const ms = median(rs.map((r) => r.ms));
  const rss = (Math.max(...rs.map((r) => r.rssKiB)) / 1024).toFixed(1);
  console.log(`${name.padEnd(24)} median ${ms.toFixed(0).padStart(6)} ms  ${(ms / curlMs).toFixed(2)}x curl  peak RSS ${rss} MB`);
}
await platform.close();
rmSync(root, { recursive: true, force: true });
