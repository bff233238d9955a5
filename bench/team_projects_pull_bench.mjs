// `ravo team-projects pull` of a generated 20,000-file tree (the tree of
// resource_pull_bench) into an empty stage with an empty blob cache, beside
// `ravo resource pull` of the same version with an empty cache; runs
// interleaved so drift hits both alike. Reports the medians, the ratio
// (target: within 1.1x) and peak RSS (GNU time).
//   node bench/team_projects_pull_bench.mjs [runs]     (default 5)
//   RAVO_BIN (default build/ravo, the release build), RAVO_BENCH_SMALL_FILES
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { generatedTree, median, signedInEnv, timedRun } from './pull_bench_setup.mjs';

const runs = Number(process.argv[2] ?? 5);
const files = Number(process.env.RAVO_BENCH_SMALL_FILES ?? 20000);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-team-pull-bench-'));
const workspace = 'ws-bench';

const { entries, blobs } = generatedTree(files);
const platform = await startFakePlatform();
const { version } = platform.teamProjectPulls.seedProject(workspace, { projectId: 'bench', resourceId: 'bench-res', entries, blobs });
const { zuvHome, env } = signedInEnv(platform, root, { RAVO_WORKSPACE_ID: workspace });

const projects = join(root, 'projects');
const live = join(projects, 'site');
const stage = join(projects, '.site.mz-pull-stage-bench');
mkdirSync(live, { recursive: true });
const dest = join(root, 'dest');
const emptyCache = () => rmSync(join(zuvHome, 'cache'), { recursive: true, force: true });
// GNU time's %M: the child's peak resident set in KiB, on the last line.
const timed = async (args) => {
  const r = await timedRun('/usr/bin/time', ['-f', '%M', ravo, ...args], env);
  return { ms: r.ms, rssKiB: Number(r.stderr.trim().split('\n').pop()) };
};
const sides = {
  'team-projects pull': async () => {
    rmSync(stage, { recursive: true, force: true });
    mkdirSync(stage);
    emptyCache();
    return timed(['team-projects', 'pull', 'bench', stage, '--live-dir', live, '--expected-version', String(version.version)]);
  },
  'resource pull': async () => {
    rmSync(dest, { recursive: true, force: true });
    emptyCache();
    return timed(['resource', 'pull', 'project', 'bench-res', dest, '--ref', 'published']);
  },
};

const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (const side of Object.values(sides)) await side();  // warm the page cache and the emulator
for (let i = 0; i < runs; i++) for (const [name, side] of Object.entries(sides)) results[name].push(await side());

const medians = Object.fromEntries(Object.entries(results).map(([name, rs]) => [name, median(rs.map((r) => r.ms))]));
console.log(`${files} files, ${runs} runs, ${ravo}`);
for (const [name, rs] of Object.entries(results)) {
  const rss = (Math.max(...rs.map((r) => r.rssKiB)) / 1024).toFixed(1);
  console.log(`${name.padEnd(20)} median ${medians[name].toFixed(0).padStart(6)} ms  peak RSS ${rss} MB`);
}
const ratio = medians['team-projects pull'] / medians['resource pull'];
console.log(`team-projects pull / resource pull: ${ratio.toFixed(2)}x (target <= 1.10x)`);
await platform.close();
rmSync(root, { recursive: true, force: true });
