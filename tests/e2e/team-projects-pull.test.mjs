// `ravo team-projects pull` against the emulated platform: one exactly
// authorised version staged into an empty sibling of the live directory,
// every refused authorisation leaving nothing behind, and the races of
// another party with the stage refused without touching what is not the
// pull's. The live directory is compared byte for byte, and by identity,
// after every run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lstatSync, mkdirSync, readdirSync, renameSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { baseEnv, runRavo, signedInPlatform, sleep, startRavo, treeEntries, treeSnapshot } from './helpers.mjs';

const WORKSPACE = 'ws-team';
const tree = {
  'index.html': { file: '<h1>v1</h1>\n' },
  assets: { dir: true },
  'assets/app.js': { file: 'console.log(1)\n' },
  'assets/run.sh': { file: '#!/bin/sh\n', exec: true },
  'assets/copy.js': { file: 'console.log(1)\n' },
  'assets/home': { link: '../index.html' },
  empty: { dir: true },
};
const staged = {
  assets: 'dir',
  'assets/app.js': 'file 644 console.log(1)\n',
  'assets/copy.js': 'file 644 console.log(1)\n',
  'assets/home': 'link ../index.html',
  'assets/run.sh': 'file 755 #!/bin/sh\n',
  empty: 'dir',
  'index.html': 'file 644 <h1>v1</h1>\n',
};
const entryCount = Object.keys(tree).length;

async function session(t) {
  const { platform, home } = await signedInPlatform(t);
  const work = join(home.dir, 'projects');
  const live = join(work, 'site');
  mkdirSync(join(live, 'src'), { recursive: true });
  writeFileSync(join(live, 'index.html'), '<h1>live, unsaved</h1>\n');
  writeFileSync(join(live, 'src', 'main.js'), 'edited\n');
  symlinkSync('../index.html', join(live, 'src', 'home'));
  const { entries, blobs } = treeEntries(tree);
  const { project, version } = platform.teamProjectPulls.seedProject(WORKSPACE, { projectId: 'proj-1', entries, blobs });
  const env = baseEnv(home, platform, { RAVO_WORKSPACE_ID: WORKSPACE });

  const liveBefore = treeSnapshot(live);
  const liveIno = lstatSync(live).ino;
  const assertLiveUntouched = (what) => {
    const st = lstatSync(live);
    assert.ok(st.isDirectory() && !st.isSymbolicLink(), `${what}: live dir is still a directory`);
    assert.equal(st.ino, liveIno, `${what}: live dir is the same directory`);
    assert.deepEqual(treeSnapshot(live), liveBefore, `${what}: live dir byte for byte`);
  };
  let stages = 0;
  const newStage = () => {
    const stage = join(work, `.site.mz-pull-stage-${++stages}`);
    mkdirSync(stage);
    return stage;
  };
  const pull = (stage, args = [], extraEnv = {}) => runRavo(
    ['team-projects', 'pull', 'proj-1', ...(stage ? [stage] : []), '--live-dir', live, '--expected-version', String(version.version), ...args],
    { ...env, ...extraEnv },
  );
  const objectGets = () => platform.objectStore.requests.filter((r) => r.method === 'GET').length;
  const resetKnobs = () => {
    const knobs = platform.teamProjectPulls;
    knobs.overrides = { plan: null, receipt: null };
    knobs.onRequest = { plan: null, receipt: null };
    knobs.delayMs = { plan: 0, receipt: 0 };
    knobs.forbid = { plan: false, receipt: false };
  };
  return { platform, home, env, work, live, project, version, pull, newStage, objectGets, assertLiveUntouched, resetKnobs };
}

const names = (dir) => readdirSync(dir).sort();

