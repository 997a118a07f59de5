#!/bin/bash
# A private X server for the GTK tests.
set -euo pipefail
cmd=$1 dir=$2
case $cmd in
  start)
    exec 3> "$dir/xvfb.display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/xvfb.pid"
    for _ in $(seq 100); do [ -s "$dir/xvfb.display" ] && break; sleep 0.05; done
    echo "export ZORP_TEST_DISPLAY=:$(head -1 "$dir/xvfb.display")"
    ;;
  stop)
    [ -f "$dir/xvfb.pid" ] && kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    ;;
esac
