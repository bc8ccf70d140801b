#!/usr/bin/env python3
"""The real program's mail server driven by real peers: Python's smtplib and swaks as clients,
aiosmtpd as the smart host and as mail exchangers, dnsmasq as the DNS server for MX delivery, and
the demo project's contact page, whose PHP mail() goes through msmtp.
Run as an unprivileged user (ports below 1024 are refused, as for a real user). Exits 77 when a
peer is missing."""
import argparse, asyncio, email, email.header, email.policy, hashlib, os, re, shutil, signal, smtplib, socket
import subprocess, sys, tempfile, time, urllib.error, urllib.parse, urllib.request
import ssl, threading, traceback

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult
except ImportError:
    print("aiosmtpd is missing (python3-aiosmtpd)"); sys.exit(77)
for tool in ("swaks", "dnsmasq", "openssl", "msmtp", "php-cgi"):
    if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
        print(tool + " is missing"); sys.exit(77)

SOURCE = os.path.dirname(os.path.abspath(__file__)) + "/../../.."
ALPHABET = "Q7fKx2Lm9TzRb4WnYc0HsVa6PjE1gUo8DkXi3ZtAqF5rMuCw_NeSlyBhGpJdO-vI"


def scramble(plain):
    """The scrambled form http.ini keeps accounts in."""
    key, out = 0x5A17, bytearray()
    for c in plain.encode():
        s = c ^ (key >> 8)
        out.append(s)
        key = ((key + s) * 52845 + 22719) & 0xFFFF
    text = ""
    for i in range(0, len(out), 3):
        chunk = out[i:i + 3]
        value = sum(b << (8 * j) for j, b in enumerate(chunk))
        text += "".join(ALPHABET[(value >> (6 * d)) & 63] for d in range(len(chunk) + 1))
    return text


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(condition, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class SmartHost:
    """aiosmtpd answering DATA with scripted replies (then 250), keeping what it accepted."""

    def __init__(self, host, port, replies=(), tls=None, accounts=None):
        self.messages, self.replies, self.logins = [], list(replies), []
        kwargs = {}
        if tls:
            kwargs.update(tls_context=tls, require_starttls=True)
        if accounts:
            def authenticator(server, session, envelope, mechanism, data):
                ok = accounts.get(data.login.decode()) == data.password.decode()
                self.logins.append((mechanism, data.login.decode(), ok))
                return AuthResult(success=ok)
            kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=True)
        self.controller = Controller(self, hostname=host, port=port, **kwargs)
        self.controller.start()

    async def handle_DATA(self, server, session, envelope):
        reply = self.replies.pop(0) if self.replies else "250 2.0.0 OK"
        if reply.startswith("250"):
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return reply

    def stop(self):
        self.controller.stop()


