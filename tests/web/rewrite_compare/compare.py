#!/usr/bin/env python3
"""Runs the same rewrite rules through Apache's mod_rewrite and through Quorvel's engine and
compares the answers, case by case.

Each folder beside this script is one rule set: rewrite.ini (Quorvel's syntax), files.txt (the
document root the cases run against) and cases.tsv (the requests). Apache gets the same rules as
per-directory rules of the folder named by RewriteBase, serves every case on loopback, and logs
the final path, query, status and Location of each. The test executable then rewrites the same
requests with our engine (test RewriteApacheComparison.*) and compares with Apache's log.

Usage: compare.py --test-binary PATH/test_web [--keep]
Exit status: 0 all cases agree, 1 a difference or a failure, 77 Apache is not installed (skip).

Adjustments that make the rules mean the same in both (made here, to Apache's copy):
- Apache runs per-directory rules again after every internal rewrite; Quorvel applies its rules
  once. A first rule that ends processing on an internally redirected request gives Apache the
  same single pass.
- Without QSA, a substitution that writes no "?" drops the query in Quorvel and keeps it in
  Apache; such rules get Apache's QSD flag.

Intended differences, left out of the comparison (the unit tests pin Quorvel's side):
- QSA: Quorvel puts the request's query first, then the new one ("lang=en&page=home"); Apache the
  other way round. Queries are compared as sorted lists of their "&" parts.
- [R] without a status is 301 in Quorvel and 302 in Apache (the rule sets name their status).
- RewriteBase applies to the rules written after it, not to the whole file; and a rules file
  covers the whole site, where Apache's per-directory rules cover one folder.
- Condition captures: %1, %2, ... number the groups of every condition of the rule, in order,
  and may go past 9 ("%10"); Apache keeps only the last matched condition's groups, %0 to %9.
- REQUEST_URI includes "?" and the query; Apache's does not.
- A chain of OR conditions that ends the list must hold like any other chain; Apache lets a rule
  whose last condition carries [OR] apply even when that chain is false.
- A "?" that comes from the request (a decoded %3F, a variable's value) is part of the path in
  Quorvel; Apache refuses such a rewrite with 403.
- "-" (no substitution), the flags F, G, E, CO, T, S, C, N, B, NE, RewriteMap, ${map:...} and
  %{HTTP:header}, %{ENV:...} are not part of Quorvel's rule language. An absolute URL
  ("https://host/...") as a substitution always redirects there and ends the rules (not compared).
- Condition pattern "=" compares case-sensitively even with NC; ">=" and "<=" do not exist
  (">=x" means greater than "=x").
- Redirect Location: Apache sends an absolute URL; Quorvel the path (compared by path).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import http.client
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import SKIP, Failure, free_port, stop, wait_for_port

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST_TIMEOUT = 5.0
MODULES = "/usr/lib/apache2/modules"

RULE_LINE = re.compile(r"^\s*RewriteRule\s+(\S+)\s+(\S+)\s*(\[(.*?)\])?$", re.IGNORECASE)
BASE_LINE = re.compile(r"^\s*RewriteBase\s+(.*)$", re.IGNORECASE)


def rule_sets():
    return sorted(name for name in os.listdir(HERE)
                  if os.path.isfile(os.path.join(HERE, name, "rewrite.ini")))


def read_lines(path):
    with open(path, encoding="utf-8") as handle:
        return [line.rstrip("\n") for line in handle]


def read_cases(set_name):
    cases = []
    for line in read_lines(os.path.join(HERE, set_name, "cases.tsv")):
        if not line.strip() or line.startswith("#"):
            continue
        case_id, url, host, agent = line.split("\t")
        cases.append((case_id, url, None if host == "-" else host, None if agent == "-" else agent))
    return cases


def make_document_root(set_name, root):
    os.makedirs(root)
    for line in read_lines(os.path.join(HERE, set_name, "files.txt")):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.endswith("/"):
            os.makedirs(os.path.join(root, line), exist_ok=True)
            continue
        empty = line.endswith(" empty")
        relative = line[: -len(" empty")] if empty else line
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            if not empty:
                handle.write("content of %s\n" % relative)


def apache_rules(set_name):
    """The rule set for Apache, and the folder (relative to the root) it belongs to."""
    lines = ["RewriteEngine On",
             "RewriteCond %{ENV:REDIRECT_STATUS} !^$",
             "RewriteRule ^ - [END]"]
    folder = ""
    for line in read_lines(os.path.join(HERE, set_name, "rewrite.ini")):
        stripped = line.strip()
        if not stripped or stripped.startswith("#") or stripped.lower().startswith("rewriteengine"):
            continue
        base = BASE_LINE.match(stripped)
        if base:
            folder = base.group(1).strip().strip("/")
        rule = RULE_LINE.match(stripped)
        if rule:
            flags = [flag.strip() for flag in (rule.group(4) or "").split(",") if flag.strip()]
            if "?" not in rule.group(2) and not any(flag.upper() in ("QSA", "QSAPPEND") for flag in flags):
                flags.append("QSD")
            stripped = "RewriteRule %s %s%s" % (rule.group(1), rule.group(2),
                                                " [%s]" % ",".join(flags) if flags else "")
        lines.append(stripped)
    return lines, folder


def write_config(work, sets):
    config = [
        "ServerRoot %s" % work,
        "LoadModule mpm_event_module %s/mod_mpm_event.so" % MODULES,
        "LoadModule authz_core_module %s/mod_authz_core.so" % MODULES,
        "LoadModule rewrite_module %s/mod_rewrite.so" % MODULES,
        "PidFile %s/apache.pid" % work,
        "ErrorLog %s/error.log" % work,
        "ServerName localhost",
        "LogLevel warn",
        'LogFormat "%{X-Case}i\\t%>s\\t%>U\\t%q\\t%{Location}o" cases',
        "CustomLog %s/access.log cases" % work,
        "DocumentRoot %s/empty" % work,
    ]
    if os.geteuid() == 0:
        # Apache drops root for its workers; the temp tree is made readable for them.
        config += ["User nobody", "Group nogroup"]
    os.makedirs(os.path.join(work, "empty"))
    for set_name, port, root in sets:
        rules, folder = apache_rules(set_name)
        directory = os.path.join(root, folder) if folder else root
        config += ["Listen 127.0.0.1:%d" % port,
                   "<VirtualHost 127.0.0.1:%d>" % port,
                   "  DocumentRoot %s" % root,
                   "  <Directory %s>" % root,
                   "    Require all granted",
                   "    AllowOverride None",
                   "  </Directory>",
                   "  <Directory %s>" % directory]
        config += ["    " + line for line in rules]
        config += ["  </Directory>", "</VirtualHost>"]
    path = os.path.join(work, "apache.conf")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(config) + "\n")
    return path


def ask(port, case_id, url, host, agent):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    headers = {"X-Case": case_id, "Host": host or "localhost"}
    if agent is not None:
        headers["User-Agent"] = agent
    connection.putrequest("GET", url, skip_host=True, skip_accept_encoding=True)
    for name, value in headers.items():
        connection.putheader(name, value)
    connection.endheaders()
    connection.getresponse().read()
    connection.close()


LOG_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|.)")
LOG_CHARACTERS = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "b": "\b"}


def unescape_log(field):
    """Apache writes a backslash, a double quote and control bytes of logged values escaped."""
    def one(match):
        escape = match.group(1)
        if escape.startswith("x") and len(escape) == 3:
            return chr(int(escape[1:], 16))
        return LOG_CHARACTERS.get(escape, escape)
    return LOG_ESCAPE.sub(one, field)


def read_log(work):
    answers = {}
    for line in read_lines(os.path.join(work, "access.log")):
        case_id, status, path, query, location = (unescape_log(field) for field in line.split("\t"))
        if location != "-":
            location = urllib.parse.urlsplit(location)
            location = location.path + ("?" + location.query if location.query else "")
        else:
            location = ""
        answers[case_id] = (status, path, query[1:] if query.startswith("?") else query, location)
    return answers


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--test-binary", required=True, help="the test_web executable")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    apache = shutil.which("apache2") or ("/usr/sbin/apache2" if os.path.exists("/usr/sbin/apache2") else None)
    if apache is None or not os.path.exists(os.path.join(MODULES, "mod_rewrite.so")):
        print("SKIP: apache2 with mod_rewrite is not installed")
        return SKIP
    if not os.access(args.test_binary, os.X_OK):
        print("error: test binary %s not found" % args.test_binary)
        return 1

    work = tempfile.mkdtemp(prefix="rewrite-compare-")
    try:
        os.chmod(work, 0o755)
        sets = []
        for set_name in rule_sets():
            root = os.path.join(work, set_name, "www")
            make_document_root(set_name, root)
            sets.append((set_name, free_port(), root))
        for folder, dirs, files in os.walk(work):
            for name in dirs + files:
                os.chmod(os.path.join(folder, name), 0o755 if name in dirs else 0o644)
        config = write_config(work, sets)

        process = subprocess.Popen([apache, "-f", config, "-d", work, "-DFOREGROUND"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            try:
                for _, port, _ in sets:
                    wait_for_port(process, port, "apache2")
            except Failure:
                print("error: apache2 did not start:")
                print(open(os.path.join(work, "error.log")).read() if os.path.exists(
                    os.path.join(work, "error.log")) else "")
                return 1
            for set_name, port, _ in sets:
                for case_id, url, host, agent in read_cases(set_name):
                    ask(port, "%s/%s" % (set_name, case_id), url, host, agent)
        finally:
            stop(process)

        answers = read_log(work)
        with open(os.path.join(work, "apache-answers.tsv"), "w", encoding="utf-8") as handle:
            for case_id in sorted(answers):
                handle.write("\t".join((case_id,) + answers[case_id]) + "\n")
        print("Apache's answers (case, status, path, query, location):")
        for case_id in sorted(answers):
            print("  " + "\t".join((case_id,) + answers[case_id]))

        environment = dict(os.environ, QUORVEL_REWRITE_COMPARE_DIR=work)
        result = subprocess.run([args.test_binary, "--gtest_filter=RewriteApacheComparison.*"], env=environment)
        return 0 if result.returncode == 0 else 1
    finally:
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
