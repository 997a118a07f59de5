#!/bin/bash
# A 200 MB raw job downloaded over loopback and sent to a socket printer:
# zorp6 against "curl URL | nc" doing the same transfer. Prints wall time and
# peak memory (median of RUNS) for both.
#   bench/rawjob_bench.sh [path/to/zorp6] [MB] [RUNS]
set -euo pipefail
ZORP=${1:-build/release/zorp6}
MB=${2:-200}
RUNS=${3:-5}
WORK=$(mktemp -d /tmp/zorp-rawbench.XXXXXX)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HTTP_PORT=$(free_port)
SINK_PORT=$(free_port)

# The raw payload, and the envelope that sends it to the socket printer.
head -c $((MB * 1024 * 1024)) /dev/urandom > "$WORK/payload.bin"
python3 - "$WORK" "$SINK_PORT" <<'PY'
import struct, sys, os
work, port = sys.argv[1], sys.argv[2]
size = os.path.getsize(f"{work}/payload.bin")
target = b"\x04|127.0.0.1|" + port.encode()
with open(f"{work}/envelope.bin", "wb") as out, open(f"{work}/payload.bin", "rb") as src:
    out.write(b"cpj\x02" + struct.pack("<i", size) + struct.pack("<i", size + len(target)))
    while chunk := src.read(1 << 20):
        out.write(chunk)
    out.write(target)
PY

python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1 --directory "$WORK" >/dev/null 2>&1 &
# The printer: takes every connection and throws the bytes away.
python3 - "$SINK_PORT" >/dev/null 2>&1 <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
def drain(c):
    while c.recv(1 << 20): pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
PY
sleep 0.5

measure() {  # label, command...
  local label=$1; shift
  local times=() mems=()
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1
    read -r t m < "$WORK/time"
    times+=("$t"); mems+=("$m")
  done
  local tm=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  local mm=$(printf '%s\n' "${mems[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  printf '%-28s median %6.2f s   peak RSS %7.1f MB   (times: %s)\n' "$label" "$tm" "$(echo "$mm / 1024" | bc -l)" "${times[*]}"
}

export TEMP=$WORK DISPLAY=
measure "zorp6 (download + send)" "$ZORP" "trellumovi:http://127.0.0.1:$HTTP_PORT/envelope.bin"
measure "curl | nc" sh -c "curl -s http://127.0.0.1:$HTTP_PORT/payload.bin | nc -N 127.0.0.1 $SINK_PORT"