class Program:
    def __init__(self, root, quorvel, name):
        self.root, self.folder = root, os.path.join(root, name)
        os.makedirs(os.path.join(self.folder, "www"), exist_ok=True)
        shutil.copy(quorvel, os.path.join(self.folder, "quorvel"))
        shutil.copy(os.path.join(SOURCE, "examples/demo/messages.ini"), self.folder)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in ("HOME", "DISPLAY", "TMPDIR")}
        for sub in ("home", "data", "config", "run", "tmp"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        self.env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
                        XDG_RUNTIME_DIR=root + "/run", TMPDIR=root + "/tmp")
        self.process = None

    def start(self, smtp_keys):
        with open(os.path.join(self.folder, "http.ini"), "w") as f:
            f.write("[Main]\nProjectID=SMTP-TEST-%s\nPIDFile=##QUORVEL_PATH##/quorvel.pid\n"
                    "[WebServer]\nStart=0\nLogLevel=2\nLogPath=##QUORVEL_PATH##/quorvel.log\n"
                    "[Warnings]\nSMTPServerService=0\n[SMTP]\nStart=1\n%s\n" % (os.path.basename(self.folder), smtp_keys))
        self.log_start = len(self.log())
        pid_file = os.path.join(self.folder, "quorvel.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        self.process = subprocess.Popen([os.path.join(self.folder, "quorvel")], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: "QUORVEL_SMTPSERVER_PORT=" in read(pid_file)), "no PID file:\n" + self.run_log()
        self.port = int(re.search(r"QUORVEL_SMTPSERVER_PORT=(-?\d+)", read(pid_file)).group(1))
        return self.port

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(30)

    def log(self):
        return read(os.path.join(self.folder, "quorvel.log"))

    def run_log(self):
        return self.log()[self.log_start:]

    def store(self):
        base = os.path.join(self.root, "data", "quorvel")
        folders = [os.path.join(base, d) for d in os.listdir(base) if d.startswith("smtp-")] if os.path.isdir(base) else []
        return folders[0] if folders else ""

    def waiting(self):
        return sorted(n for n in os.listdir(self.store()) if n.endswith(".tmp")) if self.store() else []

    def dead(self):
        folder = os.path.join(self.store(), "dead")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test " + ca,
            "-keyout", ca + ".key", "-out", ca + ".pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "host.key", "-out", "host.csr")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "host.pem")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "host.pem"), os.path.join(folder, "host.key"))
    return context


def smart_host_keys(port, extra=""):
    return "ServerViaSMTP.Host=127.0.0.1\nServerViaSMTP.Port=%d\nRetryInterval=300\n%s" % (port, extra)


# ---------------------------------------------------------------------------------------------

def test_accepts_mail_from_real_clients(root, quorvel):
    relay_port = free_port()
    host = SmartHost("127.0.0.1", relay_port)
    program = Program(root, quorvel, "accept")
    try:
        port = program.start(smart_host_keys(relay_port, "Port=%d\nMaxMessageSize=21000000\nMaxRecipients=3" % free_port()))
        # The envelope decides: the Bcc recipient is only in RCPT TO; 8-bit text; lines that start with a dot.
        body = ("From: a@example.org\r\nTo: to@example.net\r\nCc: cc@example.net\r\nSubject: Grüße\r\n\r\n"
                ".a line with a leading dot\r\n..two dots\r\n.\r\nÄrger über Öl\r\n").encode()
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.ehlo("client.test")
            assert client.has_extn("8bitmime") and client.has_extn("pipelining") and client.has_extn("size")
            client.sendmail("a@example.org", ["to@example.net", "cc@example.net", "hidden@example.com"], body,
                            mail_options=["BODY=8BITMIME"])
            # A fourth recipient is over the limit of three.
            client.mail("a@example.org")
            for n in range(3):
                assert client.rcpt("r%d@example.net" % n)[0] == 250
            assert client.rcpt("r4@example.net")[0] == 452
            client.rset()
            # An over-long command line is refused and the conversation goes on.
            client.send(b"NOOP " + b"x" * 5000 + b"\r\n")
            assert client.getreply()[0] == 500
            assert client.noop()[0] == 250
        assert wait_for(lambda: len(host.messages) == 1), program.run_log()
        sender, recipients, content = host.messages[0]
        assert sender == "a@example.org" and recipients == ["to@example.net", "cc@example.net", "hidden@example.com"], host.messages[0]
        assert content.replace(b"\r\n", b"\n") == body.replace(b"\r\n", b"\n"), content

        # swaks, pipelining its commands.
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port, "--pipeline", "--from", "s@example.org",
                              "--to", "p1@example.net,p2@example.net", "--body", "pipelined\n.dot"],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and "250 2.0.0 OK: queued" in out.stdout, out.stdout + out.stderr
        assert wait_for(lambda: len(host.messages) == 2), program.run_log()
        assert host.messages[1][1] == ["p1@example.net", "p2@example.net"] and b"\n.dot" in host.messages[1][2].replace(b"\r\n", b"\n")

        # A 20 MB message passes unchanged; one over the 21 MB limit is refused with 552.
        big = b"Subject: big\r\n\r\n" + (b"0123456789" * 99 + b"\r\n") * 20200
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("big@example.org", ["big@example.net"], big)
            try:
                client.sendmail("big@example.org", ["big@example.net"], big + big[:2_000_000])
                raise AssertionError("a message over the size limit was accepted")
            except (smtplib.SMTPSenderRefused, smtplib.SMTPDataError) as error:
                assert error.smtp_code == 552, error
        assert wait_for(lambda: len(host.messages) == 3, 60), program.run_log()
        assert hashlib.sha1(host.messages[2][2]).digest() == hashlib.sha1(big).digest()
        # A size announced beyond the limit is refused before the data.
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.ehlo()
            assert client.mail("a@example.org", ["SIZE=30000000"])[0] == 552

        # A client that stops in the middle of its message: nothing is sent, nothing is left over.
        with socket.create_connection(("127.0.0.1", port)) as raw:
            f = raw.makefile("rwb")
            f.readline()
            for line in (b"EHLO x", b"MAIL FROM:<cut@example.org>", b"RCPT TO:<cut@example.net>", b"DATA"):
                f.write(line + b"\r\n"); f.flush()
                while True:
                    reply = f.readline()
                    if reply[3:4] != b"-":
                        break
            f.write(b"Subject: cut\r\n\r\nhalf of it"); f.flush()
            f.close()  # the file object holds the socket open too
        incoming = os.path.join(program.store(), "incoming")
        assert wait_for(lambda: not os.listdir(incoming)), os.listdir(incoming)
        time.sleep(1)
        assert len(host.messages) == 3 and program.waiting() == []
    finally:
        program.stop()
        host.stop()


