#!/usr/bin/env bash
# Input-image normalisation beside the reference tools, interleaved, medians:
#  1. a 12-megapixel photo that fits at quality 85, beside `cwebp -q 85 -m 6`
#     of the same file (target: at most 1.2x);
#  2. a 6000x4000 noisy photo that needs a reduction, beside ImageMagick's
#     `convert` decoding it, Lanczos-resizing it to the size ravo ended at and
#     encoding WebP at quality 85, method 6 (target: at most 3x, peak memory
#     under 600 MB), with the number of encodes ravo ran.
# The photos are generated (bench/image_normalize_bench.cc). cwebp and convert
# come from Debian's webp and imagemagick packages, installed here when
# missing (as root); nothing else needs them.
#   bench/image_normalize.sh [runs]      (default 3; CPUS=0,1 pins every
#                                          command to those processors)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
scripts/setup.sh bench >/dev/null

missing=()
[[ -x /usr/bin/cwebp ]] || missing+=(webp)
[[ -x /usr/bin/convert ]] || missing+=(imagemagick)
if ((${#missing[@]})); then
  [[ $(id -u) -eq 0 ]] || { echo "missing packages: ${missing[*]} (run as root to install them)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

bench=build-bench/image_normalize_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")

"$bench" photo "$work/photo12.jpg" 4000 3000 7 1
"$bench" photo "$work/noisy24.jpg" 6000 4000 22 2
echo "inputs: photo12.jpg $(stat -c %s "$work/photo12.jpg") bytes, noisy24.jpg $(stat -c %s "$work/noisy24.jpg") bytes"
first=$("$bench" run "$work/noisy24.jpg")
size=$(node -e 'const r = JSON.parse(process.argv[1]); console.log(`${r.width}x${r.height}`)' "$first")

# name, then the command; each run appends "seconds peak-KB" to $work/<name>.
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$name.last" "${pin[@]}" "$@" >"$work/$name.out"
  cat "$work/$name.last" >>"$work/$name"
}
for ((round = 0; round < runs; round++)); do
  measure ravo-fits "$bench" run "$work/photo12.jpg" "$work/ravo-fits.webp"
  measure cwebp /usr/bin/cwebp -quiet -q 85 -m 6 "$work/photo12.jpg" -o "$work/cwebp.webp"
  measure ravo-reduce "$bench" run "$work/noisy24.jpg" "$work/ravo-reduce.webp"
  measure convert /usr/bin/convert "$work/noisy24.jpg" -filter Lanczos -resize "$size!" -quality 85 \
    -define webp:method=6 "$work/convert.webp"
done

node - "$work" <<'EOF'
const fs = require('fs');
const dir = process.argv[2];
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const stats = {};
for (const name of ['ravo-fits', 'cwebp', 'ravo-reduce', 'convert']) {
  const rows = fs.readFileSync(`${dir}/${name}`, 'utf8').trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number));
  stats[name] = { s: median(rows.map((r) => r[0])), mb: Math.max(...rows.map((r) => r[1])) / 1024 };
  console.log(`${name.padEnd(12)} median ${stats[name].s.toFixed(2)} s over ${rows.length} runs, peak ${stats[name].mb.toFixed(0)} MB`);
}
const fits = JSON.parse(fs.readFileSync(`${dir}/ravo-fits.out`, 'utf8'));
const reduce = JSON.parse(fs.readFileSync(`${dir}/ravo-reduce.out`, 'utf8'));
const size = (f) => fs.statSync(`${dir}/${f}`).size;
console.log(`fits:   ${fits.width}x${fits.height} q${fits.quality} ${fits.bytes} bytes (cwebp ${size('cwebp.webp')}), ` +
  `${fits.encodes} encodes (${fits.abortedEncodes} stopped early); ratio ${(stats['ravo-fits'].s / stats.cwebp.s).toFixed(2)}x (target 1.2x)`);
console.log(`reduce: ${reduce.originalWidth}x${reduce.originalHeight} -> ${reduce.width}x${reduce.height} q${reduce.quality} ` +
  `${reduce.bytes} bytes (convert ${size('convert.webp')}), ${reduce.steps} sizes, ${reduce.encodes} encodes ` +
  `(${reduce.abortedEncodes} stopped early); ratio ${(stats['ravo-reduce'].s / stats.convert.s).toFixed(2)}x (target 3x), ` +
  `peak ${stats['ravo-reduce'].mb.toFixed(0)} MB (limit 600 MB)`);
EOF
