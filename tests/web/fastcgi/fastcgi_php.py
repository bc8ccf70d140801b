#!/usr/bin/env python3
"""PHP through persistent FastCGI workers ([CGI<n>] FastCGI=1) in the real quorvel program, beside
the same scripts through CGI, both with the system's php-cgi, run as the unprivileged test user.

Checked, in order:
  1. a table of scripts gives the same answer through FastCGI as through CGI: the variables a
     script sees, small and large POST bodies (a large one streamed from the client), header
     fields and cookies, status codes, redirects, PATH_INFO, a large answer, standard error in the log;
  2. a worker that dies in the middle of a request: that request gets 500, the next ones are served;
  3. a worker that hangs: 504 after [WebServer] Timeout, the worker is stopped and replaced;
  4. FastCGI.MaxRequests: a worker serves that many requests, then another takes over;
  5. an interpreter whose FastCGI server cannot start: its scripts run as CGI, and the log says so;
  6. the FastCGI server itself killed: it is started again, and requests go on meanwhile;
  7. stopping quorvel stops every worker and removes the sockets; a killed quorvel leaves no worker.
Usage: fastcgi_php.py --quorvel PATH/quorvel [--keep]
Exit status: 0 passed, 1 failed, 77 php-cgi is not installed (skip).
"""
import hashlib
import http.client
import json
import os
import re
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import (arguments, check, free_port, make_project, run_checks, serving_ini, start_quorvel,
                         status_before_run, step, stop, wait_for_port)

PHP_CGI = "/usr/bin/php-cgi"
TIMEOUT_MS = 2500
REQUEST_TIMEOUT = 30.0
WAIT = 15.0
LARGE_BODY = 3 * 1024 * 1024  # beyond what the server holds in memory: streamed to the program

SCRIPTS = {
    "env.php": r"""<?php
$server = $_SERVER;
ksort($server);
header('Content-Type: application/json');
echo json_encode(['server' => $server, 'getenv' => getenv('FASTCGI_TEST_MARK'), 'cwd' => getcwd(),
                  'get' => $_GET, 'sapi' => PHP_SAPI], JSON_UNESCAPED_SLASHES);
""",
    "post.php": r"""<?php
$input = file_get_contents('php://input');
header('Content-Type: text/plain');
echo strlen($input), ' ', md5($input), ' ', json_encode($_POST), ' ', json_encode($_GET), "\n";
""",
    "headers.php": r"""<?php
header('X-Quorvel-Test: one');
header('Cache-Control: no-store');
setcookie('first', 'a b');
setcookie('second', '2', ['path' => '/sub', 'httponly' => true]);
echo 'cookies: ', json_encode($_COOKIE), "\nlanguage: ", $_SERVER['HTTP_ACCEPT_LANGUAGE'] ?? '-', "\n";
""",
    "status.php": r"""<?php
http_response_code((int)($_GET['code'] ?? 200));
echo 'status ', http_response_code();
""",
    "status_field.php": "<?php header('Status: 418 Teapot'); echo 'short and stout';",
    "redirect.php": "<?php header('Location: /landing.php?from=' . urlencode($_GET['from'] ?? '')); echo 'moved';",
    "big.php": r"""<?php
header('Content-Type: application/octet-stream');
for ($i = 0; $i < 3000; $i++) echo str_repeat(chr(65 + $i % 26), 1024);
""",
    "stderr.php": "<?php error_log('fastcgi-test: to the standard error ' . $_GET['n']); echo 'logged';",
    "crash.php": "<?php echo 'before'; flush(); posix_kill(posix_getpid(), SIGKILL); echo 'never';",
    "hang.php": r"""<?php
file_put_contents(getenv('FASTCGI_TEST_STATE') . '/hang.pid', getmypid());
sleep(120);
echo 'too late';
""",
    "pid.php": "<?php echo getmypid(), ' ', $_SERVER['FCGI_ROLE'] ?? 'cgi';",
}

