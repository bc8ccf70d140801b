#!/usr/bin/env python3
"""Serves the server-side include cases of cases.txt through Apache's mod_include and compares
every page with the text this server must produce (test_web checks our side against the same
table). Apache runs on a free loopback port with a private configuration in a temporary folder,
and is stopped at the end whatever happens.

Usage: compare.py [cases.txt]
Exit status: 0 all pages agree, 1 a page differs or Apache failed, 77 apache2 is not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import SKIP, Failure, free_port, stop, wait_for_port

MODULES = "/usr/lib/apache2/modules"
NEEDED_MODULES = ["mpm_prefork", "authz_core", "mime", "include", "env", "cgi"]
START_PATIENCE_SECONDS = 20
REQUEST_TIMEOUT_SECONDS = 20


class Case:
    def __init__(self, name, query):
        self.name = name
        self.query = query
        self.files = {}
        self.mtimes = {}
        self.variables = {}
        self.expect = ""


def parse_cases(path):
    """The cases in file order; see the head of cases.txt for the format."""
    cases = []
    section = None
    lines = []

    def close_section():
        nonlocal lines
        if section is None:
            return
        kind, target = section
        text = "".join(line + "\n" for line in lines)
        if kind == "file":
            cases[-1].files[target] = text
        elif kind == "expect":
            cases[-1].expect = text
        lines = []

    with open(path, encoding="utf-8") as source:
        raw = source.read().split("\n")
    if raw and raw[-1] == "":
        raw.pop()
    for index, line in enumerate(raw):
        if line.startswith("=== "):
            close_section()
            section = None
            words = line[4:].split(" ", 1)
            cases.append(Case(words[0], words[1] if len(words) > 1 else ""))
        elif line.startswith("--- ") and cases:
            close_section()
            words = line[4:].split(" ", 1)
            kind = words[0]
            argument = words[1] if len(words) > 1 else ""
            section = None
            if kind == "file":
                section = ("file", argument)
            elif kind == "expect":
                section = ("expect", None)
            elif kind == "mtime":
                name, seconds = argument.rsplit(" ", 1)
                cases[-1].mtimes[name] = int(seconds)
            elif kind == "var":
                name, value = argument.split("=", 1)
                cases[-1].variables[name] = value
        elif section is not None:
            # One empty line before the next case separates cases.
            if line == "" and index + 1 < len(raw) and raw[index + 1].startswith("=== "):
                continue
            lines.append(line)
    close_section()
    return cases


def write_site(root, cases):
    www = os.path.join(root, "www")
    for case in cases:
        for name, text in case.files.items():
            path = os.path.join(www, case.name, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="") as target:
                target.write(text)
        for name, seconds in case.mtimes.items():
            os.utime(os.path.join(www, case.name, name), (seconds, seconds))
    return www


def write_config(root, www, port, cases):
    lines = [f"LoadModule {name}_module {MODULES}/mod_{name}.so" for name in NEEDED_MODULES]
    lines += [
        f"ServerRoot {root}",
        "ServerName localhost",
        f"Listen 127.0.0.1:{port}",
        f"PidFile {root}/apache.pid",
        f"DefaultRuntimeDir {root}",
        f"ErrorLog {root}/error.log",
        "LogLevel warn",
        f"DocumentRoot {www}",
        "TypesConfig /dev/null",
        "AddType text/html .htm",
        "AddOutputFilter INCLUDES .htm",
        f'<Directory "{www}">',
        "  Options +Includes",
        "  Require all granted",
        "</Directory>",
    ]
    for case in cases:
        for name, value in case.variables.items():
            lines.append(f'SetEnv {name} "{value}"')
    if os.geteuid() == 0:
        # Apache will not serve as root; its workers run as nobody, who must read the site.
        lines += ["User nobody", "Group nogroup"]
        for folder, _, files in os.walk(root):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)
    config = os.path.join(root, "apache.conf")
    with open(config, "w", encoding="utf-8") as target:
        target.write("\n".join(lines) + "\n")
    return config


def fetch(port, case):
    url = f"http://127.0.0.1:{port}/{case.name}/page.htm"
    if case.query:
        url += "?" + case.query
    with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT_SECONDS) as answer:
        return answer.read().decode("utf-8")


def main():
    cases_file = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases.txt")
    apache = shutil.which("apache2") or ("/usr/sbin/apache2" if os.access("/usr/sbin/apache2", os.X_OK) else None)
    if apache is None or not all(os.path.exists(f"{MODULES}/mod_{name}.so") for name in NEEDED_MODULES):
        print("apache2 with mod_include is not installed: comparison skipped")
        return SKIP

    cases = parse_cases(cases_file)
    root = tempfile.mkdtemp(prefix="ssi-compare-")
    process = None
    try:
        www = write_site(root, cases)
        port = free_port()
        config = write_config(root, www, port, cases)
        environment = {"PATH": "/usr/sbin:/usr/bin:/bin", "TZ": "UTC", "LANG": "C", "LC_ALL": "C"}
        # Its own session: Apache signals its whole process group when it stops.
        process = subprocess.Popen([apache, "-f", config, "-DFOREGROUND"], env=environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for_port(process, port, "apache2", timeout=START_PATIENCE_SECONDS)
        except Failure:
            output = process.stdout.read().decode(errors="replace") if process.poll() is not None else ""
            print("apache2 did not start:", output)
            with open(os.path.join(root, "error.log"), errors="replace") as log:
                print(log.read())
            return 1
        failures = 0
        for case in cases:
            got = fetch(port, case)
            if got == case.expect:
                print(f"agree   {case.name}")
            else:
                failures += 1
                print(f"DIFFER  {case.name}\n  expected {case.expect!r}\n  apache   {got!r}")
        print(f"{len(cases) - failures} of {len(cases)} cases agree")
        return 0 if failures == 0 else 1
    finally:
        if process is not None:
            stop(process)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
