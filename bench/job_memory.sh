#!/bin/bash
# Peak memory of whole print requests of the real binary (PDF, image and TIFF
# jobs, 5 and 21 MB, plain and encrypted) on the private CUPS scheduler's
# PostScript queue, started by scripts/with-services when not running already.
# See job_memory.py for the cases and the columns.
#
#   bench/job_memory.sh BUILD_DIR [CASE...]     (pdf-pad pdf-scan image tiff)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [CASE...]}" && pwd)
shift
if [ -z "${ZORP_CUPS_OFFICE_QUEUE:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build" "$@"
fi
exec python3 "$(dirname "$0")/job_memory.py" "$build" "$ZORP_CUPS_OFFICE_QUEUE" "$@"
