// `ravo share get` beside `curl` of the same endpoint (the whole command is
// one request), and `ravo share project-status` of 50,000 and 100,000
// publications beside `curl -s … | jq` counting them, all interleaved so
// drift hits every side alike. The emulator answers the listings from
// prepared bodies, so the sides measure the client. Checks once that ravo
// and jq count the same; reports medians and ratios.
//   node bench/share_bench.mjs [runs]     (default 7)
//   RAVO_BIN (default build/ravo, the release build)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { signedInEnv } from './pull_bench_setup.mjs';
import { json } from '../tests/e2e/platform/router.mjs';

const runs = Number(process.argv[2] ?? 7);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-share-bench-'));
const SLUG = '3f2b8c1e-9d4a-4b6e-8f10-2a3b4c5d6e7f';

const platform = await startFakePlatform();
platform.hub.seedVersion('r1', [], new Map(), 'published');
const { cred, env } = signedInEnv(platform, root);

// A project of `count` publications, about 160 bytes each, half of them stopped.
const uuid = (i) => `${i.toString(16).padStart(8, '0')}-0000-4000-8000-000000000000`;
for (const count of [50000, 100000]) {
  const projectId = `p${count}`;
  const publications = Array.from({ length: count }, (_, i) => ({
    sourceFileId: `file-${i}`, sourceFilePath: `docs/section-${i % 100}/page-${i}.md`, slug: uuid(i),
    status: i % 2 ? 'stopped' : 'active', url: platform.shares.viewerURL(projectId, uuid(i)),
  }));
  const body = JSON.stringify({ projectId, bindingExists: true, publications });
  platform.override('GET', `/api/v1/collab/projects/${projectId}/share-status`, (req, res) => json(res, 200, body));
}

function run(cmd, args) {
  return new Promise((resolveRun, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    let stderr = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`${cmd} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolveRun({ ms, stdout: Buffer.concat(out).toString() });
    });
  });
}

const curl = (path) => `curl -s -H 'Authorization: Bearer ${cred.controlKey}' '${platform.url}${path}'`;
const publishArgs = ['share', 'publish', 'r1', '--project-id', 'p1', '--slug', SLUG, '--source-key', 's', '--source-file-path', 'a', '--entry-path', 'a', '--name', 'n'];
await run(ravo, publishArgs);

const sides = {
  'ravo share get': () => run(ravo, ['share', 'get', 'r1', SLUG]),
  'curl share': () => run('sh', ['-c', `${curl(`/api/v1/resources/r1/shares/${SLUG}`)} >/dev/null`]),
  'ravo project-status 50k': () => run(ravo, ['share', 'project-status', 'p50000']),
  'curl | jq 50k': () => run('sh', ['-c', `${curl('/api/v1/collab/projects/p50000/share-status')} | jq '.publications | length'`]),
  'ravo project-status 100k': () => run(ravo, ['share', 'project-status', 'p100000']),
};

for (const count of [50000, 100000]) {
  const ours = await run(ravo, ['share', 'project-status', `p${count}`]);
  if (ours.stdout !== `Project p${count}: ${count} share bindings\n`) throw new Error(`ravo counted: ${ours.stdout}`);
}
const jq = await sides['curl | jq 50k']();
if (jq.stdout.trim() !== '50000') throw new Error(`jq counted ${jq.stdout}`);

const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (let i = 0; i < runs; i++) for (const [name, side] of Object.entries(sides)) results[name].push((await side()).ms);
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
console.log(`${runs} runs, ${ravo}`);
for (const [name, ms] of Object.entries(m)) console.log(`${name.padEnd(26)} median ${ms.toFixed(1).padStart(8)} ms`);
console.log(`share get / curl:                    ${(m['ravo share get'] / m['curl share']).toFixed(2)}x (at most 1.0x)`);
console.log(`project-status 50k / curl|jq:        ${(m['ravo project-status 50k'] / m['curl | jq 50k']).toFixed(2)}x (at most 1.0x)`);
console.log(`project-status 100k / 50k:           ${(m['ravo project-status 100k'] / m['ravo project-status 50k']).toFixed(2)}x (at most 2.2x)`);
await platform.close();
rmSync(root, { recursive: true, force: true });
