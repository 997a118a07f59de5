#!/bin/bash
# Renders the pages of the benchmark documents at 600 dpi with our
# TPdfPage::RenderToBitmap (one bitmap reused, and a new one per page), with
# poppler's pdftoppm and with MuPDF's mutool, and prints milliseconds per page
# and peak memory (the median of three runs each).
#
#   bench/compare_renderers.sh BUILD_DIR      (a build made with -DZORP_BENCH=ON)
#
# pdftoppm cannot render without writing its pictures: it writes PPM files to
# a folder in /dev/shm, which are removed after each run. mutool is timed
# both without output and writing PPM files there too.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
bench=$build/bench/pdf_render_bench
docs=${ZORP_BENCH_DIR:-$build/bench/docs}
[ -f "$docs/photo10.pdf" ] || python3 "$(dirname "$0")/../tests/fixtures/make_fixtures.py" --bench "$docs"
out=$(mktemp -d /dev/shm/zorp-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT

# Prints "seconds peak-KB" of the median-time run of three.
measure() {
  local runs=()
  for _ in 1 2 3; do
    rm -f "$out"/*
    /usr/bin/time -o "$out/.time" -f '%e %M' "$@" >/dev/null 2>&1
    runs+=("$(tail -1 "$out/.time")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

printf '%-8s %-30s %12s %10s %8s\n' document renderer "ms per page" "peak MB" ratio
for doc in text10 photo10; do
  file=$docs/$doc.pdf
  pages=$(pdfinfo "$file" | awk '/^Pages:/ {print $2}')
  base=""
  while IFS='|' read -r name command; do
    read -r seconds kb <<<"$(eval "measure $command")"
    ms=$(awk -v s="$seconds" -v p="$pages" 'BEGIN {printf "%.0f", s * 1000 / p}')
    [ -z "$base" ] && base=$ms
    ratio=$(awk -v m="$ms" -v b="$base" 'BEGIN {printf "%.2f", m / b}')
    printf '%-8s %-30s %12s %10s %8s\n' "$doc" "$name" "$ms" "$((kb / 1024))" "$ratio"
  done <<EOF
RenderToBitmap, reused|"$bench" --once "$file"
RenderToBitmap, new per page|"$bench" --once "$file" fresh
pdftoppm -r 600 (PPM files)|pdftoppm -r 600 "$file" "$out/p"
mutool draw -r 600 (none)|mutool draw -q -r 600 "$file"
mutool draw -r 600 (PPM files)|mutool draw -q -r 600 -o "$out/p%d.ppm" "$file"
EOF
done
