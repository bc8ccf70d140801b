#!/usr/bin/env python3
"""The real program's scheduler and update check, headless, against a Python HTTP(S) server on
loopback (tests/platform/helpers/http_fixture_server.py). Questions are answered with their
default button and every box goes to stderr, as for a user without a display. The desktop's
opener is a stand-in in the project's "dlls" folder (the program puts that folder first on PATH),
which notes the arguments it was given."""
import argparse, os, re, shutil, signal, subprocess, sys, tempfile, time, traceback

SOURCE = os.path.dirname(os.path.abspath(__file__)) + "/../../.."
FIXTURE = os.path.join(SOURCE, "tests/platform/helpers/http_fixture_server.py")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(condition, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Server:
    """The fixture server in a folder of its own; tls: (certificate, key)."""

    def __init__(self, root, tls=None):
        self.folder = tempfile.mkdtemp(dir=root, prefix="server-")
        os.makedirs(os.path.join(self.folder, "root"))
        command = [sys.executable, FIXTURE, "--root", self.folder + "/root", "--log", self.folder + "/requests.log"]
        if tls:
            command += ["--cert", tls[0], "--key", tls[1]]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.scheme = "https" if tls else "http"

    def url(self, path, host="127.0.0.1"):
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def write(self, name, text):
        with open(os.path.join(self.folder, "root", name), "w") as f:
            f.write(text)

    def requests(self):
        return read(os.path.join(self.folder, "requests.log"))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Program:
    def __init__(self, root, quorvel, name):
        self.root, self.folder, self.name = root, os.path.join(root, name), name
        os.makedirs(os.path.join(self.folder, "www"), exist_ok=True)
        os.makedirs(os.path.join(self.folder, "dlls"), exist_ok=True)
        shutil.copy(quorvel, os.path.join(self.folder, "quorvel"))
        shutil.copy(os.path.join(SOURCE, "examples/demo/messages.ini"), self.folder)
        opener = os.path.join(self.folder, "dlls", "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done >> "%s/opened.txt"\n' % self.folder)
        os.chmod(opener, 0o755)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("XDG_") and k not in ("HOME", "DISPLAY", "WAYLAND_DISPLAY", "TMPDIR")}
        for sub in ("home", "data", "config", "run", "tmp"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        self.env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
                        XDG_RUNTIME_DIR=root + "/run", TMPDIR=root + "/tmp", LANG="C.UTF-8")
        self.process = None

    def start(self, sections):
        with open(os.path.join(self.folder, "http.ini"), "w") as f:
            f.write("[Main]\nProjectID=CRON-UPDATE-%s\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
                    "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n%s\n" % (self.name, sections))
        self.started = time.time()
        self.process = subprocess.Popen([os.path.join(self.folder, "quorvel")], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.folder, "stderr.txt"), "w"))

    def running(self):
        """True once the whole start-up is done (the PID file is written last)."""
        return wait_for(lambda: os.path.exists(self.path("quorvel.pid")) or self.process.poll() is not None) \
            and self.process.poll() is None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(30)

    def path(self, name):
        return os.path.join(self.folder, name)

    def log(self):
        return read(self.path("quorvel.log"))

    def stderr(self):
        return read(self.path("stderr.txt"))

    def opened(self):
        return read(self.path("opened.txt"))

    def zombies(self):
        """Children of the program that ended and were not reaped."""
        found = []
        for entry in os.listdir("/proc"):
            stat = read("/proc/%s/stat" % entry)
            fields = stat[stat.rfind(")") + 2:].split()
            if len(fields) > 1 and fields[0] == "Z" and int(fields[1]) == self.process.pid:
                found.append(entry)
        return found


def version_file(version, url, language="english"):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<update version="%s"><descriptions>'
            '<description language="%s"><title>Version %s</title><text>A newer version is ready.</text>'
            '<url>%s</url></description></descriptions></update>' % (version, language, version, url))


