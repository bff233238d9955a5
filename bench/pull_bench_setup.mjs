// What the pull benchmarks share: the generated tree (the shape of
// tree_pack_bench: 200 B to 8 KiB per file, two-level fan-out, the same
// bytes every run); and what the other emulator benchmarks use too: a home
// signed in to the emulator, and timed runs that never block the emulator
// sharing the process.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// `files` files as manifest entries and blobs (digest -> Buffer); with
// `sourceDir`, also written there as a directory tree.
export function generatedTree(files, sourceDir) {
  // A deterministic generator (xorshift).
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
    if (sourceDir) {
      mkdirSync(join(sourceDir, d2), { recursive: true });
      writeFileSync(join(sourceDir, path), bytes);
    }
    const digest = `sha256:${createHash('sha256').update(bytes).digest('hex')}`;
    blobs.set(digest, bytes);
    entries.push({ path, type: 'file', executable: false, blobDigest: digest, symlinkTarget: null });
  }
  return { entries, blobs };
}

// A state directory under `root` signed in to `platform` (profile "local"),
// the environment that uses it, and the credential.
export function signedInEnv(platform, root, extra = {}) {
  const cred = platform.addCredential();
  const zuvHome = join(root, 'zuv');
  mkdirSync(zuvHome, { recursive: true, mode: 0o700 });
  writeFileSync(join(zuvHome, 'config.json'), JSON.stringify({ profiles: { local: { controlKey: cred.controlKey, apiUrl: platform.url, user: cred.user } } }), { mode: 0o600 });
  return { cred, zuvHome, env: { PATH: process.env.PATH, HOME: root, ZUV_HOME: zuvHome, RAVO_PROFILE: 'local', RAVO_API_URL: platform.url, ...extra } };
}

// Runs a command to its end: its wall time in ms and its standard error.
export function timedRun(cmd, args, env, options = {}) {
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

export const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
