#!/usr/bin/env python3
"""The demo project's site, browsed in headless Chromium against the real quorvel program.

A copy of examples/demo (with its own program and private XDG folders) is started; then
1. chromium --dump-dom loads the home page, which must show the demo's heading and links;
2. one Chromium session, driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
   JSON messages ending in NUL on descriptors 3 and 4, so no WebSocket client is needed):
   - every link is followed from the home page, page after page: each page answers 200 (the two
     links meant to show the error pages answer 404 and 403), shows the site's navigation (the
     listing the server builds shows its parent link instead), leads back home, and its text
     decodes without a replacement character; the documents (text files) arrive as UTF-8 and
     read exactly as their files; the status page names the listener the request came in on;
     the page parts and the rewrite rules are refused, the favicon is served;
   - the home page is styled by style.css (only a stylesheet served as text/css applies);
   - the link to the documents folder is clicked: the listing shows its files (a non-ASCII name
     among them) and a parent link; the non-ASCII file is opened through its link; back to the
     listing, up to the home page, to the about page and back through their links;
   - a folder without its final "/" ends on the folder's URL; a missing page is a 404;
   - media/clip.mp4 is opened (the browser's own video page) with the download throttled, so the
     file is still loading when the video is seeked to 8.5 s: the browser must ask for the rest
     with a Range request, get 206 with Content-Range, and show the frame of second 8 (the clip's
     white bar grows one step per second; see make_clip.py);
   - the notes application (app/, PHP through php-cgi): its form is filled in and a file chosen
     for its upload field, the form is submitted; the browser must follow the redirect after the
     POST (303) to the new note, which shows the flash message and the attachment; the session
     cookie is kept (the form's token, checked against the session, was accepted), the note is in
     the list, and the attachment downloads byte for byte.
Usage: browse_demo.py --quorvel PATH/quorvel [--chromium PATH] [--keep]
Exit status: 0 passed, 1 failed, 77 Chromium is not installed (skip).
"""
import fcntl
import json
import os
import urllib.parse
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import Failure, arguments, check, port_from_pid_file, run_checks, status_before_run, step

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.abspath(os.path.join(HERE, "..", "..", "..", "examples", "demo"))
COMMAND_TIMEOUT = 15.0
PAGE_TIMEOUT = 15.0
DUMP_DOM_TIMEOUT = 30.0
BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"]
# Slow enough that the clip (about 300 KB) is far from loaded when the seek comes.
THROTTLED_BYTES_PER_SECOND = 24 * 1024
SEEK_SECONDS = 8.5
CLIP_BAR_STEP = 16  # pixels the clip's bar grows per second (WIDTH / SECONDS in make_clip.py)


