// Exit delay of `ravo login` when the analytics endpoint never answers,
// beside one that does: the difference is what the critical-delivery wait
// costs (bounded at 500 ms). Needs the release build (scripts/setup.sh).
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
const measure = async (hang) => {
  const times = [];
  for (let i = 0; i < 10; i++) {
    const p = await startFakePlatform({ autoApproveAfterMs: 0 });
    if (hang) p.override('POST', '/api/v1/analytics/events', () => {});
    const home = mkdtempSync(join(tmpdir(), 'ravo-bench-'));
    const env = { PATH: process.env.PATH, HOME: home, ZUV_HOME: home, RAVO_PROFILE: 'local', RAVO_API_URL: p.url };
    const t0 = process.hrtime.bigint();
    await new Promise((res) => spawn(new URL('../build/ravo', import.meta.url).pathname, ['login'], { env, stdio: 'ignore' }).on('close', res));
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await p.close();
    rmSync(home, { recursive: true, force: true });
  }
  times.sort((a, b) => a - b);
  return times[5].toFixed(0);
};
console.log('login median ms, analytics answering:', await measure(false), ' analytics hanging:', await measure(true));
