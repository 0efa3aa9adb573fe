#!/usr/bin/env python3
"""Serves the static build on 127.0.0.1 with the mock bridge injected, for
looking at the page in a plain browser: dev/serve.py [port]."""
import http.server
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "build"
MOCK = (pathlib.Path(__file__).resolve().parent / "mock-bridge.js").read_bytes()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=str(ROOT), **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/__mock.js":
            return self._send(MOCK, "application/javascript")
        target = ROOT / path.lstrip("/")
        if path.endswith("/") or path.endswith(".html") or not target.is_file():
            html = (ROOT / "index.html").read_bytes()
            html = html.replace(b"<head>", b'<head><script src="/__mock.js"></script>', 1)
            return self._send(html, "text/html")
        return super().do_GET()

    def _send(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


port = int(sys.argv[1]) if len(sys.argv) > 1 else 5178
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