def test_a_stalled_client_is_dropped_without_holding_a_thread(root, quorvel):
    program = Program(root, quorvel, "stall")
    try:
        port = program.start(smart_host_keys(free_port(), "Port=%d\nTimeout=1000" % free_port()))
        stalled = [socket.create_connection(("127.0.0.1", port)) for _ in range(40)]
        for s in stalled:
            s.sendall(b"EHLO stall\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\npart of a mess")
        # Meanwhile another client is served at once.
        with smtplib.SMTP("127.0.0.1", port, timeout=5) as client:
            assert client.noop()[0] == 250
        # The stalled ones are closed after the idle time-out.
        for s in stalled:
            s.settimeout(10)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            assert b"354" in data, data
            s.close()
        threads = len(os.listdir("/proc/%d/task" % program.process.pid))
        assert threads < 20, threads
    finally:
        program.stop()


def test_privileged_port(root, quorvel):
    program = Program(root, quorvel, "port25")
    try:
        port = program.start("Port=25\nFindFreePort=1\n" + smart_host_keys(free_port()))
        assert port > 1024, port
        assert wait_for(lambda: "port 25 needs privileges on Linux" in program.run_log()), program.run_log()
        with smtplib.SMTP("127.0.0.1", port) as client:
            assert client.noop()[0] == 250
        program.stop()
        port = program.start("Port=25\nFindFreePort=0\n" + smart_host_keys(free_port()))
        assert port == -1, port
        assert wait_for(lambda: "port 25 needs privileges on Linux" in program.run_log()), program.run_log()
    finally:
        program.stop()


