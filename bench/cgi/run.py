#!/usr/bin/env python3
"""CGI benchmark: Quorvel beside lighttpd's mod_cgi, both running the same php-cgi and perl on the
same files, in one run.

Usage:  bench/cgi/run.py [PATH/TO/quorvel]
  The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
  Needs: wrk, lighttpd, curl, php-cgi, perl, taskset (Debian: wrk lighttpd curl php-cgi perl
  util-linux). Run it by hand on an otherwise idle machine; it is not part of ctest. About two
  minutes with the defaults.

Settings (environment):
  DURATION=10s           length of each wrk row
  CONNECTIONS="1 8 32"   wrk connection counts
  BIG_MB=50              size of the download and of the upload
  SERVER_CPU=0 CLIENT_CPU=1   cores the servers (and the programs they start) and the clients use
  REPORT=file.md         also write the tables to this file

What it measures:
  - requests per second and p50/p99 latency (wrk --latency) of a small PHP page, with a new
    connection per request ("Connection: close"; Quorvel with Disconnect=1) and with keep-alive
    (a second Quorvel with Disconnect=0), at each count of CONNECTIONS. Every request starts one
    php-cgi process on either server.
  - a BIG_MB download produced by a perl CGI script, and a BIG_MB upload read by one (which
    answers with the byte count and MD5 it received, checked here): time, MB/s (10^6 bytes/s),
    and the server's memory: its RSS before, the highest RSS sampled every 5 ms during the
    transfer, and the kernel's own peak (VmHWM of /proc/<pid>/status, reset through
    /proc/<pid>/clear_refs just before the transfer, so it covers the transfer alone). The server
    process alone; the CGI programs are the same on both sides.
Quorvel's own log is off; lighttpd writes no access log. Each row measures the servers one after
the other, the order rotating from row to row.
"""
import glob
import hashlib
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
DURATION = os.environ.get("DURATION", "10s")
CONNECTIONS = [int(c) for c in os.environ.get("CONNECTIONS", "1 8 32").split()]
BIG_MB = int(os.environ.get("BIG_MB", "50"))
SERVER_CPU = os.environ.get("SERVER_CPU", "0")
CLIENT_CPU = os.environ.get("CLIENT_CPU", "1")
REPORT = os.environ.get("REPORT", "")
WORKER_USER = "www-data"
STARTUP_SECONDS = 10
SAMPLE_SECONDS = 0.005
PHP_CGI = "/usr/bin/php-cgi"
PERL = "/usr/bin/perl"

SERVERS = ["quorvel", "lighttpd"]

HELLO_PHP = """<?php
header('Content-Type: text/html; charset=UTF-8');
echo '<html><body><h1>Hello from PHP ', PHP_VERSION, '</h1><p>', htmlspecialchars($_SERVER['REQUEST_URI']),
    '</p></body></html>';
"""

# Streams the big file in 64 KiB blocks, its length unknown to the server (as a generated download).
DOWNLOAD_PL = """#!/usr/bin/perl
use strict;
binmode STDOUT;
open(my $in, '<', "%(big)s") or die "big file: $!";
binmode $in;
print "Content-Type: application/octet-stream\\r\\n\\r\\n";
while (read($in, my $block, 65536)) { print $block; }
"""

UPLOAD_PL = """#!/usr/bin/perl
use strict;
use Digest::MD5;
binmode STDIN;
my $left = $ENV{CONTENT_LENGTH} || 0;
my ($total, $md5) = (0, Digest::MD5->new);
while ($left > 0) {
  my $got = read(STDIN, my $block, $left < 65536 ? $left : 65536);
  last unless $got;
  $md5->add($block);
  $total += $got;
  $left -= $got;
}
print "Content-Type: text/plain\\r\\n\\r\\n", "$total ", $md5->hexdigest, "\\n";
"""


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def status_field(pid, field):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak_rss(pid):
    """Starts VmHWM afresh (Linux 4.0 and later); False when the kernel refuses."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


class RssSampler:
    """The highest VmRSS of one process while the block runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while self.running:
            self.peak = max(self.peak, status_field(self.pid, "VmRSS"))
            time.sleep(SAMPLE_SECONDS)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