def update_keys(url, extra=""):
    return "[AutoUpdate]\nStart=1\nCheckEveryType=0\nCheckEvery=1\nCurrentVersion=1.2.0.0\nCheckURL=%s\n%s" % (url, extra)


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-subj", "/CN=Quorvel Update Test CA", "-days", "2", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-out", "server.csr")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7", "-days", "2",
        "-copy_extensions", "copyall", "-out", "server.pem")
    return os.path.join(folder, "ca.pem"), (os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))


def test_newer_version_shows_the_address_opens_it_and_ends_the_start(root, quorvel):
    server = Server(root)
    try:
        address = "https://downloads.example.org/project-2.0.zip?a=1&b=2"
        server.write("v.xml", version_file("2.0", address.replace("&", "&amp;")))
        program = Program(root, quorvel, "newer")
        program.start(update_keys(server.url("/v.xml")))
        assert program.process.wait(60) is not None
        assert not os.path.exists(program.path("quorvel.pid")), "the start-up went on"
        assert program.opened() == address + "\n", program.opened()
        # The user was asked with the address in view before it was opened.
        assert "Download address: " + address in program.stderr(), program.stderr()
        log = program.log()
        assert "AutoUpdate service: asking user for downloading the latest version" in log, log
        assert "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; Quorvel AutoUpdate)" in server.requests()

        # In the background the program keeps running after the address was opened.
        os.remove(program.path("opened.txt"))
        program.start(update_keys(server.url("/v.xml"), "Background=1\n"))
        assert program.running(), program.stderr()
        assert wait_for(lambda: program.opened() == address + "\n"), program.log()
        assert program.process.poll() is None
        program.stop()
    finally:
        server.stop()


def test_same_version_and_unreadable_files_let_the_program_start(root, quorvel):
    server = Server(root)
    try:
        server.write("same.xml", version_file("1.2", "https://example.org/"))
        server.write("broken.xml", "<update version='2'><descriptions><description")
        server.write("big.xml", version_file("2.0", "https://example.org/" + "x" * (2 * 1024 * 1024)))
        cases = [
            ("same", server.url("/same.xml"), "", "the installed version is the latest available",
             "You are already using the latest version"),
            ("broken", server.url("/broken.xml"), "", "unable to parse the version file", "could not be read"),
            ("missing", server.url("/status/404"), "", "error while downloading version file: HTTP/1.1 404",
             "could not be downloaded"),
            ("big", server.url("/big.xml"), "", "error while downloading version file: the answer is larger than",
             "could not be downloaded"),
            ("silent", server.url("/silent"), "Timeout=2000\n", "error while downloading version file",
             "could not be downloaded"),
            ("trickle", server.url("/trickle"), "Timeout=2000\n", "error while downloading version file",
             "could not be downloaded"),
        ]
        for name, url, extra, logged, shown in cases:
            program = Program(root, quorvel, name)
            program.start(update_keys(url, extra))
            assert program.running(), "%s: the start did not go on\n%s" % (name, program.stderr())
            assert wait_for(lambda: logged in program.log(), 10), "%s:\n%s" % (name, program.log())
            assert wait_for(lambda: shown in program.stderr(), 10), "%s:\n%s" % (name, program.stderr())
            assert "unable to parse" not in program.log() or name == "broken", program.log()
            assert program.opened() == "", name
            program.stop()
    finally:
        server.stop()


def test_only_http_and_https_addresses_are_fetched_or_opened(root, quorvel):
    server = Server(root)
    try:
        server.write("file-url.xml", version_file("9.0", "file:///etc/passwd"))
        server.write("script-url.xml", version_file("9.0", "javascript:alert(1)"))
        server.write("option-url.xml", version_file("9.0", "--help"))
        cases = [
            ("redirect-file", server.url("/redirect?to=file:///etc/passwd"), "error while downloading version file"),
            ("redirect-ftp", server.url("/redirect?to=ftp://127.0.0.1/v.xml"), "error while downloading version file"),
            ("check-url-file", "file:///etc/passwd", "error while downloading version file"),
            ("file-url", server.url("/file-url.xml"), "file:///etc/passwd is not an http or https address"),
            ("script-url", server.url("/script-url.xml"), "javascript:alert(1) is not an http or https address"),
            ("option-url", server.url("/option-url.xml"), "--help is not an http or https address"),
        ]
        for name, url, logged in cases:
            program = Program(root, quorvel, name)
            program.start(update_keys(url))
            assert program.running(), "%s\n%s" % (name, program.stderr())
            assert wait_for(lambda: logged in program.log(), 10), "%s:\n%s" % (name, program.log())
            assert "root:" not in program.log() + program.stderr(), name
            assert program.opened() == "", "%s opened %r" % (name, program.opened())
            program.stop()
    finally:
        server.stop()


