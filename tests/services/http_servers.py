#!/usr/bin/env python3
"""Loopback servers for the HTTP(S) exchange tests, in one process.

- An HTTP and an HTTPS server (self-signed certificate), each on 127.0.0.1 and
  ::1 with the same port. The first path segment of a request is its token:
  every request is recorded in LOG_DIR/<token>.log (request line, server name
  and TLS version of the connection, header lines, body), and the second
  segment picks the answer (see Handler.do_request).
- TLS recorders in front of one-version "openssl s_server" instances: each
  connection's ClientHello (offered versions, server name, signature
  algorithms) is appended to LOG_DIR/tls-<name>.log before the bytes are
  relayed to the backend.
- HTTP proxies that demand Basic, Digest or NTLM authentication (user any,
  password "zorp-secret" or one of ODD_PASSWORDS), recording
  to LOG_DIR/proxy-<key>.log under the user name and the token of the target
  URL.
- A port that accepts and closes at once (recording each connection to
  LOG_DIR/closer.log), a port that accepts and stays silent, and a port that
  refuses connections.

Every connection is bounded in time, and the whole process ends after
--lifetime seconds.
"""
import argparse
import base64
import gzip
import hashlib
import hmac
import os
import re
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

IDLE = 20  # seconds a connection may stay silent
MAX_SLEEP = 30.0
PROXY_PASSWORD = "zorp-secret"
# Passwords made of what proxy set-ups tend to mangle: percent escapes (one
# of them a NUL), a colon, blanks.
ODD_PASSWORDS = ("p w%41:%00 x", "p w%41:x")
LOG_DIR = "."
_log_lock = threading.Lock()


def append_log(name, text):
    safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)[:100] or "misc"
    with _log_lock:
        with open(os.path.join(LOG_DIR, safe + ".log"), "a", encoding="utf-8", errors="backslashreplace") as f:
            f.write(text)
            f.flush()


def escape(data):
    text = data.decode("latin-1")
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


class DualStackServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a client that hangs up or fails its handshake is part of the tests


def serve_dual(handler, port=0, attrs=None, family_v6=True):
    """Binds 127.0.0.1 (and ::1 on the same port); returns the port."""
    servers = []
    v4 = DualStackServer(("127.0.0.1", port), handler)
    servers.append(v4)
    port = v4.server_address[1]
    if family_v6:
        class V6(DualStackServer):
            address_family = socket.AF_INET6
        try:
            servers.append(V6(("::1", port), handler))
        except OSError:
            pass
    for s in servers:
        for k, v in (attrs or {}).items():
            setattr(s, k, v)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return port


# ---------------------------------------------------------------- HTTP(S)

REASONS = {100: "Continue", 101: "Switching Protocols", 200: "OK", 201: "Created", 204: "No Content",
           299: "Custom", 300: "Multiple Choices", 301: "Moved Permanently", 302: "Found",
           304: "Not Modified", 400: "Bad Request", 404: "Not Found", 407: "Proxy Authentication Required",
           500: "Internal Server Error", 503: "Service Unavailable"}


def read_head(rfile, limit=65536):
    lines = []
    total = 0
    while True:
        line = rfile.readline(limit)
        if not line:
            return None
        total += len(line)
        if total > limit:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.rstrip(b"\r\n"))


def header_value(lines, name):
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower().encode():
            return v.strip().decode("latin-1")
    return None


