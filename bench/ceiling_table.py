#!/usr/bin/env python3
"""Peak memory of hostile requests: the real binary against a loopback HTTP
server, one process per case under /usr/bin/time -v and an 8 GB address-space
limit (so that a miss cannot freeze the machine), without a display: every
box the program shows goes to its standard error.

Each print case is a two-job group: the hostile job, then a one-line text
job for the raw queue; the table says whether that second job reached the
queue. The exchange cases are a refused answer, a version ping and an
accepted envelope whose bodies decode to the 2 GiB body bound.

    ceiling_table.py BUILD_DIR RAW_QUEUE JOBS_FOLDER [CASE...]

Use bench/ceiling_table.sh, which starts the private services.
"""
import glob
import http.server
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "services"))
from http_servers import checksum_with_zeros, compressed_bomb, deflated_zeros  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from make_fixtures import Pdf  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_memory import PDF_BLOCK, le32  # noqa: E402

AS_LIMIT = 8 << 30
BODY_BOUND = 2147483647


def job_buffer(payload, queue):
    return le32(len(payload)) + payload + bytes([1]) + queue.encode()


def file_job(name, content, queue):
    return job_buffer(b"qelPF:" + name.encode() + b"|" + content, queue)


def group(jobs):
    ends, total = [], 0
    for job in jobs:
        total += len(job)
        ends.append(total)
    return b"cpjg\x02" + le32(len(jobs)) + b"".join(le32(e) for e in ends) + b"".join(jobs)


def nested_forms_pdf(depth):
    """One page whose form draws the next form twice, depth deep."""
    pdf = Pdf()
    forms = [pdf.reserve() for _ in range(depth)]
    for i, number in enumerate(forms):
        if i + 1 < depth:
            content = b"q 1 0 0 1 0 0 cm /F Do Q q 1 0 0 1 1 1 cm /F Do Q"
            resources = b" /Resources << /XObject << /F %d 0 R >> >>" % forms[i + 1]
        else:
            content, resources = b"0 0 m 500 700 l S", b""
        pdf.set(number, b"<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] /Length %d%s >>\nstream\n%s\nendstream"
                % (len(content), resources, content))
    pdf.page(595.28, 841.89, b"/F Do", resources=b"/XObject << /F %d 0 R >>" % forms[0])
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        pdf.write(f.name)
        return f.read()


def zero_png(width, height, channels):
    """A PNG of black pixels: every filtered row is zero bytes, so the image
    data is one deflate stream of zeros, a few kilobytes for gigabytes."""
    size = height * (1 + width * channels)
    data = b"\x78\xda" + deflated_zeros(size) + struct.pack(">I", checksum_with_zeros(zlib.adler32, 1, size))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    color = {3: 2, 4: 6}[channels]
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, color, 0, 0, 0)) +
            chunk(b"IDAT", data) + chunk(b"IEND", b""))


def text_settings(mode):
    return b"0|%d|DejaVu Sans|10|0|0|0|0|#000000|0.5|0.5|0.5|0.5\n" % mode


def print_cases(queue):
    follow = file_job("after.txt", b"the job after the hostile one\n", queue)
    return {
        "pdf-forms-26": lambda: group([file_job("forms.zpdf", nested_forms_pdf(26) + PDF_BLOCK, queue), follow]),
        "png-40000-rgba": lambda: group([file_job("big.png", zero_png(40000, 40000, 4), queue), follow]),
        "png-30000-rgb": lambda: group([file_job("big.png", zero_png(30000, 30000, 3), queue), follow]),
        "text-64MB-breaks": lambda: group([file_job("breaks.ztxt", text_settings(0) + b"\n" * (64 << 20), queue),
                                           follow]),
        "text-16MB-word-wrapped": lambda: group([file_job("word.ztxt", text_settings(0) + b"W" * (16 << 20), queue),
                                                 follow]),
        "text-1GiB-word-wrapped": lambda: group([file_job("word.ztxt", text_settings(0) + b"W" * (1 << 30), queue),
                                                 follow]),
        "text-16MB-word-unwrapped": lambda: group([file_job("word.ztxt", text_settings(4) + b"W" * (16 << 20), queue),
                                                   follow]),
    }


class Handler(http.server.BaseHTTPRequestHandler):
    answers = {}  # path -> (status, headers, body)

    def do_GET(self):
        status, headers, body = Handler.answers[self.path.split("?")[0].split("&")[0]]
        self.send_response(status)
        for header in headers:
            self.send_header(*header)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def gzip_answer(status, head, zeros):
    return status, [("Content-Encoding", "gzip")], compressed_bomb(head, zeros, "gzip")


def main():
    build, queue, jobs_folder = sys.argv[1:4]
    names = sys.argv[4:]
    binary = os.path.join(build, "zorp6")
    cases = {name: ("print", make) for name, make in print_cases(queue).items()}
    empty_jobs = 20_000_000
    cases["group-20M-empty-jobs"] = ("print", lambda: b"cpjg\x02" + le32(empty_jobs) + bytes(4 * empty_jobs))
    cases["error500-2GiB"] = ("print", lambda: gzip_answer(500, b"", BODY_BOUND))
    cases["envelope-2GiB"] = ("print", lambda: gzip_answer(
        200, b"cpj\x02" + le32(0x7FFFFFFF) + le32(BODY_BOUND - 12), BODY_BOUND - 12))
    cases["version-ping-2GiB"] = ("ping", lambda: gzip_answer(200, b"", BODY_BOUND))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    print("| case | download | peak MB | seconds | exit | follow-up job printed | last message |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as temp:
        for name in names or list(cases):
            kind, make = cases[name]
            answer = make()
            if isinstance(answer, bytes):
                answer = (200, [("Content-Encoding", "gzip")], zlib_gzip(answer))
            Handler.answers["/" + name] = answer
            url = "http://127.0.0.1:%d/%s" % (port, name)
            argv = [binary, "trellumovi:" + url] if kind == "print" else [binary, "-getZorpVersion:" + url]
            before = set(glob.glob(os.path.join(jobs_folder, queue + "-*.args")))
            timing = os.path.join(temp, "time")
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["TEMP"] = temp + "/"
            run = subprocess.run(["prlimit", "--as=%d" % AS_LIMIT, "/usr/bin/time", "-v", "-o", timing] + argv,
                                 env=env, capture_output=True, timeout=900)
            time.sleep(1.5)  # the scheduler's backend writes the capture
            after = set(glob.glob(os.path.join(jobs_folder, queue + "-*.args"))) - before
            with open(timing) as f:
                text = f.read()
            peak = int(text.split("Maximum resident set size (kbytes):")[1].split()[0]) / 1024
            elapsed = text.split("Elapsed (wall clock) time (h:mm:ss or m:ss):")[1].split()[0]
            lines = [line for line in run.stderr.decode(errors="replace").splitlines() if line.strip()]
            boxes = len(lines)
            message = (lines[-1] if lines else "").replace("|", "/")[:150]
            printed = "yes" if after else ("n/a" if kind == "ping" or name.startswith(("error", "envelope", "group"))
                                            else "NO")
            print("| %s | %s | %.0f | %s | %d | %s | %s (%d stderr lines) |" % (
                name, size_text(len(answer[2])), peak, elapsed, run.returncode, printed, message, boxes), flush=True)


def size_text(size):
    return "%d bytes" % size if size < 10240 else "%d KB" % (size // 1024)


def zlib_gzip(data):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


if __name__ == "__main__":
    main()
