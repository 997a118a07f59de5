#!/bin/bash
# Peak memory and time of the real binary for server answers that decode to
# far more than they weigh, against the loopback server, each run under
# "/usr/bin/time -v" and an 8 GiB address-space limit, on the private X
# server. Every window the run opens is closed with Escape; the time to the
# first one is given. Services are started by scripts/with-services when not
# running already.
#
#   bench/exchange_memory.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
if [ -z "${ZORP_HTTP_PORT:-}" ] || [ -z "${ZORP_TEST_DISPLAY:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build"
fi
zorp=$build/zorp6
export DISPLAY=$ZORP_TEST_DISPLAY
base=http://127.0.0.1:$ZORP_HTTP_PORT/exchange-memory-$$
work=$(mktemp -d /tmp/exchange-memory.XXXXXX)
trap 'rm -rf "$work"' EXIT
hex() { python3 -c "import struct, sys; print(eval(sys.argv[1]).hex())" "$1"; }
titles='^(Error Report - Trellumo Processor|Trellumo Error)$'

# run NAME ARGUMENT: one line of the table.
run() {
  local name=$1 argument=$2 out=$work/time.txt first="" windows=0 start
  start=$(date +%s%N)
  prlimit --as=8589934592 /usr/bin/time -v "$zorp" "$argument" >"$work/stdout" 2>"$out" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for id in $(xdotool search --name "$titles" 2>/dev/null); do
      [ -n "$first" ] || first=$(( ($(date +%s%N) - start) / 1000000 ))
      windows=$((windows + 1))
      xdotool windowfocus --sync "$id" key Escape 2>/dev/null || true
      sleep 0.2
    done
    sleep 0.05
  done
  wait "$pid" || true
  local peak elapsed status
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out")
  elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out")
  status=$(sed -n 's/.*Exit status: //p' "$out")
  printf '| %-58s | %8.1f MiB | %8s | %5s ms | %d | %s |\n' "$name" "$(echo "$peak / 1024" | bc -l)" "$elapsed" \
    "${first:--}" "$windows" "$status"
}

echo "| answer | peak | wall | first window | windows closed | exit |"
echo "|---|---|---|---|---|---|"
run "print request: 500, gzip body decoding to 32 MB" "trellumovi:$base/bomb/32000000?st=500&enc=gzip"
run "print request: 500, decoding to 2147483647 bytes" "trellumovi:$base/bomb/2147483647?st=500&enc=gzip"
run "ping: 500, decoding to 2147483647 bytes" "-getZorpVersion:$base/bomb/2147483647?st=500&enc=gzip"
run "ping: 200, decoding to 2147483647 bytes" "-getZorpVersion:$base/bomb/2147483647?enc=gzip"
# A single job whose envelope ends at the bound; target kind 9 is skipped silently.
job=$(hex 'b"cpj\x02" + struct.pack("<ii", 0, 2147483647 - 12) + b"\x09"')
run "accepted envelope ending at 2147483647 bytes" "trellumovi:$base/bomb/$((2147483647 - 13))?enc=gzip&hex=$job"
group=$(hex 'b"cpjg\x02" + struct.pack("<i", 20000000)')
run "group envelope of 20,000,000 empty jobs" "trellumovi:$base/bomb/80000000?enc=gzip&hex=$group"
