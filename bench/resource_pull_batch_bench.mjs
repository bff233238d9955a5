// `ravo resource pull-batch` of 6 resources that share 60 of their 68 blobs
// each (108 distinct blobs, 64 KiB each) from the platform emulator, beside
// the six `ravo resource pull` runs one after another; both with empty
// caches, runs interleaved so drift hits both alike. Reports medians, the
// ratio of the two, and the bytes the batch fetched from the object store
// against the distinct bytes (1.0 when every blob moved once).
//   node bench/resource_pull_batch_bench.mjs [runs]     (default 5)
//   RAVO_BIN (default build/ravo, the release build)
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { median, signedInEnv, timedRun } from './pull_bench_setup.mjs';

const runs = Number(process.argv[2] ?? 5);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-pull-batch-bench-'));
const resources = 6;
const blobSize = 64 << 10;

let seed = 7n;
const next = () => { seed ^= (seed << 13n) & 0xffffffffffffffffn; seed ^= seed >> 7n; seed ^= (seed << 17n) & 0xffffffffffffffffn; return seed; };
const makeBlob = () => {
  const bytes = Buffer.alloc(blobSize);
  for (let j = 0; j < blobSize; j += 8) bytes.writeBigUInt64LE(next(), j);
  return { bytes, digest: `sha256:${createHash('sha256').update(bytes).digest('hex')}` };
};
const sharedBlobs = Array.from({ length: 60 }, makeBlob);
const platform = await startFakePlatform();
const distinct = new Map();
for (let r = 0; r < resources; r++) {
  const own = Array.from({ length: 8 }, makeBlob);
  const blobs = new Map();
  const entries = [...sharedBlobs, ...own].map((b, i) => {
    blobs.set(b.digest, b.bytes);
    distinct.set(b.digest, b.bytes.length);
    return { path: `f${String(i).padStart(2, '0')}.bin`, type: 'file', executable: false, blobDigest: b.digest, symlinkTarget: null };
  });
  platform.hub.seedVersion(`res${r}`, entries, blobs);
}
const distinctBytes = [...distinct.values()].reduce((a, b) => a + b, 0);

const { zuvHome, env } = signedInEnv(platform, root);
const run = async (args) => (await timedRun(ravo, args, env)).ms;

const fresh = () => {
  rmSync(join(zuvHome, 'cache'), { recursive: true, force: true });
  rmSync(join(root, 'dest'), { recursive: true, force: true });
};
const dirs = Array.from({ length: resources }, (_, r) => join(root, 'dest', `res${r}`));
const servedBytes = () => platform.objectStore.requests
  .filter((q) => q.method === 'GET')
  .reduce((sum, q) => sum + (distinct.get(decodeURIComponent(q.path.replace(/^\/bucket\//, ''))) ?? 0), 0);
let ratio = 0;
const sides = {
  'pull-batch': async () => {
    fresh();
    platform.objectStore.requests.length = 0;
    const requests = dirs.map((dir, r) => ({ key: `k${r}`, kind: 'skill', resourceId: `res${r}`, dir }));
    const ms = await run(['resource', 'pull-batch', '--requests-json', JSON.stringify({ requests })]);
    ratio = servedBytes() / distinctBytes;
    return ms;
  },
  '6 x pull': async () => {
    fresh();
    let ms = 0;
    for (let r = 0; r < resources; r++) {
      rmSync(join(zuvHome, 'cache'), { recursive: true, force: true });
      ms += await run(['resource', 'pull', 'skill', `res${r}`, dirs[r]]);
    }
    return ms;
  },
};

const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (const side of Object.values(sides)) await side();  // warm up
for (let i = 0; i < runs; i++) for (const [name, side] of Object.entries(sides)) results[name].push(await side());
const batchMs = median(results['pull-batch']);
const singleMs = median(results['6 x pull']);
console.log(`${resources} resources, ${distinct.size} distinct blobs (${(distinctBytes / 1048576).toFixed(1)} MiB), ${runs} runs, ${ravo}`);
console.log(`pull-batch  median ${batchMs.toFixed(0).padStart(6)} ms`);
console.log(`6 x pull    median ${singleMs.toFixed(0).padStart(6)} ms`);
console.log(`batch / six pulls ${(batchMs / singleMs).toFixed(2)}x; bytes fetched / distinct bytes ${ratio.toFixed(2)}`);
await platform.close();
rmSync(root, { recursive: true, force: true });
