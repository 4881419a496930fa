#!/usr/bin/env python3
"""A small update server for the tests: serves a directory tree over HTTP on
loopback, with variants that misbehave on purpose.

  update_server.py --root DIR --port-file FILE [options]

The server binds 127.0.0.1 on a free port and writes the port number to
--port-file once it listens. Options:
  --auth USER:PASSWORD     every request needs these basic-auth credentials
  --error-page             every request is answered with an HTML error page (404)
  --page-200               every request is answered with an HTML page and status 200
  --status NAME:CODE       (repeatable) paths ending in NAME are answered with status CODE and a page
  --endless NAME           paths ending in NAME: status 200, no length, a body that never ends
  --drip NAME:MS           paths ending in NAME: one byte every MS milliseconds
  --corrupt NAME:N         (repeatable) the first N answers for paths ending in NAME have one byte changed
  --close-mid NAME         paths ending in NAME: half the body is sent, then the connection closes
  --hang NAME              paths ending in NAME are never answered (until the server ends)
  --stall NAME:BYTES:FILE  paths ending in NAME: BYTES are sent, then the rest only once FILE exists
  --log FILE               one line per request: "GET <path> [proxy] [auth]"
Requests in proxy form ("GET http://host/path") are served from the path and
logged with "proxy".
"""
import argparse
import base64
import os
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIMIT_SECONDS = 120  # no request is held longer than this


class Options:
    pass


OPT = Options()
LOCK = threading.Lock()
COUNTS = {}


def matches(path, spec):
    return spec is not None and path.lower().endswith(spec.lower())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _log(self, path, proxy, authed):
        if OPT.log:
            with LOCK, open(OPT.log, "a") as f:
                f.write("GET %s%s%s\n" % (path, " proxy" if proxy else "", " auth" if authed else ""))

    def _send_page(self, code, text, extra=None):
        body = ("<html><head><title>%d %s</title></head><body><h1>%s</h1></body></html>\n"
                % (code, text, text)).encode()
        self.send_response(code, text)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        raw = self.path
        proxy = raw.startswith("http://")
        if proxy:
            raw = "/" + raw.split("/", 3)[3] if raw.count("/") >= 3 else "/"
        path = urllib.parse.unquote(raw.split("?", 1)[0])
        authed = "Authorization" in self.headers
        self._log(path, proxy, authed)
        if OPT.auth:
            expect = "Basic " + base64.b64encode(OPT.auth.encode()).decode()
            if self.headers.get("Authorization") != expect:
                self._send_page(401, "Unauthorized", {"WWW-Authenticate": 'Basic realm="updates"'})
                return
        if OPT.error_page:
            self._send_page(404, "Not Found")
            return
        if OPT.page_200:
            self._send_page(200, "Welcome")
            return
        for name, code in OPT.status:
            if matches(path, name):
                self._send_page(code, "Status %d" % code)
                return
        if matches(path, OPT.endless):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            block = b"[System]\r\n" + b"x" * 65526
            deadline = time.monotonic() + LIMIT_SECONDS
            try:
                while time.monotonic() < deadline and not OPT.stop.is_set():
                    self.wfile.write(block)
            except OSError:
                pass
            return
        if matches(path, OPT.hang):
            OPT.stop.wait(LIMIT_SECONDS)
            return
        local = os.path.normpath(os.path.join(OPT.root, path.lstrip("/")))
        if not local.startswith(OPT.root) or not os.path.isfile(local):
            self._send_page(404, "Not Found")
            return
        with open(local, "rb") as f:
            data = f.read()
        for name, limit in OPT.corrupt:
            if not matches(path, name):
                continue
            with LOCK:
                n = COUNTS.get(path, 0)
                COUNTS[path] = n + 1
            if n < limit and data:
                data = bytes([data[0] ^ 0xFF]) + data[1:]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if OPT.drip and matches(path, OPT.drip[0]):
            deadline = time.monotonic() + LIMIT_SECONDS
            try:
                for i in range(len(data)):
                    if time.monotonic() > deadline or OPT.stop.is_set():
                        break
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(OPT.drip[1] / 1000.0)
            except OSError:
                pass
            return
        if matches(path, OPT.close_mid):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if OPT.stall and matches(path, OPT.stall[0]):
            first = OPT.stall[1]
            self.wfile.write(data[:first])
            self.wfile.flush()
            deadline = time.monotonic() + LIMIT_SECONDS
            while not os.path.exists(OPT.stall[2]) and time.monotonic() < deadline:
                time.sleep(0.02)
            pos = first
            while pos < len(data):
                try:
                    self.wfile.write(data[pos:pos + 4096])
                    self.wfile.flush()
                except OSError:
                    return
                pos += 4096
                time.sleep(0.01)
            return
        view = memoryview(data)
        for i in range(0, len(data), 1 << 20):
            self.wfile.write(view[i:i + (1 << 20)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--auth")
    ap.add_argument("--error-page", action="store_true")
    ap.add_argument("--page-200", action="store_true")
    ap.add_argument("--status", action="append", default=[])
    ap.add_argument("--endless")
    ap.add_argument("--drip")
    ap.add_argument("--corrupt", action="append", default=[])
    ap.add_argument("--close-mid")
    ap.add_argument("--hang")
    ap.add_argument("--stall")
    ap.add_argument("--log")
    a = ap.parse_args()
    OPT.root = os.path.realpath(a.root)
    OPT.auth = a.auth
    OPT.error_page = a.error_page
    OPT.page_200 = a.page_200
    OPT.status = []
    for spec in a.status:
        name, code = spec.rsplit(":", 1)
        OPT.status.append((name, int(code)))
    OPT.endless = a.endless
    OPT.drip = None
    if a.drip:
        name, ms = a.drip.rsplit(":", 1)
        OPT.drip = (name, int(ms))
    OPT.corrupt = []
    for spec in a.corrupt:
        name, n = spec.rsplit(":", 1)
        OPT.corrupt.append((name, int(n)))
    OPT.close_mid = a.close_mid
    OPT.hang = a.hang
    OPT.stall = None
    if a.stall:
        name, n, trigger = a.stall.split(":", 2)
        OPT.stall = (name, int(n), trigger)
    OPT.log = a.log
    OPT.stop = threading.Event()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, a.port_file)
    try:
        server.serve_forever()
    finally:
        OPT.stop.set()


if __name__ == "__main__":
    main()