def test_retry_and_bounce(root, quorvel):
    relay_port = free_port()
    host = SmartHost("127.0.0.1", relay_port, replies=["451 4.3.0 Try again later", "250 OK",
                                                       "550 5.1.1 No such user"])
    program = Program(root, quorvel, "retry")
    try:
        port = program.start(smart_host_keys(relay_port, "Port=%d" % free_port()))
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["later@example.net"], b"Subject: retry\r\n\r\nbody\r\n")
        assert wait_for(lambda: len(host.messages) == 1), program.run_log()
        assert "451 4.3.0 Try again later. It is tried again in" in program.run_log(), program.run_log()
        assert wait_for(lambda: program.waiting() == [])
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["nobody@example.net"], b"Subject: bounce\r\n\r\nbody\r\n")
        assert wait_for(lambda: "Undeliverable message" in program.run_log()), program.run_log()
        assert "550 5.1.1 No such user" in program.run_log()
        assert wait_for(lambda: program.waiting() == [])
        dead = program.dead()
        assert len([n for n in dead if n.endswith(".eml")]) == 1 and len([n for n in dead if n.endswith(".txt")]) == 1, dead
        assert len(host.messages) == 1
    finally:
        program.stop()
        host.stop()


def test_nothing_lost_when_the_relay_is_down_or_the_program_killed(root, quorvel):
    relay_port = free_port()
    program = Program(root, quorvel, "kill")
    keys = smart_host_keys(relay_port, "Port=%d\nSendUnsentMessages=1\nRetryInterval=60000" % free_port())
    try:
        port = program.start(keys)
        with smtplib.SMTP("127.0.0.1", port) as client:
            for n in range(2):
                client.sendmail("a@example.org", ["k%d@example.net" % n], b"Subject: kept\r\n\r\nbody\r\n")
        assert wait_for(lambda: "It is tried again in" in program.run_log()), program.run_log()
        assert len(program.waiting()) == 2
        program.stop(signal.SIGKILL)
        assert len(program.waiting()) == 2
        host = SmartHost("127.0.0.1", relay_port)
        try:
            program.start(keys)
            # The retry time written in the envelope holds across the restart; it is short here.
            assert wait_for(lambda: len(host.messages) == 2, 90), program.run_log()
            assert sorted(m[1][0] for m in host.messages) == ["k0@example.net", "k1@example.net"]
            assert wait_for(lambda: program.waiting() == [])
        finally:
            host.stop()
    finally:
        program.stop()


def test_a_smart_host_that_is_the_server_itself_takes_nothing_round(root, quorvel):
    program = Program(root, quorvel, "self")
    port = free_port()
    try:
        # By name, as a project would write it; every address of "localhost" is this machine.
        program.start("Port=%d\nServerViaSMTP.Host=localhost\nServerViaSMTP.Port=%d\nRetryInterval=200" % (port, port))
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["round@example.net"], b"Subject: round\r\n\r\nbody\r\n")
        assert wait_for(lambda: program.run_log().count("the smart host is this SMTP Server itself") >= 3), \
            program.run_log()
        log = program.run_log()
        assert "Warning: the smart host localhost port %d is this SMTP Server itself" % port in log, log
        # Tried and kept waiting, never taken in again.
        assert log.count("SMTP Server stored message") == 1 and len(program.waiting()) == 1, log
    finally:
        program.stop()


def test_starttls_and_authentication(root, quorvel):
    context = make_certificates(root)
    relay_port = free_port()
    host = SmartHost("127.0.0.1", relay_port, tls=context, accounts={"mailer": "s3cret"})
    program = Program(root, quorvel, "tls")
    tls_keys = ("ServerViaSMTP.Host=localhost\nServerViaSMTP.Port=%d\nServerViaSMTP.StartTLS=2\n"
                "ServerViaSMTP.Username=%s\nServerViaSMTP.Password=%s\nRetryInterval=60000\n"
                % (relay_port, scramble("mailer"), scramble("s3cret")))
    try:
        port = program.start(tls_keys + "ServerViaSMTP.CAFile=%s/ca.pem\nPort=%d" % (root, free_port()))
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["tls@example.net"], b"Subject: tls\r\n\r\nbody\r\n")
        assert wait_for(lambda: len(host.messages) == 1), program.run_log()
        assert host.logins == [("PLAIN", "mailer", True)], host.logins
        assert wait_for(lambda: "delivered message" in program.run_log()) and "s3cret" not in program.log()
        program.stop()
        # A certificate from an authority the project does not trust: nothing is sent, the message waits.
        port = program.start(tls_keys + "ServerViaSMTP.CAFile=%s/other-ca.pem\nPort=%d" % (root, free_port()))
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["tls2@example.net"], b"Subject: tls\r\n\r\nbody\r\n")
        assert wait_for(lambda: "certificate of localhost refused" in program.run_log()), program.run_log()
        assert len(host.messages) == 1 and len(host.logins) == 1 and len(program.waiting()) == 1
    finally:
        program.stop()
        host.stop()


