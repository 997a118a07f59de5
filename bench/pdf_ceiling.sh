#!/bin/bash
# The memory ceiling of PDF pages, seen from outside: the real binary gets
# one request of two PDF jobs from a loopback server, on the private CUPS
# scheduler's PostScript queue (started by scripts/with-services when not
# running already), under an address-space limit of 8 GB so that a miss
# cannot freeze the machine:
#   deep.zpdf   three pages, the second a form that draws the next form
#               twice, 26 deep (it would take tens of gigabytes)
#   after.zpdf  one ordinary page
# Prints the peak (/usr/bin/time: the largest process), the exit status, the
# program's messages (no display: they go to standard output) and the pages
# that reached the queue for each job.
#
#   bench/pdf_ceiling.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
if [ -z "${ZORP_CUPS_OFFICE_QUEUE:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-services" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build"
fi
exec python3 - "$build" "$ZORP_CUPS_OFFICE_QUEUE" "$ZORP_CUPS_JOBS" "$(dirname "$0")/../tests/fixtures" <<'PY'
import glob, http.server, os, subprocess, sys, tempfile, threading, time

build, queue, jobs, fixtures = sys.argv[1:5]
block = b"0|0|A|0|0|N|0|D|0|0|0|24"


def pdf(pages, extra):
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>",
              b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % (3 + 2 * p) for p in range(len(pages))), len(pages))]
    for p, (content, resources) in enumerate(pages):
        bodies.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents %d 0 R%s >>" % (4 + 2 * p, resources))
        bodies.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    bodies += extra
    out, offsets = bytearray(b"%PDF-1.4\n"), []
    for i, body in enumerate(bodies):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(bodies) + 1, xref)
    return bytes(out)


first, depth = 9, 26
forms = []
for k in range(depth):
    last = k == depth - 1
    content = b"0 0 1 rg 0 0 10 10 re f" if last else b"/X Do /X Do"
    resources = b"" if last else b" /Resources << /XObject << /X %d 0 R >> >>" % (first + k + 1)
    forms.append(b"<< /Type /XObject /Subtype /Form /BBox [0 0 200 200]%s /Length %d >>\nstream\n%s\nendstream" % (resources, len(content), content))
deep = pdf([(b"0 0 1 rg 20 20 160 160 re f", b""), (b"/X Do", b" /Resources << /XObject << /X %d 0 R >> >>" % first),
            (b"1 0 0 rg 20 20 160 160 re f", b"")], forms)
after = pdf([(b"0 1 0 rg 20 20 160 160 re f", b"")], [])


def le32(v):
    return v.to_bytes(4, "little")


def job(name, content):
    payload = b"qelPF:" + name.encode() + b"|" + content
    return le32(len(payload)) + payload + bytes([1]) + queue.encode()


stamp = str(os.getpid())
names = ["deep %s.zpdf" % stamp, "after %s.zpdf" % stamp]
buffers = [job(names[0], deep + block), job(names[1], after + block)]
body = b"cpjg\x02" + le32(len(buffers))
end = 0
for b in buffers:
    end += len(b)
    body += le32(end)
body += b"".join(buffers)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
env = dict(os.environ)
env.pop("DISPLAY", None)
with tempfile.TemporaryDirectory() as temp:
    env["TEMP"] = temp + "/"
    timing = os.path.join(temp, "time")
    start = time.time()
    run = subprocess.run(["/usr/bin/time", "-o", timing, "-f", "%e %M %x", "prlimit", "--as=8589934592",
                          os.path.join(build, "zorp6"), "trellumovi:http://127.0.0.1:%d/job" % server.server_address[1]],
                         env=env, capture_output=True, text=True, timeout=600)
    seconds, kb, status = open(timing).read().split()[-3:]
print("seconds %s, peak %.0f MB (limit 2048 MiB = %.0f MB), exit status %s" % (seconds, int(kb) * 1024 / 1e6, 2**31 / 1e6, status))
print("messages: %r" % (run.stdout + run.stderr).strip())
for name in names:
    found = ""
    deadline = time.time() + 60
    while not found and time.time() < deadline:
        for args in glob.glob(os.path.join(jobs, "*.args")):
            if "title=%s\n" % name in open(args).read():
                found = args[:-5]
        time.sleep(0.1)
    pages = open(found + ".data", "rb").read().count(b"%%Page:") if found else 0
    print("%-22s %s, %d page(s)" % (name, "reached the queue" if found else "never reached the queue", pages))
PY
