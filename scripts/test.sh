#!/usr/bin/env bash
# Runs every test: C++ unit and integration tests (ctest) and the end-to-end
# tests against the built ravo, all under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh asan

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 120)
RAVO_BIN="$PWD/build-asan/ravo" node --test tests/e2e/