def outside_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("192.0.2.1", 9))  # no packet is sent: only the route is chosen
        return s.getsockname()[0]


def test_never_an_open_relay(root, quorvel):
    program = Program(root, quorvel, "relay")
    address = outside_address()
    try:
        port = program.start(smart_host_keys(free_port(), "IP=0.0.0.0\nPort=%d" % free_port()))
        if address != "127.0.0.1":
            try:
                socket.create_connection((address, port), timeout=2).close()
                raise AssertionError("0.0.0.0 listened beyond loopback")
            except ConnectionRefusedError:
                pass
        program.stop()
        if address.startswith("127."):
            return
        port = program.start(smart_host_keys(free_port(), "IP=%s\nPort=%d" % (address, free_port())))
        assert wait_for(lambda: "Warning: the SMTP Server listens on " + address in program.run_log()), program.run_log()
        with socket.create_connection((address, port), timeout=5) as s:
            assert s.recv(200).startswith(b"554 5.7.1"), "a client from outside was greeted"
    finally:
        program.stop()


def test_delivery_to_mail_exchangers(root, quorvel):
    dns_port, mx_port = free_port(), free_port()
    dnsmasq = subprocess.Popen(
        [shutil.which("dnsmasq") or "/usr/sbin/dnsmasq", "--keep-in-foreground", "--port=%d" % dns_port,
         "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--local=/test/",
         "--pid-file=", "--user=", "--log-facility=-",
         "--mx-host=pref.test,low.pref.test,20", "--mx-host=pref.test,high.pref.test,5",
         "--mx-host=tie.test,b.tie.test,10", "--mx-host=tie.test,a.tie.test,10",
         "--host-record=high.pref.test,127.0.0.2", "--host-record=low.pref.test,127.0.0.3",
         "--host-record=implicit.test,127.0.0.4", "--host-record=b.tie.test,127.0.0.5",
         "--host-record=a.tie.test,127.0.0.6"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hosts = {}
    program = Program(root, quorvel, "mx")
    try:
        for last in range(2, 7):
            hosts[last] = SmartHost("127.0.0.%d" % last, mx_port)
        port = program.start("ServerType=1\nServerRelay.DNSHost=127.0.0.1\nServerRelay.DNSPort=%d\n"
                             "ServerRelay.SMTPPort=%d\nPort=%d\nRetryInterval=60000" % (dns_port, mx_port, free_port()))
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["x@pref.test", "y@tie.test", "z@implicit.test", "n@nothere.test"],
                            b"Subject: mx\r\n\r\nbody\r\n")
        assert wait_for(lambda: "Undeliverable message" in program.run_log()), program.run_log()
        got = {last: [r for m in h.messages for r in m[1]] for last, h in hosts.items()}
        # Preference 5 before 20; equal preferences by name; no MX record: the domain's own address.
        assert got == {2: ["x@pref.test"], 3: [], 4: ["z@implicit.test"], 5: [], 6: ["y@tie.test"]}, got
        assert "the domain nothere.test does not exist" in program.run_log()
        assert wait_for(lambda: program.waiting() == [])
        # The preferred exchanger down: the next one takes the mail.
        hosts.pop(2).stop()
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("a@example.org", ["w@pref.test"], b"Subject: mx2\r\n\r\nbody\r\n")
        assert wait_for(lambda: hosts[3].messages), program.run_log()
    finally:
        program.stop()
        for h in hosts.values():
            h.stop()
        dnsmasq.terminate()
        dnsmasq.wait(10)

def with_keys(ini, changes):
    """ini text with changes ({section: {key: value}}) made: a key set where it stands, or added
    right under its section's header."""
    lines, section, missing = ini.split("\n"), None, {sec.lower(): dict(keys) for sec, keys in changes.items()}
    for n, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1].strip().lower()
        elif section in missing and "=" in stripped and not stripped.startswith(";"):
            key = stripped.split("=", 1)[0].strip()
            for wanted in list(missing[section]):
                if wanted.lower() == key.lower():
                    lines[n] = "%s=%s" % (key, missing[section].pop(wanted))
    for n in range(len(lines) - 1, -1, -1):
        stripped = lines[n].strip()
        if stripped.startswith("[") and stripped[1:-1].strip().lower() in missing:
            keys = missing.pop(stripped[1:-1].strip().lower())
            lines[n + 1:n + 1] = ["%s=%s" % item for item in keys.items()]
    assert not missing, "no section for " + str(missing)
    return "\n".join(lines)


