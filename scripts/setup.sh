#!/usr/bin/env bash
# Installs what building and testing need (as root on Debian, only what is
# missing) and configures a build directory. Safe to run again.
#   scripts/setup.sh release   -> build/        (optimised ravo)
#   scripts/setup.sh asan      -> build-asan/   (ravo, tests and fuzz targets with ASan+UBSan)
#   scripts/setup.sh bench     -> build-bench/  (optimised Google Benchmark programs)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libre2-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libexif-dev zlib1g-dev
  libfmt-dev libssl-dev libgtest-dev libgmock-dev libcpp-httplib-dev hyperfine curl ca-certificates)
kind=${1:-release}
case "$kind" in
  asan) packages+=(binutils libclang-rt-14-dev) ;;  # libFuzzer's runtime for the fuzz targets
  bench) packages+=(libbenchmark-dev) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node packages pinned by package-lock.json; reinstalled only when the lock changes.
if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.lock-installed 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  mkdir -p node_modules && cp package-lock.json node_modules/.lock-installed
fi

case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release -DRAVO_TESTS=OFF) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DRAVO_SANITIZE=ON -DRAVO_FUZZ=ON) ;;
  bench) dir=build-bench; flags=(-DCMAKE_BUILD_TYPE=Release -DRAVO_TESTS=OFF -DRAVO_BENCH=ON) ;;
  *) echo "usage: $0 [release|asan|bench]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null

# The OpenCode program from npm, where the runtime looks for the shipped one:
# libexec/opencode/opencode beside ravo. A relative link, so the checkout can
# move; ninja leaves files it does not build alone. The AVX2 build where the
# processor has it, else the baseline one (opencode-ai's own launcher does the same).
case "$(uname -m)" in
  x86_64)
    opencode_pkgs=(opencode-linux-x64-baseline)
    grep -qw avx2 /proc/cpuinfo 2>/dev/null && opencode_pkgs=(opencode-linux-x64 opencode-linux-x64-baseline) ;;
  aarch64) opencode_pkgs=(opencode-linux-arm64) ;;
  *) opencode_pkgs=() ;;
esac
opencode_bin=
for p in "${opencode_pkgs[@]}"; do
  [[ -x node_modules/$p/bin/opencode ]] && { opencode_bin=node_modules/$p/bin/opencode; break; }
done
if [[ -n $opencode_bin ]]; then
  mkdir -p "$dir/libexec/opencode"
  ln -sfn "../../../$opencode_bin" "$dir/libexec/opencode/opencode"
else
  echo "warning: no OpenCode program for $(uname -m) in node_modules; agent runs need RAVO_OPENCODE_BIN" >&2
fi

ninja -C "$dir"
