#!/usr/bin/env python3
"""A static HTTP server on 127.0.0.1 for tests and the demo.

Serves the files below --root on a free port and prints "PORT <n>" once it listens. With
--state DIR it also appends every requested path to DIR/requests.log and, before each answer,
reads DIR/rules.json, a JSON object mapping a request path to one rule:
  {"status": 500}                 answer with that status and a short body
  {"redirect": "/other/path"}     answer 302 to that location
  {"stall": "headers"}            read the request, then send nothing
  {"stall": "body"}               send the headers and one byte of the body, then nothing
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
            else:
                self.serve_file(path)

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
