#!/bin/bash
# Speed of whole PDF jobs end to end, side by side in one run, on the private
# CUPS scheduler's PostScript queue at 600 dpi (started by scripts/with-services
# when not running already): milliseconds per page from the start of the job
# until the queue's backend has the whole job, for
#   job     our PDF job printer (pdfjob_bench --once, the real CUPS printer)
#   render  the PDF engine's render alone at 600 dpi (pdf_render_bench --once)
#   lp      CUPS's own "lp" of the same PDF (its filters, vector output)
# and the ratios job / render and lp / render. Each figure is the median of
# RUNS runs (3 unless set).
#
#   bench/pdfjob_cups.sh BUILD_DIR      (a build made with -DZORP_BENCH=ON)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
if [ -z "${ZORP_CUPS_JOBS:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build"
fi
docs=${ZORP_BENCH_DIR:-$build/bench/docs}
[ -f "$docs/bits20000.png" ] || python3 "$(dirname "$0")/../tests/fixtures/make_fixtures.py" --bench "$docs"
queue=$ZORP_CUPS_OFFICE_QUEUE
runs=${RUNS:-3}
block='0|0|A|0|0|N|0|D|0|0|0|24'

now_ms() { date +%s%3N; }

# Waits until the backend has written the job titled $1.
wait_for_job() {
  local deadline=$(($(now_ms) + 300000))
  until grep -qlx "title=$1" "$ZORP_CUPS_JOBS"/*.args 2>/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || { echo "job $1 never arrived" >&2; exit 1; }
    sleep 0.005
  done
}

# Prints the median of the numbers on standard input.
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

run_job() {  # file, title
  local start; start=$(now_ms)
  "$build/bench/pdfjob_bench" --once "cups:$queue" "$1" "$block" "$2" >/dev/null
  wait_for_job "$2"
  echo $(($(now_ms) - start))
}

run_lp() {  # file, title
  local start; start=$(now_ms)
  lp -d "$queue" -t "$2" "$1" >/dev/null
  wait_for_job "$2"
  echo $(($(now_ms) - start))
}

run_render() {  # file
  local start; start=$(now_ms)
  "$build/bench/pdf_render_bench" --once "$1" >/dev/null
  echo $(($(now_ms) - start))
}

printf '%-8s %12s %12s %12s %12s %12s\n' document "job ms/p" "render ms/p" "lp ms/p" job/render lp/render
for doc in text10 photo10; do
  file=$docs/$doc.pdf
  pages=$(pdfinfo "$file" | awk '/^Pages:/ {print $2}')
  job=() render=() lp=()
  for run in $(seq "$runs"); do
    render+=("$(run_render "$file")")
    job+=("$(run_job "$file" "bench-$doc-$run-$$.zpdf")")
    lp+=("$(run_lp "$file" "bench-lp-$doc-$run-$$")")
  done
  j=$(printf '%s\n' "${job[@]}" | median)
  r=$(printf '%s\n' "${render[@]}" | median)
  l=$(printf '%s\n' "${lp[@]}" | median)
  awk -v d="$doc" -v p="$pages" -v j="$j" -v r="$r" -v l="$l" \
    'BEGIN {printf "%-8s %12.0f %12.0f %12.0f %12.2f %12.2f\n", d, j / p, r / p, l / p, j / r, l / r}'
done
