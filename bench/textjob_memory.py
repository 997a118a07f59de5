#!/usr/bin/env python3
"""Peak memory and time of text jobs through the real binary: it downloads a
one-job envelope (gzip-encoded, as a hostile server sends it) from a
loopback HTTP server and prints the ".ztxt" job on a CUPS queue, under
/usr/bin/time -v and an 8 GiB address-space limit, so that a miss cannot
take the machine down. The cases are hostile texts (millions of empty
lines, one word of many megabytes, one line of millions of words) and
ordinary jobs; the table gives the job file's size, the peak, the time,
the exit status and what the program wrote to its standard output (the
error boxes without a display).

    textjob_memory.py BUILD_DIR QUEUE [CASE...]
    (TEXTMEM_WRAP="perf record -g -o FILE" runs each case under that command;
     TEXTMEM_KEEP=DIR copies what the queue received of each case to DIR/CASE.ps)
    bench/textjob_memory.sh BUILD_DIR [CASE...]   (starts the services)
"""
import gzip
import http.server
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_memory import envelope  # noqa: E402

MiB = 1024 * 1024
SETTINGS = "0|%d|DejaVu Sans|10|0|0|0|0|#000|0.5|0.5|0.5|0.5\n"
WORDS = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "invoice", "total", "amount", "due",
         "order", "number", "paid", "Ünïcödé", "label", "address", "account", "street", "city"]


def ordinary(lines):
    rng = random.Random(7)
    return "".join("\n" if line % 50 == 49 else " ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
                   for line in range(lines))


CASES = {
    "breaks": lambda: SETTINGS % 0 + "\n" * (64 * MiB),
    "breaks-nowrap": lambda: SETTINGS % 4 + "\n" * (64 * MiB),
    "word": lambda: SETTINGS % 0 + "a" * (16 * MiB),
    "word-centred": lambda: SETTINGS % 1 + "a" * (16 * MiB),
    "word-nowrap": lambda: SETTINGS % 4 + "a" * (16 * MiB),
    "word-256": lambda: SETTINGS % 0 + "a" * (256 * MiB),
    "words": lambda: SETTINGS % 3 + "ab " * (8 * MiB),
    "ordinary": lambda: SETTINGS % 0 + ordinary(2000),
    "ordinary-justified": lambda: SETTINGS % 3 + ordinary(2000),
    "ordinary-centred": lambda: SETTINGS % 1 + ordinary(2000),
    "ordinary-right": lambda: SETTINGS % 2 + ordinary(2000),
    "ordinary-nowrap": lambda: SETTINGS % 4 + ordinary(2000),
}


class Handler(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(Handler.body)))
        self.end_headers()
        self.wfile.write(Handler.body)

    def log_message(self, *args):
        pass


def keep_job(title, folder, name):
    """Copies the captured job titled title (its .args come after its .data)."""
    jobs = os.environ["ZORP_CUPS_JOBS"]
    for _ in range(6000):
        for entry in os.listdir(jobs):
            if not entry.endswith(".args"):
                continue
            path = os.path.join(jobs, entry)
            with open(path, errors="replace") as f:
                if "title=%s\n" % title in f.read():
                    with open(path[:-5] + ".data", "rb") as data, open(os.path.join(folder, name + ".ps"), "wb") as out:
                        out.write(data.read())
                    return
        time.sleep(0.1)
    sys.exit("%s: no job reached the queue" % title)


def main():
    build, queue = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or list(CASES)
    binary = os.path.join(build, "zorp6")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    print("%-19s %9s %9s %8s %8s %5s  %s" % ("case", "file MB", "sent KB", "peak MB", "seconds", "exit", "output"))
    with tempfile.TemporaryDirectory() as temp:
        for name in names:
            content = CASES[name]().encode()
            title = "textmem %s.ztxt" % name
            Handler.body = gzip.compress(envelope(title, content, queue), 9)
            timing = os.path.join(temp, "time")
            wrap = os.environ.get("TEXTMEM_WRAP", "").split()
            run = subprocess.run(wrap + ["prlimit", "--as=8589934592", "/usr/bin/time", "-v", "-o", timing, binary,
                                  "trellumovi:http://127.0.0.1:%d/job" % port],
                                 env=dict(os.environ, TEMP=temp + "/"), capture_output=True, text=True)
            with open(timing) as f:
                report = f.read()
            peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
            elapsed = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", report).group(1)
            parts = [float(p) for p in elapsed.split(":")]
            seconds = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
            output = " ".join((run.stdout + run.stderr).split())[:120]
            print("%-19s %9.1f %9.1f %8.0f %8.1f %5d  %s" % (name, len(content) / MiB, len(Handler.body) / 1024,
                                                            peak / 1024, seconds, run.returncode, output), flush=True)
            if os.environ.get("TEXTMEM_KEEP"):
                keep_job(title, os.environ["TEXTMEM_KEEP"], name)
    server.shutdown()


if __name__ == "__main__":
    main()
