// ravo image, video and audio against the emulator's media modules: the
// tasks, their recoverable submissions under idempotency keys, downloads,
// and input images that must never reach the platform.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { baseEnv, runRavo, startRavo, signedInPlatform, sleep } from './helpers.mjs';

const CORPUS = resolve('tests/fuzz/corpus/image_decode');
const fixture = (name) => readFileSync(join(CORPUS, name));

async function mediaHome(t, extra = {}) {
  const ctx = await signedInPlatform(t);
  const out = join(ctx.home.dir, 'out');
  const env = baseEnv(ctx.home, ctx.platform, extra);
  const statePath = join(ctx.home.zuvHome, 'media', 'state.json');
  const state = () => (existsSync(statePath) ? JSON.parse(readFileSync(statePath, 'utf8')) : { assets: {}, recoveries: {} });
  const recoveries = () => Object.values(state().recoveries ?? {});
  const ravo = (args, opts) => runRavo(args, env, opts);
  return { ...ctx, out, env, state, recoveries, ravo };
}

const until = async (check, what, ms = 10000) => {
  for (const start = Date.now(); Date.now() - start < ms; await sleep(20)) if (check()) return;
  throw new Error(`timed out waiting for ${what}`);
};

const gen = (prompt) => ['image', 'gen', '--model', 'gpt-image-2', '--prompt', prompt];
const GEN = gen('a red fox');

test('image gen saves the result, sends one keyed submission and leaves no recovery', async (t) => {
  const m = await mediaHome(t, { RAVO_WORKSPACE_ID: 'ws-1' });
  m.platform.mediaTasks.script('image', ['succeeded']);
  const r = await m.ravo([...GEN, '--out-dir', m.out]);
  assert.equal(r.code, 0, r.stderr);
  const [sub] = m.platform.mediaTasks.submissions;
  assert.match(sub.key, /^ravo_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/);
  assert.equal(sub.body, '{"model":"gpt-image-2","prompt":"a red fox"}');
  assert.equal(sub.headers['x-ravo-workspace-id'], 'ws-1');
  const task = [...m.platform.mediaTasks.tasks.values()][0];
  const saved = join(m.out, 'images', `${task.assetId}.png`);
  assert.equal(r.stdout, `${saved}\n`);
  assert.equal(readFileSync(saved, 'utf8'), `PNG result of ${task.id}`);
  assert.match(r.stderr, /Model gpt-image-2 typically takes 20–90 seconds\.\n/);
  assert.deepEqual(m.recoveries(), []);
});

test('image gen --no-wait, get, cancel and get --wait', async (t) => {
  const m = await mediaHome(t);
  m.platform.mediaTasks.script('image', ['queued', 'running', 'succeeded']);
  const submitted = await m.ravo([...GEN, '--no-wait', '--json', '--quality', 'high', '--aspect-ratio', '16:9', '--resolution', '2K']);
  assert.equal(submitted.code, 0, submitted.stderr);
  const record = JSON.parse(submitted.stdout);
  assert.deepEqual(Object.keys(record), ['task_id', 'status', 'model', 'request_id', 'assets']);
  assert.equal(record.status, 'queued');
  assert.equal(m.platform.mediaTasks.submissions[0].body,
    '{"model":"gpt-image-2","prompt":"a red fox","output":{"aspect_ratio":"16:9","resolution":"2K"},"quality":"high"}');
  assert.deepEqual(m.recoveries(), [], 'a printed task needs no recovery');

  const get = await m.ravo(['image', 'get', ` ${record.task_id} `]);
  assert.equal(get.stdout, `${record.task_id}\nContinue: ravo image get ${record.task_id} --wait\n`);
  const cancel = await m.ravo(['image', 'cancel', record.task_id]);
  assert.equal(cancel.code, 0, cancel.stderr);
  assert.equal(cancel.stdout, '');
  const waited = await m.ravo(['image', 'get', record.task_id, '--wait']);
  assert.equal(waited.code, 1);
  assert.equal(waited.stderr, 'Error: media image task response has invalid status "cancelled"\n');
});

