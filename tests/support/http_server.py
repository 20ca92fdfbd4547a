#!/usr/bin/env python3
"""A static HTTP server on 127.0.0.1 for tests and the demo.

Serves the files below --root on a free port and prints "PORT <n>" once it listens. With
--state DIR it also appends every requested path to DIR/requests.log and, before each answer,
reads DIR/rules.json, a JSON object mapping a request path to one rule:
  {"status": 500}                 answer with that status and a short body
  {"redirect": "/other/path"}     answer 302 to that location
  {"stall": "headers"}            read the request, then send nothing
  {"stall": "body"}               send the headers and one byte of the body, then nothing
  {"body": {...}}                 a generated body of the pattern byte k = k % 251, stored nowhere:
      "length": n                 bytes sent
      "announce": m | null        Content-Length sent (default n); null: none, the connection's
                                  close ends the body
      "rate": r                   at most r bytes a second (default 0: as fast as it goes)
      "stall_after": k            after k bytes send nothing more and hold the connection
"""

import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()
PATTERN = bytes(range(251)) * 261  # a whole number of periods, about 64 KiB


def make_handler(root, state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def rule(self, path):
            if not state:
                return None
            try:
                with open(os.path.join(state, "rules.json"), encoding="utf-8") as f:
                    return json.load(f).get(path)
            except (OSError, ValueError, AttributeError):
                return None

        def record(self, path):
            if state:
                with open(os.path.join(state, "requests.log"), "a", encoding="utf-8") as f:
                    f.write(path + "\n")

        def answer(self, status, body, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def stall(self):
            while not STOP.wait(0.1):
                pass

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            self.record(path)
            rule = self.rule(path) or {}
            if "status" in rule:
                self.answer(int(rule["status"]), b"error\n")
            elif "redirect" in rule:
                self.answer(302, b"", [("Location", rule["redirect"])])
            elif rule.get("stall") == "headers":
                self.stall()
            elif rule.get("stall") == "body":
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                self.wfile.write(b"p")
                self.wfile.flush()
                self.stall()
            elif "body" in rule:
                self.generate(rule["body"])
            else:
                self.serve_file(path)

        def generate(self, spec):
            length = int(spec.get("length", 0))
            announce = spec.get("announce", length)
            rate = int(spec.get("rate", 0))
            stall_after = spec.get("stall_after")
            end = length if stall_after is None else min(length, int(stall_after))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if announce is None:
                self.send_header("Connection", "close")
            else:
                self.send_header("Content-Length", str(int(announce)))
            self.end_headers()
            # A body that does not match its announced length leaves the connection unusable.
            self.close_connection = True
            view = memoryview(PATTERN)
            sent = 0
            try:
                while sent < end and not STOP.is_set():
                    start = sent % len(PATTERN)
                    size = min(len(PATTERN) - start, end - sent)
                    if rate:
                        size = min(size, max(1, rate // 10))
                    self.wfile.write(view[start:start + size])
                    sent += size
                    if rate:
                        STOP.wait(size / rate)
                self.wfile.flush()
                if stall_after is not None:
                    self.stall()
            except OSError:
                pass  # the client went away

        def serve_file(self, path):
            full = os.path.realpath(os.path.join(root, urllib.parse.unquote(path).lstrip("/")))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                self.answer(404, b"not found\n")
                return
            with open(full, "rb") as f:
                self.answer(200, f.read(), [("Content-Type", "application/octet-stream")])

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--state")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(root, args.state))
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        STOP.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