def read_body(rfile, lines):
    length = header_value(lines, "Content-Length")
    if length:
        return rfile.read(int(length))
    if (header_value(lines, "Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(rfile.readline().strip().split(b";")[0], 16)
            if size == 0:
                rfile.readline()
                return body
            body += rfile.read(size)
            rfile.readline()
    return b""


ZEROS = bytes(1 << 20)


def _zero_blocks():
    """Raw deflate blocks of ZEROS that refer to nothing before them, so that
    any number of copies in a row stays a valid stream."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(ZEROS) + c.flush(zlib.Z_FULL_FLUSH)


ZERO_BLOCKS = _zero_blocks()


def deflated_zeros(size):
    """Raw deflate blocks of size zero bytes that end a stream."""
    whole, rest = divmod(size, len(ZEROS))
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return ZERO_BLOCKS * whole + c.compress(ZEROS[:rest]) + c.flush()


_zstd_zeros = {}
_zstd_lock = threading.Lock()


def zstd_bomb(head, size):
    """head and size zero bytes as a "zstd" body: a frame of the head, then a
    frame of the zeros, made once per size by the zstd tool."""
    with _zstd_lock:
        if size not in _zstd_zeros:
            _zstd_zeros[size] = subprocess.run(["sh", "-c", "head -c %d /dev/zero | zstd -q -c" % size],
                                               capture_output=True, check=True).stdout
        zeros = _zstd_zeros[size]
    return subprocess.run(["zstd", "-q", "-c"], input=head, capture_output=True, check=True).stdout + zeros


def checksum_with_zeros(func, value, size):
    for left in range(size, 0, -len(ZEROS)):
        value = func(ZEROS[:min(left, len(ZEROS))], value)
    return value


def compressed_bomb(head, size, encoding):
    """head and size zero bytes as a "gzip" or "deflate" (zlib) body. A full
    flush after the head lets blocks that refer to nothing before them follow."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = c.compress(head) + c.flush(zlib.Z_FULL_FLUSH) + deflated_zeros(size)
    if encoding == "gzip":
        crc = checksum_with_zeros(zlib.crc32, zlib.crc32(head), size)
        return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + raw + struct.pack("<II", crc, (len(head) + size) & 0xFFFFFFFF)
    adler = checksum_with_zeros(zlib.adler32, zlib.adler32(head), size)
    return b"\x78\xda" + raw + struct.pack(">I", adler)


class HttpHandler(socketserver.StreamRequestHandler):
    timeout = IDLE

    def setup(self):
        self.sni = None
        self.tls = None
        ctx = getattr(self.server, "ssl_context", None)
        if ctx is not None:
            self.request.settimeout(IDLE)
            sock = ctx.wrap_socket(self.request, server_side=True, do_handshake_on_connect=False)
            sock.zorp_sni = None
            try:
                sock.do_handshake()
            except (ssl.SSLError, OSError):
                sock.close()
                raise
            self.sni = sock.zorp_sni
            self.tls = sock.version()
            self.request = sock
        super().setup()

    def handle(self):
        try:
            while self.serve_one():
                pass
        except (OSError, ValueError, ssl.SSLError):
            pass

    def serve_one(self):
        lines = read_head(self.rfile)
        if not lines:
            return False
        body = read_body(self.rfile, lines)
        request_line = lines[0].decode("latin-1")
        parts = request_line.split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        url = urllib.parse.urlsplit(target)
        segments = url.path.split("/")
        token = segments[1] if len(segments) > 1 and segments[1] else "misc"
        record = ["REQUEST " + request_line, "SNI " + (self.sni if self.sni is not None else "-"),
                  "TLS " + (self.tls or "-")]
        record += ["HEADER " + l.decode("latin-1") for l in lines[1:]]
        record += ["BODY " + escape(body), "END", ""]
        append_log(token, "\n".join(record))
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        close = (header_value(lines, "Connection") or "").lower() == "close"
        return self.answer(token, segments[2:], query) and not close

    def send_raw(self, status, headers, body=b"", length=True):
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        for h in headers:
            head += h + "\r\n"
        if length and status >= 200 and status not in (204, 304):
            head += "Content-Length: %d\r\n" % len(body)
        self.wfile.write(head.encode("latin-1") + b"\r\n" + body)
        self.wfile.flush()

    def answer(self, token, args, query):
        action = args[0] if args else "ok"
        # A URL without a query gets its suffix glued to the last segment: "/status/200&zorpVer=6.0".
        action = re.match(r"[a-z]*", action).group(0)
        arg = re.match(r"[0-9]*", args[1] if len(args) > 1 else "").group(0)
        body = query.get("body", [""])[0].encode("latin-1")
        headers = query.get("h", [])
        if action == "status":
            self.send_raw(int(arg), headers, body)
        elif action == "bare":
            # A status line, no header line at all, the body up to the close.
            self.wfile.write(b"HTTP/1.1 %d Status\r\n\r\n" % int(arg) + body)
            self.wfile.flush()
            return False
        elif action == "continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n")
            self.send_raw(int(arg or 200), headers, body)
        elif action == "cookies":
            self.send_raw(int(arg or 200), ["Set-Cookie: " + c for c in query.get("c", [])], body)
        elif action == "redirect":
            n = int(arg or 0)
            if n > 0:
                self.send_raw(302, ["Location: /%s/redirect/%d" % (token, n - 1)], b"redirect body %d" % n)
            else:
                self.send_raw(200, [], b"final body")
        elif action == "loop":
            self.send_raw(302, ["Location: /%s/loop" % token], b"loop body")
        elif action in ("big", "gzip"):
            size = int(arg)
            data = (b"0123456789abcdef" * (size // 16 + 1))[:size]
            if action == "gzip":
                self.send_raw(200, ["Content-Encoding: gzip"], gzip.compress(data, 6))
            else:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                for i in range(0, size, 1 << 20):
                    self.wfile.write(data[i:i + (1 << 20)])
                self.wfile.flush()
        elif action == "stall":
            # Headers and a first part of the body, then silence.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            self.wfile.flush()
            time.sleep(min(int(arg or 5000) / 1000.0, MAX_SLEEP))
            return False
        elif action == "silent":
            time.sleep(min(int(arg or 5000) / 1000.0, MAX_SLEEP))
            return False
        elif action == "cut":
            # The first request of the token gets half of the announced body
            # and loses its connection; later ones get all of it, with the
            # status "st". The body is the hex text of "hex".
            data = bytes.fromhex(query.get("hex", [""])[0])
            with _log_lock:
                count = self.server.flaky.get(token + "/cut", 0)
                self.server.flaky[token + "/cut"] = count + 1
            if count == 0:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data[:len(data) // 2])
                self.wfile.flush()
                return False
            self.send_raw(int(query.get("st", ["200"])[0]), [], data)
        elif action == "bomb":
            # The bytes of "hex", then arg zero bytes: "enc" gzip, deflate or
            # zstd (compressed), chunked, or plain with a Content-Length;
            # status "st".
            size = int(arg or 0)
            head = bytes.fromhex(query.get("hex", [""])[0])
            enc = query.get("enc", ["plain"])[0]
            status = int(query.get("st", ["200"])[0])
            if enc in ("gzip", "deflate"):
                self.send_raw(status, ["Content-Encoding: " + enc], compressed_bomb(head, size, enc))
                return True
            if enc == "zstd":
                self.send_raw(status, ["Content-Encoding: zstd"], zstd_bomb(head, size))
                return True
            reason = REASONS.get(status, "Status")
            if enc == "chunked":
                self.wfile.write(b"HTTP/1.1 %d %s\r\nTransfer-Encoding: chunked\r\n\r\n" % (status, reason.encode()))
                if head:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(head), head))
                for left in range(size, 0, -len(ZEROS)):
                    n = min(left, len(ZEROS))
                    self.wfile.write(b"%x\r\n" % n + ZEROS[:n] + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n%s" %
                                 (status, reason.encode(), len(head) + size, head))
                for left in range(size, 0, -len(ZEROS)):
                    self.wfile.write(ZEROS[:min(left, len(ZEROS))])
            self.wfile.flush()
        elif action == "flaky":
            # The first n requests of the token lose their connection.
            with _log_lock:
                count = self.server.flaky.get(token, 0)
                self.server.flaky[token] = count + 1
            if count < int(arg or 1):
                return False
            self.send_raw(200, [], b"after %d failures" % count)
        else:
            self.send_raw(200, ["Content-Type: text/plain"], b"OK")
        return True


# ---------------------------------------------------------------- TLS recorder

def parse_client_hello(data):
    """Offered versions, server name and signature algorithms of a ClientHello."""
    info = {"legacy": "-", "versions": "-", "sni": "-", "sigalgs": "-"}
    try:
        if data[0] != 22:
            return info
        hs = data[5:]
        if hs[0] != 1:
            return info
        p = 4
        info["legacy"] = hs[p:p + 2].hex()
        p += 2 + 32
        p += 1 + hs[p]
        p += 2 + struct.unpack(">H", hs[p:p + 2])[0]
        p += 1 + hs[p]
        end = p + 2 + struct.unpack(">H", hs[p:p + 2])[0]
        p += 2
        while p + 4 <= end:
            etype, elen = struct.unpack(">HH", hs[p:p + 4])
            ext = hs[p + 4:p + 4 + elen]
            if etype == 0:
                nlen = struct.unpack(">H", ext[3:5])[0]
                info["sni"] = ext[5:5 + nlen].decode("latin-1")
            elif etype == 13:
                n = struct.unpack(">H", ext[:2])[0]
                info["sigalgs"] = ",".join(ext[2 + i:4 + i].hex() for i in range(0, n, 2))
            elif etype == 43:
                info["versions"] = ",".join(ext[1 + i:3 + i].hex() for i in range(0, ext[0], 2))
            p += 4 + elen
    except (IndexError, struct.error):
        pass
    return info


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def relay(a, b, idle=IDLE):
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], idle)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class TlsRecorder(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IDLE)
        try:
            head = recv_exact(sock, 5)
            hello = head
            if len(head) == 5:
                hello += recv_exact(sock, struct.unpack(">H", head[3:5])[0])
            info = parse_client_hello(hello)
            append_log("tls-" + self.server.name, "CONNECT legacy=%(legacy)s versions=%(versions)s sni=%(sni)s "
                       "sigalgs=%(sigalgs)s\n" % info)
            with socket.create_connection(("127.0.0.1", self.server.backend), timeout=IDLE) as backend:
                backend.sendall(hello)
                relay(sock, backend)
        except OSError:
            pass


