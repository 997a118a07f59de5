#!/bin/bash
# Pictures beyond the memory ceiling through the real binary on the private
# CUPS scheduler's PostScript queue (started by scripts/with-services when
# not running already). See picture_ceiling.py.
#
#   bench/picture_ceiling.sh BUILD_DIR      (a Release build: -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
if [ -z "${ZORP_CUPS_OFFICE_QUEUE:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build"
fi
exec python3 "$(dirname "$0")/picture_ceiling.py" "$build" "$ZORP_CUPS_OFFICE_QUEUE" "$ZORP_CUPS_JOBS"