test('a pull stages the authorised version beside the live tree and prints the result or the receipt', async (t) => {
  const { platform, work, live, version, pull, newStage, objectGets, assertLiveUntouched } = await session(t);
  const stage = newStage();
  const r = await pull(stage, [], { RAVO_RESOURCE_PULL_PROFILE: '1' });
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'Staged proj-1 version 1 for authorized promotion\n');
  assert.deepEqual(treeSnapshot(stage), staged);
  assert.deepEqual(names(work), ['.site.mz-pull-stage-1', 'site']);
  assertLiveUntouched('text pull');
  assert.equal(objectGets(), 3, 'one presigned GET per distinct content');
  assert.ok(!platform.requests.some((q) => q.path.endsWith('/download')), 'no per-blob authorisation');

  const profile = JSON.parse(r.stderr);
  assert.equal(profile.kind, 'team-project');
  assert.equal(profile.resourceId, 'proj-1');
  assert.equal(profile.ref, 'published');
  assert.equal(profile.success, true);
  const phases = profile.phases.map((p) => p.name);
  for (const phase of ['validate_stage', 'load_profile', 'pull_plan', 'resolve_cache', 'materialize_snapshot', 'pull_receipt'])
    assert.ok(phases.includes(phase), phase);
  assert.deepEqual(phases.slice(0, 3), ['validate_stage', 'load_profile', 'pull_plan']);

  // Both authorisations were asked once each, in the workspace, with the
  // request and then the plan's binding.
  const asked = platform.teamProjectPulls.requests;
  assert.deepEqual(asked.map((q) => q.route), ['plan', 'receipt']);
  assert.deepEqual(asked[0].body, { expectedVersion: 1, ref: 'published' });
  assert.ok(asked.every((q) => q.headers['x-ravo-workspace-id'] === WORKSPACE));
  const binding = {
    workspaceId: WORKSPACE, resourceTeamId: WORKSPACE, viewerMemberId: 'member-user-1', ownerMemberId: 'member-owner-2',
    projectId: 'proj-1', resourceId: 'res_proj-1', ref: 'published', version: 1, versionId: version.id, manifestDigest: version.manifestDigest,
  };
  assert.deepEqual(asked[1].body, binding);

  // --json: the fresh receipt, its entry count last; every blob from the cache.
  const second = newStage();
  const j = await pull(second, ['--json']);
  assert.equal(j.code, 0, j.stderr);
  assert.equal(j.stderr, '');
  const receipt = JSON.parse(j.stdout);
  assert.deepEqual(Object.keys(receipt), ['schemaVersion', ...Object.keys(binding), 'lifecycleState', 'authorizedAt', 'expiresAt', 'manifestEntryCount']);
  assert.deepEqual({ ...receipt, authorizedAt: undefined, expiresAt: undefined },
    { schemaVersion: 1, ...binding, lifecycleState: 'active', authorizedAt: undefined, expiresAt: undefined, manifestEntryCount: entryCount });
  assert.equal(j.stdout.split('\n').length, 2);
  assert.deepEqual(treeSnapshot(second), staged);
  assert.equal(objectGets(), 3);
  assert.ok(live);
  assertLiveUntouched('json pull');
});

test('--authorize-only reports the exact version without a stage and downloads nothing', async (t) => {
  const { platform, home, version, env, objectGets, assertLiveUntouched } = await session(t);
  const authorize = (args) => runRavo(['team-projects', 'pull', ' proj-1 ', '--authorize-only', '--expected-version', '1', ...args], env);
  const text = await authorize([]);
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, `Authorized proj-1 version 1 (${entryCount} manifest entries)\n`);

  const j = await authorize(['--json']);
  assert.equal(j.code, 0, j.stderr);
  const out = JSON.parse(j.stdout);
  assert.equal(out.manifest, undefined);
  assert.equal(out.downloads, undefined);
  assert.equal(out.versionId, version.id);
  assert.equal(out.manifestEntryCount, entryCount);
  assert.equal(Object.keys(out).at(-1), 'manifestEntryCount');

  // A plan without its manifest: the count comes from the hub's manifest,
  // and is left out when that cannot be had; a count the platform put in
  // the plan itself is never passed off as the CLI's.
  platform.teamProjectPulls.overrides.plan = { manifest: undefined, downloads: undefined, manifestEntryCount: 999 };
  assert.equal((await authorize([])).stdout, `Authorized proj-1 version 1 (${entryCount} manifest entries)\n`);
  // Nor is a manifest that is not the plan's, from the hub or in the plan.
  const otherDigest = `sha256:${'b'.repeat(64)}`;
  platform.override('GET', `/api/v1/resources/manifests/${version.manifestDigest}`, { status: 200, body: { digest: otherDigest, entries: [] } }, 1);
  assert.equal((await authorize([])).stdout, 'Authorized proj-1 version 1\n');
  platform.teamProjectPulls.overrides.plan = (plan) => ({ ...plan, manifest: { ...plan.manifest, digest: otherDigest } });
  assert.equal((await authorize([])).stdout, 'Authorized proj-1 version 1\n');
  platform.teamProjectPulls.overrides.plan = { manifest: undefined, downloads: undefined };
  platform.override('GET', `/api/v1/resources/manifests/${version.manifestDigest}`, { status: 503, body: { error: 'unavailable' } });
  const uncounted = await authorize(['--json']);
  assert.equal(uncounted.code, 0, uncounted.stderr);
  assert.equal(JSON.parse(uncounted.stdout).manifestEntryCount, undefined);
  assert.equal((await authorize([])).stdout, 'Authorized proj-1 version 1\n');

  // The plan's checks hold here too.
  platform.teamProjectPulls.overrides.plan = { lifecycleState: 'suspended' };
  const refused = await authorize([]);
  assert.equal(refused.code, 1);
  assert.equal(refused.stderr, 'Error: invalid team project pull plan: workspace is not active\n');
  assert.equal(refused.stdout, '');
  assert.equal(objectGets(), 0);
  assert.ok(!platform.requests.some((q) => q.path.includes('/blobs/')));
  assert.ok(home);
  assertLiveUntouched('authorize-only');
});

