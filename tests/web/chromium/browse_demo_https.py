#!/usr/bin/env python3
"""The demo project over HTTPS in headless Chromium, with the demo's certificate trusted.

A copy of examples/demo gets its own certificate from tools/make-demo-certificate.sh (the
packager step), then the real quorvel program is started from it. Chromium runs with a private
HOME whose NSS database (certutil, libnss3-tools) trusts that certificate, and with no flag that
relaxes certificate checks:
1. without the trust entry, Chromium refuses the site (so the trust is what lets it in);
2. with it, --dump-dom of https://localhost:<SSL port>/ shows the demo's home page;
3. one DevTools session (helpers of browse_demo.py): the home page with its stylesheet, a secure
   context; the notes application (PHP through CGI): its list, a note written through the form
   (POST, 303 redirect, session cookie, rewrite rules), the note's own page, the list with it;
   the PHP information page; the status page names the HTTPS listener; every response arrived
   over a secure connection.
Usage: browse_demo_https.py --quorvel PATH/quorvel [--chromium PATH] [--keep]
Exit status: 0 passed, 1 failed, 77 Chromium, certutil or openssl is not installed (skip).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from browse_demo import BROWSER_FLAGS, DUMP_DOM_TIMEOUT, Browser, copy_demo
from quorvel_run import arguments, check, port_from_pid_file, run_checks, status_before_run, step

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CERTIFICATE = os.path.abspath(os.path.join(HERE, "..", "..", "..", "tools", "make-demo-certificate.sh"))
CERTIFICATE = os.path.join("ssl", "localhost-cert.pem")
TRUST_NAME = "quorvel-demo"
NOTE_TITLE = "Written over HTTPS"
NOTE_BODY = "Sent through the form of the notes application."


def run_tool(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=60, **options)
    check(result.returncode == 0, "%s failed (%d):\n%s%s" % (command[0], result.returncode, result.stdout,
                                                             result.stderr))
    return result.stdout


def make_browser_home(work, name, certificate=None):
    """A HOME for Chromium with an NSS database, trusting certificate as a server when given."""
    home = os.path.join(work, name)
    database = os.path.join(home, ".pki", "nssdb")
    os.makedirs(database, mode=0o700)
    run_tool(["certutil", "-N", "-d", "sql:" + database, "--empty-password"])
    if certificate:
        # "P": a trusted peer, i.e. this exact server certificate, not a certificate authority.
        run_tool(["certutil", "-A", "-d", "sql:" + database, "-n", TRUST_NAME, "-t", "P,,", "-i", certificate])
    return home


def dump_dom(chromium, work, home, url):
    profile = tempfile.mkdtemp(prefix="profile-dump-", dir=work)
    env = dict(os.environ, HOME=home)
    result = subprocess.run([chromium] + BROWSER_FLAGS + ["--user-data-dir=" + profile, "--dump-dom", url],
                            capture_output=True, timeout=DUMP_DOM_TIMEOUT, env=env)
    return result.stdout.decode("utf-8", "replace")


def check_trust_decides(chromium, work, certificate, base):
    step("without the demo certificate trusted, Chromium refuses the site")
    dom = dump_dom(chromium, work, make_browser_home(work, "home-untrusted"), base + "/")
    check("<h1>Quorvel demo project</h1>" not in dom, "an untrusted certificate was accepted:\n" + dom[:2000])

    step("with it trusted, --dump-dom shows the home page")
    home = make_browser_home(work, "home-trusted", certificate)
    dom = dump_dom(chromium, work, home, base + "/")
    check("<h1>Quorvel demo project</h1>" in dom, "--dump-dom of the home page over HTTPS:\n" + dom[:2000])
    return home


def check_site(browser, base):
    step("home page, stylesheet and a secure context")
    mark = len(browser.events)
    browser.navigate(base + "/")
    check(browser.evaluate("document.title") == "Quorvel demo", "home page title")
    color = browser.evaluate("getComputedStyle(document.querySelector('h1')).color")
    check(color == "rgb(42, 93, 138)", "style.css not applied over HTTPS (h1 color %s)" % color)
    check(browser.evaluate("window.isSecureContext && location.protocol") == "https:", "not a secure context")

    step("the notes application through its link")
    browser.click('a[href="app/"]')
    check(browser.evaluate("location.pathname") == "/app/", "the application link led elsewhere")
    check(browser.evaluate("document.querySelector('h1').textContent") == "Notes",
          "the notes list: " + browser.evaluate("document.body.innerText")[:500])

    step("a note written through the form (POST, redirect, session)")
    browser.evaluate("document.querySelector('input[name=title]').value = %s;"
                     "document.querySelector('textarea[name=body]').value = %s" %
                     (json.dumps(NOTE_TITLE), json.dumps(NOTE_BODY)))
    browser.click('button[type="submit"]')
    # Reached through /app/ (no rewriting), the application's links name index.php?route=...
    where = browser.evaluate("location.pathname + decodeURIComponent(location.search)")
    check(where.startswith("/app/index.php?route=notes/"), "after saving, the page is %s: %s" %
          (where, browser.evaluate("document.body.innerText")[:500]))
    check(browser.evaluate("document.querySelector('h1').textContent") == NOTE_TITLE, "the note's page title")
    text = browser.evaluate("document.body.innerText")
    check("Note saved." in text and NOTE_BODY in text, "the note's page after the redirect:\n" + text[:800])

    step("the pretty URL of the list (rewrite rules) shows the note; so does its about page")
    browser.navigate(base + "/app/notes")
    titles = browser.evaluate("[...document.querySelectorAll('ul.notes a')].map(a => a.textContent)")
    check(NOTE_TITLE in titles, "the list lacks the new note: %s" % titles)
    browser.click('.app-bar a[href="/app/about"]')
    text = browser.evaluate("document.body.innerText")
    check("came through the rewrite rules: yes" in text, "the about page:\n" + text[:800])

    step("the PHP information page")
    browser.navigate(base + "/info.php")
    check(browser.evaluate("document.querySelector('h1').textContent") == "PHP works", "info.php")

    step("the status page names the HTTPS listener the request came in on")
    browser.navigate(base + "/status.php")
    text = browser.evaluate("document.body.innerText")
    port = int(base.rsplit(":", 1)[1])
    check("This page came in over HTTPS on the listener at port %d" % port in text, "status page:\n" + text[:1200])

    answers = [(url, status) for url, status, _, _ in browser.responses(mark)]
    check(answers, "no responses were seen")
    insecure = [event["params"]["response"]["url"] for event in browser.events[mark:]
                if event["method"] == "Network.responseReceived"
                and event["params"]["response"].get("securityState") != "secure"]
    check(not insecure, "responses not over a secure connection: %s" % insecure)
    failed = [answer for answer in answers if answer[1] >= 400 and not answer[0].endswith("/favicon.ico")]
    check(not failed, "failed responses: %s" % failed)
    return answers


def main():
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM") or shutil.which("chromium") or "")
    args = parser.parse_args()
    status = status_before_run(args, [("Chromium", args.chromium and os.access(args.chromium, os.X_OK)),
                                      ("certutil (libnss3-tools)", shutil.which("certutil")),
                                      ("openssl", shutil.which("openssl"))])
    if status is not None:
        return status

    def checks(run):
        project = copy_demo(args.quorvel, run.work)
        # This copy gets its own certificate, as every packaged copy does.
        shutil.rmtree(os.path.join(project, "ssl"), ignore_errors=True)
        step("the packager step makes the certificate")
        run_tool([MAKE_CERTIFICATE, project])
        certificate = os.path.join(project, CERTIFICATE)
        home = os.path.join(run.work, "home")
        server = run.start_quorvel(project, home, as_user=True)
        port = port_from_pid_file(os.path.join(home, "tmp", "quorvel-demo.pid"), server,
                                  key="QUORVEL_SSLWEBSERVER_PORT", what="HTTPS port")
        base = "https://localhost:%d" % port
        browser_home = check_trust_decides(args.chromium, run.work, certificate, base)
        # The DevTools browser inherits this process's environment: the trusting HOME.
        os.environ["HOME"] = browser_home
        browser = Browser(args.chromium, tempfile.mkdtemp(prefix="profile-", dir=run.work))
        run.closers.append(browser.close)
        answers = check_site(browser, base)
        print("responses: %s" % answers)

    return run_checks("quorvel-chromium-https-", args.keep, checks)


if __name__ == "__main__":
    sys.exit(main())
