#!/bin/bash
# Pictures whose decoders take more than their header shows, through the real
# binary in a memory control group of 1 GiB (root needed), on the private CUPS
# scheduler's PostScript queue (started by scripts/with-services when not
# running already). See picture_group.py.
#
#   bench/picture_group.sh BUILD_DIR [LIMIT_MIB]   (a Release build)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [LIMIT_MIB]}" && pwd)
if [ -z "${ZORP_CUPS_OFFICE_QUEUE:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build" "${2:-1024}"
fi
exec python3 "$(dirname "$0")/picture_group.py" "$build" "$ZORP_CUPS_OFFICE_QUEUE" "$ZORP_CUPS_JOBS" "${2:-1024}"
