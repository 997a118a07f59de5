#!/bin/bash
# Peak memory and time of text jobs of the real binary (hostile and ordinary),
# printed on the private CUPS scheduler's PostScript queue, started by
# scripts/with-services when not running already.
# See textjob_memory.py for the cases and the columns.
#
#   bench/textjob_memory.sh BUILD_DIR [CASE...]     (breaks word words ordinary ...)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [CASE...]}" && pwd)
shift
if [ -z "${ZORP_CUPS_OFFICE_QUEUE:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build" "$@"
fi
exec python3 "$(dirname "$0")/textjob_memory.py" "$build" "$ZORP_CUPS_OFFICE_QUEUE" "$@"
