#!/usr/bin/env python3
"""Sends the same static requests to Quorvel and to nginx, serving the same files, and compares
status, Content-Type, Content-Length, Content-Range, Location and body, case by case.

Usage: compare.py --quorvel PATH/quorvel [--keep] [--verbose]
Exit status: 0 every case agrees (or differs only as listed below), 1 a difference or a failure,
77 nginx is not installed (skip).

nginx runs on loopback with a private configuration written here: Debian's mime.types, the same
default documents as Quorvel, and three switches that state the policy we share with it:
"absolute_redirect off" (a Location is a path), "max_ranges 1" (several ranges get the whole
file with 200) and "autoindex on" (a folder without a default document is listed).

Every answer of both servers must also be well formed on its own: a Content-Length that equals
the body, no body for HEAD, a Location without raw blanks or control characters.

Intended differences (each is checked to be exactly this, not skipped):
- A folder without its final "/": Quorvel answers 302 "Object Moved", nginx 301.
- "Range: bytes=0-": Quorvel answers 200 with Content-Range and Accept-Ranges (the answer it has
  always given), nginx 206. Headers describing the range and the body are the same.
- A redirect's body: nginx sends a small text/html page, Quorvel an empty body without a type.
- Error pages (404, 416) and the listing page: each server has its own body (so its own length);
  Quorvel's 416 has no body and keeps the file's type, nginx's is text/html.
- A range whose end is before its start ("bytes=5-2"): Quorvel ignores it (200, the whole
  file), nginx rejects it (416); RFC 9110 14.2 lets a server do either with an invalid range.
- HEAD with a Range: Quorvel answers 200 for the whole file, nginx 206 (RFC 9110 14.2 defines
  range handling for GET only; a server ignores Range on other methods).
- .js and .mjs are "text/javascript" (RFC 9239) in Quorvel; nginx's table says
  "application/javascript" for .js and has no .mjs.
- Headers not compared: Server, Date, Last-Modified, ETag, Accept-Ranges on plain answers,
  Connection (both close, the client asked for it).
- Quorvel maps URL paths to files without regard to case, and takes "\\" (also as %5C) as a path
  delimiter, as the sites it serves come from systems that do both; nginx does neither (404).
- An encoded NUL byte: nginx refuses the request (400), Quorvel finds no such file (404).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import (Failure, arguments, find_program, free_port, start_quorvel_serving, status_before_run,
                         stop, wait_for_port)

REQUEST_TIMEOUT = 5.0
WORKER_USER = "www-data"
DEFAULT_DOCUMENTS = "index.htm index.html default.htm default.html"
COMPARED = ("status", "content-type", "content-length", "content-range", "location", "body")

TEXT = b"The quick brown fox jumps over the lazy dog.\n"  # 45 bytes: ranges past 100 end outside
BINARY = bytes((i * 7 + i // 251) % 256 for i in range(70000))

# Site: relative path -> content (None = a folder).
SITE = {
    "index.html": b"<html><body>root index</body></html>\n",
    "plain.txt": TEXT,
    "with space.txt": b"a name with a blank\n",
    "\u00dcbersicht.txt": "\u00dcbersicht \u00fcber alles\n".encode(),
    ".hidden.txt": b"leading dot\n",
    "a&b.txt": b"ampersand\n",
    "a+b.txt": b"plus stays a plus\n",
    "100%.txt": b"percent\n",
    "empty.txt": b"",
    "data.bin": BINARY,
    "style.css": b"body { color: #333; }\n",
    "app.js": b"console.log('js');\n",
    "mod.mjs": b"export const x = 1;\n",
    "data.json": b'{"a": 1}\n',
    "pic.svg": b'<svg xmlns="http://www.w3.org/2000/svg"/>\n',
    "pic.png": b"\x89PNG\r\n\x1a\n" + bytes(32),
    "img.webp": b"RIFF\x00\x00\x00\x00WEBP",
    "clip.mp4": bytes(64),
    "mod.wasm": b"\x00asm\x01\x00\x00\x00",
    "font.woff2": b"wOF2" + bytes(12),
    "page.htm": b"<p>htm page</p>\n",
    "unknown.xyz": b"no table lists this\n",
    "docs": None,
    "docs/index.html": b"<html><body>docs index</body></html>\n",
    "docs/sub": None,
    "docs/sub/note.txt": b"a note\n",
    "dir with space": None,
    "dir with space/file.txt": b"file in a folder with a blank\n",
    "\u00c4rger": None,
    "q?x": None,
    "q?x/in.txt": b"a question mark in the folder name\n",
    "hash#dir": None,
    "pct%dir": None,
    "semi;file.txt": b"semicolon\n",
    "<b>&amp;.txt": b"markup in the name\n",
    "tab\tname.txt": b"a tab in the name\n",
    "\u00c4rger/inside.txt": b"inside a non-ASCII folder\n",
}


class Case:
    """One request; `intended` maps a compared field to (nginx's value, Quorvel's value), or to
    None where each server has its own (error page bodies)."""

    def __init__(self, name, target, method="GET", headers=None, intended=None):
        self.name, self.target, self.method = name, target, method
        self.headers = headers or {}
        self.intended = intended or {}


OWN_BODY = {"body": None, "content-length": None}
# nginx's redirect has a small HTML body; ours is empty and carries no type.
# Our 416 has no body and keeps the file's type; nginx's has an HTML page.
OWN_416 = {"content-type": ("text/html", "text/plain"), **OWN_BODY}
REDIRECT = {"status": (301, 302), "content-type": ("text/html", None), **OWN_BODY}

CASES = [
    Case("root folder, default document", "/"),
    Case("plain file", "/plain.txt"),
    Case("HEAD of a file", "/plain.txt", method="HEAD"),
    Case("query string is not part of the path", "/plain.txt?x=1&y=%20"),
    Case("name with a blank", "/with%20space.txt"),
    Case("non-ASCII name (UTF-8)", "/%C3%9Cbersicht.txt"),
    Case("leading dot", "/.hidden.txt"),
    Case("ampersand", "/a%26b.txt"),
    Case("literal plus", "/a+b.txt"),
    Case("encoded percent", "/100%25.txt"),
    Case("empty file", "/empty.txt"),
    Case("binary file", "/data.bin"),
    Case("css", "/style.css"),
    Case("js", "/app.js", intended={"content-type": ("application/javascript", "text/javascript")}),
    Case("mjs", "/mod.mjs", intended={"content-type": ("application/octet-stream", "text/javascript")}),
    Case("json", "/data.json"),
    Case("svg", "/pic.svg"),
    Case("png", "/pic.png"),
    Case("webp", "/img.webp"),
    Case("mp4", "/clip.mp4"),
    Case("wasm", "/mod.wasm"),
    Case("woff2", "/font.woff2"),
    Case("htm", "/page.htm"),
    Case("unknown extension", "/unknown.xyz"),
    Case("dot segments", "/docs/../plain.txt"),
    Case("encoded dot segments", "/docs/%2e%2e/plain.txt"),
    Case("folder without slash", "/docs", intended=REDIRECT),
    Case("folder with a blank, without slash", "/dir%20with%20space", intended=REDIRECT),
    Case("non-ASCII folder without slash", "/%C3%84rger", intended=REDIRECT),
    Case("folder with \"?\", without slash", "/q%3Fx", intended=REDIRECT),
    Case("file in a folder with \"?\"", "/q%3Fx/in.txt"),
    Case("folder with \"#\", without slash", "/hash%23dir", intended=REDIRECT),
    Case("folder with \"%\", without slash", "/pct%25dir", intended=REDIRECT),
    Case("semicolon", "/semi;file.txt"),
    Case("encoded semicolon", "/semi%3Bfile.txt"),
    Case("markup in the name", "/%3Cb%3E%26amp%3B.txt"),
    Case("tab in the name", "/tab%09name.txt"),
    Case("trailing dot", "/plain.txt.", intended=OWN_BODY),
    Case("backslash", "/docs%5Cindex.html", intended={"status": (404, 200), **OWN_BODY}),
    Case("letter case", "/PLAIN.TXT", intended={"status": (404, 200), "content-type": ("text/html", "text/plain"),
                                                **OWN_BODY}),
    Case("encoded NUL", "/plain.txt%00.bak", intended={"status": (400, 404), **OWN_BODY}),
    Case("encoded slashes", "/docs%2Fsub%2Fnote.txt"),
    Case("doubled slash", "//docs//sub/note.txt"),
    Case("folder with default document", "/docs/"),
    Case("file in a folder with a blank", "/dir%20with%20space/file.txt"),
    Case("file in a non-ASCII folder", "/%C3%84rger/inside.txt"),
    Case("listing", "/docs/sub/", intended=OWN_BODY),
    Case("missing file", "/missing.txt", intended=OWN_BODY),
    Case("missing file in a missing folder", "/nope/missing.txt", intended=OWN_BODY),
    Case("HEAD of a missing file", "/missing.txt", method="HEAD", intended=OWN_BODY),
    Case("range bytes=0-", "/data.bin", headers={"Range": "bytes=0-"}, intended={"status": (206, 200)}),
    Case("range bytes=2-5", "/plain.txt", headers={"Range": "bytes=2-5"}),
    Case("range in the middle of a larger file", "/data.bin", headers={"Range": "bytes=65000-65535"}),
    Case("range running past the end", "/data.bin", headers={"Range": "bytes=69990-80000"}),
    Case("suffix range", "/plain.txt", headers={"Range": "bytes=-10"}),
    Case("suffix range longer than the file", "/plain.txt", headers={"Range": "bytes=-1000"}),
    Case("range beyond the end", "/plain.txt", headers={"Range": "bytes=100-200"}, intended=OWN_416),
    Case("one-byte range", "/plain.txt", headers={"Range": "bytes=0-0"}),
    Case("range unit in capitals", "/plain.txt", headers={"Range": "Bytes=2-5"}),
    Case("range whose end is before its start", "/plain.txt", headers={"Range": "bytes=5-2"},
         intended={"status": (416, 200), "content-type": ("text/html", "text/plain"), "content-range": ("bytes */45", None),
                   **OWN_BODY}),
    Case("range of an empty file", "/empty.txt", headers={"Range": "bytes=0-"}),
    Case("range of an empty file, from 1", "/empty.txt", headers={"Range": "bytes=1-"}, intended=OWN_416),
    Case("several ranges", "/plain.txt", headers={"Range": "bytes=0-1,4-5"}),
    Case("HEAD with a range", "/plain.txt", method="HEAD", headers={"Range": "bytes=2-5"},
         intended={"status": (206, 200), "content-length": ("4", "45"), "content-range": ("bytes 2-5/45", None)}),
    Case("range with a stale If-Range", "/plain.txt", headers={"Range": "bytes=2-5", "If-Range": '"stale"'}),
    Case("range of another unit", "/plain.txt", headers={"Range": "lines=1-2"}),
]


class Reply:
    def __init__(self, raw, method):
        head, separator, body = raw.partition(b"\r\n\r\n")
        if not separator:
            raise ValueError("no complete header in %r" % raw[:200])
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            body = dechunk(body)
        self.body = body
        self.method = method

    def field(self, name):
        if name == "status":
            return self.status
        if name == "body":
            return self.body
        return self.headers.get(name)

    def problems(self, length_required):
        """What is wrong with this answer on its own."""
        found = []
        length = self.headers.get("content-length")
        chunked = "transfer-encoding" in self.headers
        if self.method == "HEAD" and self.body:
            found.append("HEAD answer carries %d body bytes" % len(self.body))
        if self.method != "HEAD":
            if length is None and self.status not in (204, 304) and (length_required or not chunked):
                found.append("no Content-Length")
            elif length is not None and int(length) != len(self.body):
                found.append("Content-Length %s but %d body bytes" % (length, len(self.body)))
        location = self.headers.get("location", "")
        if any(c in location for c in " \t\r\n") or any(ord(c) >= 0x80 for c in location):
            found.append("Location is not a valid URI reference: %r" % location)
        return found


def dechunk(data):
    body = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return body
        body, data = body + data[:size], data[size + 2:]


def fetch(port, case):
    request = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (case.method, case.target, port)
    request += "".join("%s: %s\r\n" % item for item in case.headers.items()) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT) as sock:
        sock.sendall(request.encode("latin-1"))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    return Reply(data, case.method)


def show(value):
    if isinstance(value, bytes):
        return repr(value if len(value) <= 60 else value[:60] + b"...") + " (%d bytes)" % len(value)
    return repr(value)


def compare(case, nginx, quorvel):
    """Returns the differences of one case that are not the intended ones."""
    # Every answer of ours carries a Content-Length; nginx may send a listing chunked.
    differences = ["nginx: " + p for p in nginx.problems(False)] + ["quorvel: " + p for p in quorvel.problems(True)]
    for name in COMPARED:
        theirs, ours = nginx.field(name), quorvel.field(name)
        if name in case.intended:
            expected = case.intended[name]
            if expected is not None and (theirs, ours) != expected:
                differences.append("%s: expected the intended nginx %s / quorvel %s, got %s / %s"
                                   % (name, show(expected[0]), show(expected[1]), show(theirs), show(ours)))
            continue
        if theirs != ours:
            differences.append("%s: nginx %s, quorvel %s" % (name, show(theirs), show(ours)))
    return differences


# ---- servers ---------------------------------------------------------------------------------
def make_site(root):
    for relative, content in SITE.items():
        path = os.path.join(root, relative)
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(content)
    for folder, folders, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


def start_nginx(nginx, work, root):
    folder = os.path.join(work, "nginx")
    os.makedirs(os.path.join(folder, "tmp"))
    port = free_port()
    user = "user %s;" % WORKER_USER if os.geteuid() == 0 else ""
    temp_paths = "".join("  %s_temp_path %s/tmp/%s;\n" % (kind, folder, kind)
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(folder, "nginx.conf"), "w") as out:
        out.write("""%s