# ---- the DevTools protocol over a pipe -------------------------------------------------------
class Browser:
    """A headless Chromium with one page, spoken to over --remote-debugging-pipe."""

    def __init__(self, chromium, profile):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        def place_pipes():  # the browser reads commands on fd 3 and writes answers on fd 4
            reader = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD_CLOEXEC, 10)
            writer = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD_CLOEXEC, 10)
            os.dup2(reader, 3)
            os.dup2(writer, 4)

        self.log_file = open(os.path.join(profile, "chromium.log"), "w")
        self.process = subprocess.Popen(
            [chromium] + BROWSER_FLAGS + ["--user-data-dir=" + profile, "--remote-debugging-pipe"],
            # Our other descriptors are close-on-exec (PEP 446); only 3 and 4 are passed on.
            preexec_fn=place_pipes, close_fds=False, stdin=subprocess.DEVNULL,
            stdout=self.log_file, stderr=self.log_file)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.events = []
        self.next_id = 0
        self.session = None
        target = self.command("Target.createTarget", {"url": "about:blank"}, browser_level=True)["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True},
                                    browser_level=True)["sessionId"]
        for domain in ("Page", "Network", "Runtime", "DOM"):
            self.command(domain + ".enable")

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            ready, _, _ = select.select([self.from_browser], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise Failure("Chromium did not answer in time")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise Failure("Chromium closed its pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def command(self, method, params=None, browser_level=False, timeout=COMMAND_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session and not browser_level:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise Failure("%s failed: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def evaluate(self, expression, timeout=COMMAND_TIMEOUT):
        try:
            result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                       "awaitPromise": True}, timeout=timeout)
        except Failure as error:
            raise Failure("%s (evaluating %s)" % (error, expression[:80]))
        if "exceptionDetails" in result:
            raise Failure("script failed: %s\n%s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_until(self, expression, expected, timeout=PAGE_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.evaluate(expression) == expected:
                    return True
            except Failure:  # the page is being replaced
                pass
            time.sleep(0.05)
        return False

    # Loads are awaited by a mark left in the old document: load events can arrive late (or not
    # at all, for a page from the back-forward cache) and be taken for the next page's.
    LEAVING = "window.__quorvelLeaving = true"
    ARRIVED = "window.__quorvelLeaving === undefined && document.readyState === 'complete'"

    def wait_for_new_document(self, what):
        check(self.wait_until(self.ARRIVED, True), "%s: no new page within %.0f s" % (what, PAGE_TIMEOUT))

    def navigate(self, url):
        self.evaluate(self.LEAVING)
        self.command("Page.navigate", {"url": url})
        self.wait_for_new_document(url)

    def click(self, selector):
        self._click("document.querySelector(%s)" % json.dumps(selector), selector)

    def click_link_text(self, text):
        self._click("[...document.querySelectorAll('a')].find(a => a.textContent === %s)" % json.dumps(text),
                    "the link " + text)

    def _click(self, finder, what):
        # Clicked after the answer: a navigation that starts inside the evaluation cancels it.
        found = self.evaluate("(() => { const a = %s; if (!a) return false; %s; "
                              "setTimeout(() => a.click(), 0); return true; })()" % (finder, self.LEAVING))
        if not found:
            raise Failure("no %s on %s" % (what, self.evaluate("location.href")))
        self.wait_for_new_document(what)

    def responses(self, since=0):
        """(url, status, request headers, response headers) of the responses seen since an index."""
        requests = {}
        found = []
        for event in self.events[since:]:
            params = event.get("params", {})
            if event["method"] == "Network.requestWillBeSent":
                requests[params["requestId"]] = params["request"]["headers"]
            elif event["method"] == "Network.responseReceived":
                response = params["response"]
                found.append((response["url"], response["status"], requests.get(params["requestId"], {}),
                              {k.lower(): v for k, v in response["headers"].items()}))
        return found

    def close(self):
        try:
            self.command("Browser.close", browser_level=True, timeout=5)
        except Failure:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.log_file.close()


# ---- the demo project ------------------------------------------------------------------------
def copy_demo(binary, work):
    project = os.path.join(work, "demo")
    shutil.copytree(DEMO, project, ignore=lambda folder, names: [n for n in names if
                                                                 folder == DEMO and n in ("quorvel", "logs")])
    shutil.copy2(binary, os.path.join(project, "quorvel"))
    # The demo opens the user's browser at start; here the test's Chromium is the browser.
    ini_path = os.path.join(project, "http.ini")
    with open(ini_path, encoding="utf-8") as ini:
        text = ini.read()
    check("OpenUrl=1" in text, "the demo's http.ini no longer has OpenUrl=1")
    with open(ini_path, "w", encoding="utf-8") as ini:
        ini.write(text.replace("OpenUrl=1", "OpenUrl=0"))
    return project


# ---- the checks ------------------------------------------------------------------------------
def check_dump_dom(chromium, work, base):
    step("--dump-dom of the home page")
    profile = tempfile.mkdtemp(prefix="profile-dump-", dir=work)
    result = subprocess.run([chromium] + BROWSER_FLAGS + ["--user-data-dir=" + profile, "--dump-dom", base + "/"],
                            capture_output=True, timeout=DUMP_DOM_TIMEOUT)
    dom = result.stdout.decode("utf-8", "replace")
    check("<h1>Quorvel demo project</h1>" in dom, "--dump-dom of the home page:\n" + dom[:2000])
    check('href="docs/"' in dom and 'href="about.html"' in dom, "home page links missing:\n" + dom[:2000])


def check_pages(browser, project, base):
    step("home page and its stylesheet")
    browser.navigate(base + "/")
    check(browser.evaluate("document.title") == "Quorvel demo", "home page title")
    # #2a5d8a from style.css: only applies when the stylesheet came as text/css.
    color = browser.evaluate("getComputedStyle(document.querySelector('h1')).color")
    check(color == "rgb(42, 93, 138)", "style.css not applied to the home page (h1 color %s)" % color)

    step("the listing link")
    browser.click('a[href="docs/"]')
    path = browser.evaluate("location.pathname")
    check(path == "/docs/", "the listing link led to " + path)
    texts = browser.evaluate("[...document.querySelectorAll('a')].map(a => a.textContent)")
    names = sorted(os.listdir(os.path.join(project, "www", "docs")))
    for name in names:
        check(name in texts, "the listing lacks %r: %s" % (name, texts))
    check("[To Parent Directory]" in texts, "the listing has no parent link: %s" % texts)

    step("a non-ASCII file through its link in the listing")
    non_ascii = next((name for name in names if any(ord(c) > 127 for c in name)), None)
    check(non_ascii, "the demo's docs folder has no file with a non-ASCII name: %s" % names)
    browser.click_link_text(non_ascii)
    check_text_document(browser, os.path.join(project, "www", "docs", non_ascii))

    step("back to the listing, then its parent link")
    # A page restored from the back-forward cache fires no load event: wait for its address.
    browser.evaluate("setTimeout(() => history.back(), 0)")
    check(browser.wait_until("location.pathname + ' ' + document.readyState", "/docs/ complete"),
          "back did not return to the listing")
    browser.click_link_text("[To Parent Directory]")
    path = browser.evaluate("location.pathname")
    check(path == "/", "the parent link led to " + path)

    step("the about page and back")
    browser.click('a[href="about.html"]')
    check(browser.evaluate("document.querySelector('h1').textContent") == "About the demo", "about page")
    browser.click('a[href="/"]')
    check(browser.evaluate("document.title") == "Quorvel demo", "the about page's link home")

    step("a folder without its slash; a missing page")
    browser.navigate(base + "/docs")
    check(browser.evaluate("location.pathname") == "/docs/", "/docs did not end on /docs/")
    mark = len(browser.events)
    browser.navigate(base + "/no-such-page.html")
    statuses = [status for url, status, _, _ in browser.responses(mark) if url.endswith("/no-such-page.html")]
    check(statuses == [404], "a missing page answered %s" % statuses)


def check_text_document(browser, file):
    """The document shown is file, decoded as UTF-8 (the demo's DefaultCharset), not as the
    browser's guess: a guess would show the UTF-8 bytes of "Ü" as two Latin-1 characters."""
    charset = browser.evaluate("document.characterSet")
    with open(file, "rb") as source:
        expected = source.read().decode("utf-8")
    shown = browser.evaluate("document.body.innerText")
    check(charset == "UTF-8" and shown.strip() == expected.strip(),
          "%s shows %r as %s, expected %r as UTF-8" % (os.path.basename(file), shown, charset, expected))


# Links that lead to the error pages on purpose (the about page shows them).
EXPECTED_ERRORS = {"/this-page-does-not-exist": 404, "/rewrite.ini": 403}
PAGE_FACTS = """(() => ({
    type: document.contentType,
    title: document.title,
    text: document.body ? document.body.innerText : '',
    nav: !!document.querySelector('header.site nav.site a[href="/"]'),
    listing: [...document.querySelectorAll('a')].some(a => a.textContent === '[To Parent Directory]'),
    links: [...document.querySelectorAll('a[href]')].map(a => a.href),
}))()"""


def check_every_page_from_home(browser, project, base, port):
    step("every link from the home page: navigation, a way home, clean text")
    home = base + "/"
    queue, seen, walked = [home], {home}, []
    while queue:
        url = queue.pop(0)
        path = urllib.parse.unquote(urllib.parse.urlsplit(url).path)
        mark = len(browser.events)
        browser.navigate(url)
        statuses = [status for answered, status, _, _ in browser.responses(mark) if answered == url]
        expected = EXPECTED_ERRORS.get(path, 200)
        check(statuses[-1:] == [expected], "%s answered %s, not %d" % (url, statuses, expected))
        facts = browser.evaluate(PAGE_FACTS)
        check("\ufffd" not in facts["title"] + facts["text"], "%s has a replacement character:\n%s"
              % (url, facts["text"][:800]))
        walked.append("%s %d %s" % (path, expected, facts["type"]))
        if facts["type"] != "text/html":
            # A document of the site (the text files of the listing): shown as its file reads.
            check(facts["type"] == "text/plain", "%s is a %s, not a page or a text" % (url, facts["type"]))
            check_text_document(browser, os.path.join(project, "www", path.lstrip("/")))
            continue
        ours = [link.split("#")[0] for link in facts["links"] if link.startswith(base + "/")]
        if facts["listing"]:
            check(any(urllib.parse.urlsplit(link).path == "/" for link in ours) or path.count("/") > 2,
                  "the listing %s has no parent link home" % url)
        else:
            check(facts["nav"], "%s has no navigation of the site:\n%s" % (url, facts["text"][:800]))
        check(any(urllib.parse.urlsplit(link).path in ("/", "/index.html") for link in ours),
              "%s is a dead end: no link leads home (%s)" % (url, ours))
        for link in ours:
            # The control URLs act (the shutdown URL would end the run); they are not pages.
            if link not in seen and not urllib.parse.urlsplit(link).path.lower().startswith("/quorvel/"):
                seen.add(link)
                queue.append(link)
    print("walked: " + "; ".join(walked))
    for must in ("/status.php", "/app/", "/docs/", "/ssi.htm", "/secret/", "/video.html", "/info.php",
                 "/about.html", "/contact.php"):
        check(any(line.startswith(must + " ") for line in walked), "%s is not reachable from home" % must)

    step("the status page names the listener of the request; page parts refused; the favicon")
    browser.navigate(base + "/status.php")
    text = browser.evaluate("document.body.innerText")
    check("This page came in over HTTP on the listener at port %d" % port in text, "status page:\n" + text[:1200])
    check(text.count("running on") >= 2 and "not answering" not in text, "status page services:\n" + text[:1200])
    answers = browser.evaluate("""Promise.all(['/includes/header.htm', '/INCLUDES/footer.htm', '/rewrite.ini',
        '/favicon.ico', '/notes-app/bootstrap.php'].map(u => fetch(u).then(r => [u, r.status, r.headers.get('content-type')])))""")
    check([a[1] for a in answers] == [403, 403, 403, 200, 404] and answers[3][2] == "image/vnd.microsoft.icon",
          "page parts, rules, favicon, application code: %s" % answers)
    browser.navigate(base + "/video.html")
    check(browser.evaluate("document.querySelector('video') && document.querySelector('video').currentSrc")
          == base + "/media/clip.mp4", "the video page does not play the clip")


def check_video_seek(browser, project, base):
    clip = os.path.join(project, "www", "media", "clip.mp4")
    check(os.path.isfile(clip), "the demo has no media/clip.mp4")
    browser.command("Network.emulateNetworkConditions", {
        "offline": False, "latency": 0, "uploadThroughput": -1,
        "downloadThroughput": THROTTLED_BYTES_PER_SECOND})
    step("the clip: metadata, then a seek while it is still loading")
    mark = len(browser.events)
    browser.navigate(base + "/media/clip.mp4")
    metadata = browser.evaluate("""new Promise((resolve, reject) => {
        const video = document.querySelector('video');
        if (!video) return reject(new Error('no video element'));
        const done = () => resolve([video.duration, video.videoWidth, video.videoHeight]);
        if (video.readyState >= 1) return done();
        video.addEventListener('loadedmetadata', done);
        video.addEventListener('error', () => reject(new Error('media error ' + video.error.code)));
    })""", timeout=PAGE_TIMEOUT)
    check(abs(metadata[0] - 10) < 0.2 and metadata[1:] == [160, 128], "clip metadata %s" % metadata)

    bar = browser.evaluate("""new Promise((resolve, reject) => {
        const video = document.querySelector('video');
        video.pause();
        video.addEventListener('seeked', () => {
            const canvas = document.createElement('canvas');
            canvas.width = video.videoWidth;
            canvas.height = video.videoHeight;
            const context = canvas.getContext('2d');
            context.drawImage(video, 0, 0);
            const row = context.getImageData(0, canvas.height - 12, canvas.width, 1).data;
            const centre = context.getImageData(canvas.width / 2, canvas.height / 3, 1, 1).data[0];
            let length = 0;
            while (length < canvas.width && row[4 * length] > centre + 12) length++;
            resolve({time: video.currentTime, length: length});
        }, {once: true});
        video.addEventListener('error', () => reject(new Error('media error ' + video.error.code)));
        video.currentTime = %s;
    })""" % SEEK_SECONDS, timeout=PAGE_TIMEOUT * 2)
    second = round(bar["length"] / CLIP_BAR_STEP) - 1
    check(abs(bar["time"] - SEEK_SECONDS) < 0.01 and second == int(SEEK_SECONDS),
          "after the seek to %.1f s: currentTime %.2f, frame of second %d (bar %d px)"
          % (SEEK_SECONDS, bar["time"], second, bar["length"]))
    browser.command("Network.emulateNetworkConditions", {"offline": False, "latency": 0, "uploadThroughput": -1,
                                                         "downloadThroughput": -1})

    size = os.path.getsize(clip)
    answers = [(request.get("Range", ""), status, headers.get("content-range", ""))
               for url, status, request, headers in browser.responses(mark) if url.endswith("/media/clip.mp4")]
    seeks = [answer for answer in answers if answer[0].startswith("bytes=") and answer[0] != "bytes=0-"]
    check(seeks, "the seek made no Range request past the start: %s" % answers)
    for range_header, status, content_range in seeks:
        first = int(range_header[len("bytes="):].split("-")[0])
        check(status == 206 and content_range.startswith("bytes %d-" % first) and content_range.endswith("/%d" % size),
              "Range %s answered %s with Content-Range %r" % (range_header, status, content_range))
    return answers


NOTE_TITLE = "Chromium's note \u00e9t\u00e9"
NOTE_BODY = "Written by the headless browser.\nSecond line."


def check_notes_app(browser, work, base):
    step("the notes application: the form, a file, the redirect after POST")
    attachment = os.path.join(work, "upload-r\u00e9sum\u00e9.bin")
    content = bytes(range(256)) * 64 + b"end"
    with open(attachment, "wb") as out:
        out.write(content)
    browser.navigate(base + "/app/")
    check(browser.evaluate("!!document.querySelector('form[enctype=\"multipart/form-data\"]')"),
          "the notes page has no upload form: " + browser.evaluate("document.body.innerText")[:500])
    cookies = browser.command("Network.getCookies", {"urls": [base + "/app/"]})["cookies"]
    session = [cookie for cookie in cookies if cookie["name"] == "QUORVELDEMO"]
    check(session, "no session cookie after the first page: %s" % cookies)
    browser.evaluate("document.querySelector('input[name=title]').value = %s;"
                     "document.querySelector('textarea[name=body]').value = %s; true"
                     % (json.dumps(NOTE_TITLE), json.dumps(NOTE_BODY)))
    root = browser.command("DOM.getDocument")["root"]["nodeId"]
    field = browser.command("DOM.querySelector", {"nodeId": root, "selector": "input[type=file]"})["nodeId"]
    browser.command("DOM.setFileInputFiles", {"nodeId": field, "files": [attachment]})
    mark = len(browser.events)
    browser.click("form[enctype='multipart/form-data'] button[type=submit]")

    # A redirect shows as the next request's redirectResponse, the request it answered as the
    # request sent before it.
    sent = [event["params"] for event in browser.events[mark:] if event["method"] == "Network.requestWillBeSent"]
    posts = [params["request"]["url"] for params in sent if params["request"]["method"] == "POST"]
    redirects = [(params["redirectResponse"]["status"], params["request"]["method"], params["request"]["url"])
                 for params in sent if "redirectResponse" in params]
    check(len(posts) == 1, "the form was not posted once: %s" % posts)
    check(redirects and redirects[0][:2] == (303, "GET"), "the POST was not redirected (303, then GET): %s"
          % redirects)
    shown = browser.evaluate("document.body.innerText")
    check("Note saved." in shown and NOTE_TITLE in shown and "Second line." in shown,
          "the page after the redirect: %s\n%s" % (browser.evaluate("location.href"), shown[:800]))
    check(os.path.basename(attachment) in shown, "the note does not name its attachment:\n" + shown[:800])
    after = browser.command("Network.getCookies", {"urls": [base + "/app/"]})["cookies"]
    check([c["value"] for c in after if c["name"] == "QUORVELDEMO"] == [session[0]["value"]],
          "the session cookie changed: %s then %s" % (session, after))

    step("the attachment downloads whole; the note is listed")
    link = browser.evaluate("[...document.querySelectorAll('a')].find(a => a.href.includes('file')).href")
    fetched = browser.evaluate("fetch(%s).then(r => r.arrayBuffer()).then(b => Array.from(new Uint8Array(b)))"
                               % json.dumps(link))
    check(bytes(fetched) == content, "the attachment came back as %d bytes, not the %d sent"
          % (len(fetched), len(content)))
    browser.click_link_text("Notes")
    titles = browser.evaluate("[...document.querySelectorAll('ul.notes li a')].map(a => a.textContent)")
    check(NOTE_TITLE in titles, "the list does not show the new note: %s" % titles)


def main():
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM") or shutil.which("chromium") or "")
    args = parser.parse_args()
    status = status_before_run(args, [("Chromium", args.chromium and os.access(args.chromium, os.X_OK))])
    if status is not None:
        return status

    def checks(run):
        project = copy_demo(args.quorvel, run.work)
        home = os.path.join(run.work, "home")
        server = run.start_quorvel(project, home, as_user=True)
        base = "http://127.0.0.1:%d" % port_from_pid_file(os.path.join(home, "tmp", "quorvel-demo.pid"), server)
        check_dump_dom(args.chromium, run.work, base)
        browser = Browser(args.chromium, tempfile.mkdtemp(prefix="profile-", dir=run.work))
        run.closers.append(browser.close)
        # First, while the notes application has no note (a note's attachment link downloads).
        check_every_page_from_home(browser, project, base, int(base.rsplit(":", 1)[1]))
        check_pages(browser, project, base)
        check_notes_app(browser, run.work, base)
        answers = check_video_seek(browser, project, base)
        print("clip requests (Range, status, Content-Range): %s" % answers)
        def clip_requests_logged():
            with open(os.path.join(project, "logs", "quorvel.log"), encoding="utf-8", errors="replace") as log:
                return sum(1 for line in log if "Command GET /media/clip.mp4 received" in line)
        # The server writes its log out in batches a fraction of a second apart.
        deadline = time.monotonic() + 5
        while clip_requests_logged() < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        gets = clip_requests_logged()
        check(gets >= 2, "the server log shows %d requests for the clip" % gets)

    return run_checks("quorvel-chromium-", args.keep, checks)


if __name__ == "__main__":
    sys.exit(main())