# Names whose value is not the same from one run of a script to the next, or that only the
# persistent worker has: the FastCGI server's own settings (its environment), the role every
# FastCGI request carries, and the time of the request.
DIFFERING = {"REQUEST_TIME", "REQUEST_TIME_FLOAT", "PHP_FCGI_CHILDREN", "PHP_FCGI_MAX_REQUESTS", "FCGI_ROLE"}

# A wrapper that runs scripts as php-cgi does but refuses to be a FastCGI server.
NO_FASTCGI = """#!/bin/sh
for argument; do
  if [ "$argument" = "-b" ]; then echo "this interpreter has no FastCGI server" >&2; exit 3; fi
done
exec %s "$@"
""" % PHP_CGI


class Client:
    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, answer.getheaders(), answer.read()
        finally:
            connection.close()


def comparable(status, headers, body):
    """What must be the same through CGI and FastCGI: the status, the fields a script sets, the body."""
    fields = sorted((name.lower(), value) for name, value in headers
                    if name.lower() in ("content-type", "location", "set-cookie", "x-quorvel-test", "cache-control"))
    return status, fields, body


def env_answer(body, server):
    """What env.php answered, with what differs from one copy of the program to the other (its
    folders, project id and port) written as placeholders."""
    text = body.decode()
    for value, placeholder in ((server["home"], "<home>"), (server["project"], "<project>"),
                               (server["project_id"], "<project id>"), (str(server["port"]), "<port>")):
        text = text.replace(json.dumps(value)[1:-1], placeholder)
    answer = json.loads(text)
    answer["server"] = {name: value for name, value in answer["server"].items() if name not in DIFFERING}
    return answer


def project_ini(project, root, port, records, timeout_ms):
    return serving_ini(project_id(project), root, project, port, "Timeout=%d\nDisconnect=0\n" % timeout_ms, records)


def project_id(project):
    return "quorvel-fastcgi-test-%d-%s" % (os.getpid(), os.path.basename(project))


def record(index, path, extensions, fastcgi_lines=""):
    return "[CGI%d]\nPath=%s\nExtensions=%s\nParams=\"%%s\"\n%s" % (index, path, extensions, fastcgi_lines)


