#!/bin/bash
# Loopback HTTP(S) servers for the exchange tests: an HTTP and an HTTPS server
# with a self-signed certificate, "openssl s_server" instances that speak one
# TLS version each behind recorders of their ClientHellos, proxies demanding
# Basic, Digest or NTLM, and ports that close, stay silent or refuse.
set -euo pipefail
cmd=$1 dir=$2/http
here=$(cd "$(dirname "$0")" && pwd)
LIFETIME=14400  # seconds; every server ends by itself after this
case $cmd in
  start)
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zorp-test \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
    backends=()
    for v in tls1 tls1_1 tls1_2; do
      timeout "$LIFETIME" openssl s_server -accept 127.0.0.1:0 -cert "$dir/cert.pem" -key "$dir/key.pem" \
        -"$v" -cipher DEFAULT:@SECLEVEL=0 -www >"$dir/s_server-$v.out" 2>&1 &
      echo $! >> "$dir/pids"
      for _ in $(seq 100); do grep -q ACCEPT "$dir/s_server-$v.out" 2>/dev/null && break; sleep 0.05; done
      port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$dir/s_server-$v.out" | head -1)
      [ -n "$port" ] || { echo "s_server -$v did not start" >&2; exit 1; }
      backends+=(--backend "${v//_/}=$port")
    done
    python3 "$here/http_servers.py" --dir "$dir" --cert "$dir/cert.pem" --key "$dir/key.pem" \
      --lifetime "$LIFETIME" "${backends[@]}" >"$dir/servers.out" 2>&1 &
    echo $! >> "$dir/pids"
    for _ in $(seq 200); do [ -s "$dir/ports.env" ] && break; sleep 0.05; done
    [ -s "$dir/ports.env" ] || { echo "http_servers.py did not start" >&2; cat "$dir/servers.out" >&2; exit 1; }
    cat "$dir/ports.env"
    ;;
  stop)
    if [ -f "$dir/pids" ]; then
      while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$dir/pids"
      rm -f "$dir/pids"
    fi
    ;;
esac