# ---------------------------------------------------------------- proxy

def md4(data):
    """MD4 (RFC 1320); OpenSSL 3 keeps it in the legacy provider only."""
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s): v &= 0xFFFFFFFF; return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF
    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in (0, 4, 8, 12):
            a = rol(a + f(b, c, d) + x[i], 3); d = rol(d + f(a, b, c) + x[i + 1], 7)
            c = rol(c + f(d, a, b) + x[i + 2], 11); b = rol(b + f(c, d, a) + x[i + 3], 19)
        for i in (0, 1, 2, 3):
            a = rol(a + g(b, c, d) + x[i] + 0x5A827999, 3); d = rol(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5)
            c = rol(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9); b = rol(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13)
        for i in (0, 2, 1, 3):
            a = rol(a + h(b, c, d) + x[i] + 0x6ED9EBA1, 3); d = rol(d + h(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9)
            c = rol(c + h(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11); b = rol(b + h(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15)
        a, b, c, d = (a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF, (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


NTLM_CHALLENGE = b"\x01\x23\x45\x67\x89\xab\xcd\xef"


def ntlm_type2():
    target = "ZORP".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
    flags = 0x00000001 | 0x00000200 | 0x00010000 | 0x00800000 | 0x00080000  # unicode, NTLM, target, info, NTLM2
    head_len = 48
    msg = b"NTLMSSP\x00" + struct.pack("<I", 2)
    msg += struct.pack("<HHI", len(target), len(target), head_len)
    msg += struct.pack("<I", flags) + NTLM_CHALLENGE + b"\x00" * 8
    msg += struct.pack("<HHI", len(info), len(info), head_len + len(target))
    return msg + target + info


def ntlm_user(msg):
    """User name of a type-3 message whose NTLMv2 response matches the password, else None."""
    def field(i):
        length, _, off = struct.unpack("<HHI", msg[12 + 8 * i:20 + 8 * i])
        return msg[off:off + length]
    if msg[:8] != b"NTLMSSP\x00" or struct.unpack("<I", msg[8:12])[0] != 3:
        return None
    nt, domain, user = field(1), field(2), field(3)
    user_text = user.decode("utf-16-le", "replace")
    if len(nt) <= 24:
        return user_text  # NTLMv1 / NTLM2 session responses: the user name is all we check
    for password in (PROXY_PASSWORD,) + ODD_PASSWORDS:
        nt_hash = md4(password.encode("utf-16-le"))
        v2 = hmac.new(nt_hash, (user_text.upper()).encode("utf-16-le") + domain, "md5").digest()
        proof = hmac.new(v2, NTLM_CHALLENGE + nt[16:], "md5").digest()
        if proof == nt[:16]:
            return user_text
    return None


class ProxyHandler(socketserver.StreamRequestHandler):
    timeout = IDLE

    def handle(self):
        try:
            while self.serve_one():
                pass
        except (OSError, ValueError):
            pass

    def challenge(self, extra=""):
        scheme = self.server.scheme
        if scheme == "basic":
            value = 'Basic realm="zorp"'
        elif scheme == "digest":
            value = 'Digest realm="zorp", nonce="%s", qop="auth", algorithm=MD5' % self.server.nonce
        else:
            value = extra or "NTLM"
        self.wfile.write(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: %s\r\n"
                          "Content-Length: 0\r\n\r\n" % value).encode())
        self.wfile.flush()

    def check(self, lines):
        """The authenticated user, or None; may answer a challenge itself."""
        auth = header_value(lines, "Proxy-Authorization")
        scheme = self.server.scheme
        if not auth:
            return None
        kind, _, value = auth.partition(" ")
        if scheme == "basic" and kind == "Basic":
            user, _, password = base64.b64decode(value).decode("latin-1").partition(":")
            return user if password in (PROXY_PASSWORD,) + ODD_PASSWORDS else None
        if scheme == "digest" and kind == "Digest":
            fields = dict((k, v.strip('"')) for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]*)', value))
            method = lines[0].decode("latin-1").split(" ")[0]
            ha2 = hashlib.md5(("%s:%s" % (method, fields.get("uri"))).encode()).hexdigest()
            for password in (PROXY_PASSWORD,) + ODD_PASSWORDS:
                ha1 = hashlib.md5(("%s:zorp:%s" % (fields.get("username"), password)).encode("latin-1")).hexdigest()
                expected = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, fields.get("nonce"), fields.get("nc"),
                                                                 fields.get("cnonce"), fields.get("qop"), ha2)).encode())
                if expected.hexdigest() == fields.get("response"):
                    return fields.get("username")
            return None
        if scheme == "ntlm" and kind == "NTLM":
            msg = base64.b64decode(value)
            if struct.unpack("<I", msg[8:12])[0] == 1:
                self.challenge("NTLM " + base64.b64encode(ntlm_type2()).decode())
                return ""
            return ntlm_user(msg)
        return None

    def serve_one(self):
        lines = read_head(self.rfile)
        if not lines:
            return False
        body = read_body(self.rfile, lines)
        request_line = lines[0].decode("latin-1")
        method, target = request_line.split(" ")[:2]
        user = self.check(lines)
        if user == "":
            return True  # NTLM handshake in progress on this connection
        keys = []
        if user:
            keys.append(user)
        m = re.match(r"https?://[^/]+/([A-Za-z0-9_-]+)", target)
        if m:
            keys.append(m.group(1))
        for key in keys or ["anonymous"]:
            append_log("proxy-" + key, "%s %s user=%s\n" % (self.server.scheme, request_line, user or "-"))
        if user is None:
            self.challenge()
            return True
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if host.strip("[]") not in ("127.0.0.1", "::1", "localhost"):
                self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return False
            with socket.create_connection((host.strip("[]"), int(port)), timeout=IDLE) as upstream:
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                relay(self.connection, upstream)
            return False
        url = urllib.parse.urlsplit(target)
        if url.hostname not in ("127.0.0.1", "::1", "localhost"):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return False
        path = url.path + ("?" + url.query if url.query else "")
        head = "%s %s HTTP/1.1\r\n" % (method, path)
        for l in lines[1:]:
            name = l.split(b":")[0].strip().lower()
            if name not in (b"proxy-authorization", b"proxy-connection", b"connection"):
                head += l.decode("latin-1") + "\r\n"
        head += "Connection: close\r\n\r\n"
        with socket.create_connection((url.hostname, url.port or 80), timeout=IDLE) as upstream:
            upstream.sendall(head.encode("latin-1") + body)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)
            self.wfile.flush()
        return False


