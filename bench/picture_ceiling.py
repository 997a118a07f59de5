#!/usr/bin/env python3
"""Pictures beyond the memory ceiling through the real binary: one request of
a 40000 x 40000 RGBA PNG and a 30000 x 30000 RGB PNG (a few kilobytes each:
their image data is cut short), each followed by a small picture that must
still print, and a ".ztif" job whose second page declares 40000 x 40000 RGB.
The request runs under /usr/bin/time -v and an address-space limit of 8 GB
(prlimit), plain and encrypted ("encrypt=true", the job files AES-encrypted
as the server does); the table gives the peak, the time, the error boxes
(on standard error without a display) and the pictures the queue received.
Two more requests show damaged files: an encrypted picture and an encrypted
".ztif" job damaged in their last blocks (nothing of them may reach the
queue), and a plain ".ztif" job cut short inside its second page (its first
page prints).

    picture_ceiling.py BUILD_DIR QUEUE JOBS_DIR
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_memory import Handler, TIFF_BLOCK, encrypt_job, le32  # noqa: E402

import http.server  # noqa: E402


def png(width, height, colour, rows):
    samples = {0: 1, 2: 3, 6: 4}[colour]
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data)))
    raw = bytes(rows * (1 + width * samples))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def tiff_two_pages():
    """Page 1: 300 x 200 grey; page 2 declares 40000 x 40000 RGB, its data missing."""
    entries = 12
    per_page = 2 + entries * 12 + 4 + 22
    out = b"II*\x00" + le32(8)
    data = 8 + 2 * per_page
    pages = [(300, 200, 1), (40000, 40000, 3)]
    for i, (w, h, spp) in enumerate(pages):
        directory = 8 + per_page * i
        extra = directory + 2 + entries * 12 + 4
        e = lambda tag, typ, count, value: struct.pack("<HHII", tag, typ, count, value)
        ifd = struct.pack("<H", entries)
        ifd += e(256, 4, 1, w) + e(257, 4, 1, h) + e(258, 3, spp, 8 if spp == 1 else extra)
        ifd += e(259, 3, 1, 1) + e(262, 3, 1, 1 if spp == 1 else 2) + e(273, 4, 1, data) + e(277, 3, 1, spp)
        ifd += e(278, 4, 1, h) + e(279, 4, 1, (w * h * spp) & 0xFFFFFFFF) + e(282, 5, 1, extra + 6) + e(283, 5, 1, extra + 14)
        ifd += e(296, 3, 1, 2) + le32(directory + per_page if i + 1 < len(pages) else 0)
        ifd += struct.pack("<HHH", 8, 8, 8) + struct.pack("<IIII", 100, 1, 100, 1)
        out += ifd
        data += w * h * spp
    return out + bytes(300 * 200)


def group(jobs, queue):
    buffers = [le32(len(p)) + p + bytes([1]) + queue.encode() for p in
               (b"qelPF:" + name.encode() + b"|" + content for name, content in jobs)]
    body = b"cpjg\x02" + le32(len(buffers))
    end = 0
    for b in buffers:
        end += len(b)
        body += le32(end)
    return body + b"".join(buffers)


def captured(jobs_dir, marker):
    titles = []
    for name in os.listdir(jobs_dir):
        if name.endswith(".args"):
            with open(os.path.join(jobs_dir, name)) as f:
                titles += [l[6:].strip() for l in f if l.startswith("title=") and marker in l]
    return sorted(titles)


def main():
    build, queue, jobs_dir = sys.argv[1:4]
    binary = os.path.join(build, "zorp6")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    small = png(60, 40, 2, 40)
    three_pages = subprocess.run(["convert", "-size", "600x400", "xc:white", "-fill", "black", "-draw",
                                  "rectangle 10,10 300,200", "-monochrome", "(", "+clone", ")", "(", "+clone", ")",
                                  "-compress", "Group4", "tif:-"], check=True, capture_output=True).stdout
    damage = lambda data: data[:-5] + bytes([data[-5] ^ 0x5A]) + data[-4:]
    for mode in ("plain", "encrypted", "damaged", "cut"):
        marker = uuid.uuid4().hex[:8]
        if mode in ("plain", "encrypted"):
            files = [("rgba40000 %s.png" % marker, png(40000, 40000, 6, 64)),
                     ("after-rgba %s.png" % marker, small),
                     ("rgb30000 %s.png" % marker, png(30000, 30000, 2, 64)),
                     ("after-rgb %s.png" % marker, small),
                     ("pages %s.ztif" % marker, tiff_two_pages() + TIFF_BLOCK)]
        elif mode == "damaged":
            files = [("damaged %s.png" % marker, small), ("damaged-pages %s.ztif" % marker, three_pages + TIFF_BLOCK),
                     ("after %s.png" % marker, small)]
        else:
            # The directories follow their pages: the cut takes the second page's.
            second = len(three_pages) // 2
            files = [("cut-pages %s.ztif" % marker, three_pages[:second] + TIFF_BLOCK),
                     ("after %s.png" % marker, small)]
        if mode in ("encrypted", "damaged"):
            files = [(name, encrypt_job(content)) for name, content in files]
        if mode == "damaged":
            files = [(name, damage(content) if name.startswith("damaged") else content) for name, content in files]
        Handler.body = group(files, queue)
        query = "%3Fencrypt%3Dtrue" if mode in ("encrypted", "damaged") else ""
        with tempfile.TemporaryDirectory() as temp:
            timing = os.path.join(temp, "time")
            run = subprocess.run(["prlimit", "--as=8589934592", "/usr/bin/time", "-v", "-o", timing, binary,
                                  "trellumovi:http://127.0.0.1:%d/job%s" % (port, query)],
                                 env=dict(os.environ, TEMP=temp + "/"), capture_output=True, text=True)
            with open(timing) as f:
                report = f.read()
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
        wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", report).group(1)
        time.sleep(3)
        print("%s: request of %d bytes, exit %d, peak %.1f MiB, wall %s" %
              (mode, len(Handler.body), run.returncode, peak / 1024, wall))
        for line in run.stderr.splitlines():
            if line.strip():
                print("  stderr: " + line)
        for title in captured(jobs_dir, marker):
            print("  printed: " + title)
    server.shutdown()


if __name__ == "__main__":
    main()
