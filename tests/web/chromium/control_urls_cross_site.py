#!/usr/bin/env python3
"""The control URLs against a page of another site, in headless Chromium and the real quorvel program.

quorvel serves a small project whose folder holds mark.sh, a script that /quorvel/start would run
(it appends its argument to ran.txt). A second web server (Python's http.server on another
loopback port) serves the attacker's page. One Chromium session, driven over the DevTools protocol
(helpers of browse_demo.py):
1. the attacker's page, opened once as http://127.0.0.1:<other port>/ (the browser calls it the
   same site: only the port differs) and once as http://localhost:<other port>/ (another site),
   tries every control URL (shutdown, lockcd, unlockcd, start) by a link click, an <img>, fetch()
   in no-cors and in cors mode, and a form POST. Every one of those requests reaches quorvel and
   is answered 403, the log shows each refusal and no control action, ran.txt is never written,
   and quorvel is still running after its shutdown delay;
2. the project's own page, served by quorvel: a link and a form to /quorvel/start run mark.sh,
   fetch() drives lockcd and unlockcd, and finally its link to /quorvel/shutdown ends quorvel
   with exit status 0.
Usage: control_urls_cross_site.py --quorvel PATH/quorvel [--chromium PATH] [--keep]
Exit status: 0 passed, 1 failed, 77 Chromium is not installed (skip).
"""
import html
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from browse_demo import BROWSER_FLAGS, Browser
from quorvel_run import (arguments, check, free_port, make_project, port_from_pid_file, run_checks, status_before_run,
                         step, stop, wait_for_port)

# The shutdown URL ends the program this long after its answer; a refused one must not.
SHUTDOWN_DELAY = 2.0
SHUTDOWN_MARGIN = 1.0
EXIT_TIMEOUT = 10.0
LOG_TIMEOUT = 5.0
MARK_TIMEOUT = 5.0
CONTROLS = ("shutdown", "lockcd", "unlockcd", "start")
WAYS = ("link", "img", "fetch-no-cors", "fetch-cors", "form")
REFUSED = "Control URL refused: request from another site"

# Only TCP on loopback: nothing for QUIC to try.
if "--disable-quic" not in BROWSER_FLAGS:
    BROWSER_FLAGS.append("--disable-quic")


# ---- the project and the attacker's site -------------------------------------------------------
def make_control_project(binary, work):
    project = os.path.join(work, "project")
    make_project(binary, project, """[Main]
ProjectID=quorvel-control-urls-test-%(pid)d
PIDFile=%(project)s/quorvel.pid
[WebServer]
Start=1
IP=127.0.0.1
Port=%(port)d
FindFreePort=1
LogLevel=1
LogPath=%(project)s/quorvel.log
[Browser]
OpenUrl=0
""" % dict(pid=os.getpid(), project=project, port=free_port()))
    mark = os.path.join(project, "mark.sh")
    with open(mark, "w") as script:
        script.write("#!/bin/sh\necho \"$1\" >> '%s'\n" % os.path.join(project, "ran.txt"))
    os.chmod(mark, 0o755)
    os.makedirs(os.path.join(project, "www"), exist_ok=True)
    start = "/quorvel/start?" + urllib.parse.urlencode({"file": mark, "params": "own-link"})
    with open(os.path.join(project, "www", "index.html"), "w") as page:
        page.write("""<!DOCTYPE html><html><head><title>Own page</title></head><body>
<a id="start" href="%s">start</a>
<form id="start-form" method="post" action="/quorvel/start">
<input type="hidden" name="file" value="%s"><input type="hidden" name="params" value="own-form">
<button type="submit">start</button></form>
<a id="shutdown" href="/quorvel/shutdown">shut down</a>
</body></html>
""" % (html.escape(start), html.escape(mark)))
    return project, mark


def control_url(base, control, tag, mark):
    """The URL of a control, tagged so that each attempt's request can be told apart."""
    query = {"try": tag}
    if control == "start":
        query.update(file=mark, params=tag)
    return "%s/quorvel/%s?%s" % (base, control, urllib.parse.urlencode(query))


def attack_page(name, base, mark):
    """The attacker's page: a link and a form toward each control URL (images and fetches are made by
    the test from the page's own script context)."""
    parts = []
    for control in CONTROLS:
        link = control_url(base, control, "%s-link-%s" % (name, control), mark)
        parts.append('<a id="link-%s" href="%s">%s</a>' % (control, html.escape(link), control))
        action = "%s/quorvel/%s?try=%s-form-%s" % (base, control, name, control)
        fields = '<input type="hidden" name="file" value="%s"><input type="hidden" name="params" value="%s-form-%s">' % (
            html.escape(mark), name, control) if control == "start" else '<input type="hidden" name="x" value="1">'
        parts.append('<form id="form-%s" method="post" action="%s">%s<button type="submit">go</button></form>'
                     % (control, html.escape(action), fields))
    return "<!DOCTYPE html><html><head><title>Another site</title></head><body>\n%s\n</body></html>\n" % "\n".join(parts)


