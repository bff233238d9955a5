// A scriptable stand-in for the Zuv platform, on loopback only. Tests start
// it in-process; the README's main job runs it as the local platform
// emulator on the ports of the `local` profile.
//
// Each platform service is a module under platform/ that adds its state and
// hooks to the `platform` object and its routes to a router; adding a
// service is one module and one line in the lists below.
import { readFileSync } from 'node:fs';
import { createRouter } from './platform/router.mjs';
import { identity } from './platform/identity.mjs';
import { deviceAuth } from './platform/device-auth.mjs';
import { analytics } from './platform/analytics.mjs';
import { ridu } from './platform/ridu.mjs';
import { traces } from './platform/traces.mjs';
import { mireloRuns } from './platform/mirelo-runs.mjs';
import { hub } from './platform/hub.mjs';
import { billing } from './platform/billing.mjs';
import { models } from './platform/models.mjs';
import { collab } from './platform/collab.mjs';
import { collabShares } from './platform/collab-shares.mjs';
import { teamProjects } from './platform/team-projects.mjs';
import { teamProjectPulls } from './platform/team-project-pulls.mjs';
import { media } from './platform/media.mjs';
import { mediaTasks } from './platform/media-tasks.mjs';
import { createObjectStore } from './platform/object-store.mjs';

// Services of the platform API port, in the order they are installed.
const apiServices = [identity, deviceAuth, analytics, traces, mireloRuns, hub, billing, models, collab, collabShares, teamProjects, teamProjectPulls, media, mediaTasks];
// Services of the Ridu gateway port.
const riduServices = [ridu];

// Options: `port` (0 picks a free one), `riduPort` (null starts no Ridu
// gateway, 0 a free port), `objectStorePort` (the presigned-URL object store
// of the resource hub; 0 picks a free one), and the device-authorization
// behaviour: `autoApproveAfterMs`, `completionReceipt`, `pollIntervalSeconds`, `expiresInMs`.
export async function startFakePlatform({ port = 0, riduPort = null, objectStorePort = 0, ...options } = {}) {
  const router = createRouter();
  const platform = {
    requests: router.requests,   // every request: { method, path, headers, body }
    overrides: router.overrides, // { method, path, handler, times } checked before the built-in routes
    // Replaces the answer of one route; `handler(req, res, body)` or a
    // `{ status, body, headers }` object; `times` limits how often it applies.
    override: router.override,
  };
  for (const service of apiServices) service(platform, router, options);

  const api = await router.listen(port);
  platform.port = api.port;
  platform.url = api.url;
  const closers = [api.close];

  // The hub's blobs and the media assets live behind presigned URLs on a port of their own.
  platform.objectStore = createObjectStore();
  closers.push((await platform.objectStore.listen(objectStorePort)).close);

  if (riduPort != null) {
    const gateway = createRouter();
    for (const service of riduServices) service(platform, gateway, options);
    const served = await gateway.listen(riduPort);
    // The gateway's own hooks (ridu.mjs) live on `platform.ridu` beside these.
    platform.ridu = Object.assign(platform.ridu ?? {}, { requests: gateway.requests, override: gateway.override, port: served.port, url: served.url });
    closers.push(served.close);
  }
  platform.close = () => Promise.all(closers.map((close) => close())).then(() => {});
  return platform;
}

// Stand-alone: the local platform emulator.
if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (name, def) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : def; };
  const platform = await startFakePlatform({
    port: Number(arg('--port', '18080')),
    // The Ridu gateway port answers too, so the local profile's endpoints are live.
    riduPort: Number(arg('--ridu-port', '18081')),
    autoApproveAfterMs: Number(arg('--auto-approve-ms', '2000')),
  });
  // --ridu-replies FILE: a JSON list of scripted gateway answers (the steps of
  // platform/ridu.mjs), queued for the first model calls.
  const replies = arg('--ridu-replies');
  if (replies) platform.ridu.reply(...JSON.parse(readFileSync(replies, 'utf8')));
  // A workspace to try the billing commands on.
  platform.billing.addWorkspace('ws-local');
  process.stdout.write(`local platform emulator on ${platform.url}\n`);
  const stop = () => { platform.close().then(() => process.exit(0)); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
