#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/../.."
OUT=build/fuzz
mkdir -p "$OUT"
SECONDS_EACH=${ZORP_FUZZ_SECONDS:-30}
CXX=clang++-14
common=(platform/errors.cpp platform/text.cpp)
targets=()
build() {  # name, sources...
  local name=$1; shift
  targets+=("$OUT/$name")
  $CXX -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    "fuzz/$name.cpp" "$@" "${common[@]}" -luuid -o "$OUT/$name"
}
build envelope_fuzz app/envelope.cpp jobs/jobbuffer.cpp
build textlayout_fuzz jobs/textlayout.cpp
build settings_fuzz app/settings.cpp -lpugixml
build lpoptions_fuzz printers/lpoptions_line.cpp
build tiffdirectory_fuzz jobs/tiffdirectory.cpp jobs/jpegscans.cpp platform/stream.cpp
build jpegscans_fuzz jobs/jpegscans.cpp jobs/jpeg2000work.cpp platform/stream.cpp
# Only what was built just now: a target whose source is gone must not run stale.
for target in "${targets[@]}"; do
  corpus="$OUT/$(basename "$target").corpus"
  mkdir -p "$corpus"
  cp -n fuzz/seeds/"$(basename "$target")"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $(basename "$target") for ${SECONDS_EACH}s"
  "$target" -max_total_time="$SECONDS_EACH" -max_len=4096 -print_final_stats=0 "$corpus" 2>&1 | tail -2
done