def start_other_site(work, quorvel_base, mark):
    folder = os.path.join(work, "other-site")
    os.makedirs(folder)
    for name in ("same-site", "cross-site"):
        with open(os.path.join(folder, name + ".html"), "w") as page:
            page.write(attack_page(name, quorvel_base, mark))
    port = free_port()
    process = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder,
                                str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_for_port(process, port, "the other site's server")
    return process, port


# ---- the log and the marks -----------------------------------------------------------------------
def log_lines(project):
    try:
        with open(os.path.join(project, "quorvel.log"), encoding="utf-8", errors="replace") as log:
            return log.read().splitlines()
    except FileNotFoundError:
        return []


def refusal_lines(project):
    """Refusals for any reason: the Host check's as well as the other site's."""
    return [line for line in log_lines(project) if " Control URL refused: " in line]


def wait_for_log(project, condition, timeout=LOG_TIMEOUT):
    # The server writes its log out in batches a fraction of a second apart.
    deadline = time.monotonic() + timeout
    while not condition(log_lines(project)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition(log_lines(project))


def marks(project):
    try:
        with open(os.path.join(project, "ran.txt")) as ran:
            return ran.read().split()
    except FileNotFoundError:
        return []


def wait_for_mark(project, tag):
    deadline = time.monotonic() + MARK_TIMEOUT
    while tag not in marks(project) and time.monotonic() < deadline:
        time.sleep(0.05)
    return tag in marks(project)


# ---- the checks ----------------------------------------------------------------------------------
def attempt_from(browser, page_url, name, base, mark):
    """Every way toward every control URL from the attacker's page; the tags of the attempts."""
    tags = []
    for control in CONTROLS:
        browser.navigate(page_url)
        check(browser.evaluate("document.title") == "Another site", "the other site's page did not load: " + page_url)
        for way in ("img", "fetch-no-cors", "fetch-cors"):
            tag = "%s-%s-%s" % (name, way, control)
            url = json.dumps(control_url(base, control, tag, mark))
            if way == "img":
                got = browser.evaluate("new Promise(done => { const image = new Image(); "
                                       "image.onload = () => done('loaded'); image.onerror = () => done('error'); "
                                       "image.src = %s; document.body.appendChild(image); })" % url)
                check(got == "error", "%s: the image %s" % (tag, got))
            elif way == "fetch-no-cors":
                got = browser.evaluate("fetch(%s, {mode: 'no-cors'}).then(r => r.type, e => 'failed ' + e)" % url)
                check(got == "opaque", "%s: fetch gave %s" % (tag, got))
            else:
                # The request goes out; only reading the answer is blocked (no CORS headers).
                got = browser.evaluate("fetch(%s).then(r => 'read ' + r.status, e => 'blocked')" % url)
                check(got == "blocked", "%s: fetch gave %s" % (tag, got))
            tags.append(tag)
        browser.click("#link-" + control)
        tags.append("%s-link-%s" % (name, control))
        check(browser.evaluate("document.title") == "Error", "%s link: %s" % (control, browser.evaluate(
            "document.body.innerText")[:300]))
        browser.navigate(page_url)
        browser.click("#form-%s button" % control)
        tags.append("%s-form-%s" % (name, control))
        check(browser.evaluate("document.title") == "Error", "%s form: %s" % (control, browser.evaluate(
            "document.body.innerText")[:300]))
    return tags


def statuses_by_tag(browser, since):
    """The statuses quorvel answered, by the try tag in the URL. The raw answer's status is read
    (responseReceivedExtraInfo): an image or a cors fetch never hands the blocked answer on."""
    urls = {}
    found = {}
    for event in browser.events[since:]:
        params = event.get("params", {})
        if event["method"] == "Network.requestWillBeSent":
            urls[params["requestId"]] = params["request"]["url"]
        elif event["method"] == "Network.responseReceivedExtraInfo":
            found.setdefault(params["requestId"], []).append(params["statusCode"])
    by_tag = {}
    for request, statuses in found.items():
        url = urls.get(request, "")
        tag = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("try")
        if tag and "/quorvel/" in url:
            by_tag.setdefault(tag[0], []).extend(statuses)
    return by_tag


def check_other_site(browser, server, project, mark, base, other_port):
    mark_events = len(browser.events)
    tags = []
    for name, host in (("same-site", "127.0.0.1"), ("cross-site", "localhost")):
        step("the other site's page on %s: links, images, fetch, forms toward every control URL" % name)
        tags += attempt_from(browser, "http://%s:%d/%s.html" % (host, other_port, name), name, base, mark)

    step("every attempt reached quorvel and was refused; nothing ran")
    answered = statuses_by_tag(browser, mark_events)
    wrong = {tag: answered.get(tag) for tag in tags if answered.get(tag) != [403]}
    check(not wrong, "attempts not answered 403 exactly once: %s" % wrong)
    check(wait_for_log(project, lambda lines: sum(REFUSED in line for line in lines) >= len(tags)),
          "the log shows %d refusals for %d attempts" % (sum(REFUSED in l for l in log_lines(project)), len(tags)))
    lines = log_lines(project)
    received = [line for line in lines if " /quorvel/" in line and " received from " in line]
    refused = [line for line in lines if REFUSED in line]
    check(len(received) == len(tags) and len(refused) == len(tags),
          "%d attempts, %d control requests received, %d refused" % (len(tags), len(received), len(refused)))
    check(any("(Sec-Fetch-Site same-site)" in line for line in refused)
          and any("(Sec-Fetch-Site cross-site)" in line for line in refused),
          "the refusals do not say why:\n" + "\n".join(refused[:5]))
    acted = [line for line in lines if "Executing" in line or "Start refused" in line]
    check(not acted, "a control URL acted for the other site:\n" + "\n".join(acted))
    time.sleep(SHUTDOWN_DELAY + SHUTDOWN_MARGIN)
    check(server.poll() is None, "quorvel ended (code %s) after the other site's shutdown attempts" % server.returncode)
    check(not os.path.exists(os.path.join(project, "ran.txt")), "the other site started mark.sh: %s" % marks(project))
    return len(tags)


def check_own_page(browser, server, project, mark, base):
    step("the project's own page: its link and its form to /quorvel/start run mark.sh")
    browser.navigate(base + "/")
    check(browser.evaluate("document.title") == "Own page", "the project's page did not load")
    # 204: the browser stays on the page.
    browser.evaluate("setTimeout(() => document.getElementById('start').click(), 0); true")
    check(wait_for_mark(project, "own-link"), "the own link did not start mark.sh: %s" % marks(project))
    browser.evaluate("setTimeout(() => document.querySelector('#start-form button').click(), 0); true")
    check(wait_for_mark(project, "own-form"), "the own form did not start mark.sh: %s" % marks(project))

    step("fetch() from the own page drives lockcd and unlockcd")
    for control, logged in (("lockcd", "Executing LockCD API"), ("unlockcd", "Executing UnlockCD API")):
        status = browser.evaluate("fetch('/quorvel/%s', {method: 'POST', body: 'x=1'}).then(r => r.status)" % control)
        check(status == 204, "%s from the own page answered %s" % (control, status))
        check(wait_for_log(project, lambda lines: any(logged in text for text in lines)), "no '%s' in the log" % logged)

    step("the own page's link to /quorvel/shutdown ends quorvel")
    browser.click("#shutdown")
    check("shutting down" in browser.evaluate("document.body.innerText"), "the shutdown page: %s"
          % browser.evaluate("document.body.innerText")[:300])
    try:
        code = server.wait(EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, "quorvel did not end with 0 after the own shutdown link (%s)" % code)


def main():
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM") or shutil.which("chromium") or "")
    args = parser.parse_args()
    status = status_before_run(args, [("Chromium", args.chromium and os.access(args.chromium, os.X_OK))])
    if status is not None:
        return status

    def checks(run):
        project, mark = make_control_project(args.quorvel, run.work)
        server = run.start_quorvel(project)
        base = "http://127.0.0.1:%d" % port_from_pid_file(os.path.join(project, "quorvel.pid"), server)
        other, other_port = start_other_site(run.work, base, mark)
        run.closers.append(lambda: stop(other))
        browser = Browser(args.chromium, tempfile.mkdtemp(prefix="profile-", dir=run.work))
        run.closers.append(browser.close)
        attempts = check_other_site(browser, server, project, mark, base, other_port)
        refusals = len(refusal_lines(project))
        check_own_page(browser, server, project, mark, base)
        check(len(refusal_lines(project)) == refusals,
              "the own page's requests were refused:\n" + "\n".join(refusal_lines(project)[refusals:]))
        print("%d attempts from the other site refused; the own page's start, lockcd, unlockcd and shutdown worked"
              % attempts)

    return run_checks("quorvel-control-urls-", args.keep, checks)


if __name__ == "__main__":
    sys.exit(main())