test('image capability checks fail before anything is uploaded or submitted', async (t) => {
  const m = await mediaHome(t);
  const img = join(m.home.dir, 'in.png');
  writeFileSync(img, fixture('rgba.png'));
  const cases = [
    [[...GEN, '--aspect-ratio', '4:3', '--resolution', '1K'],
      'unsupported --aspect-ratio "4:3" --resolution "1K" for model gpt-image-2; accepted combinations: 1:1/1K, 16:9/2K'],
    [['image', 'gen', '--model', 'flux-kontext', '--prompt', 'p', '--quality', 'high'],
      'model flux-kontext does not publish a quality capability; --quality is not supported for it'],
    [['image', 'edit', '--model', 'flux-kontext', '--prompt', 'p', ...Array(6).fill(['--image', img]).flat()],
      'model flux-kontext accepts at most 4 input images'],
    [[...GEN, '--no-wait', '-o', 'out.png'], '--no-wait cannot be combined with output path flags'],
  ];
  for (const [args, message] of cases) {
    const r = await m.ravo(args);
    assert.equal(r.stderr, `Error: ${message}\n`, args.join(' '));
  }
  assert.equal(m.platform.media.uploads.size, 0);
  assert.equal(m.platform.mediaTasks.submissions.length, 0);
});

test('image edit uploads each input once, in order, and reuses it on the next run', async (t) => {
  const m = await mediaHome(t);
  const a = join(m.home.dir, 'a.png');
  const b = join(m.home.dir, 'b.jpg');
  writeFileSync(a, fixture('rgba.png'));
  writeFileSync(b, fixture('grey.jpg'));
  const edit = ['image', 'edit', '--model', 'gpt-image-2', '--prompt', 'sketch', '--image', a, '--image', b, '--out-dir', m.out];
  for (let run = 0; run < 2; run++) {
    m.platform.mediaTasks.script('image', ['succeeded']);
    const r = await m.ravo(edit);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stderr, new RegExp(`^${a}: 566B → \\d+B\\n${b}: 379B → \\d+B\\n`));
  }
  const uploads = [...m.platform.media.uploads.keys()];
  assert.equal(uploads.length, 2, 'the second run reuses both assets');
  for (const sub of m.platform.mediaTasks.submissions)
    assert.deepEqual(JSON.parse(sub.body).images, uploads);
  assert.equal(Object.keys(m.state().assets).length, 2);
});

test('video gen follows a content redirect to the object store without platform headers', async (t) => {
  const m = await mediaHome(t, { RAVO_WORKSPACE_ID: 'ws-9' });
  const frame = join(m.home.dir, 'first.webp');
  writeFileSync(frame, fixture('lossy.webp'));
  m.platform.mediaTasks.script('video', ['succeeded']);
  m.platform.mediaTasks.videoContent.redirect = 307;
  const r = await m.ravo(['video', 'gen', '--model', 'wan-2.7', '--prompt', ' waves ', '--first-frame', frame, '--duration', '5', '--out-dir', m.out]);
  assert.equal(r.code, 0, r.stderr);
  const [sub] = m.platform.mediaTasks.submissions;
  const [assetId] = m.platform.media.uploads.keys();
  assert.equal(sub.body, `{"model":"wan-2.7","prompt":"waves","images":[{"asset_id":"${assetId}","role":"first_frame"}],"duration":5}`);
  const task = [...m.platform.mediaTasks.tasks.values()][0];
  const saved = join(m.out, 'videos', `${task.id}.mp4`);
  assert.equal(r.stdout, `${saved}\n`);
  assert.equal(readFileSync(saved, 'utf8'), 'fake mp4 bytes');
  const fetched = m.platform.objectStore.requests.filter((q) => q.method === 'GET' && q.path.includes('videos'));
  assert.equal(fetched.length, 1);
  for (const h of ['authorization', 'x-ravo-workspace-id', 'idempotency-key']) assert.equal(fetched[0].headers[h], undefined, h);

  m.platform.mediaTasks.videoContent.redirect = 302;
  const again = await m.ravo(['video', 'get', task.id, '--json', '-o', join(m.out, 'again.mp4')]);
  assert.equal(again.code, 0, again.stderr);
  assert.deepEqual(Object.keys(JSON.parse(again.stdout)), ['task_id', 'status', 'progress', 'content']);
  assert.equal(readFileSync(join(m.out, 'again.mp4'), 'utf8'), 'fake mp4 bytes');
});