test('arguments and the environment are checked first, with the stage left to its owner until it is validated', async (t) => {
  const { work, live, env, pull, newStage, platform, assertLiveUntouched } = await session(t);
  const stage = newStage();
  const run = (args, extraEnv = {}) => runRavo(['team-projects', 'pull', ...args], { ...env, ...extraEnv });
  const cases = [
    [['proj-1', stage, '--live-dir', live], 'Error: --expected-version must be non-negative\n'],
    [['proj-1', stage, '--live-dir', live, '--expected-version', '1', '--ref', 'latest'], 'Error: --ref must be published\n'],
    [['proj-1', stage, '--live-dir', live, '--expected-version', '1', '--ref', ' '], 'Error: --ref is required\n'],
    [[' ', stage, '--live-dir', live, '--expected-version', '1'], 'Error: projectId is required\n'],
    [['proj-1', stage, '--expected-version', '1'], 'Error: stageDir and --live-dir are required\n'],
    [['proj-1', join(work, '.other.mz-pull-stage-1'), '--live-dir', live, '--expected-version', '1'],
      'Error: stageDir must start with ".site.mz-pull-stage-"\n'],
    [['proj-1', stage, 'extra', '--live-dir', live], 'Error: accepts between 1 and 2 arg(s), received 3\n'],
  ];
  for (const [args, stderr] of cases) {
    const r = await run(args);
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stderr, stderr, args.join(' '));
    assert.equal(r.stdout, '');
  }
  assert.deepEqual(names(stage), [], 'a stage that was never validated is not the pull\'s to remove');
  assert.deepEqual(platform.teamProjectPulls.requests, []);

  // From a validated stage on, a failure cleans it up.
  const r = await pull(stage, [], { RAVO_WORKSPACE_ID: ' ' });
  assert.equal(r.stderr, 'Error: RAVO_WORKSPACE_ID is required for team project pull\n');
  assert.deepEqual(names(work), ['site']);
  assertLiveUntouched('argument checks');
});

test('every refused plan leaves no download, no stage and an untouched live directory', async (t) => {
  const { platform, work, pull, newStage, objectGets, assertLiveUntouched, resetKnobs } = await session(t);
  const knobs = platform.teamProjectPulls;
  const window = (fromNowMs, lengthMs) => (plan) => {
    const at = Date.now() + fromNowMs;
    return { ...plan, authorizedAt: new Date(at).toISOString(), expiresAt: new Date(at + lengthMs).toISOString() };
  };
  const fileEntry = (path) => ({ path, type: 'file', executable: false, blobDigest: `sha256:${'a'.repeat(64)}`, symlinkTarget: null });
  const withManifest = (entries) => (plan) => ({ ...plan, manifest: { digest: plan.manifestDigest, entries } });
  const cases = [
    [{ schemaVersion: 2 }, 'invalid team project pull plan: unsupported schema version'],
    [{ projectId: 'proj-2' }, 'invalid team project pull plan: project, ref, or version mismatch'],
    [{ ref: 'latest' }, 'invalid team project pull plan: project, ref, or version mismatch'],
    [{ version: 2 }, 'invalid team project pull plan: project, ref, or version mismatch'],
    [{ viewerMemberId: 'member-owner-2' }, 'invalid team project pull plan: incomplete authorization binding'],
    [{ resourceTeamId: 'team-1' }, 'invalid team project pull plan: incomplete authorization binding'],
    [{ manifestDigest: '' }, 'invalid team project pull plan: incomplete authorization binding'],
    [{ workspaceId: 'ws-other', resourceTeamId: 'ws-other' }, 'invalid team project pull plan: workspace mismatch'],
    [{ lifecycleState: undefined }, 'invalid team project pull plan: workspace is not active'],
    [{ lifecycleState: 'suspended' }, 'invalid team project pull plan: workspace is not active'],
    [window(0, 3000), 'stale team project pull plan: authorization expired'],
    [window(-10000, 2000), 'stale team project pull plan: authorization expired'],
    [{ authorizedAt: 'yesterday' }, 'stale team project pull plan: invalid authorizedAt'],
    [{ expiresAt: '2027-13-01T00:00:00Z' }, 'stale team project pull plan: invalid expiresAt'],
    ['forbid', 'authorize team project pull: API request failed with status 403: not_team_member'],
    [withManifest([fileEntry('../escape')]), 'stage team project: unsafe path escapes destination: ../escape'],
    [withManifest([{ path: 'l', type: 'symlink', executable: false, blobDigest: null, symlinkTarget: '../site/index.html' }]),
      'stage team project: unsafe path escapes destination: ../site/index.html'],
  ];
  for (const [override, error] of cases) {
    resetKnobs();
    if (override === 'forbid') knobs.forbid.plan = true;
    else knobs.overrides.plan = override;
    const stage = newStage();
    const r = await pull(stage);
    assert.equal(r.code, 1, error);
    assert.equal(r.stderr, `Error: ${error}\n`);
    assert.equal(r.stdout, '');
    assert.deepEqual(names(work), ['site'], `${error}: the stage is removed and nothing else is left`);
    assertLiveUntouched(error);
  }
  assert.equal(objectGets(), 0);
  assert.ok(!platform.requests.some((q) => q.path.includes('/blobs/')), 'nothing was authorised for download');
  assert.ok(!knobs.requests.some((q) => q.route === 'receipt'));
});

