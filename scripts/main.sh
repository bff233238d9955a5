#!/usr/bin/env bash
# The main job: signs in to the local platform emulator with `ravo login`,
# shows the saved sign-in, then runs one agent turn the way the desktop app
# does (scripts/main-job.mjs: ACP over `ravo agent run`, the real OpenCode,
# the emulator's Ridu gateway), on a fresh machine with nothing else running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release

state=$(mktemp -d)
node tests/e2e/fake-platform.mjs --port 18080 --ridu-port 18081 --auto-approve-ms 2000 \
  --ridu-replies scripts/main-job-answers.json &
emulator=$!
trap 'kill $emulator 2>/dev/null; wait $emulator 2>/dev/null; rm -rf "$state"' EXIT
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:18080/ && break; sleep 0.1; done

export ZUV_HOME=$state RAVO_PROFILE=local
echo "\$ ravo login"
build/ravo login
echo
echo "\$ ravo auth status"
build/ravo auth status
echo
echo "\$ ravo whoami"
build/ravo whoami
echo
echo "\$ node scripts/main-job.mjs    # an ACP host driving \`ravo agent run\`"
node scripts/main-job.mjs build/ravo
