#!/bin/bash
# Saving a settings file that holds a deeply nested element beside the root's
# attributes: one changing "-proxyHost:" run of zorp6 per depth, without a
# display. Prints wall time and peak memory of each run.
#   bench/settings_bench.sh [path/to/zorp6] [DEPTH...]
set -euo pipefail
ZORP=${1:-build/test/zorp6}
shift || true
DEPTHS=("${@:-20000 100000}")
WORK=$(mktemp -d /tmp/zorp-settingsbench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
DIR="$WORK/Trellumo for Linux"
mkdir -p "$DIR"
for depth in ${DEPTHS[@]}; do
  python3 - "$DIR/zorp6.config" "$depth" <<'PY'
import sys
path, depth = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write('<?xml version="1.0" encoding="utf-8"?>\n<CONFIG ProxyPort="8080">')
    f.write("<a>" * depth + "x" + "</a>" * depth)
    f.write("</CONFIG>\n")
PY
  before=$(stat -c %s "$DIR/zorp6.config")
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$WORK" \
    /usr/bin/time -o "$WORK/time" -f "%e %M" "$ZORP" "-proxyHost:bench$depth" >/dev/null 2>&1
  read -r secs kb < "$WORK/time"
  grep -q "ProxyHost=\"bench$depth\"" "$DIR/zorp6.config" || { echo "depth $depth: value not stored" >&2; exit 1; }
  printf 'depth %6d: file %7d bytes, %6.2f s, peak %8.1f MB\n' "$depth" "$before" "$secs" "$(echo "$kb/1024" | bc -l)"
done
