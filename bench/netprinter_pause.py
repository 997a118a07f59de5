#!/usr/bin/env python3
"""A raw job sent by the real program to a network printer that pauses or
reads slowly: serves the download over loopback HTTP, plays the printer on
port 127.0.0.1:PORT and says whether the printer got the whole job, how long
the program ran and what it printed.

  bench/netprinter_pause.py ZORP6 --size 64M --stall-after 1M --stall 90
  bench/netprinter_pause.py ZORP6 --size 256K --chunk 4K --every 10

Without a display the program's messages go to its standard output or error.
"""
import argparse, hashlib, http.server, os, socket, struct, subprocess, sys, tempfile, threading, time


def size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zorp")
    ap.add_argument("--size", type=size, default=64 << 20)
    ap.add_argument("--stall-after", type=size, default=-1, help="bytes read before the pause")
    ap.add_argument("--stall", type=float, default=0, help="seconds of the pause")
    ap.add_argument("--chunk", type=size, default=1 << 20, help="bytes per read")
    ap.add_argument("--every", type=float, default=0, help="seconds between reads")
    args = ap.parse_args()

    job = bytes((i * 7 + 3) & 0xFF for i in range(256)) * (args.size // 256)
    job = b"X" + job[1:]  # no copies prefix
    printer = socket.socket()
    printer.bind(("127.0.0.1", 0))
    printer.listen(1)
    port = printer.getsockname()[1]
    target = b"\x04|127.0.0.1|" + str(port).encode()
    work = tempfile.mkdtemp(prefix="zorp-netpause.")
    with open(os.path.join(work, "job.bin"), "wb") as out:
        out.write(b"cpj\x02" + struct.pack("<i", len(job)) + struct.pack("<i", len(job) + len(target)) + job + target)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=work, **k)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    got = bytearray()
    state = {"end": "open"}

    def play():
        conn, _ = printer.accept()
        paused = False
        try:
            while True:
                if args.every:
                    time.sleep(args.every)
                if not paused and args.stall_after >= 0 and len(got) >= args.stall_after:
                    print(f"printer: pausing {args.stall} s after {len(got)} bytes", flush=True)
                    time.sleep(args.stall)
                    paused = True
                    print("printer: reading on", flush=True)
                data = conn.recv(args.chunk)
                if not data:
                    state["end"] = "closed normally"
                    break
                got.extend(data)
        except ConnectionResetError:
            state["end"] = "reset by the sender"
        conn.close()

    reader = threading.Thread(target=play)
    reader.start()
    start = time.monotonic()
    env = dict(os.environ, DISPLAY="", TEMP=work)
    run = subprocess.run([args.zorp, f"trellumovi:http://127.0.0.1:{httpd.server_address[1]}/job.bin"],
                         env=env, capture_output=True, text=True, errors="replace")
    took = time.monotonic() - start
    reader.join()
    whole = bytes(got) == job
    said = (run.stdout + run.stderr).strip()
    print(f"program ran {took:.1f} s, exit {run.returncode}; said: {said[-400:]!r}")
    print(f"printer got {len(got)} of {len(job)} bytes, connection {state['end']}; "
          f"whole job: {whole} (sha256 {hashlib.sha256(got).hexdigest()[:16]}, "
          f"job {hashlib.sha256(job).hexdigest()[:16]})")
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
