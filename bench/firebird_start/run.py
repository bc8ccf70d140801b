#!/usr/bin/env python3
"""Start-up benchmark of the Firebird service: Firebird's server started by hand beside the same
server started by Quorvel, in one run, on the same data and security database.

Usage:  bench/firebird_start/run.py [PATH/TO/quorvel]
  The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
  Needs: firebird3.0-server, firebird3.0-utils, php-cgi, php8.2-interbase (scripts/setup.sh test).
  As root it runs itself again as the unprivileged user quorvel-test. Not part of ctest.

Settings (environment):
  ROUNDS=10        starts of each kind, alternating
  REPORT=file.md   also write the table to this file

What it measures, per round:
  - alone: /usr/sbin/firebird started on a root prepared as Quorvel prepares one (port, loopback
    address, the project's security database), until it answers the opening of its wire protocol
    (asked every millisecond);
  - through Quorvel: the program started on a project whose [Firebird] section runs that server in
    place, until a PHP page that reads a table through PDO answers 200 with the row;
  - the PHP page alone: the same page asked again once the program serves (one php-cgi run).
The program's own cost is the second less the first and the third. Both servers are stopped
between rounds (SIGTERM, then SIGKILL after 5 s), so each start finds the same data.
"""
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from engine_start_common import REPO, find_quorvel, first_page_through_quorvel, free_port, ms, run_as_test_user_when_root, wait_until  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "10"))
SERVER = "/usr/sbin/firebird"
ISQL = "/usr/bin/isql-fb"
LOGIN = ["-user", "SYSDBA", "-password", "masterkey"]


def opening_request():
    """op_connect/op_attach offering protocols 10 to 13, as the service's probe sends it."""
    def opaque(data):
        return struct.pack(">I", len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)
    user = bytes([1, 5]) + b"bench" + bytes([4, 9]) + b"localhost"
    offers = [(10, 1), (0x8000 | 11, 2), (0x8000 | 12, 3), (0x8000 | 13, 4)]
    request = struct.pack(">IIII", 1, 19, 3, 1) + opaque(b"") + struct.pack(">I", len(offers)) + opaque(user)
    for version, weight in offers:
        request += struct.pack(">IIIII", version, 1, 2, 5, weight)
    return request


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.25) as s:
            s.sendall(opening_request())
            return len(s.recv(4)) == 4
    except OSError:
        return False


def write_root(root, port, security):
    root.mkdir(mode=0o700, exist_ok=True)
    (root / "lock").mkdir(exist_ok=True)
    (root / "firebird.conf").write_text(
        f"RemoteServicePort={port}\nRemoteBindAddress=127.0.0.1\nSecurityDatabase={security}\n")
    return dict(os.environ, FIREBIRD=str(root), FIREBIRD_LOCK=str(root / "lock"))


def stop(server):
    """SIGTERM, then SIGKILL: Debian's 3.0.11 now and then loses SIGTERM (a race in its shutdown
    thread's start), as the service's own stop allows for."""
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=5)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait(timeout=60)


def start_alone(work, security):
    port = free_port()
    env = write_root(work / "alone-root", port, security)
    started = time.monotonic()
    server = subprocess.Popen([SERVER], cwd=work / "alone-root", env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: answers(port))
    elapsed = time.monotonic() - started
    stop(server)
    return elapsed


def start_through_quorvel(project):
    return first_page_through_quorvel(project, "BENCH-FIREBIRD-START", f"""[Firebird]
Start=1
RunLocally=1
BaseDir=##QUORVEL_PATH##/firebird
DataDir=##QUORVEL_PATH##/data
Port={free_port()}
ShutDownOnExit=1
""")


def prepare(work, project):
    """The project's security database (made once, embedded) and a database with one row."""
    engine = project / "firebird"
    data = project / "data"
    engine.mkdir(parents=True)
    data.mkdir()
    security = engine / "security3.fdb"
    root = work / "make-root"
    env = write_root(root, 0, security)
    script = root / "make.sql"
    script.write_text(f"CREATE DATABASE '{security}' USER 'SYSDBA';\n"
                      "CREATE USER SYSDBA PASSWORD 'masterkey' USING PLUGIN Srp;\nCOMMIT;\n")
    subprocess.run([ISQL, "-q", "-b", "-i", str(script)], env=env, check=True, capture_output=True)
    port = free_port()
    env = write_root(work / "alone-root", port, security)
    server = subprocess.Popen([SERVER], cwd=work / "alone-root", env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: answers(port))
    url = f"inet://127.0.0.1:{port}/{data / 'app.fdb'}"
    script.write_text(f"CREATE DATABASE '{url}' USER 'SYSDBA' PASSWORD 'masterkey';\n"
                      "CREATE TABLE t (v VARCHAR(10)); COMMIT;\nINSERT INTO t VALUES ('kept'); COMMIT;\n")
    subprocess.run([ISQL, "-q", "-b", *LOGIN, "-i", str(script)], check=True, capture_output=True)
    stop(server)
    return security


def main():
    run_as_test_user_when_root(__file__)
    quorvel = find_quorvel()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-fb-"))
    try:
        project = work / "project"
        (project / "www").mkdir(parents=True)
        (project / "run").mkdir(mode=0o700)
        shutil.copy(quorvel, project / "quorvel")
        shutil.copy(REPO / "examples/demo/messages.ini", project / "messages.ini")
        shutil.copy(REPO / "examples/demo/mimetypes.ini", project / "mimetypes.ini")
        security = prepare(work, project)
        (project / "www/db.php").write_text("""<?php
$db = new PDO('firebird:dbname=127.0.0.1/' . getenv('QUORVEL_FIREBIRD_PORT') . ':'
              . getenv('QUORVEL_FIREBIRD_DATADIR') . '/app.fdb', 'SYSDBA', 'masterkey');
foreach ($db->query('SELECT v FROM t') as $row) echo 'row:' . trim($row['V']);
""")
        alone, through, php = [], [], []
        for round_ in range(ROUNDS):
            alone.append(start_alone(work, security))
            first_page, php_alone = start_through_quorvel(project)
            through.append(first_page)
            php.append(php_alone)
            print(f"round {round_ + 1}: alone {alone[-1] * 1000:.0f} ms, through Quorvel {first_page * 1000:.0f} ms,"
                  f" PHP page {php_alone * 1000:.0f} ms", file=sys.stderr)

        overhead = [t - a - p for t, a, p in zip(through, alone, php)]
        table = "\n".join([
            f"Firebird service start-up, {ROUNDS} rounds, medians (min, max)",
            "",
            "| measured | time |",
            "|---|---|",
            f"| firebird alone, start until it answers its protocol's opening | {ms(alone)} |",
            f"| Quorvel with [Firebird], start until the PDO page answers | {ms(through)} |",
            f"| the PDO page asked again (one php-cgi run) | {ms(php)} |",
            f"| Quorvel's own cost (second row less first and third) | {ms(overhead)} |",
        ])
        print(table)
        if os.environ.get("REPORT"):
            pathlib.Path(os.environ["REPORT"]).write_text(table + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
