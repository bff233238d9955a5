// `ravo resource shared` of a 100,000-resource listing from the platform
// emulator, beside `curl -s … | jq -r` printing the same lines, interleaved
// so drift hits both alike. The emulator answers from a prepared body, so
// both sides measure the client: the request, the parse, the lines.
// Checks once that both print the same bytes; reports medians, the ratio and
// ravo's peak RSS (GNU time).
//   node bench/resource_shared_bench.mjs [runs]     (default 7)
//   RAVO_BIN (default build/ravo, the release build), RAVO_BENCH_RESOURCES
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { signedInEnv } from './pull_bench_setup.mjs';
import { json } from '../tests/e2e/platform/router.mjs';

const runs = Number(process.argv[2] ?? 7);
const count = Number(process.env.RAVO_BENCH_RESOURCES ?? 100000);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-shared-bench-'));

const platform = await startFakePlatform();
platform.hub.seedResources(count, (i) => ({
  kind: ['skill', 'plugin', 'design-system', 'project'][i % 4],
  ownerMemberId: `member-${String(i % 97).padStart(4, '0')}`,
  metadata: { title: `Design system ${i}`, tags: ['brand', 'web'], updatedBy: 'member-0001' },
}));
const body = JSON.stringify({ resources: [...platform.hub.resources.values()].map((r) => r.record) });
platform.override('GET', '/api/v1/resources', (req, res) => json(res, 200, body));
const { cred, env } = signedInEnv(platform, root);

// Runs a command without blocking the emulator that shares this process;
// keeps standard output only when asked to.
function run(cmd, args, { keep = false } = {}) {
  return new Promise((resolveRun, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(cmd, args, { env, stdio: ['ignore', keep ? 'pipe' : 'ignore', 'pipe'] });
    const out = [];
    let stderr = '';
    if (keep) child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`${cmd} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolveRun({ ms, stderr, stdout: Buffer.concat(out) });
    });
  });
}

const jqLines = '.resources[] | "\\(.id)\\t\\(.kind)\\towner=\\(.ownerMemberId)"';
const curlJq = `curl -s -H 'Authorization: Bearer ${cred.controlKey}' '${platform.url}/api/v1/resources' | jq -r '${jqLines}'`;
const sides = {
  'ravo resource shared': async () => {
    const r = await run('/usr/bin/time', ['-f', '%M', ravo, 'resource', 'shared']);
    return { ms: r.ms, rssKiB: Number(r.stderr.trim().split('\n').pop()) };
  },
  'curl -s | jq -r': () => run('sh', ['-c', curlJq]),
};

const [ours, theirs] = await Promise.all([run(ravo, ['resource', 'shared'], { keep: true }), run('sh', ['-c', curlJq], { keep: true })]);
if (!ours.stdout.equals(theirs.stdout)) throw new Error('ravo and jq printed different lines');
const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (let i = 0; i < runs; i++) for (const [name, side] of Object.entries(sides)) results[name].push(await side());

const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const baseMs = median(results['curl -s | jq -r'].map((r) => r.ms));
console.log(`${count} resources (${(body.length / 1e6).toFixed(1)} MB), ${runs} runs, ${ravo}`);
for (const [name, rs] of Object.entries(results)) {
  const ms = median(rs.map((r) => r.ms));
  const rss = rs[0].rssKiB ? `  peak RSS ${(Math.max(...rs.map((r) => r.rssKiB)) / 1024).toFixed(1)} MB` : '';
  console.log(`${name.padEnd(22)} median ${ms.toFixed(0).padStart(6)} ms  ${(ms / baseMs).toFixed(2)}x curl|jq${rss}`);
}
await platform.close();
rmSync(root, { recursive: true, force: true });
