#!/usr/bin/env python3
"""testssl.sh against the real program's HTTPS listener: no finding rated HIGH or CRITICAL.

A project with a small site is started with its HTTPS listener on loopback. Its certificate is
made here the way a real one is issued, so that findings are about the server and not about a
home-made certificate: a test root (handed to testssl.sh with --add-ca) signs an intermediate,
which signs the server certificate (P-256, localhost and 127.0.0.1, valid 200 days, a random
serial, a CRL distribution point); the listener sends certificate and intermediate.
testssl.sh runs the protocol, cipher, forward secrecy, server preference, server defaults and
vulnerability checks (the slow client simulation and the HTTP header checks are left out), writes
its findings as JSON, and every finding is printed with its severity; HIGH or CRITICAL fails.
Usage: check_listener.py --quorvel PATH/quorvel [--testssl PATH] [--keep]
Exit status: 0 passed, 1 failed, 77 testssl.sh or openssl is not installed (skip).
"""
import argparse
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0
TESTSSL_TIMEOUT = 600
FAILING = ("HIGH", "CRITICAL")
CHECKS = ["--protocols", "--std", "--fs", "--server-preference", "--server-defaults", "--vulnerable"]
HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGES = os.path.abspath(os.path.join(HERE, "..", "..", "..", "examples", "demo", "messages.ini"))


class Failure(Exception):
    pass


def openssl(folder, *args):
    result = subprocess.run(["openssl"] + list(args), cwd=folder, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise Failure("openssl %s failed:\n%s" % (args[0], result.stderr))


def make_certificates(folder):
    """root.pem (the CA given to testssl.sh), chain.pem (server and intermediate), server.key."""
    for name in ("root", "intermediate", "server"):
        openssl(folder, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")
    openssl(folder, "req", "-x509", "-new", "-key", "root.key", "-subj", "/CN=Quorvel Check Root", "-days", "400",
            "-out", "root.pem")
    openssl(folder, "req", "-new", "-key", "intermediate.key", "-subj", "/CN=Quorvel Check Intermediate",
            "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", "intermediate.csr")
    openssl(folder, "x509", "-req", "-in", "intermediate.csr", "-CA", "root.pem", "-CAkey", "root.key", "-days", "300",
            "-copy_extensions", "copyall", "-out", "intermediate.pem")
    openssl(folder, "req", "-new", "-key", "server.key", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=serverAuth",
            "-addext", "crlDistributionPoints=URI:http://localhost/quorvel-check.crl", "-out", "server.csr")
    openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "intermediate.pem", "-CAkey", "intermediate.key",
            "-days", "200", "-copy_extensions", "copyall", "-out", "server.pem")
    with open(os.path.join(folder, "chain.pem"), "w") as chain:
        for name in ("server.pem", "intermediate.pem"):
            with open(os.path.join(folder, name)) as part:
                chain.write(part.read())


def private_environment(home):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("XDG_") and key not in ("TMPDIR", "HOME", "DISPLAY", "WAYLAND_DISPLAY")}
    for sub in ("run", "config", "data", "tmp", "home"):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
    env.update(HOME=os.path.join(home, "home"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               TMPDIR=os.path.join(home, "tmp"))
    return env


def make_project(binary, work):
    project = os.path.join(work, "project")
    os.makedirs(os.path.join(project, "www"))
    os.makedirs(os.path.join(project, "certs"))
    make_certificates(os.path.join(project, "certs"))
    shutil.copy2(binary, os.path.join(project, "quorvel"))
    shutil.copy2(MESSAGES, os.path.join(project, "messages.ini"))
    with open(os.path.join(project, "www", "index.html"), "w") as page:
        page.write("<!DOCTYPE html><title>check</title><p>checked over TLS</p>\n")
    with open(os.path.join(project, "http.ini"), "w") as ini:
        ini.write("[Main]\nProjectID=quorvel-testssl-%d\nPIDFile=##QUORVEL_PATH##/app.pid\n"
                  "[WebServer]\nStart=1\nIP=127.0.0.1\nPort=18180\nFindFreePort=1\n"
                  "SSL.Start=1\nSSL.IP=127.0.0.1\nSSL.Port=18543\nSSL.FindFreePort=1\n"
                  "SSL.CertFile=##QUORVEL_PATH##/certs/chain.pem\nSSL.KeyFile=##QUORVEL_PATH##/certs/server.key\n"
                  "LogLevel=1\nLogPath=##QUORVEL_PATH##/quorvel.log\n" % os.getpid())
    return project


def find_https_port(project, process):
    name = "QUORVEL_SSLWEBSERVER_PORT="
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure("quorvel ended at start with code %s" % process.returncode)
        try:
            with open(os.path.join(project, "app.pid")) as lines:
                for line in lines:
                    if line.startswith(name) and line.strip() != name:
                        port = int(line.split("=", 1)[1])
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        return port
        except OSError:
            pass
        time.sleep(0.05)
    raise Failure("quorvel wrote no HTTPS port")


def run_testssl(testssl, work, certificates, port):
    findings = os.path.join(work, "findings.json")
    command = [testssl, "--quiet", "--color", "0", "--warnings", "off", "--openssl", shutil.which("openssl"),
               "--add-ca", os.path.join(certificates, "root.pem"), "--ip", "127.0.0.1", "--jsonfile", findings] + \
        CHECKS + ["localhost:%d" % port]
    print("running: " + " ".join(command), flush=True)
    started = time.monotonic()
    with open(os.path.join(work, "testssl.txt"), "w") as output:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                timeout=TESTSSL_TIMEOUT, cwd=work)
    print("testssl.sh ended with %d after %.0f s" % (result.returncode, time.monotonic() - started))
    if not os.path.exists(findings):
        with open(os.path.join(work, "testssl.txt")) as output:
            raise Failure("testssl.sh wrote no findings:\n" + output.read()[-3000:])
    with open(findings) as text:
        return json.load(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quorvel", default=os.environ.get("QUORVEL_BINARY"), help="the quorvel program")
    parser.add_argument("--testssl", default=shutil.which("testssl") or shutil.which("testssl.sh") or "")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    if not args.testssl or not shutil.which("openssl"):
        print("SKIP: testssl.sh or openssl is not installed")
        return SKIP
    if not args.quorvel or not os.access(args.quorvel, os.X_OK):
        print("check_listener.py: give the quorvel program with --quorvel", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="quorvel-testssl-")
    server = None
    failed = False
    try:
        project = make_project(args.quorvel, work)
        server = subprocess.Popen([os.path.join(project, "quorvel")], cwd=project,
                                  env=private_environment(os.path.join(work, "home")), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = find_https_port(project, server)
        findings = run_testssl(args.testssl, work, os.path.join(project, "certs"), port)
        if not any(finding["id"].startswith("TLS1_3") or finding["id"] == "TLS1_2" for finding in findings):
            raise Failure("the findings hold no protocol checks: %s" % [f["id"] for f in findings][:20])
        counts = collections.Counter(finding["severity"] for finding in findings)
        print("findings by severity: %s" % dict(counts))
        for finding in findings:
            if finding["severity"] not in ("OK", "INFO"):
                print("  %-8s %-28s %s" % (finding["severity"], finding["id"], finding["finding"]))
        bad = [finding for finding in findings if finding["severity"] in FAILING]
        if bad:
            raise Failure("%d findings rated %s" % (len(bad), " or ".join(FAILING)))
    except (Failure, OSError, subprocess.SubprocessError, ValueError) as error:
        print("FAILED: %s" % error)
        failed = True
    finally:
        if server and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        if args.keep or failed:
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("FAILED" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
