#!/usr/bin/env python3
"""A stand-in for the upstream API, for the demo: answers GET /v1/status with a small JSON body."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class DemoApi(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.split("?")[0] == "/v1/status":
            body = json.dumps({"status": "ok", "service": "demo API",
                               "forwarded_for": self.headers.get("x-forwarded-for")}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
        else:
            body = b'{"error": "no such endpoint"}'
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 4201
    ThreadingHTTPServer(("127.0.0.1", port), DemoApi).serve_forever()
