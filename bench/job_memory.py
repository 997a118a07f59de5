#!/usr/bin/env python3
"""Peak memory of whole print requests: the real binary downloads a one-job
envelope from a loopback HTTP server and prints the job file on a CUPS queue,
under /usr/bin/time. Each case runs with a small and a large job file, plain
and encrypted ("encrypt=true": the server answers the request's public key
with the metadata cookie, as a real one does), and the table gives the peak,
the job file's size and the slope: MB of peak per MB of job file between the
two sizes. One copy of the job file is the download body, which the
envelope's other jobs need; each further copy adds 1 to the slope.

    job_memory.py BUILD_DIR QUEUE [CASE...]

Cases: pdf-pad (a one-page photo PDF padded with an object the page never
reads: the job file alone), pdf-scan (pages of noise photos: file and page
count grow together), image (a noise JPEG picture of one pixel size, its
file small or large by its quality), tiff (a ".ztif" job of
uncompressed pages). Documents are made once under BUILD_DIR/bench/jobmem.
"""
import base64
import http.server
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import urllib.parse

from cryptography.hazmat.primitives import hashes, padding as sym_padding
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from make_fixtures import Pdf  # noqa: E402

MB = 1000 * 1000
# Job file sizes in MB; ZORP_JOBMEM_SIZES="21 105" measures long documents
# (pdf-scan and pdf-pad only: image and tiff know 5 and 21).
SIZES = tuple(int(n) for n in os.environ.get("ZORP_JOBMEM_SIZES", "5 21").split())
PASSWORD, SALT, IV, ITERATIONS = b"bench password", b"bench salt 16 by", b"0123456789abcdef", 1000


def options_block(fields):
    block = "".join(f + "|" for f in fields)
    length = len(block) + 1
    while len(block) + len(str(length)) != length:
        length = len(block) + len(str(length))
    return (block + str(length)).encode()


PDF_BLOCK = options_block(["0", "0", "A", "0", "0", "N", "0", "D", "0", "0", "1"])  # all pages, fitted
TIFF_BLOCK = options_block(["0", "A", "0", "0", "0", "D", "0", "0", "1"])


def noise_jpeg(path, width, height, seed, quality=85):
    subprocess.run(["convert", "-size", "%dx%d" % (width, height), "-seed", str(seed), "xc:gray", "+noise", "Random",
                    "-quality", str(quality), "-density", "300", "-units", "PixelsPerInch", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def pdf_pad(path, size_mb, work):
    pdf = Pdf()
    data = noise_jpeg(os.path.join(work, "pad.jpg"), 1240, 1754, 1)
    image = pdf.stream(data, b" /Type /XObject /Subtype /Image /Width 1240 /Height 1754 /ColorSpace /DeviceRGB"
                       b" /BitsPerComponent 8 /Filter /DCTDecode", compress=False)
    pdf.page(595.28, 841.89, b"q 595.28 0 0 841.89 0 0 cm /Im0 Do Q\n", resources=b"/XObject << /Im0 %d 0 R >>" % image)
    # An object no page refers to: the engine never reads it.
    padding_bytes = random.Random(size_mb).randbytes(size_mb * MB - len(data) - 2000)
    pdf.stream(padding_bytes, compress=False)
    pdf.write(path)


def pdf_scan(path, size_mb, work):
    pdf = Pdf()
    total = 0
    seed = 0
    while total < size_mb * MB * 0.95:
        seed += 1
        data = noise_jpeg(os.path.join(work, "scan.jpg"), 1240, 1754, seed)
        total += len(data)
        image = pdf.stream(data, b" /Type /XObject /Subtype /Image /Width 1240 /Height 1754 /ColorSpace /DeviceRGB"
                           b" /BitsPerComponent 8 /Filter /DCTDecode", compress=False)
        pdf.page(595.28, 841.89, b"q 595.28 0 0 841.89 0 0 cm /Im0 Do Q\n",
                 resources=b"/XObject << /Im0 %d 0 R >>" % image)
    pdf.write(path)


def image(path, size_mb, work):
    # The same 4000 x 4000 pixels: only the file's size changes, not the
    # decoded picture's.
    noise_jpeg(path, 4000, 4000, 3, quality={5: 35, 21: 100}[size_mb])


def tiff(path, size_mb, work):
    pages = []
    for n in range({5: 1, 21: 4}[size_mb]):
        page = os.path.join(work, "page%d.tif" % n)
        subprocess.run(["convert", "-size", "1240x1400", "-seed", str(n + 1), "xc:gray", "+noise", "Random",
                        "-type", "TrueColor", "-depth", "8", "-compress", "none", "-density", "150", "-units", "PixelsPerInch", page],
                       check=True)
        pages.append(page)
    subprocess.run(["tiffcp", *pages, path], check=True)
    for page in pages:
        os.remove(page)


CASES = {
    "pdf-pad": (pdf_pad, ".pdf", ".zpdf", PDF_BLOCK),
    "pdf-scan": (pdf_scan, ".pdf", ".zpdf", PDF_BLOCK),
    "image": (image, ".jpg", ".jpg", b""),
    "tiff": (tiff, ".tif", ".ztif", TIFF_BLOCK),
}


def le32(value):
    return value.to_bytes(4, "little")


def envelope(name, content, queue):
    payload = b"qelPF:" + name.encode() + b"|" + content
    job = le32(len(payload)) + payload + bytes([1]) + queue.encode()
    rest = job[4:]
    return b"cpj\x02" + job[:4] + le32(len(rest)) + rest


def encrypt_job(content):
    key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=SALT, iterations=ITERATIONS).derive(PASSWORD)
    padder = sym_padding.PKCS7(128).padder()
    plain = padder.update(content) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(IV)).encryptor()
    return encryptor.update(plain) + encryptor.finalize()


