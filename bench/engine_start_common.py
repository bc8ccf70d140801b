"""What the engine start-up benchmarks (bench/*_start/run.py) share: the program to measure, free
ports, waiting for a condition, asking a page, running as the unprivileged user, the table's cells."""
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[1]
TEST_USER = "quorvel-test"


def find_quorvel():
    """The program to measure: the first argument, else $QUORVEL_BINARY, else the newest build*/quorvel."""
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1]).resolve()
    if os.environ.get("QUORVEL_BINARY"):
        return pathlib.Path(os.environ["QUORVEL_BINARY"])
    builds = sorted(REPO.glob("build*/quorvel"), key=lambda p: p.stat().st_mtime)
    if not builds:
        sys.exit("run.py: no quorvel program (give its path as the first argument)")
    return builds[-1]


def run_as_test_user_when_root(script):
    """Engines refuse root: as root, the benchmark runs itself again as the test user."""
    if os.geteuid() == 0:
        os.execvp("runuser", ["runuser", "-u", TEST_USER, "--", "/usr/bin/python3", script, str(find_quorvel())])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, limit=60.0, interval=0.001):
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > limit:
            raise RuntimeError("timed out")
        time.sleep(interval)


def page_answers(url, expected, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            return answer.status == 200 and expected in answer.read().decode()
    except OSError:
        return False


def ms(values):
    """A table cell: the median and the range, in milliseconds."""
    return f"{statistics.median(values) * 1000:.0f} ms (min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f})"


def first_page_through_quorvel(project, project_id, engine_section):
    """Starts the program on project (a web server running PHP on a free port, then engine_section
    of http.ini) and measures until www/db.php answers with "row:kept", then that page once more
    alone. Returns both times in seconds; the program is stopped afterwards."""
    web_port = free_port()
    (project / "http.ini").write_text(f"""[Main]
ProjectID={project_id}
PIDFile=##QUORVEL_PATH##/quorvel.pid
[WebServer]
Start=1
IP=127.0.0.1
Port={web_port}
FindFreePort=0
LogLevel=1
LogPath=##QUORVEL_PATH##/quorvel.log
[CGI0]
Path=/usr/bin/php-cgi
Extensions=.php
Params="%s"
{engine_section}""")
    url = f"http://127.0.0.1:{web_port}/db.php"
    env = dict(os.environ, HOME=str(project), XDG_RUNTIME_DIR=str(project / "run"))
    started = time.monotonic()
    program = subprocess.Popen([str(project / "quorvel")], cwd=project, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: page_answers(url, "row:kept"))
        first_page = time.monotonic() - started
        again = time.monotonic()
        if not page_answers(url, "row:kept"):
            raise RuntimeError("the page stopped answering")
        php_alone = time.monotonic() - again
    finally:
        program.terminate()
        program.wait(timeout=60)
    return first_page, php_alone
