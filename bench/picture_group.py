#!/usr/bin/env python3
"""Pictures whose decoders take more than the header shows, through the real
binary in a memory control group of 1 GiB (v1, or v2 beside this process's
group): a 24 MP JPEG photo, a 3-page A4 colour TIFF job and a 24000 x 24000
grey TIFF in strips of 64 rows, which must print, and
TIFFs of one strip (24000 x 24000 grey at 8 bits and 17000 x 17000 at
16 bits, Deflate), the first as a picture and as a ".ztif" job, and a TIFF
whose one strip is a progressive JPEG of 16000 x 16000 grey pixels; each is
followed in the same request by a small picture that must still print. The
table gives the exit status, the group's peak and kills, the boxes (on
standard error without a display) and the titles the queue received; jobs
left held in the queue are listed too.

    picture_group.py BUILD_DIR QUEUE JOBS_DIR [LIMIT_MIB]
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
from job_memory import Handler, TIFF_BLOCK  # noqa: E402
from picture_ceiling import captured, group, png  # noqa: E402

import http.server  # noqa: E402


def tiff_one_strip(width, height, bits, strip, compression):
    """A grey little-endian TIFF of one page whose one strip is the given bytes."""
    entries = 10
    e = lambda tag, typ, count, value: struct.pack("<HHII", tag, typ, count, value)
    data = 8 + 2 + entries * 12 + 4
    ifd = struct.pack("<H", entries)
    ifd += e(256, 4, 1, width) + e(257, 4, 1, height) + e(258, 3, 1, bits) + e(259, 3, 1, compression)
    ifd += e(262, 3, 1, 1) + e(273, 4, 1, data) + e(277, 3, 1, 1) + e(278, 4, 1, height)
    ifd += e(279, 4, 1, len(strip)) + e(284, 3, 1, 1) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + strip


def deflated_grey(width, height, bits):
    compressor = zlib.compressobj(6)
    row = bytes(width * bits // 8)
    out = [compressor.compress(row) for _ in range(height)]
    return tiff_one_strip(width, height, bits, b"".join(out) + compressor.flush(), 8)


def deflated_grey_strips(width, height, rows):
    """8-bit grey, Deflate, in strips of the given rows (the layout that prints in 1 GiB)."""
    strip = zlib.compress(bytes(width * rows), 6)
    count = (height + rows - 1) // rows
    last = zlib.compress(bytes(width * (height - rows * (count - 1))), 6)
    entries = 10
    e = lambda tag, typ, n, value: struct.pack("<HHII", tag, typ, n, value)
    arrays = 8 + 2 + entries * 12 + 4
    data = arrays + 8 * count
    offsets, counts, at = [], [], data
    for i in range(count):
        size = len(last) if i == count - 1 else len(strip)
        offsets.append(at)
        counts.append(size)
        at += size
    ifd = struct.pack("<H", entries)
    ifd += e(256, 4, 1, width) + e(257, 4, 1, height) + e(258, 3, 1, 8) + e(259, 3, 1, 8)
    ifd += e(262, 3, 1, 1) + e(273, 4, count, arrays) + e(277, 3, 1, 1) + e(278, 4, 1, rows)
    ifd += e(279, 4, count, arrays + 4 * count) + e(284, 3, 1, 1) + struct.pack("<I", 0)
    body = struct.pack("<%dI" % count, *offsets) + struct.pack("<%dI" % count, *counts)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + body + strip * (count - 1) + last


def progressive_jpeg_grey(width, height):
    """DC-only progressive JPEG of mid-grey: every DC difference 0 (one bit a block)."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    seg = lambda marker, payload: struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload
    dqt = seg(0xDB, b"\x00" + bytes([1] * 64))
    sof = seg(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    dht = seg(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")  # one code "0": category 0
    sos = seg(0xDA, b"\x01\x01\x00\x00\x00\x00")
    scan = bytes(blocks // 8) + (b"\x00" if blocks % 8 else b"")
    scan = scan[:-1] + bytes([scan[-1] | ((1 << ((8 - blocks % 8) % 8)) - 1)]) if blocks % 8 else scan
    return b"\xFF\xD8" + dqt + sof + dht + sos + scan + b"\xFF\xD9"


def make_group(limit):
    own = [l.split(":", 2)[2] for l in open("/proc/self/cgroup").read().splitlines() if ":memory:" in l]
    if own:
        folder = "/sys/fs/cgroup/memory" + own[0].rstrip("/") + "/zorp-bench-%d" % os.getpid()
        os.mkdir(folder)
        with open(folder + "/memory.limit_in_bytes", "w") as f:
            f.write(str(limit))
        return folder, "tasks", "memory.max_usage_in_bytes", "memory.oom_control"
    own = [l[3:] for l in open("/proc/self/cgroup").read().splitlines() if l.startswith("0::")][0]
    parent = "/sys/fs/cgroup" + os.path.dirname(own.rstrip("/"))
    folder = parent + "/zorp-bench-%d" % os.getpid()
    os.mkdir(folder)
    with open(folder + "/memory.max", "w") as f:
        f.write(str(limit))
    return folder, "cgroup.procs", "memory.peak", "memory.events"


def open_jobs(queue):
    """The ids of the queue's jobs not completed (held, pending, processing)."""
    out = subprocess.run(["lpstat", "-o", queue], capture_output=True, text=True, timeout=30).stdout
    return {l.split()[0] for l in out.splitlines() if l.strip()}


def main():
    build, queue, jobs_dir = sys.argv[1:4]
    limit = int(sys.argv[4]) << 20 if len(sys.argv) > 4 else 1 << 30
    binary = os.path.join(build, "zorp6")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    small = png(60, 40, 2, 40)
    grey8 = deflated_grey(24000, 24000, 8)
    with tempfile.TemporaryDirectory() as made:
        subprocess.run(["convert", "-size", "6000x4000", "plasma:", "-quality", "90", made + "/photo.jpg"], check=True)
        subprocess.run(["convert", "-size", "2480x3508", "plasma:", "(", "+clone", ")", "(", "+clone", ")",
                        "-compress", "LZW", made + "/pages.tif"], check=True)
        photo = open(made + "/photo.jpg", "rb").read()
        pages = open(made + "/pages.tif", "rb").read()
    cases = [("24 MP JPEG photo", "jpg", photo),
             ("3-page colour LZW .ztif", "ztif", pages + TIFF_BLOCK),
             ("64-row strips grey 8 .tif", "tif", deflated_grey_strips(24000, 24000, 64)),
             ("one-strip grey 8 .tif", "tif", grey8),
             ("one-strip grey 8 .ztif", "ztif", grey8 + TIFF_BLOCK),
             ("one-strip grey 16 .tif", "tif", deflated_grey(17000, 17000, 16)),
             ("progressive JPEG strip .tif", "tif", tiff_one_strip(16000, 16000, 8,
                                                                  progressive_jpeg_grey(16000, 16000), 7))]
    for label, extension, content in cases:
        marker = uuid.uuid4().hex[:8]
        Handler.body = group([("big %s.%s" % (marker, extension), content), ("after %s.png" % marker, small)], queue)
        open_before = open_jobs(queue)
        folder, tasks, peak_file, kills_file = make_group(limit)
        try:
            with tempfile.TemporaryDirectory() as temp:
                started = time.monotonic()
                run = subprocess.run(["sh", "-c", 'echo $$ > "$0/%s" && exec "$@"' % tasks, folder, binary,
                                      "trellumovi:http://127.0.0.1:%d/job" % port],
                                     env=dict(os.environ, TEMP=temp + "/"), capture_output=True, text=True, timeout=600)
                wall = time.monotonic() - started
            peak = int(open(os.path.join(folder, peak_file)).read().split()[0])
            kills = re.search(r"oom_kill (\d+)", open(os.path.join(folder, kills_file)).read())
        finally:
            os.rmdir(folder)
        time.sleep(3)
        print("%s (%d bytes): exit %d, %.1f s, group peak %.0f MiB, kills %s" %
              (label, len(content), run.returncode, wall, peak / 2**20, kills.group(1) if kills else "?"))
        for line in run.stderr.splitlines():
            if line.strip():
                print("  stderr: " + line)
        for title in captured(jobs_dir, marker):
            print("  printed: " + title)
        for job in sorted(open_jobs(queue) - open_before):
            print("  still in the queue: " + job)
    server.shutdown()


if __name__ == "__main__":
    main()