def test_https_update_server_with_a_test_authority(root, quorvel):
    authority, tls = make_certificates(root)
    server = Server(root, tls)
    try:
        server.write("v.xml", version_file("1.2.0.0", "https://example.org/"))
        cases = [
            ("trusted", "CAFile=%s\n" % authority, "the installed version is the latest available"),
            ("untrusted", "", "error while downloading version file"),
        ]
        for name, extra, logged in cases:
            program = Program(root, quorvel, "https-" + name)
            program.start(update_keys(server.url("/v.xml"), extra))
            assert program.running(), program.stderr()
            assert wait_for(lambda: logged in program.log(), 10), "%s:\n%s" % (name, program.log())
            program.stop()
    finally:
        server.stop()


def test_cron_jobs_run_through_the_program(root, quorvel):
    server = Server(root)
    try:
        program = Program(root, quorvel, "cron")
        recorder = program.path("record.sh")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done >> "$(dirname "$0")/recorded.txt"\n')
        os.chmod(recorder, 0o755)
        # Every job is due in the minute of the start, so each runs at once.
        program.start("[Cron]\nEnableCron=1\nCount=4\n"
                      "Cron0=* * * * * ##QUORVEL_PATH##/record.sh ##QUORVEL_PROJECTID## \"two words\" ;touch${IFS}hacked\n"
                      "Cron2=* * * * * GET %s\n"
                      "Cron3=* * * * * get %s\n"
                      "Cron4=0 0 1 * 0 ##QUORVEL_PATH##/record.sh never\n" % (server.url("/cron-page"), server.url("/")))
        assert program.running(), program.stderr()
        assert wait_for(lambda: "two words" in read(program.path("recorded.txt"))), program.log()
        assert read(program.path("recorded.txt")).startswith("CRON-UPDATE-cron\ntwo words\n;touch${IFS}hacked\n"), \
            read(program.path("recorded.txt"))
        assert not os.path.exists(program.path("hacked"))
        assert wait_for(lambda: "GET /cron-page HTTP/1.0" in server.requests()), server.requests()
        assert "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)" in server.requests()
        assert wait_for(lambda: "Crontab: cannot start get " in program.log()), program.log()
        log = program.log()
        assert "0.0.0.0 Starting Crontab service." in log, log
        assert wait_for(lambda: re.search(r"Crontab: \S*record\.sh .* ended: exited with code 0", program.log())), program.log()
        assert wait_for(lambda: not program.zombies()), "zombies: %s" % program.zombies()
        program.stop()
        assert "never" not in read(program.path("recorded.txt"))

        # Off unless EnableCron says so.
        os.remove(program.path("recorded.txt"))
        program.start("[Cron]\nCount=0\nCron0=* * * * * ##QUORVEL_PATH##/record.sh off\n")
        assert program.running()
        time.sleep(2)
        assert not os.path.exists(program.path("recorded.txt"))
        assert "Starting Crontab service." not in program.log()[len(log):]
        program.stop()
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorvel", required=True)
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    if not shutil.which("openssl"):
        print("openssl is missing"); return 77
    failed = 0
    for name, test in [(n, f) for n, f in globals().items() if n.startswith("test_")]:
        if args.tests and name not in args.tests:
            continue
        root = tempfile.mkdtemp(prefix="quorvel-cron-update-")
        started = time.time()
        try:
            test(root, args.quorvel)
            print("PASS %s (%.1f s)" % (name, time.time() - started))
        except Exception:
            failed += 1
            print("FAIL %s\n%s" % (name, traceback.format_exc()))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