class Bench:
    def __init__(self, quorvel):
        self.quorvel = quorvel
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-cgi-bench-"))
        os.chmod(self.work, 0o755)
        self.www = self.work / "www"
        self.processes, self.ports = {}, {}
        self.rps, self.transfers, self.notes = {}, {}, []

    # ---- the site ----------------------------------------------------------------------------
    def make_site(self):
        self.www.mkdir()
        (self.www / "hello.php").write_text(HELLO_PHP)
        self.big = self.work / "big.bin"
        with open(self.big, "wb") as out:
            block = os.urandom(1 << 20)
            for _ in range(BIG_MB):
                out.write(block)
        self.big_bytes = self.big.stat().st_size
        self.big_md5 = hashlib.md5(self.big.read_bytes()).hexdigest()
        (self.www / "download.pl").write_text(DOWNLOAD_PL % {"big": self.big})
        (self.www / "upload.pl").write_text(UPLOAD_PL)
        for path in [self.big] + list(self.www.iterdir()):
            os.chmod(path, 0o755 if path.suffix in (".pl", ".php") else 0o644)

    # ---- servers -----------------------------------------------------------------------------
    def start_quorvel(self, name, disconnect):
        folder, home = self.work / name, self.work / ("home-" + name)
        folder.mkdir()
        for sub in ("run", "config", "data", "tmp", "home"):
            (home / sub).mkdir(parents=True)
        os.chmod(home / "run", 0o700)
        shutil.copy(self.quorvel, folder / "quorvel")
        shutil.copy(REPO / "examples/demo/messages.ini", folder / "messages.ini")
        port = free_port()
        (folder / "http.ini").write_text(f"""[Main]
ProjectID=quorvel-cgi-bench-{os.getpid()}-{name}
DocumentRoot={self.www}
PIDFile={folder}/quorvel.pid
[WebServer]
Start=1
IP=127.0.0.1
Port={port}
FindFreePort=0
Disconnect={disconnect}
LogLevel=0
Timeout=120000
[Browser]
OpenUrl=0
[CGI0]
Path={PHP_CGI}
Extensions=.php
Params="%s"
[CGI1]
Path={PERL}
Extensions=.pl
Params="%s"
""")
        environment = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "HOME": str(home / "home"),
                       "XDG_RUNTIME_DIR": str(home / "run"), "XDG_CONFIG_HOME": str(home / "config"),
                       "XDG_DATA_HOME": str(home / "data"), "TMPDIR": str(home / "tmp")}
        output = open(folder / "stdout.txt", "wb")
        self.processes[name] = subprocess.Popen(["taskset", "-c", SERVER_CPU, "./quorvel"], cwd=folder,
                                                env=environment, stdout=output, stderr=subprocess.STDOUT)
        self.ports[name] = port

    def start_lighttpd(self):
        folder = self.work / "lighttpd"
        (folder / "tmp").mkdir(parents=True)
        user_lines = ""
        if os.getuid() == 0:
            shutil.chown(folder, WORKER_USER)
            shutil.chown(folder / "tmp", WORKER_USER)
            user_lines = f'server.username = "{WORKER_USER}"\nserver.groupname = "{WORKER_USER}"\n'
        port = free_port()
        (folder / "lighttpd.conf").write_text(f"""server.modules = ( "mod_cgi" )
server.document-root = "{self.www}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{folder}/error.log"
server.upload-dirs = ( "{folder}/tmp" )
{user_lines}server.max-fds = 16384
server.max-connections = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
server.max-read-idle = 60
server.max-request-size = {4 * BIG_MB * 1024}
index-file.names = ( "index.php" )
cgi.assign = ( ".php" => "{PHP_CGI}", ".pl" => "{PERL}" )
mimetype.assign = ( ".html" => "text/html" )
""")
        self.processes["lighttpd"] = subprocess.Popen(
            ["taskset", "-c", SERVER_CPU, "lighttpd", "-D", "-f", str(folder / "lighttpd.conf")])
        self.ports["lighttpd"] = port

    def url(self, instance, path):
        return "http://127.0.0.1:%d%s" % (self.ports[instance], path)

    def wait_until_serving(self, instance):
        deadline = time.time() + STARTUP_SECONDS
        while time.time() < deadline:
            if self.processes[instance].poll() is not None:
                break
            result = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", self.url(instance, "/hello.php")],
                                    capture_output=True, text=True)
            body, _, code = result.stdout.rpartition("\n")
            if code == "200" and "Hello from PHP" in body:
                return
            if code not in ("000", ""):
                sys.exit("run.py: %s answers /hello.php with %s instead of the PHP page "
                         "(does this build run CGI programs yet?)\n%s" % (instance, code, body[:300]))
            time.sleep(0.1)
        sys.exit("run.py: %s did not start on port %d" % (instance, self.ports[instance]))

    def start_all(self):
        self.start_quorvel("quorvel-close", 1)
        self.start_quorvel("quorvel-keepalive", 0)
        self.start_lighttpd()
        for instance in self.processes:
            self.wait_until_serving(instance)

    def stop_all(self):
        for process in self.processes.values():
            process.terminate()
        for process in self.processes.values():
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()

    def server_pid(self, instance):
        """The server itself (below taskset, which execs; lighttpd -D does not fork)."""
        return self.processes[instance].pid

    def wait_until_children_end(self, patience=30.0):
        """CGI programs of requests wrk gave up on still run when its row ends; the next row or
        transfer would share the server's processor with them."""
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            if not any(subprocess.run(["pgrep", "-P", str(self.server_pid(instance))], capture_output=True).stdout
                       for instance in self.processes):
                return
            time.sleep(0.1)
        self.notes.append("CGI programs still ran %.0f s after a row; the next figures shared the processor" % patience)

    # ---- measurements ------------------------------------------------------------------------
    def instance(self, server, mode):
        return server + "-" + mode if server == "quorvel" else server

    def run_wrk(self, instance, connections, mode, duration):
        extra = ["-H", "Connection: close"] if mode == "close" else []
        out = subprocess.run(["taskset", "-c", CLIENT_CPU, "wrk", "-t1", "-c%d" % connections, "-d" + duration,
                              "--latency", "-s", str(REPO / "bench/static/wrk_report.lua")] + extra +
                             [self.url(instance, "/hello.php")], capture_output=True, text=True, check=True).stdout
        fields = dict(re.findall(r"(\w+)=(\d+)", out.split("RESULT", 1)[1]))
        seconds = int(fields["duration_us"]) / 1e6
        return (int(fields["requests"]) / seconds, int(fields["p50_us"]) / 1000, int(fields["p99_us"]) / 1000,
                int(fields["errors"]) + int(fields["non2xx"]))

    def measure_rows(self):
        for instance in self.processes:
            self.run_wrk(instance, 8, "keepalive" if instance != "quorvel-close" else "close", "2s")
        row = 0
        for mode in ("close", "keepalive"):
            for connections in CONNECTIONS:
                log("php page, %s, %d connections" % (mode, connections))
                for i in range(len(SERVERS)):
                    server = SERVERS[(row + i) % len(SERVERS)]
                    self.wait_until_children_end()
                    result = self.run_wrk(self.instance(server, mode), connections, mode, DURATION)
                    self.rps[(server, mode, connections)] = result
                    if result[3]:
                        self.notes.append("%s, %s, %d connections: %d socket errors or non-2xx answers"
                                          % (server, mode, connections, result[3]))
                row += 1

    def transfer(self, server, kind):
        instance = self.instance(server, "keepalive")
        pid = self.server_pid(instance)
        before = status_field(pid, "VmRSS")
        peak_reset = reset_peak_rss(pid)
        answer = self.work / ("answer-%s-%s" % (server, kind))
        if kind == "download":
            command = ["curl", "-s", "-o", str(answer), "-w", "%{http_code} %{size_download} %{time_total}",
                       self.url(instance, "/download.pl")]
        else:
            command = ["curl", "-s", "-o", str(answer), "-w", "%{http_code} %{size_upload} %{time_total}",
                       "-H", "Content-Type: application/octet-stream", "-H", "Expect:",
                       "--data-binary", "@" + str(self.big), self.url(instance, "/upload.pl")]
        with RssSampler(pid) as sampler:
            code, size, seconds = subprocess.run(["taskset", "-c", CLIENT_CPU] + command, capture_output=True,
                                                 text=True).stdout.split()
        hwm = status_field(pid, "VmHWM")
        ok = code == "200" and int(size) == self.big_bytes
        if ok and kind == "download":
            ok = hashlib.md5(answer.read_bytes()).hexdigest() == self.big_md5
        if ok and kind == "upload":
            ok = answer.read_text().split() == [str(self.big_bytes), self.big_md5]
        if not ok:
            self.notes.append("%s %s: status %s, %s bytes, content %s" % (
                server, kind, code, size, "wrong" if code == "200" else answer.read_bytes()[:200]))
        answer.unlink(missing_ok=True)
        if not peak_reset:
            self.notes.append("%s %s: VmHWM could not be reset; it is the peak of the server's whole run"
                              % (server, kind))
        self.transfers[(server, kind)] = dict(ok=ok, seconds=float(seconds), before=before, peak=sampler.peak,
                                              hwm=hwm)

    # ---- report ------------------------------------------------------------------------------
    def report(self):
        lines = []

        def table(header, rows):
            lines.append("| " + " | ".join(header) + " |")
            lines.append("|" + "---|" * len(header))
            lines.extend("| " + " | ".join(str(cell) for cell in row) + " |" for row in rows)
            lines.append("")

        lines.append("### Small PHP page through php-cgi (wrk, %s per row)\n" % DURATION)
        rows = []
        for mode in ("close", "keepalive"):
            for connections in CONNECTIONS:
                q, l = self.rps[("quorvel", mode, connections)], self.rps[("lighttpd", mode, connections)]
                rows.append(["new per request" if mode == "close" else "keep-alive", connections,
                             "%.0f" % q[0], "%.0f" % l[0], "%.2f" % (q[0] / l[0] if l[0] else 0),
                             "%.2f / %.2f" % (q[1], q[2]), "%.2f / %.2f" % (l[1], l[2])])
        table(["connection", "conns", "quorvel rps", "lighttpd rps", "quorvel / lighttpd",
               "quorvel p50 / p99 ms", "lighttpd p50 / p99 ms"], rows)

        lines.append("### %d MB through a perl CGI script (server process memory in MiB)\n" % BIG_MB)
        rows = []
        for kind in ("download", "upload"):
            for server in SERVERS:
                t = self.transfers[(server, kind)]
                rows.append([kind, server, "yes" if t["ok"] else "NO",
                             "%.2f" % t["seconds"] if t["ok"] else "-",
                             "%.0f" % (self.big_bytes / t["seconds"] / 1e6) if t["ok"] and t["seconds"] else "-",
                             "%.1f" % (t["before"] / 1024), "%.1f" % (t["peak"] / 1024),
                             "%.1f" % ((t["peak"] - t["before"]) / 1024), "%.1f" % (t["hwm"] / 1024)])
        table(["transfer", "server", "intact", "seconds", "MB/s", "RSS before", "RSS peak (sampled)", "growth",
               "VmHWM"], rows)
        lines.append("php-cgi %s; %d cores; servers and their CGI programs on CPU %s, clients on CPU %s."
                     % (subprocess.run([PHP_CGI, "-v"], capture_output=True, text=True).stdout.split()[1],
                        os.cpu_count(), SERVER_CPU, CLIENT_CPU))
        for note in self.notes:
            lines.append("- " + note)
        text = "\n".join(lines) + "\n"
        print(text)
        if REPORT:
            pathlib.Path(REPORT).write_text(text)

    def run(self):
        try:
            self.make_site()
            log("quorvel: %s; work folder %s" % (self.quorvel, self.work))
            self.start_all()
            self.measure_rows()
            for kind in ("download", "upload"):
                for server in SERVERS:
                    log("%s: %d MB %s" % (server, BIG_MB, kind))
                    self.wait_until_children_end()
                    self.transfer(server, kind)
            self.report()
        finally:
            self.stop_all()
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    quorvel = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUORVEL_BINARY", "")
    if not quorvel:
        builds = sorted(glob.glob(str(REPO / "build*/quorvel")), key=os.path.getmtime, reverse=True)
        quorvel = builds[0] if builds else ""
    if not quorvel or not os.access(quorvel, os.X_OK):
        sys.exit("run.py: no quorvel program (give its path as the first argument)")
    for tool in ("wrk", "lighttpd", "curl", "taskset", PHP_CGI, PERL):
        if not shutil.which(tool):
            sys.exit("run.py: %s is not installed" % tool)
    Bench(os.path.abspath(quorvel)).run()


if __name__ == "__main__":
    main()
