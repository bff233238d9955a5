#!/usr/bin/env bash
# Runs every test: C++ unit and integration tests (ctest) and the end-to-end
# tests against the built ravo, all under AddressSanitizer and UBSan, then a
# bounded run of each fuzz target over its corpus (under a minute in all).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh asan

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 120)
# Most end-to-end time is spent waiting on OpenCode and the fakes, so two
# files run at once even on two cores (node's default would be one).
e2e_jobs=$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))
RAVO_BIN="$PWD/build-asan/ravo" node --test --test-concurrency="$e2e_jobs" tests/e2e/

# New inputs go to a scratch directory; the corpus in the repo is only read.
for target in acp_reader redaction opencode_sse image_decode; do
  scratch=$(mktemp -d)
  if ! build-asan/fuzz_$target -max_total_time=14 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch" "tests/fuzz/corpus/$target" 2>"$scratch.log"; then
    tail -n 40 "$scratch.log" >&2
    echo "fuzz target $target failed; the input is in $scratch" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$scratch.log" | sed "s/^/fuzz $target: /"
  rm -rf "$scratch" "$scratch.log"
done