class Checks:
    def __init__(self, binary, run):
        self.binary, self.run = binary, run
        work = run.work
        self.www = os.path.join(work, "www")
        self.state = os.path.join(work, "state")  # where scripts leave notes (the test user writes there)
        os.makedirs(self.www)
        os.makedirs(self.state)
        os.chmod(self.state, 0o777)
        for name, text in SCRIPTS.items():
            with open(os.path.join(self.www, name), "w") as script:
                script.write(text)
        for extension in ("one", "nofcgi"):
            with open(os.path.join(self.www, "pid." + extension), "w") as script:
                script.write(SCRIPTS["pid.php"])
        self.wrapper = os.path.join(work, "no-fastcgi-php-cgi")
        with open(self.wrapper, "w") as script:
            script.write(NO_FASTCGI)
        os.chmod(self.wrapper, 0o755)
        os.environ["FASTCGI_TEST_MARK"] = "marked"
        os.environ["FASTCGI_TEST_STATE"] = self.state
        self.servers = {}

    # ---- servers -------------------------------------------------------------------------
    def start(self, name, records, main=False):
        project = os.path.join(self.run.work, name)
        port = free_port()
        make_project(self.binary, project, project_ini(project, self.www, port, records, TIMEOUT_MS))
        home = os.path.join(self.run.work, "home-" + name)
        if main:
            process = self.run.start_quorvel(project, home, as_user=True)
        else:
            os.chmod(self.run.work, 0o755)
            process = start_quorvel(project, home, as_user=True)
            self.run.closers.append(lambda: stop(process))
        wait_for_port(process, port)
        self.servers[name] = dict(process=process, port=port, project=project, home=home, project_id=project_id(project))
        return Client(port)

    def log(self, name):
        with open(os.path.join(self.servers[name]["project"], "quorvel.log"), encoding="utf-8", errors="replace") as log:
            return log.read()

    def wait_for_log(self, name, text, what):
        """The log is written by a thread of its own: a line may come a moment after the answer."""
        self.wait_until(lambda: text in self.log(name), what)

    def pool_processes(self, name):
        """The processes of the FastCGI servers of one copy: {pid: (parent pid, command line)}."""
        runtime = os.path.join(self.servers[name]["home"], "run")
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    arguments = cmdline.read().split(b"\0")
                with open("/proc/%s/stat" % entry) as stat_file:
                    fields = stat_file.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z":
                continue
            if any(argument.startswith(runtime.encode()) and argument.endswith(b".sock") for argument in arguments):
                found[int(entry)] = (int(fields[1]), b" ".join(arguments).decode(errors="replace").strip())
        return found

    def sockets(self, name):
        runtime = os.path.join(self.servers[name]["home"], "run")
        found = []
        for folder, _, files in os.walk(runtime):
            found += [os.path.join(folder, file) for file in files
                      if stat.S_ISSOCK(os.lstat(os.path.join(folder, file)).st_mode) and file.startswith("fastcgi-")]
        return found

    def wait_until(self, condition, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not condition():
            check(time.monotonic() < deadline, what)
            time.sleep(0.05)

    # ---- the checks ----------------------------------------------------------------------
    def same_as_cgi(self, cgi, fastcgi):
        step("the same answers through FastCGI as through CGI")
        large = os.urandom(LARGE_BODY)
        form = b"name=Ann+Lee&tag=%C3%A9&empty="
        cases = [
            ("GET", "/env.php?a=1&b=two%20words", None, {"Accept-Language": "fr-CH, fr;q=0.9", "Cookie": "c=1"}),
            ("GET", "/env.php/extra/path?x=y", None, {}),
            ("POST", "/env.php?q=1", form, {"Content-Type": "application/x-www-form-urlencoded",
                                            "X-Forwarded-For": "10.0.0.1", "Proxy": "http://evil:1/"}),
            ("POST", "/post.php?q=1", form, {"Content-Type": "application/x-www-form-urlencoded"}),
            ("POST", "/post.php", b"", {"Content-Type": "text/plain"}),
            ("POST", "/post.php?big=1", large, {"Content-Type": "application/octet-stream"}),
            ("POST", "/post.php", large[:70000], {"Content-Type": "application/octet-stream"}),
            ("GET", "/headers.php", None, {"Cookie": "first=x; other=y", "Accept-Language": "de"}),
            ("GET", "/status.php?code=404", None, {}),
            ("GET", "/status.php?code=503", None, {}),
            ("GET", "/status.php?code=204", None, {}),
            ("GET", "/status_field.php", None, {}),
            ("GET", "/redirect.php?from=a%20b", None, {}),
            ("GET", "/big.php", None, {}),
            ("GET", "/stderr.php?n=42", None, {}),
        ]
        for method, path, body, headers in cases:
            through_cgi = comparable(*cgi.request(method, path, body, headers))
            through_fastcgi = comparable(*fastcgi.request(method, path, body, headers))
            if path.startswith("/env.php"):
                check(through_cgi[0] == through_fastcgi[0] == 200, "%s %s: %s and %s" % (method, path, through_cgi[0],
                                                                                         through_fastcgi[0]))
                cgi_env = env_answer(through_cgi[2], self.servers["cgi"])
                fastcgi_env = env_answer(through_fastcgi[2], self.servers["fastcgi"])
                differ = sorted(name for name in set(cgi_env["server"]) | set(fastcgi_env["server"])
                                if cgi_env["server"].get(name) != fastcgi_env["server"].get(name))
                check(not differ, "%s %s: the variables differ: %s" % (method, path, {
                    name: (cgi_env["server"].get(name), fastcgi_env["server"].get(name)) for name in differ}))
                check(cgi_env == fastcgi_env, "%s %s:\n%s\n%s" % (method, path, cgi_env, fastcgi_env))
                check("HTTP_PROXY" not in fastcgi_env["server"], "a Proxy field reached HTTP_PROXY")
                check(fastcgi_env["getenv"] == "marked", "getenv() of the program's environment: %r"
                      % fastcgi_env["getenv"])
                check(fastcgi_env["server"].get("REDIRECT_STATUS") == "200", "REDIRECT_STATUS is not 200")
                continue
            check(through_cgi == through_fastcgi, "%s %s differs:\nCGI     %s\nFastCGI %s" % (
                method, path, str(through_cgi)[:600], str(through_fastcgi)[:600]))
        expected = "%d %s" % (LARGE_BODY, hashlib.md5(large).hexdigest())
        body = fastcgi.request("POST", "/post.php?big=1", large, {"Content-Type": "application/octet-stream"})[2]
        check(body.decode().startswith(expected), "the large body reached the script as %r" % body[:80])
        check(fastcgi.request("GET", "/pid.php")[2].endswith(b"RESPONDER"), "pid.php did not run on a FastCGI worker")
        self.wait_for_log("fastcgi", "CGI error output: fastcgi-test: to the standard error 42",
                          "the worker's standard error is not in the log")

    def crashing_worker(self, client):
        step("a worker that dies in the middle of a request")
        status, _, body = client.request("GET", "/crash.php")
        check(status == 500, "crash.php answered %s: %r" % (status, body[:200]))
        self.wait_for_log("fastcgi", "FastCGI worker ended in the middle of the request", "no log line for the crash")
        for _ in range(4):
            status, _, body = client.request("GET", "/status.php?code=200")
            check(status == 200 and body == b"status 200", "after the crash: %s %r" % (status, body))

    def hanging_worker(self, client):
        step("a worker that hangs: 504 after the time-out, the worker replaced")
        workers_before = len(self.pool_processes("fastcgi"))
        started = time.monotonic()
        status, _, body = client.request("GET", "/hang.php")
        took = time.monotonic() - started
        check(status == 504, "hang.php answered %s after %.1f s: %r" % (status, took, body[:200]))
        check(TIMEOUT_MS / 1000 - 0.2 <= took < TIMEOUT_MS / 1000 + 3, "the 504 came after %.1f s" % took)
        with open(os.path.join(self.state, "hang.pid")) as note:
            hung = int(note.read())
        self.wait_until(lambda: hung not in self.pool_processes("fastcgi"), "the hung worker %d still runs" % hung)
        self.wait_until(lambda: len(self.pool_processes("fastcgi")) == workers_before,
                        "the workers were not replaced: %s" % self.pool_processes("fastcgi"))
        self.wait_for_log("fastcgi", "FastCGI worker stopped after the time-out of %d ms: " % TIMEOUT_MS,
                          "no log line for the time-out")
        status, _, body = client.request("GET", "/status.php?code=200")
        check(status == 200, "after the time-out: %s %r" % (status, body))

    def max_requests(self, client):
        step("FastCGI.MaxRequests=3 with one worker: each worker serves three requests")
        pids = []
        for _ in range(10):
            status, _, body = client.request("GET", "/pid.one")
            check(status == 200 and body.endswith(b" RESPONDER"), "pid.one: %s %r" % (status, body))
            pids.append(int(body.split()[0]))
        groups = [pids[i:i + 3] for i in range(0, len(pids), 3)]
        check(all(len(set(group)) == 1 for group in groups), "not three requests per worker: %s" % pids)
        firsts = [group[0] for group in groups]
        check(len(set(firsts)) == len(firsts), "a worker came back after its last request: %s" % pids)

    def fallback(self, client):
        step("an interpreter whose FastCGI server cannot start runs its scripts as CGI")
        log = self.log("fastcgi")
        check(re.search(r"FastCGI server \S*no-fastcgi-php-cgi could not be started: it ended at once \(exit code 3\): "
                        r"this interpreter has no FastCGI server", log), "no log line for the failed start:\n" + log[-3000:])
        check("no-fastcgi-php-cgi runs its scripts as CGI" in log, "no log line for the change to CGI")
        status, _, body = client.request("GET", "/pid.nofcgi")
        check(status == 200 and body.endswith(b" cgi"), "pid.nofcgi: %s %r" % (status, body))

    def server_killed(self, client):
        step("the FastCGI server itself killed: started again, requests go on")
        processes = self.pool_processes("fastcgi")
        masters = [pid for pid, (parent, command) in processes.items()
                   if parent not in processes and command.endswith("-0.sock")]
        check(len(masters) == 1, "no single FastCGI server for .php: %s" % processes)
        os.kill(masters[0], signal.SIGKILL)
        for _ in range(10):
            status, _, body = client.request("GET", "/status.php?code=200")
            check(status == 200, "while the server starts again: %s %r" % (status, body))
        self.wait_until(lambda: client.request("GET", "/pid.php")[2].endswith(b"RESPONDER"),
                        "the FastCGI server did not come back")
        check(masters[0] not in self.pool_processes("fastcgi"), "the killed server is still there")
        self.wait_for_log("fastcgi", "ended (signal 9); it is started again", "no log line for the restart")

    def stop_leaves_nothing(self, name):
        step("stopping %s stops every worker and removes the sockets" % name)
        check(self.pool_processes(name), "no workers before the stop")
        check(self.sockets(name), "no socket before the stop")
        process = self.servers[name]["process"]
        code = stop(process)
        check(code == 0, "quorvel ended with %s" % code)
        check(not self.pool_processes(name), "left running: %s" % self.pool_processes(name))
        check(not self.sockets(name), "left behind: %s" % self.sockets(name))

    def kill_leaves_no_worker(self, name):
        step("a killed quorvel leaves no worker running")
        check(self.pool_processes(name), "no workers before the kill")
        self.servers[name]["process"].kill()
        self.servers[name]["process"].wait()
        self.wait_until(lambda: not self.pool_processes(name), "left running: %s" % self.pool_processes(name))


def main():
    args = arguments(__doc__.splitlines()[0]).parse_args()
    status = status_before_run(args, [("php-cgi", os.access(PHP_CGI, os.X_OK))])
    if status is not None:
        return status

    def checks(run):
        c = Checks(args.quorvel, run)
        # The same interpreters on both sides (they all go in front of PATH), one side without FastCGI.
        def records(fastcgi):
            return (record(0, PHP_CGI, ".php", "FastCGI=%d\nFastCGI.Workers=2\n" % fastcgi) +
                    record(1, PHP_CGI, ".one", "FastCGI=%d\nFastCGI.Workers=1\nFastCGI.MaxRequests=3\n" % fastcgi) +
                    record(2, c.wrapper, ".nofcgi", "FastCGI=%d\n" % fastcgi))
        cgi = c.start("cgi", records(0))
        fastcgi = c.start("fastcgi", records(1), main=True)
        c.same_as_cgi(cgi, fastcgi)
        c.crashing_worker(fastcgi)
        c.hanging_worker(fastcgi)
        c.max_requests(fastcgi)
        c.fallback(fastcgi)
        c.server_killed(fastcgi)
        c.stop_leaves_nothing("fastcgi")
        run.server = None
        c.start("killed", record(0, PHP_CGI, ".php", "FastCGI=1\nFastCGI.Workers=2\n"))
        c.kill_leaves_no_worker("killed")

    return run_checks("quorvel-fastcgi-", args.keep, checks)


if __name__ == "__main__":
    sys.exit(main())