test('audio speech and music send their values untrimmed; get continues a task', async (t) => {
  const m = await mediaHome(t);
  m.platform.mediaTasks.script('audio', ['succeeded']);
  const speech = await m.ravo(['audio', 'speech', '--model', 'eleven-v3', '--prompt', ' hi there ', '--voice', 'aria', '--out-dir', m.out]);
  assert.equal(speech.code, 0, speech.stderr);
  assert.equal(m.platform.mediaTasks.submissions[0].body, '{"model":"eleven-v3","parameters":{"text":" hi there "},"voice":"aria"}');
  assert.match(speech.stdout, new RegExp(`^${m.out}/audio/asset_[0-9a-f]+\\.mp3\\n$`));

  m.platform.mediaTasks.script('audio', ['queued', 'succeeded']);
  const music = await m.ravo(['audio', 'music', '--model', 'lyria-2', '--prompt', 'calm', '--duration', '30', '--no-wait']);
  assert.equal(music.code, 0, music.stderr);
  assert.equal(m.platform.mediaTasks.submissions[1].body, '{"model":"lyria-2","parameters":{"music_length_ms":30000,"prompt":"calm"}}');
  const [id, cont] = music.stdout.trimEnd().split('\n');
  assert.equal(cont, `Continue: ravo audio get ${id} --wait`);
  m.platform.mediaTasks.complete(id);
  const got = await m.ravo(['audio', 'get', id, '--json', '--out-dir', m.out]);
  assert.equal(got.code, 0, got.stderr);
  assert.equal(JSON.parse(got.stdout).status, 'succeeded');
  assert.equal(readdirSync(join(m.out, 'audio')).length, 2);
});

test('a 503 after the task was created keeps the record; the identical re-run gets that task back', async (t) => {
  const m = await mediaHome(t);
  m.platform.mediaTasks.script('image', ['succeeded']);
  m.platform.mediaTasks.fault('/api/v1/media/images/generations', { create: true, status: 503, body: { error: { message: 'busy' } } });
  const first = await m.ravo([...GEN, '--out-dir', m.out]);
  assert.equal(first.code, 1);
  assert.match(first.stderr, /The request may still be running\. Re-run the exact same command to safely continue with the same idempotency key\.\nError: media API request failed \(, HTTP 503\)\n$/);
  assert.equal(m.recoveries().length, 1);

  const second = await m.ravo([...GEN, '--out-dir', m.out]);
  assert.equal(second.code, 0, second.stderr);
  const [a, b] = m.platform.mediaTasks.submissions;
  assert.equal(a.key, b.key);
  assert.equal(a.body, b.body);
  assert.equal(m.platform.mediaTasks.created(), 1);
  assert.ok(existsSync(second.stdout.trim()));
  assert.deepEqual(m.recoveries(), []);
});

test('a failed submission keeps or drops its record as its answer says, and is never sent twice', async (t) => {
  const m = await mediaHome(t);
  const e = (code, extra = {}) => ({ error: { code, message: 'x' }, ...extra });
  const cases = [
    ['400', { create: false, status: 400, body: e('invalid_request') }, false, 'the media request is invalid (invalid_request, HTTP 400)'],
    ['402', { create: false, status: 402, body: e('insufficient_balance') }, false, 'insufficient credits; recharge before retrying (insufficient_balance, HTTP 402)'],
    ['409 in progress', { create: true, status: 409, body: e('request_in_progress') }, true, 'the same media request is still in progress (request_in_progress, HTTP 409)'],
    ['nested pending', { create: true, status: 502, body: e('output_recovery_pending') }, true, 'generation succeeded and output persistence is still pending (output_recovery_pending, HTTP 502)'],
    ['500 with a code', { create: true, status: 500, body: e('provider_error') }, false, 'the media provider could not complete the request (provider_error, HTTP 500)'],
    ['reused key', { create: false, status: 409, body: e('idempotency_key_reused', { original_task_id: 'img_9' }) }, false,
      'this Kinora job already submitted task "img_9" with different inputs. Retrieve that task by ID to recover its result. Use a new job only for an intentional new generation (idempotency_key_reused, HTTP 409)'],
    ['unknown code', { create: false, status: 400, body: e('some_code') }, false, 'media API request failed (some_code, HTTP 400)'],
    ['dropped', { drop: true }, true, null],
    ['307', { redirect: 307 }, false, 'media API request failed (, HTTP 307)'],
  ];
  for (const [name, fault, retained, message] of cases) {
    m.platform.mediaTasks.fault('/api/v1/media/images/generations', fault);
    const before = m.platform.mediaTasks.submissions.length;
    const requestsBefore = m.platform.requests.length;
    const r = await m.ravo(gen(`case ${name}`));
    assert.equal(r.code, 1, name);
    assert.equal(m.platform.mediaTasks.submissions.length, before + 1, `${name}: sent once`);
    const posts = m.platform.requests.slice(requestsBefore).filter((q) => q.method === 'POST');
    assert.equal(posts.length, 1, `${name}: no second POST, redirect or replay`);
    const hint = r.stderr.includes('The request may still be running.');
    assert.equal(hint, retained, `${name}: hint`);
    if (message) assert.match(r.stderr, new RegExp(`Error: ${message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\n$`), name);
    else assert.match(r.stderr, /Error: .+\n$/, name);
    const kept = m.recoveries().filter((rec) => rec.payload.prompt === `case ${name}`);
    assert.equal(kept.length, retained ? 1 : 0, `${name}: record`);
  }
});