test('a receipt that does not confirm the plan removes the staged tree again', async (t) => {
  const { platform, work, pull, newStage, objectGets, assertLiveUntouched, resetKnobs } = await session(t);
  const knobs = platform.teamProjectPulls;
  const cases = [
    [() => { knobs.overrides.receipt = { versionId: 'ver_other' }; }, 'invalid team project pull receipt: authorization binding changed'],
    [() => { knobs.overrides.receipt = { lifecycleState: 'suspended' }; }, 'invalid team project pull receipt: workspace is not active'],
    [() => { knobs.overrides.receipt = (r) => ({ ...r, expiresAt: new Date(Date.parse(r.authorizedAt) + 3000).toISOString() }); },
      'stale team project pull receipt: authorization expired'],
    [() => { knobs.forbid.receipt = true; }, 'revalidate team project pull: API request failed with status 403: not_team_member'],
    [() => { platform.override('POST', '/api/v1/team-projects/proj-1/pull-receipt', { status: 500, body: { error: 'internal' } }, 1); },
      'revalidate team project pull: API request failed with status 500: internal'],
  ];
  for (const [arrange, error] of cases) {
    resetKnobs();
    arrange();
    const stage = newStage();
    const r = await pull(stage);
    assert.equal(r.code, 1, error);
    assert.equal(r.stderr, `Error: ${error}\n`);
    assert.deepEqual(names(work), ['site'], `${error}: the staged tree is gone, and no quarantine is left`);
    assertLiveUntouched(error);
  }
  assert.equal(objectGets(), 3, 'the first pull filled the cache; the others downloaded nothing');
  assert.equal(platform.requests.filter((q) => q.path.endsWith('/pull-receipt')).length, cases.length, 'each receipt asked once');
});

test('a host that stops reading before the result gets no kept stage: the output fails and the tree is removed', async (t) => {
  const { work, live, env, version, newStage, assertLiveUntouched } = await session(t);
  for (const args of [[], ['--json']]) {
    const stage = newStage();
    const run = startRavo(['team-projects', 'pull', 'proj-1', stage, '--live-dir', live, '--expected-version', String(version.version), ...args], env);
    run.child.stdin.end();
    run.child.stdout.destroy();
    const r = await run.exited;
    const what = args.includes('--json') ? 'receipt' : 'result';
    assert.equal(r.signal, null, 'not killed by the broken pipe');
    assert.equal(r.code, 1);
    assert.equal(r.stderr, `Error: write team project pull ${what}: write standard output failed\n`);
    assert.deepEqual(names(work), ['site'], `${what}: the staged tree is gone`);
    assertLiveUntouched(what);
  }
});

