// `ravo resource pull` of a generated 20,000-file tree (the shape of
// tree_pack_bench: 200 B to 8 KiB each, two-level fan-out) from the platform
// emulator, with an empty blob cache and with a warm one, beside
// `tar -c | tar -x` of the same tree; runs interleaved so drift hits all
// alike. Reports medians, ratios to tar, and pull's peak RSS (GNU time).
//   node bench/resource_pull_bench.mjs [runs]     (default 5)
//   RAVO_BIN (default build/ravo, the release build), RAVO_BENCH_SMALL_FILES
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { generatedTree, median, signedInEnv, timedRun } from './pull_bench_setup.mjs';

const runs = Number(process.argv[2] ?? 5);
const files = Number(process.env.RAVO_BENCH_SMALL_FILES ?? 20000);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-pull-bench-'));
const source = join(root, 'source');
const { entries, blobs } = generatedTree(files, source);

const platform = await startFakePlatform();
platform.hub.seedVersion('bench', entries, blobs);
const { zuvHome, env } = signedInEnv(platform, root);
const run = (cmd, args) => timedRun(cmd, args, env);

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

const tarMs = median(results['tar -c | tar -x'].map((r) => r.ms));
console.log(`${files} files, ${runs} runs, ${ravo}`);
for (const [name, rs] of Object.entries(results)) {
  const ms = median(rs.map((r) => r.ms));
  const rss = rs[0].rssKiB ? `  peak RSS ${(Math.max(...rs.map((r) => r.rssKiB)) / 1024).toFixed(1)} MB` : '';
  console.log(`${name.padEnd(18)} median ${ms.toFixed(0).padStart(6)} ms  ${(ms / tarMs).toFixed(2)}x tar${rss}`);
}
await platform.close();
rmSync(root, { recursive: true, force: true });