class DemoCopy(Program):
    """A copy of examples/demo with its own program, its http.ini changed by changes."""

    def __init__(self, root, quorvel, changes):
        super().__init__(root, quorvel, "demo")
        shutil.copytree(os.path.join(SOURCE, "examples/demo"), self.folder, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("quorvel", "logs", "ssl"))
        ini = os.path.join(self.folder, "http.ini")
        with open(ini) as f:
            text = f.read()
        with open(ini, "w") as f:
            f.write(with_keys(text, changes))
        self.pid_file = os.path.join(root, "tmp", "quorvel-demo.pid")

    def start(self):
        self.log_start = len(self.log())
        self.process = subprocess.Popen([os.path.join(self.folder, "quorvel")], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: "QUORVEL_WEBSERVER_PORT=" in read(self.pid_file)), "no PID file:\n" + self.run_log()
        self.web_port = int(re.search(r"QUORVEL_WEBSERVER_PORT=(\d+)", read(self.pid_file)).group(1))
        self.port = int(re.search(r"QUORVEL_SMTPSERVER_PORT=(-?\d+)", read(self.pid_file)).group(1))

    def log(self):
        return read(os.path.join(self.folder, "logs", "quorvel.log"))

    def store(self):
        return os.path.join(self.root, "tmp", "quorvel-demo-mail")

    def request(self, path, fields=None, headers=None):
        """(status, page) of a GET, or of a form POST when fields are given."""
        data = urllib.parse.urlencode(fields).encode() if fields is not None else None
        url = "http://127.0.0.1:%d%s" % (self.web_port, path)
        try:
            with urllib.request.urlopen(urllib.request.Request(url, data, headers or {}), timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()


def decoded(header):
    return str(email.header.make_header(email.header.decode_header(header)))


def test_php_mail_from_the_demo_contact_page(root, quorvel):
    relay_port = free_port()
    # The demo as shipped, but for its smart host (a port of the test's own, down at first and
    # retried soon) and what this test does not need (MariaDB, the HTTPS certificate).
    demo = DemoCopy(root, quorvel, {"SMTP": {"ServerViaSMTP.Port": relay_port, "RetryInterval": 300},
                                    "MySQL": {"Start": 0}, "WebServer": {"SSL.Start": 0}})
    host = None
    try:
        demo.start()
        status, page = demo.request("/contact.php")
        assert status == 200 and "No message is waiting" in page, page
        # Text that would break a header or the SMTP data if it went in raw: non-ASCII words, a
        # subject longer than one encoded word, a line holding a single dot, a line far longer
        # than SMTP allows.
        subject = "Grüße — Anfrage zu Ihrem Angebot über mehrere Wörter, länger als ein kodiertes Wort"
        message = "Guten Tag,\n.\nlast line before a long one\n" + "Ölung " * 400 + "\nEnde"
        form = {"name": "Jürgen O'Brien", "email": "juergen@example.net", "subject": subject, "message": message}
        status, page = demo.request("/contact.php", form)
        assert status == 200 and "handed to the mail server" in page, page
        # The smart host is down: the message waits in the queue and the page shows it there.
        assert wait_for(lambda: "attempt(s), the last:" in demo.request("/contact.php")[1]), demo.run_log()
        status, page = demo.request("/contact.php")
        assert "Contact form: " + subject in page and "from contact-form@quorvel-demo.example" in page, page
        assert "to contact@quorvel-demo.example, archive@quorvel-demo.example" in page, page
        assert len(demo.waiting()) == 1

        host = SmartHost("127.0.0.1", relay_port)
        assert wait_for(lambda: len(host.messages) == 1, 30), demo.run_log()
        sender, recipients, content = host.messages[0]
        # The envelope: mail()'s "-f" sender; the Bcc recipient is in it, and nowhere in the message.
        assert sender == "contact-form@quorvel-demo.example", sender
        assert sorted(recipients) == ["archive@quorvel-demo.example", "contact@quorvel-demo.example"], recipients
        parsed = email.message_from_bytes(content, policy=email.policy.compat32)
        assert parsed["Bcc"] is None and b"archive@" not in content, content[:800]
        assert parsed["To"] == "Quorvel demo <contact@quorvel-demo.example>", parsed["To"]
        assert decoded(parsed["Subject"]) == "Contact form: " + subject, parsed["Subject"]
        assert decoded(parsed["Reply-To"]) == "Jürgen O'Brien <juergen@example.net>", parsed["Reply-To"]
        assert max(len(line) for line in content.split(b"\n")) <= 998
        body = parsed.get_payload(decode=True).decode("utf-8").replace("\r\n", "\n")
        assert body.rstrip("\n").endswith("\n\n" + message) and "Name: Jürgen O'Brien\n" in body, body
        assert wait_for(lambda: "No message is waiting" in demo.request("/contact.php")[1])

        # What the form refuses sends nothing: a header smuggled into a one-line field, an address
        # that is none, a post from another site's page.
        refused = [
            (dict(form, name="Eve\r\nBcc: victim@example.com"), {}, 400),
            (dict(form, subject="Hi\nBcc: victim@example.com"), {}, 400),
            (dict(form, email="victim@example.com\r\nBcc: more@example.com"), {}, 400),
            (dict(form, email="not an address"), {}, 400),
            (dict(form, message="  "), {}, 400),
            (form, {"Referer": "http://evil.example/page.html"}, 403),
        ]
        for fields, headers, expected in refused:
            status, page = demo.request("/contact.php", fields, headers)
            assert status == expected, (fields, headers, status, page)
        time.sleep(1.5)
        assert len(host.messages) == 1 and demo.waiting() == [], (host.messages[1:], demo.waiting())
        # msmtp wrote no configuration, log or queue of its own, and none of it still runs.
        assert os.listdir(os.path.join(root, "home")) == [], os.listdir(os.path.join(root, "home"))
        ours = b"--port=%d" % demo.port
        assert not [p for p in os.listdir("/proc") if p.isdigit() and ours in read_bytes("/proc/%s/cmdline" % p)]
    finally:
        demo.stop()
        if host:
            host.stop()


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorvel", required=True)
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    if os.geteuid() == 0:
        print("run this as an unprivileged user (tests/run-as-test-user.sh)"); return 1
    failed = 0
    for name, test in [(n, f) for n, f in globals().items() if n.startswith("test_")]:
        if args.tests and name not in args.tests:
            continue
        root = tempfile.mkdtemp(prefix="quorvel-smtp-")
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
