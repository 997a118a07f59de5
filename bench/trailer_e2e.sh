#!/bin/bash
# A ".zpdf" job file of "A"s without any separator, handed to the program as
# a file job on the default printer of the private scheduler: wall time from
# the request to the end of the program, for 16 MiB to 1 GiB (median of RUNS
# runs, 3 unless set; SIZES lists other sizes in MiB). The program must
# refuse each with "Stream read error"; time should grow linearly with the
# size (the download and storing of the file included).
#
#   bench/trailer_e2e.sh [path/to/zorp6]
set -euo pipefail
if [ -z "${ZORP_CUPS_JOBS:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$@"
fi
ZORP=$(realpath "${1:-build/test/zorp6}")
RUNS=${RUNS:-3}
WORK=$(mktemp -d /tmp/zorp-trailerbench.XXXXXX)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir "$WORK/tmp"

HTTP_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1 --directory "$WORK" >/dev/null 2>&1 &
sleep 0.5

printf '%8s %10s   %s\n' MiB "median s" "runs (s)"
for mib in ${SIZES:-16 32 64 128 256 512 1024}; do
  # One file job on the default printer: "qelPF:" name "|" content.
  python3 - "$WORK/job.bin" "$mib" <<'PY'
import struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
payload_head = b"qelPF:nobar.zpdf|"
size = len(payload_head) + (mib << 20)
target = b"\x00"
with open(path, "wb") as out:
    out.write(b"cpj\x02" + struct.pack("<i", size) + struct.pack("<i", size + len(target)))
    out.write(payload_head)
    block = b"A" * (1 << 20)
    for _ in range(mib):
        out.write(block)
    out.write(target)
PY
  times=()
  for _ in $(seq "$RUNS"); do
    rm -rf "$WORK/tmp"/*
    start=$(date +%s%N)
    out=$(TEMP=$WORK/tmp DISPLAY= timeout 600 "$ZORP" "trellumovi:http://127.0.0.1:$HTTP_PORT/job.bin" 2>&1 || true)
    end=$(date +%s%N)
    grep -q "Stream read error" <<<"$out" || { echo "no read error for $mib MiB: $out" >&2; exit 1; }
    times+=("$(awk -v n=$((end - start)) 'BEGIN {printf "%.2f", n / 1e9}')")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  printf '%8d %10s   %s\n' "$mib" "$median" "${times[*]}"
done
