// Drives the built ravo as a black box.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, existsSync, writeFileSync, chmodSync, readdirSync, lstatSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { startFakePlatform } from './fake-platform.mjs';

export const RAVO = process.env.RAVO_BIN || resolve('build-asan/ravo');

// A scratch home with its own state directory; removed by cleanup().
export function makeHome() {
  const dir = mkdtempSync(join(tmpdir(), 'ravo-e2e-'));
  return {
    dir,
    zuvHome: join(dir, 'zuv'),
    config: join(dir, 'zuv', 'config.json'),
    readConfig() { return JSON.parse(readFileSync(this.config, 'utf8')); },
    writeConfig(value, mode = 0o600) {
      const text = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
      mkdirSync(this.zuvHome, { recursive: true, mode: 0o700 });
      writeFileSync(this.config, text, { mode });
      chmodSync(this.config, mode);
    },
    hasConfig() { return existsSync(this.config); },
    leftovers() { return existsSync(this.zuvHome) ? readdirSync(this.zuvHome).filter((f) => f.endsWith('.tmp')) : []; },
    cleanup() { rmSync(dir, { recursive: true, force: true }); },
  };
}

export function baseEnv(home, platform, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: home.dir,
    ZUV_HOME: home.zuvHome,
    RAVO_PROFILE: 'local',
    ...(platform ? { RAVO_API_URL: platform.url } : {}),
    ...extra,
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  return env;
}

// Starts ravo; the result has a line reader over stdout and a promise of the exit.
export function startRavo(args, env, { stdin = 'pipe', cwd } = {}) {
  const child = spawn(RAVO, args, { env, cwd, stdio: [stdin, 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  const lines = [];
  const waiters = [];
  const rl = createInterface({ input: child.stdout });
  rl.on('line', (line) => {
    stdout += `${line}\n`;
    lines.push(line);
    for (const w of [...waiters]) if (w.match(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolveExit) => {
    child.on('close', (code, signal) => resolveExit({ code, signal, stdout, stderr }));
  });
  return {
    child,
    exited,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    // Resolves with the first stdout line (already seen or coming) that `match` accepts.
    waitForLine(match) {
      const seen = lines.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((res) => waiters.push({ match, resolve: res }));
    },
  };
}

export async function runRavo(args, env, { input, cwd } = {}) {
  const run = startRavo(args, env, { cwd });
  if (input !== undefined) run.child.stdin.end(input);
  else run.child.stdin.end();
  return run.exited;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A directory as data, links never followed: "dir", "link <target>" or
// "file <mode> <content>" per relative path.
export function treeSnapshot(root) {
  const out = {};
  const walk = (dir, prefix) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const rel = prefix ? `${prefix}/${name}` : name;
      const st = lstatSync(path);
      if (st.isSymbolicLink()) out[rel] = `link ${readlinkSync(path)}`;
      else if (st.isDirectory()) { out[rel] = 'dir'; walk(path, rel); }
      else out[rel] = `file ${(st.mode & 0o777).toString(8)} ${readFileSync(path, 'utf8')}`;
    }
  };
  walk(root, '');
  return out;
}

// A tree (path -> { dir } | { file, exec } | { link } | { missing }) as the
// hub's manifest entries and the blobs they name (digest -> Buffer); a
// `missing` file names a blob that is left out.
export function treeEntries(tree) {
  const blobs = new Map();
  const digestOf = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;
  const entries = Object.entries(tree).map(([path, e]) => {
    if (e.dir) return { path, type: 'dir', executable: false, blobDigest: null, symlinkTarget: null };
    if (e.link !== undefined) return { path, type: 'symlink', executable: false, blobDigest: null, symlinkTarget: e.link };
    const bytes = Buffer.from(e.file ?? e.missing);
    if (e.file !== undefined) blobs.set(digestOf(bytes), bytes);
    return { path, type: 'file', executable: !!e.exec, blobDigest: digestOf(bytes), symlinkTarget: null };
  });
  return { entries, blobs };
}

// The fake platform and a home signed in to it (profile "local"), both
// gone when the test ends.
export async function signedInPlatform(t) {
  const platform = await startFakePlatform();
  const home = makeHome();
  t.after(async () => { home.cleanup(); await platform.close(); });
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, apiUrl: platform.url, user: cred.user } } });
  return { platform, home, cred };
}
