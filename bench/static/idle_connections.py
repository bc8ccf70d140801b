#!/usr/bin/env python3
"""Holds many idle connections open to a web server, for the memory and "still served" rows of
run.sh.

Usage: idle_connections.py HOST PORT COUNT MODE [PATH]
  MODE "keepalive": each connection sends one keep-alive GET for PATH, reads the answer and then
                    stays idle (a parked keep-alive connection, as a browser leaves it).
  MODE "bare":      each connection is opened and sends nothing (a client that has not spoken yet).
Prints "READY <opened>" once every connection is open, then waits for a line (or EOF) on stdin,
reports "OPEN <n>" (connections the server had not closed meanwhile), closes them and exits.
"""
import socket
import sys


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header ended")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError("unexpected answer: " + head.split(b"\r\n")[0].decode("latin-1"))


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    host, port, count, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    path = sys.argv[5] if len(sys.argv) > 5 else "/"
    request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode()
    sockets = []
    for _ in range(count):
        sock = socket.create_connection((host, port), timeout=10)
        if mode == "keepalive":
            sock.sendall(request)
            read_response(sock)
        sockets.append(sock)
    print("READY %d" % len(sockets), flush=True)
    sys.stdin.readline()
    print("OPEN %d" % sum(1 for sock in sockets if still_open(sock)), flush=True)
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
