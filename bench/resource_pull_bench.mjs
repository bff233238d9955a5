// `ravo resource pull` of a generated 20,000-file tree (the shape of
// tree_pack_bench: 200 B to 8 KiB each, two-level fan-out) from the platform
// emulator, with an empty blob cache and with a warm one, beside
// `tar -c | tar -x` of the same tree; runs interleaved so drift hits all
// alike. Reports medians, ratios to tar, and pull's peak RSS (GNU time).
//   node bench/resource_pull_bench.mjs [runs]     (default 5)
//   RAVO_BIN (default build/ravo, the release build), RAVO_BENCH_SMALL_FILES
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';

const runs = Number(process.argv[2] ?? 5);
const files = Number(process.env.RAVO_BENCH_SMALL_FILES ?? 20000);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-pull-bench-'));
const source = join(root, 'source');

// A deterministic generator (xorshift), so every run pulls the same bytes.
let seed = 42n;
const next = () => { seed ^= (seed << 13n) & 0xffffffffffffffffn; seed ^= seed >> 7n; seed ^= (seed << 17n) & 0xffffffffffffffffn; return seed; };
const entries = [];
const blobs = new Map();
const dirs = new Set();
for (let i = 0; i < files; i++) {
  const d1 = `d${String(i % 40).padStart(2, '0')}`;
  const d2 = `${d1}/s${String(Math.floor(i / 40) % 25).padStart(2, '0')}`;
  for (const d of [d1, d2]) if (!dirs.has(d)) { dirs.add(d); entries.push({ path: d, type: 'dir', executable: false, blobDigest: null, symlinkTarget: null }); }
  const size = 200 + Number(next() % 8000n);
  const bytes = Buffer.alloc(size);
  for (let j = 0; j < size; j += 8) bytes.writeBigUInt64LE(next(), Math.min(j, size - 8));
  const path = `${d2}/f${i}.txt`;
  mkdirSync(join(source, d2), { recursive: true });
  writeFileSync(join(source, path), bytes);
  const digest = `sha256:${createHash('sha256').update(bytes).digest('hex')}`;
  blobs.set(digest, bytes);
  entries.push({ path, type: 'file', executable: false, blobDigest: digest, symlinkTarget: null });
}

const platform = await startFakePlatform();
platform.hub.seedVersion('bench', entries, blobs);
const cred = platform.addCredential();
const zuvHome = join(root, 'zuv');
mkdirSync(zuvHome, { recursive: true, mode: 0o700 });
writeFileSync(join(zuvHome, 'config.json'), JSON.stringify({ profiles: { local: { controlKey: cred.controlKey, apiUrl: platform.url, user: cred.user } } }), { mode: 0o600 });
const env = { PATH: process.env.PATH, HOME: root, ZUV_HOME: zuvHome, RAVO_PROFILE: 'local', RAVO_API_URL: platform.url };

// Runs a command without blocking the emulator that shares this process.
function run(cmd, args, options = {}) {
  return new Promise((resolveRun, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'], ...options });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`${cmd} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolveRun({ ms, stderr });
    });
  });
}

const dest = join(root, 'dest');
const tarDest = join(root, 'tar-dest');
const pull = async () => {
  // GNU time's %M: the child's peak resident set in KiB, on the last line.
  const r = await run('/usr/bin/time', ['-f', '%M', ravo, 'resource', 'pull', 'skill', 'bench', dest]);
  return { ms: r.ms, rssKiB: Number(r.stderr.trim().split('\n').pop()) };
};
const sides = {
  'pull, empty cache': async () => { rmSync(dest, { recursive: true, force: true }); rmSync(join(zuvHome, 'cache'), { recursive: true, force: true }); return pull(); },
  'pull, warm cache': async () => { rmSync(dest, { recursive: true, force: true }); return pull(); },
  'tar -c | tar -x': async () => {
    rmSync(tarDest, { recursive: true, force: true });
    mkdirSync(tarDest);
    return run('sh', ['-c', `tar -C '${source}' -cf - . | tar -C '${tarDest}' -xf -`]);
  },
};

const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (const side of Object.values(sides)) await side();  // warm the page cache and the emulator
for (let i = 0; i < runs; i++) for (const [name, side] of Object.entries(sides)) results[name].push(await side());

const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const tarMs = median(results['tar -c | tar -x'].map((r) => r.ms));
console.log(`${files} files, ${runs} runs, ${ravo}`);
for (const [name, rs] of Object.entries(results)) {
  const ms = median(rs.map((r) => r.ms));
  const rss = rs[0].rssKiB ? `  peak RSS ${(Math.max(...rs.map((r) => r.rssKiB)) / 1024).toFixed(1)} MB` : '';
  console.log(`${name.padEnd(18)} median ${ms.toFixed(0).padStart(6)} ms  ${(ms / tarMs).toFixed(2)}x tar${rss}`);
}
await platform.close();
rmSync(root, { recursive: true, force: true });