# ---------------------------------------------------------------- odd ports

class Closer(socketserver.BaseRequestHandler):
    def handle(self):
        append_log("closer", "CONNECT\n")


class Silent(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(MAX_SLEEP)
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            pass


def main():
    global LOG_DIR
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--backend", action="append", default=[], help="name=port of an s_server")
    ap.add_argument("--lifetime", type=float, default=4 * 3600)
    args = ap.parse_args()
    LOG_DIR = os.path.join(args.dir, "log")
    os.makedirs(LOG_DIR, exist_ok=True)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(args.cert, args.key)

    def remember_sni(sock, name, _ctx):
        sock.zorp_sni = name
    ctx.sni_callback = remember_sni

    exports = {}
    exports["ZORP_HTTP_PORT"] = serve_dual(HttpHandler, attrs={"flaky": {}})
    exports["ZORP_HTTPS_PORT"] = serve_dual(HttpHandler, attrs={"ssl_context": ctx, "flaky": {}})
    for spec in args.backend:
        name, port = spec.split("=")
        exports["ZORP_TLS_%s_PORT" % name.upper()] = serve_dual(TlsRecorder, attrs={"name": name,
                                                                                  "backend": int(port)})
    for scheme in ("basic", "digest", "ntlm"):
        exports["ZORP_PROXY_%s_PORT" % scheme.upper()] = serve_dual(
            ProxyHandler, attrs={"scheme": scheme, "nonce": base64.b16encode(os.urandom(8)).decode()})
    exports["ZORP_CLOSED_PORT"] = serve_dual(Closer, family_v6=False)
    exports["ZORP_SILENT_PORT"] = serve_dual(Silent, family_v6=False)
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    exports["ZORP_REFUSED_PORT"] = refused.getsockname()[1]
    exports["ZORP_HTTP_LOG"] = LOG_DIR

    with open(os.path.join(args.dir, "ports.env.tmp"), "w") as f:
        for k, v in exports.items():
            f.write("export %s=%s\n" % (k, v))
    os.rename(os.path.join(args.dir, "ports.env.tmp"), os.path.join(args.dir, "ports.env"))
    sys.stdout.flush()
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
