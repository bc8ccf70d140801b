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
import collections
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import Failure, arguments, make_project, port_from_pid_file, run_checks, status_before_run

TESTSSL_TIMEOUT = 600
FAILING = ("HIGH", "CRITICAL")
CHECKS = ["--protocols", "--std", "--fs", "--server-preference", "--server-defaults", "--vulnerable"]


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


def make_listener_project(binary, work):
    project = os.path.join(work, "project")
    os.makedirs(os.path.join(project, "www"))
    os.makedirs(os.path.join(project, "certs"))
    make_certificates(os.path.join(project, "certs"))
    with open(os.path.join(project, "www", "index.html"), "w") as page:
        page.write("<!DOCTYPE html><title>check</title><p>checked over TLS</p>\n")
    return make_project(binary, project,
                        "[Main]\nProjectID=quorvel-testssl-%d\nPIDFile=##QUORVEL_PATH##/app.pid\n"
                        "[WebServer]\nStart=1\nIP=127.0.0.1\nPort=18180\nFindFreePort=1\n"
                        "SSL.Start=1\nSSL.IP=127.0.0.1\nSSL.Port=18543\nSSL.FindFreePort=1\n"
                        "SSL.CertFile=##QUORVEL_PATH##/certs/chain.pem\nSSL.KeyFile=##QUORVEL_PATH##/certs/server.key\n"
                        "LogLevel=1\nLogPath=##QUORVEL_PATH##/quorvel.log\n" % os.getpid())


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
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--testssl", default=shutil.which("testssl") or shutil.which("testssl.sh") or "")
    args = parser.parse_args()
    status = status_before_run(args, [("testssl.sh or openssl", args.testssl and shutil.which("openssl"))])
    if status is not None:
        return status

    def checks(run):
        project = make_listener_project(args.quorvel, run.work)
        server = run.start_quorvel(project)
        port = port_from_pid_file(os.path.join(project, "app.pid"), server, key="QUORVEL_SSLWEBSERVER_PORT",
                                  what="HTTPS port")
        findings = run_testssl(args.testssl, run.work, os.path.join(project, "certs"), port)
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

    return run_checks("quorvel-testssl-", args.keep, checks, exit_status_checked=False)


if __name__ == "__main__":
    sys.exit(main())