worker_processes 1;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log warn;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
%s  absolute_redirect off;
  max_ranges 1;
  server {
    listen 127.0.0.1:%d;
    root %s;
    index %s;
    autoindex on;
  }
}
""" % (user, folder, folder, temp_paths, port, root, DEFAULT_DOCUMENTS))
    process = subprocess.Popen([nginx, "-p", folder + "/", "-e", os.path.join(folder, "error.log"),
                                "-c", os.path.join(folder, "nginx.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(process, port, "nginx")
    return process, port


def main():
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--verbose", action="store_true", help="print every case")
    args = parser.parse_args()
    nginx = find_program("nginx")
    status = status_before_run(args, [("nginx", nginx and os.path.exists("/etc/nginx/mime.types"))])
    if status is not None:
        return status

    work = tempfile.mkdtemp(prefix="quorvel-nginx-compare-")
    os.chmod(work, 0o755)  # nginx's worker runs as another user
    root = os.path.join(work, "www")
    make_site(root)
    processes = []
    failures = 0
    try:
        nginx_process, nginx_port = start_nginx(nginx, work, root)
        processes.append(nginx_process)
        quorvel_process, quorvel_port = start_quorvel_serving(args.quorvel, work, root, "nginx-compare", log_level=2)
        processes.append(quorvel_process)
        for case in CASES:
            label = "%s %s %s" % (case.method, case.target, " ".join("%s: %s" % h for h in case.headers.items()))
            try:
                differences = compare(case, fetch(nginx_port, case), fetch(quorvel_port, case))
            except (OSError, ValueError) as error:
                differences = ["request failed: %s" % error]
            if differences:
                failures += 1
                print("DIFFERENT  %s  [%s]" % (label, case.name))
                for line in differences:
                    print("    " + line)
            elif args.verbose:
                print("same       %s  [%s]" % (label, case.name))
        if quorvel_process.poll() is not None:
            print("quorvel ended during the comparison with code %s" % quorvel_process.returncode)
            failures += 1
    except Failure as error:
        print("compare.py: %s" % error, file=sys.stderr)
        failures += 1
    finally:
        for process in processes:
            stop(process)
        if args.keep:
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d cases, %d with differences beyond the intended ones" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
