#!/usr/bin/env python3
"""Start-up benchmark of the PostgreSQL service: PostgreSQL's server started by hand beside the same
server started by Quorvel, in one run, on the same data.

Usage:  bench/postgresql_start/run.py [PATH/TO/quorvel]
  The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
  Needs: postgresql-15, php-cgi, php-pgsql (scripts/setup.sh test). As root it runs itself again
  as the unprivileged user quorvel-test, since the server refuses root. Not part of ctest.

Settings (environment):
  ROUNDS=10        starts of each kind, alternating
  REPORT=file.md   also write the table to this file

What it measures, per round:
  - alone: postgres started with the options Quorvel gives it, until pg_isready says it takes
    sessions (polled every millisecond through its socket);
  - through Quorvel: the program started on a project whose [PostgreSQL] service runs that server,
    until a PHP page that reads a table through PDO answers 200 with the row;
  - the PHP page alone: the same page asked again once the program serves (one php-cgi run).
The program's own cost is the second less the first and the third. Both servers shut down cleanly
(fast mode) between rounds, so each start finds the same clean data.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from engine_start_common import REPO, find_quorvel, first_page_through_quorvel, free_port, ms, run_as_test_user_when_root, wait_until  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "10"))
BIN = pathlib.Path("/usr/lib/postgresql/15/bin")








def ready(sockdir, port):
    return subprocess.run([str(BIN / "pg_isready"), "-q", "-h", str(sockdir), "-p", str(port), "-U", "postgres"],
                          capture_output=True).returncode == 0




def server_args(data, port, sockdir):
    return [str(BIN / "postgres"), "-D", str(data), "-p", str(port), "-k", str(sockdir),
            "-c", "listen_addresses=127.0.0.1", "-c", "logging_collector=on", "-c", "log_directory=log",
            "-c", "log_filename=postgresql.log", "-c", "log_rotation_age=0", "-c", "log_rotation_size=0"]


def stop(data):
    subprocess.run([str(BIN / "pg_ctl"), "stop", "-D", str(data), "-m", "fast"], check=True, capture_output=True)


def start_alone(work, data):
    port = free_port()
    sockdir = work / "sock"
    sockdir.mkdir(mode=0o700, exist_ok=True)
    started = time.monotonic()
    server = subprocess.Popen(server_args(data, port, sockdir), stderr=subprocess.DEVNULL)
    wait_until(lambda: ready(sockdir, port))
    elapsed = time.monotonic() - started
    stop(data)
    server.wait(timeout=60)
    return elapsed


def start_through_quorvel(project):
    return first_page_through_quorvel(project, "BENCH-POSTGRESQL-START", f"""[PostgreSQL]
Start=1
RunLocally=1
DataDir=##QUORVEL_PATH##/data
Port={free_port()}
ShutDownOnExit=1
""")


def main():
    run_as_test_user_when_root(__file__)
    quorvel = find_quorvel()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-pg-"))
    try:
        project = work / "project"
        (project / "www").mkdir(parents=True)
        (project / "run").mkdir(mode=0o700)
        shutil.copy(quorvel, project / "quorvel")
        shutil.copy(REPO / "examples/demo/messages.ini", project / "messages.ini")
        shutil.copy(REPO / "examples/demo/mimetypes.ini", project / "mimetypes.ini")
        data = project / "data"
        subprocess.run([str(BIN / "initdb"), "-D", str(data), "-U", "postgres", "--auth=trust", "--encoding=UTF8",
                        "--no-locale"], check=True, capture_output=True)
        # One table with one row, made through a server started by hand.
        port = free_port()
        sockdir = work / "sock"
        sockdir.mkdir(mode=0o700)
        server = subprocess.Popen(server_args(data, port, sockdir), stderr=subprocess.DEVNULL)
        wait_until(lambda: ready(sockdir, port))
        subprocess.run([str(BIN / "psql"), "-X", "-q", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-c",
                        "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');"], check=True)
        stop(data)
        server.wait(timeout=60)
        (project / "www/db.php").write_text("""<?php
$db = new PDO('pgsql:host=127.0.0.1;port=' . getenv('QUORVEL_POSTGRESQL_PORT') . ';dbname=postgres', 'postgres', '');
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
            f"PostgreSQL service start-up, {ROUNDS} rounds, medians (min, max)",
            "",
            "| measured | time |",
            "|---|---|",
            f"| postgres alone, start until pg_isready says it takes sessions | {ms(alone)} |",
            f"| Quorvel with [PostgreSQL], start until the PDO page answers | {ms(through)} |",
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
