// `ravo resource push` of a generated tree to the loopback platform emulator
// with an empty hub and an empty blob cache (every blob is uploaded through
// the object store and committed), beside `tar -c | tar -x` copying the same
// tree on the same disk. Runs are interleaved so machine drift falls on both;
// medians and their ratio are printed for two trees: many small files, and a
// few large ones (the shapes of tree_pack_bench).
//
//   RAVO_BIN=build/ravo node bench/resource_push.mjs [runs]   (default 5)
//   RAVO_BENCH_SMALL_FILES, RAVO_BENCH_LARGE_FILES, RAVO_BENCH_LARGE_MB
//   change the sizes (defaults 20000 files; 3 files of 200 MB).
import { spawn } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { makeHome, baseEnv, RAVO } from '../tests/e2e/helpers.mjs';

const runs = Number(process.argv[2] ?? 5);
const envNumber = (name, fallback) => Number(process.env[name] || fallback);
const work = mkdtempSync(join(tmpdir(), 'ravo-push-bench-'));

function makeSmallTree(root, files) {
  const buf = Buffer.alloc(8208);
  for (let i = 0; i < files; i++) {
    const dir = join(root, `d${String(i % 40).padStart(2, '0')}`, `s${String(Math.floor(i / 40) % 25).padStart(2, '0')}`);
    mkdirSync(dir, { recursive: true });
    randomFillSync(buf);
    writeFileSync(join(dir, `f${i}.txt`), buf.subarray(0, 200 + (buf.readUInt32LE(0) % 8000)));
  }
}

function makeLargeTree(root, files, mb) {
  mkdirSync(root, { recursive: true });
  const chunk = Buffer.alloc(1 << 20);
  for (let f = 0; f < files; f++) {
    const fd = openSync(join(root, `large${f}.bin`), 'w');
    for (let m = 0; m < mb; m++) writeSync(fd, randomFillSync(chunk));
    closeSync(fd);
  }
}

const run = (argv, env) => new Promise((resolve, reject) => {
  const started = performance.now();
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.on('close', (code) => (code === 0 ? resolve(performance.now() - started) : reject(new Error(`${argv.join(' ')} exited ${code}: ${stderr}`))));
});

// One push into a fresh hub and a fresh state directory: nothing is present
// anywhere, so every blob travels.
async function pushOnce(tree, n) {
  const platform = await startFakePlatform();
  const home = makeHome();
  try {
    const cred = platform.addCredential();
    home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, user: cred.user } } });
    return await run([RAVO, 'resource', 'push', 'bench', `bench-${n}`, tree, '--ref', 'latest'], baseEnv(home, platform));
  } finally {
    await platform.close();
    home.cleanup();
  }
}

async function tarOnce(tree) {
  const dest = mkdtempSync(join(work, 'tar-'));
  try {
    return await run(['sh', '-c', `tar -cf - -C "${tree}" . | tar -xf - -C "${dest}"`], process.env);
  } finally {
    rmSync(dest, { recursive: true, force: true });
  }
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };

async function compare(name, tree) {
  await pushOnce(tree, 'warm');  // page cache warm for both sides
  await tarOnce(tree);
  const push = [];
  const tar = [];
  for (let r = 0; r < runs; r++) {
    push.push(await pushOnce(tree, r));
    tar.push(await tarOnce(tree));
  }
  const p = median(push);
  const t = median(tar);
  console.log(`${name.padEnd(12)} ravo push ${p.toFixed(0).padStart(7)} ms   tar -c | tar -x ${t.toFixed(0).padStart(7)} ms   ratio ${(p / t).toFixed(2)}   (medians of ${runs})`);
}

try {
  const small = join(work, 'small');
  const large = join(work, 'large');
  const smallFiles = envNumber('RAVO_BENCH_SMALL_FILES', 20000);
  const largeFiles = envNumber('RAVO_BENCH_LARGE_FILES', 3);
  const largeMB = envNumber('RAVO_BENCH_LARGE_MB', 200);
  makeSmallTree(small, smallFiles);
  await compare(`${smallFiles} files`, small);
  rmSync(small, { recursive: true, force: true });
  makeLargeTree(large, largeFiles, largeMB);
  await compare(`${largeFiles}x${largeMB} MB`, large);
} finally {
  rmSync(work, { recursive: true, force: true });
}