test('ravo killed while submitting, while waiting or mid-download: the re-run pays for no second task', async (t) => {
  const phases = [
    ['submission', (m) => { m.platform.mediaTasks.script('image', ['succeeded']); m.platform.mediaTasks.fault('/api/v1/media/images/generations', { holdMs: 800 }); }, (m) => m.platform.mediaTasks.submissions.length === 1,
      async () => sleep(900)],
    ['wait', (m) => m.platform.mediaTasks.script('image', ['queued', 'succeeded']), (m) => m.platform.mediaTasks.submissions.length === 1,
      async (m) => m.platform.mediaTasks.complete([...m.platform.mediaTasks.tasks.keys()][0])],
    ['download', (m) => { m.platform.mediaTasks.script('image', ['succeeded']); m.platform.objectStore.scriptFault('stall-download'); },
      (m) => m.platform.objectStore.requests.some((q) => q.method === 'GET'), async (m) => m.platform.objectStore.releaseStalls?.()],
  ];
  await Promise.all(phases.map(async ([name, arrange, inFlight, settle]) => {
    const m = await mediaHome(t);
    arrange(m);
    const target = join(m.out, 'fox.png');
    const args = [...GEN, '-o', target];
    const run = startRavo(args, m.env);
    run.child.stdin.end();
    await until(() => inFlight(m), `${name} in flight`);
    await sleep(100);
    run.child.kill('SIGKILL');
    await run.exited;
    assert.equal(existsSync(target), false, `${name}: no file under the target name`);
    assert.equal(m.recoveries().length, 1, `${name}: the record outlives the kill`);
    const started = Date.now();
    await settle(m);
    const again = await m.ravo(args);
    assert.equal(again.code, 0, `${name}: ${again.stderr}`);
    assert.equal(m.platform.mediaTasks.created(), 1, `${name}: one task`);
    const [a, b] = m.platform.mediaTasks.submissions;
    assert.equal(b.key, a.key);
    assert.equal(b.body, a.body);
    assert.ok(readFileSync(target, 'utf8').startsWith('PNG result of'), name);
    assert.deepEqual(m.recoveries(), [], name);
    t.diagnostic(`${name}: re-run in ${Date.now() - started} ms`);
  }));
});

