#!/bin/bash
# A PDF whose cross-reference table alone makes the engine read 40 MB, beside
# the same pages with an ordinary table: seconds for a 100-page job of each
# (pdfjob_bench --once: the real PDF job printer and PostScript canvas writing
# a spool file, A4 at 600 dpi), and their ratio. The big table must not make
# the document be read afresh before every page. Each figure is the median of
# RUNS runs (3 unless set).
#
#   bench/pdf_xref_bench.sh BUILD_DIR [PAGES]   (a build made with -DZORP_BENCH=ON)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [PAGES]}
pages=${2:-100}
runs=${RUNS:-3}
driver=$build/bench/pdfjob_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
block='0|0|A|0|0|N|0|D|0|0|0|24'

# PAGES text pages; with "big", 2,000,000 entries more in the table (each
# pointing at the catalogue, 20 bytes each).
make_pdf() {  # path, small|big
  python3 - "$1" "$2" "$pages" <<'PY'
import sys
path, kind, pages = sys.argv[1], sys.argv[2], int(sys.argv[3])
objects = [b"<< /Type /Catalog /Pages 2 0 R >>"]
kids = " ".join(f"{3 + 2 * p} 0 R" for p in range(pages))
objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode())
font = 3 + 2 * pages
for p in range(pages):
    objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {4 + 2 * p} 0 R "
                   f"/Resources << /Font << /F1 {font} 0 R >> >> >>".encode())
    lines = "".join(f"BT /F1 11 Tf 56 {780 - 14 * i} Td (Page {p + 1}, line {i + 1}: the quick brown fox) Tj ET\n"
                    for i in range(50))
    objects.append(f"<< /Length {len(lines)} >>\nstream\n{lines}endstream".encode())
objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
pdf = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate(objects):
    offsets.append(len(pdf))
    pdf += f"{i + 1} 0 obj\n".encode() + body + b"\nendobj\n"
extra = 2_000_000 if kind == "big" else 0
xref = len(pdf)
pdf += f"xref\n0 {len(objects) + 1 + extra}\n0000000000 65535 f \n".encode()
pdf += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
pdf += f"{offsets[0]:010d} 00000 n \n".encode() * extra
pdf += f"trailer\n<< /Size {len(objects) + 1 + extra} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
open(path, "wb").write(pdf)
PY
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf '%-6s %8s %10s\n' table "file MB" seconds
declare -A best
for kind in small big; do
  make_pdf "$out/$kind.pdf" "$kind"
  times=()
  for run in $(seq "$runs"); do
    /usr/bin/time -o "$out/time" -f '%e' "$driver" --once spool "$out/$kind.pdf" "$block" "zorp-xref-$kind-$$.zpdf" \
      >/dev/null 2>"$out/err" || { cat "$out/err" >&2; exit 1; }
    times+=("$(tail -1 "$out/time")")
  done
  best[$kind]=$(printf '%s\n' "${times[@]}" | median)
  printf '%-6s %8s %10s\n' "$kind" "$(($(stat -c %s "$out/$kind.pdf") / 1000000))" "${best[$kind]}"
done
awk -v b="${best[big]}" -v s="${best[small]}" 'BEGIN {printf "big / small: %.2f\n", b / s}'
