"""What the scripts under tests/web share when they run the real quorvel program (or a peer server)
on loopback: a private environment, ports, starting and stopping, and the run itself, which ends
with "FAILED" or "passed" and keeps its temporary folder on a failure.

ctest runs those scripts as plain files, so each one puts tests/web on sys.path before importing it.
"""
import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # the exit status registered as SKIP_RETURN_CODE: a tool the check needs is missing
START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0
CONNECT_TIMEOUT = 1.0
POLL_INTERVAL = 0.05
MESSAGES = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "demo",
                                        "messages.ini"))


class Failure(Exception):
    pass


# What a run may fail with: reported as "FAILED: ..." (the folder kept) rather than as a traceback.
RUN_ERRORS = (Failure, OSError, subprocess.SubprocessError, ValueError)


def step(text):
    print("- " + text, flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def arguments(description):
    """The parser every script starts from: --quorvel (or QUORVEL_BINARY) and --keep."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quorvel", default=os.environ.get("QUORVEL_BINARY"), help="the quorvel program")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    return parser


def quorvel_given(args):
    if args.quorvel and os.access(args.quorvel, os.X_OK):
        return True
    print("%s: give the quorvel program with --quorvel" % os.path.basename(sys.argv[0]), file=sys.stderr)
    return False


def status_before_run(args, tools):
    """The exit status when the run cannot start: SKIP when one of tools ((name, present) pairs) is
    not installed, 1 without the quorvel program; None when it can start."""
    for name, present in tools:
        if not present:
            print("SKIP: %s is not installed" % name)
            return SKIP
    return None if quorvel_given(args) else 1


def private_environment(home):
    """This environment without the user's folders and display: quorvel's XDG folders, HOME and
    TMPDIR all lie under home."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("XDG_") and key not in ("TMPDIR", "HOME", "DISPLAY", "WAYLAND_DISPLAY")}
    for sub in ("run", "config", "data", "tmp", "home"):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
    env.update(HOME=os.path.join(home, "home"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               TMPDIR=os.path.join(home, "tmp"))
    return env


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=CONNECT_TIMEOUT).close()
        return True
    except OSError:
        return False


def wait_for_port(process, port, name="quorvel", timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        check(process.poll() is None, "%s ended at start with code %s" % (name, process.returncode))
        if _accepts(port):
            return
        time.sleep(POLL_INTERVAL)
    raise Failure("%s did not listen on port %d" % (name, port))


def port_from_pid_file(pid_file, process, key="QUORVEL_WEBSERVER_PORT", what="port"):
    """The port quorvel wrote to its PID file as key=..., once something listens on it."""
    prefix = key + "="
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        check(process.poll() is None, "quorvel ended at start with code %s" % process.returncode)
        try:
            with open(pid_file) as lines:
                ports = [int(line.split("=", 1)[1]) for line in lines
                         if line.startswith(prefix) and line.strip() != prefix]
        except OSError:
            ports = []
        if ports and _accepts(ports[0]):
            return ports[0]
        time.sleep(POLL_INTERVAL)
    raise Failure("quorvel wrote no %s to %s" % (what, pid_file))


def make_project(binary, folder, http_ini):
    """A project folder with its own copy of the program, the demo's messages.ini and http.ini."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy2(binary, os.path.join(folder, "quorvel"))
    shutil.copy2(MESSAGES, os.path.join(folder, "messages.ini"))
    with open(os.path.join(folder, "http.ini"), "w") as ini:
        ini.write(http_ini)
    return folder


# The unprivileged user the test set-up makes: engines refuse root, and a real user is never root.
TEST_USER = "quorvel-test"


def test_user(owned):
    """The account to run a program as when these tests run as root (after giving it the folders in
    owned): TEST_USER; None otherwise."""
    if os.geteuid() != 0:
        return None
    try:
        user = pwd.getpwnam(TEST_USER)
    except KeyError:
        raise Failure("the user %s does not exist; scripts/setup.sh test makes it" % TEST_USER)
    for folder in owned:
        for root, folders, files in os.walk(folder):
            for name in [root] + [os.path.join(root, entry) for entry in folders + files]:
                os.lchown(name, user.pw_uid, user.pw_gid)
    return user


def start_quorvel(project, home, as_user=False):
    """The project's own program, started in its folder with a private environment under home; with
    as_user, as TEST_USER when the tests run as root (the project and home become its own)."""
    env = private_environment(home)
    user = test_user([project, home]) if as_user else None
    account = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[]) if user else {}
    return subprocess.Popen([os.path.join(project, "quorvel")], cwd=project, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **account)


def serving_ini(project_id, root, folder, port, web_lines="", sections=""):
    """The http.ini of a project whose web server serves root on 127.0.0.1:port, its PID file and
    log (every line) in folder, no browser opened; web_lines are more [WebServer] keys, sections
    more sections."""
    return ("[Main]\nProjectID=%s\nDocumentRoot=%s\nPIDFile=%s/quorvel.pid\n"
            "[WebServer]\nStart=1\nIP=127.0.0.1\nPort=%d\nFindFreePort=0\nLogLevel=2\nLogPath=%s/quorvel.log\n%s"
            "[Browser]\nOpenUrl=0\n%s" % (project_id, root, folder, port, folder, web_lines, sections))


def start_quorvel_serving(binary, work, root, project_id, log_level=1):
    """A project in work/project that serves root on a free port; (process, port) once it answers."""
    folder = os.path.join(work, "project")
    port = free_port()
    make_project(binary, folder,
                 "[Main]\nProjectID=%s-%d\nDocumentRoot=%s\nPIDFile=%s\n"
                 "[WebServer]\nStart=1\nIP=127.0.0.1\nPort=%d\nFindFreePort=0\nLogLevel=%d\nLogPath=%s\n"
                 % (project_id, os.getpid(), root, os.path.join(folder, "quorvel.pid"), port, log_level,
                    os.path.join(folder, "web.log")))
    process = start_quorvel(folder, os.path.join(work, "home"))
    wait_for_port(process, port)
    return process, port


def find_program(name):
    """A peer's program on PATH or in /usr/sbin (where Debian puts servers), else None."""
    candidate = "/usr/sbin/" + name
    return shutil.which(name) or (candidate if os.access(candidate, os.X_OK) else None)


def stop(process, timeout=STOP_TIMEOUT):
    """SIGTERM, then SIGKILL after timeout; the exit status, or None if the process had ended before."""
    if process.poll() is not None:
        return None
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


class Run:
    """One run of a script's checks: its temporary folder, the quorvel it started and what it opened
    that must be closed before quorvel is stopped (a browser)."""

    def __init__(self, work):
        self.work = work
        self.server = None
        self.closers = []

    def start_quorvel(self, project, home=None, as_user=False):
        home = home or os.path.join(self.work, "home")
        if as_user and os.geteuid() == 0:
            # The user must reach the project and home through the run's folder.
            os.chmod(self.work, 0o755)
            os.makedirs(home, exist_ok=True)
        self.server = start_quorvel(project, home, as_user)
        return self.server


def run_checks(prefix, keep, checks, exit_status_checked=True):
    """Calls checks(run) with a new temporary folder (run.work), then closes what it opened and stops
    its quorvel, which must end with 0 on SIGTERM when exit_status_checked. Prints "FAILED" or
    "passed" and returns the script's exit status; the folder is kept with keep or on a failure."""
    run = Run(tempfile.mkdtemp(prefix=prefix))
    failed = False
    try:
        checks(run)
    except RUN_ERRORS as error:
        print("FAILED: %s" % error)
        failed = True
    finally:
        for close in reversed(run.closers):
            close()
        code = stop(run.server) if run.server else None
        if exit_status_checked and code not in (None, 0):
            print("FAILED: quorvel ended with code %s after SIGTERM" % code)
            failed = True
        if keep or failed:
            print("kept: " + run.work)
        else:
            shutil.rmtree(run.work, ignore_errors=True)
    print("FAILED" if failed else "passed")
    return 1 if failed else 0