test('Ctrl-C during the wait exits 130 after the task and its continue line', async (t) => {
  const m = await mediaHome(t);
  m.platform.mediaTasks.script('image', ['queued', 'succeeded']);
  const run = startRavo([...GEN, '--out-dir', m.out], m.env);
  run.child.stdin.end();
  await until(() => m.platform.mediaTasks.submissions.length === 1, 'the submission');
  await sleep(200);
  run.child.kill('SIGINT');
  const r = await run.exited;
  assert.equal(r.code, 130);
  const [id] = m.platform.mediaTasks.tasks.keys();
  assert.equal(r.stderr.slice(r.stderr.indexOf('Task:')), `Task: ${id}\nContinue: ravo image get ${id} --wait\n`);
  assert.doesNotMatch(r.stderr, /generating with|⠋|\x1b\[2K/, 'no spinner unless standard error is a terminal');
  assert.equal(m.recoveries().length, 1);
  // The documented side effect: the identical command replays that task.
  m.platform.mediaTasks.complete(id);
  const again = await m.ravo([...GEN, '--out-dir', m.out]);
  assert.equal(again.code, 0, again.stderr);
  assert.equal(m.platform.mediaTasks.created(), 1);
});

// Inputs that must be refused before anything reaches the platform.
function pngHeader(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', Buffer.alloc(16)), chunk('IEND', Buffer.alloc(0))]);
}

function jpegWithSize(width, height) {
  const jpeg = Buffer.from(fixture('grey.jpg'));
  for (let i = 2; i < jpeg.length - 8; i++) {
    if (jpeg[i] === 0xff && (jpeg[i + 1] === 0xc0 || jpeg[i + 1] === 0xc2)) {
      jpeg.writeUInt16BE(height, i + 5);
      jpeg.writeUInt16BE(width, i + 7);
      return jpeg;
    }
  }
  throw new Error('no SOF marker in the fixture');
}

test('hostile input images are refused with nothing uploaded, submitted or recorded', async (t) => {
  const m = await mediaHome(t);
  const dir = join(m.home.dir, 'inputs');
  mkdirSync(dir);
  const file = (name, data) => { const p = join(dir, name); writeFileSync(p, data); return p; };
  const progressive = fixture('progressive.jpg');
  const sparse = join(dir, 'sparse.png');
  const fd = openSync(sparse, 'w');
  ftruncateSync(fd, 100 * 1024 * 1024 + 1);
  closeSync(fd);
  const fifo = join(dir, 'pipe.png');
  execFileSync('mkfifo', [fifo]);
  const cases = [
    [file('bomb.png', pngHeader(100000, 100000)), /image dimensions exceed the safe decoding limit: 100000x100000 exceeds 67108864 pixels/],
    [file('bomb.jpg', jpegWithSize(60000, 60000)), /image dimensions exceed the safe decoding limit: 60000x60000 exceeds 67108864 pixels/],
    [file('cut.jpg', progressive.subarray(0, Math.floor(progressive.length / 2))), /normalize input image .*cut\.jpg: decode image: Premature end of JPEG file\n/],
    [file('text.png', 'just some text\n'), /normalize input image .*text\.png: decode image metadata: /],
    [file('anim.gif', fixture('header.gif')), /normalize input image .*anim\.gif: unsupported image format: gif\n/],
    [file('empty.png', ''), /decode image: empty input/],
    [dir, /input image .*inputs is not a regular file/],
    [fifo, /input image .*pipe\.png is not a regular file/],
    [sparse, /input image .*sparse\.png is larger than the 100 MiB local safety limit/],
    [join(dir, 'missing.png'), /stat input image .*missing\.png: stat .*: no such file or directory/],
    ['  ', /input image path is empty/],
  ];
  const results = await Promise.all(cases.map(([path]) =>
    m.ravo(['image', 'edit', '--model', 'gpt-image-2', '--prompt', 'p', '--image', path])));
  results.forEach((r, i) => {
    assert.equal(r.code, 1, cases[i][0]);
    assert.match(r.stderr, cases[i][1]);
  });
  assert.equal(m.platform.media.uploads.size, 0);
  assert.equal(m.platform.mediaTasks.submissions.length, 0);
  assert.deepEqual(m.state().assets ?? {}, {});
  assert.deepEqual(m.recoveries(), []);
});

test('four processes submitting at once all keep their records', async (t) => {
  const m = await mediaHome(t);
  m.platform.mediaTasks.fault('/api/v1/media/images/generations', { create: true, status: 503, times: 4 });
  const runs = await Promise.all([1, 2, 3, 4].map((n) => m.ravo(gen(`fox ${n}`))));
  for (const r of runs) assert.equal(r.code, 1, r.stderr);
  const prompts = m.recoveries().map((rec) => rec.payload.prompt).sort();
  assert.deepEqual(prompts, ['fox 1', 'fox 2', 'fox 3', 'fox 4']);
});
