#!/bin/bash
# Peak memory of hostile requests of the real binary (see ceiling_table.py),
# with the private services started by scripts/with-services when not
# running already.
#
#   bench/ceiling_table.sh BUILD_DIR [CASE...]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [CASE...]}" && pwd)
shift
if [ -z "${ZORP_CUPS_RAW_QUEUE:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build" "$@"
fi
exec python3 "$(dirname "$0")/ceiling_table.py" "$build" "$ZORP_CUPS_RAW_QUEUE" "$ZORP_CUPS_JOBS" "$@"