test('Ctrl-C while downloading or while the receipt is asked ends the pull with its stage removed', async (t) => {
  const { platform, work, live, env, version, newStage, assertLiveUntouched } = await session(t);
  let releaseReceipt;
  const moments = [
    ['downloading', () => platform.objectStore.scriptFault('stall-download', { times: 3 }),
      () => platform.objectStore.requests.some((q) => q.method === 'GET')],
    ['asking the receipt', () => { platform.teamProjectPulls.onRequest.receipt = () => new Promise((r) => { releaseReceipt = r; }); },
      () => platform.teamProjectPulls.requests.some((q) => q.route === 'receipt')],
  ];
  t.after(() => releaseReceipt?.());
  for (const [moment, arrange, reached] of moments) {
    platform.objectStore.faults.length = 0;
    arrange();
    const stage = newStage();
    const run = startRavo(['team-projects', 'pull', 'proj-1', stage, '--live-dir', live, '--expected-version', String(version.version)], env);
    run.child.stdin.end();
    while (!reached()) await sleep(10);
    run.child.kill('SIGINT');
    const r = await run.exited;
    assert.equal(r.code, 130, `${moment}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.deepEqual(names(work), ['site'], `${moment}: nothing half-written or quarantined is left`);
    assertLiveUntouched(moment);
  }
});

test('a presigned download that fails falls back to the per-blob authorisation', async (t) => {
  const { platform, pull, newStage, assertLiveUntouched } = await session(t);
  const { blobs } = treeEntries(tree);
  const [denied, forged] = [...blobs.keys()];
  platform.objectStore.scriptFault('deny-download', { digest: denied });
  platform.objectStore.scriptFault('wrong-bytes', { digest: forged });
  const stage = newStage();
  const r = await pull(stage);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(treeSnapshot(stage), staged);
  const perBlob = platform.requests.filter((q) => q.path.endsWith('/download')).map((q) => decodeURIComponent(q.path.split('/')[5]));
  assert.deepEqual(perBlob.sort(), [denied, forged].sort());
  assertLiveUntouched('fallback');
});

test('races while the plan is on its way are refused, and what is not the pull\'s is left alone', async (t) => {
  const { platform, work, live, pull, newStage, objectGets, assertLiveUntouched, resetKnobs } = await session(t);
  const knobs = platform.teamProjectPulls;
  const race = async (act) => {
    resetKnobs();
    const stage = newStage();
    knobs.delayMs.plan = 150;
    knobs.onRequest.plan = () => act(stage);
    return { stage, r: await pull(stage) };
  };

  // A file dropped into the stage: neither replaced nor removed.
  {
    const { stage, r } = await race((s) => writeFileSync(join(s, 'theirs.txt'), 'theirs\n'));
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: stage team project: stageDir became non-empty\n'
      + 'remove failed team project stage: stageDir became non-empty; refusing cleanup\n');
    assert.deepEqual(treeSnapshot(stage), { 'theirs.txt': 'file 644 theirs\n' });
    assertLiveUntouched('dropped file');
  }

  // The stage swapped for another directory: the new one is not the pull's.
  {
    const moved = join(work, 'moved-stage');
    const { stage, r } = await race((s) => { renameSync(s, moved); mkdirSync(s); writeFileSync(join(moved, 'kept'), 'x'); });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: stage team project: stageDir identity changed\n'
      + 'remove failed team project stage: stageDir identity changed; refusing cleanup\n');
    assert.deepEqual(names(stage), []);
    assert.deepEqual(treeSnapshot(moved), { kept: 'file 644 x' });
    assertLiveUntouched('swapped stage');
  }

  // The live directory replaced by a link: refused, the link's target never
  // touched, the pull's own stage removed.
  {
    const target = join(work, 'site-real');
    const before = treeSnapshot(live);
    const { stage, r } = await race(() => { renameSync(live, target); symlinkSync('site-real', live); });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: stage team project: --live-dir must be a real directory\n');
    assert.deepEqual(treeSnapshot(target), before);
    assert.ok(lstatSync(live).isSymbolicLink());
    assert.throws(() => lstatSync(stage), { code: 'ENOENT' });
    assert.deepEqual(names(work), ['.site.mz-pull-stage-1', '.site.mz-pull-stage-2', 'moved-stage', 'site', 'site-real']);
  }
  assert.equal(objectGets(), 0, 'nothing was downloaded');
});

test('a staged tree swapped for another directory while the receipt is asked is not reported as staged', async (t) => {
  const { platform, work, pull, newStage, assertLiveUntouched, resetKnobs } = await session(t);
  resetKnobs();
  const stage = newStage();
  const moved = join(work, 'moved-staged');
  platform.teamProjectPulls.onRequest.receipt = () => {
    renameSync(stage, moved);
    mkdirSync(stage);
    writeFileSync(join(stage, 'theirs.txt'), 'theirs\n');
  };
  const r = await pull(stage);
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, 'Error: verify staged team project: stageDir identity changed\n'
    + 'remove failed team project stage: stageDir identity changed; refusing cleanup\n');
  assert.deepEqual(treeSnapshot(stage), { 'theirs.txt': 'file 644 theirs\n' });
  assert.deepEqual(treeSnapshot(moved), staged);
  assertLiveUntouched('stage swapped during the receipt');
});