def metadata_cookie(query):
    """The metadata for the request's public key (RSAKeyValue XML, Base64)."""
    xml = base64.b64decode(urllib.parse.parse_qs(query)["qel_pub_key_base64"][0]).decode()
    number = lambda tag: int.from_bytes(base64.b64decode(re.search("<%s>(.*?)</%s>" % (tag, tag), xml).group(1)), "big")
    key = rsa.RSAPublicNumbers(number("Exponent"), number("Modulus")).public_key()
    parts = [base64.b64encode(key.encrypt(v, padding.PKCS1v15())).decode()
             for v in (PASSWORD, SALT, IV, str(ITERATIONS).encode())]
    return "qel_enc_metadata=" + urllib.parse.quote("|".join(parts), safe="") + "; Path=/"


class Handler(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        query = urllib.parse.urlsplit(self.path).query
        self.send_response(200)
        if "qel_pub_key_base64=" in query:
            self.send_header("Set-Cookie", metadata_cookie(query))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(Handler.body)))
        self.end_headers()
        self.wfile.write(Handler.body)

    def log_message(self, *args):
        pass


def main():
    build, queue = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or list(CASES)
    binary = os.path.join(build, "zorp6")
    docs = os.path.join(build, "bench", "jobmem")
    os.makedirs(docs, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    print("%-9s %-9s %8s %8s %8s %7s" % ("case", "mode", "file MB", "peak MB", "seconds", "slope"))
    assert len(SIZES) == 2, "two sizes"
    with tempfile.TemporaryDirectory() as temp:
        for name in names:
            make, extension, job_extension, block = CASES[name]
            for mode in ("plain", "encrypted"):
                peaks = []
                for size in SIZES:
                    document = os.path.join(docs, "%s-%d%s" % (name, size, extension))
                    if not os.path.exists(document):
                        make(document, size, temp)
                    with open(document, "rb") as f:
                        content = f.read() + block
                    if mode == "encrypted":
                        content = encrypt_job(content)
                    Handler.body = envelope("jobmem %s %d%s" % (name, size, job_extension), content, queue)
                    query = "?encrypt=true" if mode == "encrypted" else ""
                    timing = os.path.join(temp, "time")
                    run = subprocess.run(["/usr/bin/time", "-o", timing, "-f", "%e %M", binary,
                                          "trellumovi:http://127.0.0.1:%d/job%s" % (port, query)],
                                         env=dict(os.environ, TEMP=temp + "/"), capture_output=True, text=True)
                    with open(timing) as f:
                        seconds, kb = f.read().split()[-2:]
                    if run.returncode != 0 or run.stdout.strip():
                        sys.exit("%s %s %d: exit %d\n%s%s" % (name, mode, size, run.returncode, run.stdout, run.stderr))
                    peak = int(kb) * 1024 / MB
                    peaks.append((len(content) / MB, peak))
                    slope = ""
                    if len(peaks) == 2:
                        slope = "%.2f" % ((peaks[1][1] - peaks[0][1]) / (peaks[1][0] - peaks[0][0]))
                    print("%-9s %-9s %8.1f %8.0f %8s %7s" % (name, mode, len(content) / MB, peak, seconds, slope),
                          flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
