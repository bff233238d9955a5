// A media download killed midway: nothing ever stands under the target
// name, and the next run writes the whole file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { baseEnv, runRavo, signedInPlatform, sleep, startRavo } from './helpers.mjs';

const temporaries = (dir) => (existsSync(dir) ? readdirSync(dir).filter((n) => /^\.ravo-media-.*\.tmp$/.test(n)) : []);

test('media asset get killed in the middle of the download leaves no partial file under the target name', async (t) => {
  const { platform, home } = await signedInPlatform(t);
  const bytes = randomBytes(4 << 20);
  const asset = platform.media.addAsset({ kind: 'image', mime_type: 'image/png', bytes });
  // The first download sends half of the body, then holds the answer.
  platform.objectStore.scriptFault('stall-download', { digest: platform.media.objectKey(asset.asset_id) });
  const env = baseEnv(home, platform);
  const out = join(home.dir, 'out');
  const dir = join(out, 'images');
  const target = join(dir, `${asset.asset_id}.png`);

  const killed = startRavo(['media', 'asset', 'get', asset.asset_id, '--out-dir', out], env);
  // Bytes reach the temporary file a MiB at a time; the first of them
  // means the download is under way.
  const underWay = async () => {
    for (let i = 0; i < 1000; i++) {
      const [tmp] = temporaries(dir);
      if (tmp && statSync(join(dir, tmp)).size >= bytes.length / 8) return;
      await sleep(10);
    }
    throw new Error(`the download never got under way: ${killed.stderr} ${killed.stdout} ${JSON.stringify(temporaries(dir))}`);
  };
  await underWay();
  killed.child.kill('SIGKILL');
  assert.equal((await killed.exited).signal, 'SIGKILL');
  assert.equal(existsSync(target), false);
  assert.equal(temporaries(dir).length, 1);

  const again = await runRavo(['media', 'asset', 'get', asset.asset_id, '--out-dir', out], env);
  assert.equal(again.code, 0, again.stderr);
  assert.equal(again.stdout, `${target}\n`);
  assert.ok(readFileSync(target).equals(bytes));
  assert.equal(statSync(target).mode & 0o777, 0o600);
  // The killed run's temporary is swept only once it is an hour old: a
  // younger one may belong to a download still running.
  assert.equal(temporaries(dir).length, 1);
});
