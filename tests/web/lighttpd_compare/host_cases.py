#!/usr/bin/env python3
"""Sends the same requests with good and bad Host fields (RFC 9112 3.2) to Quorvel and to
lighttpd, serving the same files, and compares the status of each answer.

Usage: host_cases.py --quorvel PATH/quorvel [--keep] [--verbose]
Exit status: 0 every case agrees (or differs only as listed below), 1 a difference or a failure,
77 lighttpd is not installed (skip).

lighttpd runs on loopback with a private configuration written here and its default request
parsing (strict host names, normalised).

Intended differences (each is checked to be exactly this, not skipped):
- Two Host fields with the same value: lighttpd takes them as one (200); RFC 9112 3.2 asks for
  400 to any request with more than one Host field line, and Quorvel answers that.
- An absolute-form target whose host differs from the Host field: lighttpd refuses it (400);
  Quorvel uses the target's host as RFC 9112 3.2.2 says (200).
- An absolute-form target in HTTP/1.1 without a Host field: lighttpd takes the target's host
  (200); RFC 9112 3.2 asks for 400 to any HTTP/1.1 request without Host, and Quorvel answers that.
- "_" and "~" in a name: RFC 3986 unreserved characters, which local names use ("my_app");
  Quorvel takes them (200), lighttpd holds to RFC 1123 host names (400).
- A ":" with no port after it: lighttpd drops it (200); Quorvel wants a port number after a ":"
  (400).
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


class Case:
    """One request; `intended` is (lighttpd's status, Quorvel's status) where they differ on purpose
    (see the list above)."""

    def __init__(self, name, request, intended=None):
        self.name, self.request, self.intended = name, request, intended


def get(host_lines, version="HTTP/1.1", target="/"):
    return "GET %s %s\r\n%sConnection: close\r\n\r\n" % (target, version, "".join("%s\r\n" % h for h in host_lines))


CASES = [
    Case("name", get(["Host: localhost"])),
    Case("name and port", get(["Host: localhost:8080"])),
    Case("IPv4 address", get(["Host: 127.0.0.1"])),
    Case("IPv6 literal with a port", get(["Host: [::1]:8080"])),
    Case("name ending with a dot", get(["Host: example.org."])),
    Case("letters in any case", get(["Host: Example.ORG"])),
    Case("HTTP/1.0 without Host", get([], "HTTP/1.0")),
    Case("HTTP/1.0 with a Host", get(["Host: localhost"], "HTTP/1.0")),
    Case("HTTP/1.1 without Host", get([])),
    Case("two Host fields, same value", get(["Host: localhost", "Host: localhost"]), intended=(200, 400)),
    Case("two Host fields, other values", get(["Host: a.example", "Host: b.example"])),
    Case("two Host fields in HTTP/1.0", get(["Host: a.example", "Host: b.example"], "HTTP/1.0")),
    Case("blank inside", get(["Host: a b"])),
    Case("slash", get(["Host: evil.example/x"])),
    Case("user information", get(["Host: user@localhost"])),
    Case("port not a number", get(["Host: localhost:http"])),
    Case("port too large", get(["Host: localhost:99999"])),
    Case("IPv6 literal not closed", get(["Host: [::1"])),
    Case("IPv6 without brackets", get(["Host: ::1"])),
    Case("markup", get(["Host: <b>"])),
    Case("folded value", get(["Host: localhost", " .evil.example"])),
    Case("empty value", get(["Host:"])),
    Case("empty value in HTTP/1.0", get(["Host:"], "HTTP/1.0")),
    Case("port 0", get(["Host: localhost:0"])),
    Case("empty port", get(["Host: localhost:"]), intended=(200, 400)),
    Case("underscore", get(["Host: my_host"]), intended=(400, 200)),
    Case("tilde", get(["Host: a~b"]), intended=(400, 200)),
    Case("percent-encoded octet", get(["Host: ex%41mple.org"])),
    Case("sub-delimiter", get(["Host: a'b.example"])),
    Case("host of four numbers past 255", get(["Host: 999.1.1.1"])),
    Case("absolute target, same Host", get(["Host: localhost"], target="http://localhost/")),
    Case("absolute target, other Host", get(["Host: other.example"], target="http://localhost/"), intended=(400, 200)),
    Case("absolute target, HTTP/1.1 without Host", get([], target="http://localhost/"), intended=(200, 400)),
    Case("absolute target, HTTP/1.0 without Host", get([], "HTTP/1.0", target="http://localhost/")),
    Case("absolute target with user information", get(["Host: localhost"], target="http://u@localhost/")),
]


def status_of(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT) as sock:
        sock.sendall(request.encode("latin-1"))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    if len(parts) < 2 or not parts[1].isdigit():
        raise ValueError("no status line in %r" % data[:80])
    return int(parts[1])


def make_site(root):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "index.html"), "wb") as out:
        out.write(b"<html><body>index</body></html>\n")
    os.chmod(root, 0o755)
    os.chmod(os.path.join(root, "index.html"), 0o644)


def start_lighttpd(lighttpd, work, root):
    folder = os.path.join(work, "lighttpd")
    os.makedirs(folder)
    port = free_port()
    user = 'server.username = "%s"\nserver.groupname = "%s"\n' % (WORKER_USER, WORKER_USER) if os.geteuid() == 0 else ""
    config = os.path.join(folder, "lighttpd.conf")
    with open(config, "w") as out:
        out.write('%sserver.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                  'server.errorlog = "%s/error.log"\nindex-file.names = ("index.html")\n'
                  'mimetype.assign = (".html" => "text/html")\n' % (user, root, port, folder))
    if os.geteuid() == 0:
        shutil.chown(folder, WORKER_USER, WORKER_USER)
    process = subprocess.Popen([lighttpd, "-D", "-f", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(process, port, "lighttpd")
    return process, port


def main():
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--verbose", action="store_true", help="print every case")
    args = parser.parse_args()
    lighttpd = find_program("lighttpd")
    status = status_before_run(args, [("lighttpd", lighttpd)])
    if status is not None:
        return status

    work = tempfile.mkdtemp(prefix="quorvel-lighttpd-host-")
    os.chmod(work, 0o755)  # lighttpd drops to another user
    root = os.path.join(work, "www")
    make_site(root)
    processes = []
    failures = 0
    try:
        lighttpd_process, lighttpd_port = start_lighttpd(lighttpd, work, root)
        processes.append(lighttpd_process)
        quorvel_process, quorvel_port = start_quorvel_serving(args.quorvel, work, root, "lighttpd-host", log_level=1)
        processes.append(quorvel_process)
        for case in CASES:
            try:
                theirs, ours = status_of(lighttpd_port, case.request), status_of(quorvel_port, case.request)
            except (OSError, ValueError) as error:
                failures += 1
                print("FAILED     [%s] %s" % (case.name, error))
                continue
            expected = case.intended
            if expected is None and theirs == ours:
                if args.verbose:
                    print("same       [%s] %d" % (case.name, ours))
            elif expected is not None and (theirs, ours) == expected:
                if args.verbose:
                    print("intended   [%s] lighttpd %d, quorvel %d" % (case.name, theirs, ours))
            else:
                failures += 1
                print("DIFFERENT  [%s] lighttpd %d, quorvel %d%s" % (
                    case.name, theirs, ours, "" if expected is None else " (intended: %d / %d)" % expected))
        if quorvel_process.poll() is not None:
            print("quorvel ended during the comparison with code %s" % quorvel_process.returncode)
            failures += 1
    except Failure as error:
        print("host_cases.py: %s" % error, file=sys.stderr)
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
