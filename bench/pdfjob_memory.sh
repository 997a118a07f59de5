#!/bin/bash
# Peak memory of PDF and image jobs, one driver process per case
# (pdfjob_bench --once: the real job printers and PostScript canvas writing
# a spool file, A4 at 600 dpi), measured with /usr/bin/time:
#   a0-fit      an A0 PDF page fitted onto A4
#   bits20000   a 20000 x 20000 black-and-white picture as an image job
#   photo2      a 2-page photo PDF at actual size
#   photo10     a 10-page photo PDF at actual size (flat in page count?)
# Prints seconds, peak MB, the job file's MB and what the peak holds beyond
# one A4 bitmap at 600 dpi (4958 x 7017 x 4 bytes, 139 MB) and the file: the
# engine's own needs and the rest, which should stay within 100 MB.
#
#   bench/pdfjob_memory.sh BUILD_DIR      (a build made with -DZORP_BENCH=ON)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
driver=$build/bench/pdfjob_bench
docs=${ZORP_BENCH_DIR:-$build/bench/docs}
[ -f "$docs/bits20000.png" ] || python3 "$(dirname "$0")/../tests/fixtures/make_fixtures.py" --bench "$docs"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fit='0|0|A|0|0|N|0|D|0|0|1|24'
actual='0|0|A|0|0|N|0|D|0|0|0|24'
bitmap_mb=$((4958 * 7017 * 4 / 1000000))

printf '%-10s %8s %9s %8s %18s\n' case seconds "peak MB" "file MB" "peak-bitmap-file"
while read -r name file block; do
  /usr/bin/time -o "$out/time" -f '%e %M' "$driver" --once spool "$docs/$file" "$block" "zorp-mem-$name.zpdf" \
    >/dev/null 2>"$out/err" || { cat "$out/err" >&2; exit 1; }
  read -r seconds kb < <(tail -1 "$out/time")
  file_mb=$(($(stat -c %s "$docs/$file") / 1000000))
  peak_mb=$((kb * 1024 / 1000000))
  printf '%-10s %8s %9s %8s %18s\n' "$name" "$seconds" "$peak_mb" "$file_mb" "$((peak_mb - bitmap_mb - file_mb))"
done <<CASES
a0-fit a0.pdf $fit
bits20000 bits20000.png -
photo2 photo2.pdf $actual
photo10 photo10.pdf $actual
CASES
