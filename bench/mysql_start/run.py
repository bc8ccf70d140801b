#!/usr/bin/env python3
"""Start-up benchmark of the MySQL service: MariaDB's server started by hand beside the same server
started by Quorvel, in one run, on the same data.

Usage:  bench/mysql_start/run.py [PATH/TO/quorvel]
  The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
  Needs: mariadb-server-core, mariadb-client, php-cgi, php-mysql, curl (all installed by
  scripts/setup.sh). As root it runs itself again as the unprivileged user quorvel-test, since the
  server refuses root. Not part of ctest; about a minute.

Settings (environment):
  ROUNDS=10        starts of each kind, alternating
  REPORT=file.md   also write the table to this file

What it measures, per round:
  - alone: mariadbd started with the options Quorvel gives it, until it greets a client on its
    socket (polled every millisecond);
  - through Quorvel: the program started on a project whose [MySQL] service runs that server, until
    a PHP page that reads a table through PDO answers 200 with the row (polled every millisecond);
  - the PHP page alone: the same page asked again once the program serves (one php-cgi run).
The program's own cost is the second less the first and the third. Both servers shut down cleanly
between rounds, so each start finds the same clean data.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from engine_start_common import REPO, find_quorvel, first_page_through_quorvel, free_port, ms, run_as_test_user_when_root, wait_until  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "10"))
SERVER = "/usr/sbin/mariadbd"






def greets(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(0.5)
            s.connect(str(path))
            return len(s.recv(1)) == 1
    except OSError:
        return False






def admin_shutdown(port):
    subprocess.run(["mariadb-admin", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", f"-P{port}", "-uroot",
                    "shutdown"], check=True, capture_output=True)


def start_alone(work, data):
    port = free_port()
    sock = work / "alone.sock"
    started = time.monotonic()
    server = subprocess.Popen([SERVER, "--no-defaults", "--basedir=/usr", f"--datadir={data}", f"--port={port}",
                               f"--socket={sock}", f"--log-error={data}/mariadb.err", "--bind-address=127.0.0.1"],
                              stderr=subprocess.DEVNULL)
    wait_until(lambda: greets(sock))
    elapsed = time.monotonic() - started
    admin_shutdown(port)
    server.wait(timeout=60)
    return elapsed


def start_through_quorvel(project):
    return first_page_through_quorvel(project, "BENCH-MYSQL-START", f"""[MySQL]
Start=1
DataDir=##QUORVEL_PATH##/data
Port={free_port()}
ShutDownOnExit=1
""")


def main():
    run_as_test_user_when_root(__file__)
    quorvel = find_quorvel()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-mysql-"))
    try:
        project = work / "project"
        (project / "www").mkdir(parents=True)
        (project / "run").mkdir(mode=0o700)
        shutil.copy(quorvel, project / "quorvel")
        shutil.copy(REPO / "examples/demo/messages.ini", project / "messages.ini")
        shutil.copy(REPO / "examples/demo/mimetypes.ini", project / "mimetypes.ini")
        data = project / "data"
        subprocess.run(["mariadb-install-db", "--no-defaults", "--basedir=/usr", f"--datadir={data}",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True)
        # One table with one row, made through a server started by hand.
        port = free_port()
        server = subprocess.Popen([SERVER, "--no-defaults", "--basedir=/usr", f"--datadir={data}", f"--port={port}",
                                   f"--socket={work}/setup.sock", f"--log-error={data}/mariadb.err",
                                   "--bind-address=127.0.0.1"], stderr=subprocess.DEVNULL)
        wait_until(lambda: greets(work / "setup.sock"))
        subprocess.run(["mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", f"-P{port}", "-uroot", "-e",
                        "CREATE DATABASE bench; CREATE TABLE bench.t (v TEXT); INSERT INTO bench.t VALUES ('kept');"],
                       check=True)
        admin_shutdown(port)
        server.wait(timeout=60)
        (project / "www/db.php").write_text("""<?php
$db = new PDO('mysql:host=127.0.0.1;port=' . getenv('QUORVEL_MYSQL_PORT') . ';dbname=bench', 'root', '');
foreach ($db->query('SELECT v FROM t') as $row) echo 'row:' . $row['v'];
""")
        alone, through, php = [], [], []
        for round_ in range(ROUNDS):
            alone.append(start_alone(work, data))
            first_page, php_alone = start_through_quorvel(project)
            through.append(first_page)
            php.append(php_alone)
            print(f"round {round_ + 1}: alone {alone[-1] * 1000:.0f} ms, through Quorvel {first_page * 1000:.0f} ms,"
                  f" PHP page {php_alone * 1000:.0f} ms", file=sys.stderr)

        overhead = [t - a - p for t, a, p in zip(through, alone, php)]
        table = "\n".join([
            f"MySQL service start-up, {ROUNDS} rounds, medians (min, max)",
            "",
            "| measured | time |",
            "|---|---|",
            f"| mariadbd alone, start until it greets a client | {ms(alone)} |",
            f"| Quorvel with [MySQL], start until the PDO page answers | {ms(through)} |",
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
