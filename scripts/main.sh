#!/usr/bin/env bash
# The main job: signs in to the local platform emulator with `ravo login` and
# shows the saved sign-in, on a fresh machine with nothing else running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release

state=$(mktemp -d)
node tests/e2e/fake-platform.mjs --port 18080 --ridu-port 18081 --auto-approve-ms 2000 &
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
