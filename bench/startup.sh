#!/usr/bin/env bash
# Start-up cost of the commands the desktop app calls most, beside curl doing
# the same work: `--version`, and one authenticated GET of /api/v1/me against
# the loopback platform emulator. Uses the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release >/dev/null

state=$(mktemp -d)
port=18480
node tests/e2e/fake-platform.mjs --port $port --ridu-port $((port + 1)) --auto-approve-ms 0 >/dev/null &
emulator=$!
trap 'kill $emulator 2>/dev/null; wait $emulator 2>/dev/null; rm -rf "$state"' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

export ZUV_HOME=$state RAVO_PROFILE=local RAVO_API_URL=http://127.0.0.1:$port
# As the desktop app runs it (it reports analytics itself); set
# RAVO_INVOCATION_SOURCE= to time a terminal user's run with analytics.
export RAVO_INVOCATION_SOURCE=${RAVO_INVOCATION_SOURCE-mirelo}
build/ravo login >/dev/null 2>&1
key=$(node -e "console.log(require('$state/config.json').profiles.local.controlKey)")
printf 'Authorization: Bearer %s\n' "$key" > "$state/auth.header"

hyperfine --warmup 10 --runs ${RUNS:-200} -N --export-json "$state/bench.json" \
  -n 'ravo --version' 'build/ravo --version' \
  -n 'curl --version' 'curl --version' \
  -n 'ravo whoami' 'build/ravo whoami' \
  -n 'curl GET /api/v1/me' "curl -sf -H @$state/auth.header http://127.0.0.1:$port/api/v1/me"

# Medians, which a few scheduler hiccups do not move.
node -e '
  const r = require(process.argv[1]).results;
  for (const x of r) console.log(`${x.command.padEnd(22)} median ${(x.median * 1000).toFixed(1)} ms  (mean ${(x.mean * 1000).toFixed(1)} ms)`);
' "$state/bench.json"

# The same, interleaved, which cancels out slow drift of the machine's speed.
node bench/interleaved.mjs "${RUNS:-200}" \
  "ravo --version=build/ravo --version" "curl --version=curl --version" \
  "ravo whoami=build/ravo whoami" \
  "curl GET /api/v1/me=curl -sf -H @$state/auth.header http://127.0.0.1:$port/api/v1/me"
