#!/usr/bin/env python3
"""A stand-in event endpoint for the wrk scripts: answers every POST with 200 and counts the
events by type; GET /count answers {"total": N, "message": M, ...}.
    bench/count_sink.py PORT"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counts = {"total": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the service's client expects

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            kind = str(json.loads(body).get("type", "?"))
        except (ValueError, AttributeError):
            kind = "unreadable"
        with lock:
            counts["total"] += 1
            counts[kind] = counts.get(kind, 0) + 1
        self.answer(b"{}")

    def do_GET(self):
        with lock:
            self.answer(json.dumps(counts).encode())

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
