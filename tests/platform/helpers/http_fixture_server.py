#!/usr/bin/env python3
"""An HTTP(S) server on loopback for the tests of the HTTP client, the scheduler and the update check.

Serves the files of --root, and these addresses of its own:
  /redirect?to=URL       302 to URL
  /status/N              an answer with status N
  /slow/S                200 after S seconds
  /trickle               200, then one byte a second without end
  /silent                reads the request and never answers
  /big/N                 200 with N bytes
  /set-cookie            sets a cookie and redirects to /need-cookie
  /need-cookie           200 with the cookie, 403 without it
Each request is appended to --log as one line: method, path, version, then the headers as
"Name: value" separated by " | ". Prints the port on its first line of output.

Usage: http_fixture_server.py --root DIR --log FILE [--cert PEM --key KEY]
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        headers = " | ".join("%s: %s" % (k, v) for k, v in self.headers.items())
        with self.log_lock, open(self.server.request_log, "a") as log:
            log.write("%s %s %s | %s\n" % (self.command, self.path, self.request_version, headers))

    def answer(self, status, body=b"", extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            return self.answer(302, b"moved", [("Location", target)])
        if parts[0] == "status":
            return self.answer(int(parts[1]), b"status body")
        if parts[0] == "slow":
            time.sleep(float(parts[1]))
            return self.answer(200, b"slow answer")
        if parts[0] == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                return
        if parts[0] == "silent":
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            return
        if parts[0] == "big":
            return self.answer(200, b"b" * int(parts[1]))
        if parts[0] == "set-cookie":
            return self.answer(302, b"", [("Set-Cookie", "fixture=yes; Path=/"), ("Location", "/need-cookie")])
        if parts[0] == "need-cookie":
            has = "fixture=yes" in (self.headers.get("Cookie") or "")
            return self.answer(200 if has else 403, b"cookie" if has else b"no cookie")
        return super().do_GET()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *a, **k: Handler(*a, directory=root, **k))
    server.daemon_threads = True
    # A client that gives up (a refused size, a time-out) is what the tests are about: no trace.
    server.handle_error = lambda request, address: None
    server.request_log = args.log
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
