#!/usr/bin/env python3
"""A real PHP application packaged by Debian (DokuWiki, package "dokuwiki") served by the real
quorvel program through php-cgi, driven through its main pages by an HTTP client with cookies.

Nothing is written to the system's folders: the wiki's code is copied (symlinks kept) into a
temporary folder whose inc/preload.php points the wiki at a temporary copy of its configuration,
and its data folder is a temporary one too. A project folder with its own http.ini serves that copy.
Checked, in order:
  1. the start page (a topic that does not exist yet) renders with the wiki's title and its CSS and
     JavaScript bundles load;
  2. a user logs in through the login form (the wiki gives security tokens to users only);
  3. a page is created through the edit form: its security token and hidden fields are taken from
     the form, the form is posted, the redirect after the save is followed, and the page shows the
     rendered text (also on a fresh GET);
  4. after the page's indexing task has run, the search finds the page by a word of its text;
  5. a picture is uploaded through the media manager's form (multipart, with the token) and comes
     back byte for byte from fetch.php;
  6. the session cookie the wiki set is the one every form was posted with.
With --fastcgi, PHP runs on persistent FastCGI workers ([CGI0] FastCGI=1) instead of once per request.
Usage: dokuwiki_pages.py --quorvel PATH/quorvel [--fastcgi] [--keep]
Exit status: 0 passed, 1 failed, 77 DokuWiki or php-cgi is not installed (skip).
"""
import html.parser
import http.cookiejar
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvel_run import (SKIP, arguments, check, free_port, make_project, quorvel_given, run_checks, serving_ini,
                         step, wait_for_port)

DOKUWIKI = "/usr/share/dokuwiki"
DOKUWIKI_CONF = "/etc/dokuwiki"
DOKUWIKI_DATA = "/var/lib/dokuwiki/data"
DATA_FOLDERS = ("attic", "cache", "index", "locks", "log", "media", "media_attic", "media_meta", "meta", "pages",
                "tmp")
PHP_CGI = "/usr/bin/php-cgi"
REQUEST_TIMEOUT = 60.0
WIKI_TITLE = "Quorvel test wiki"
USER, PASSWORD = "quorvel", "pw-" + uuid.uuid4().hex[:12]
PAGE_ID = "quorvel:firstpage"
SEARCH_WORD = "zebrafinch" + uuid.uuid4().hex[:6]
# A 1x1 PNG.
PICTURE = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                        "0000000d49444154789c6360f8cfc0f01f0005000201f6d3a9a50000000049454e44ae426082")


class FormReader(html.parser.HTMLParser):
    """The fields of the forms of a page: {form id or action: {name: value}} (first value wins)."""

    def __init__(self):
        super().__init__()
        self.forms, self.current, self.textarea = {}, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self.current = {"__action__": attrs.get("action", "")}
            self.forms[attrs.get("id") or attrs.get("action", "")] = self.current
        elif self.current is not None and tag in ("input", "button") and attrs.get("name"):
            if attrs.get("type") not in ("checkbox", "radio") or "checked" in attrs:
                self.current.setdefault(attrs["name"], attrs.get("value", ""))
        elif self.current is not None and tag == "textarea":
            self.textarea = attrs.get("name")
            self.current.setdefault(self.textarea, "")

    def handle_data(self, data):
        if self.textarea:
            self.current[self.textarea] += data

    def handle_endtag(self, tag):
        if tag == "form":
            self.current = None
        elif tag == "textarea":
            self.textarea = None


def forms_of(page):
    reader = FormReader()
    reader.feed(page)
    return reader.forms


def multipart(fields, files):
    boundary = "----quorvel" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                      % (boundary, name, value)).encode())
    for name, (filename, content_type, data) in files.items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: %s\r\n\r\n" % (boundary, name, filename, content_type)).encode() + data + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


class Client:
    def __init__(self, base):
        self.base = base
        self.cookies = http.cookiejar.CookieJar()
        self.redirects = []
        client = self

        class NoteRedirects(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, req, fp, code, msg, headers, newurl):
                client.redirects.append((req.get_method(), code, newurl))
                return super().redirect_request(req, fp, code, msg, headers, newurl)

        # Given to build_opener, the subclass takes the place of the default redirect handler.
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.cookies), NoteRedirects())

    def request(self, path, data=None, content_type=None):
        url = path if path.startswith("http") else self.base + path
        request = urllib.request.Request(url, data=data)
        if content_type:
            request.add_header("Content-Type", content_type)
        try:
            with self.opener.open(request, timeout=REQUEST_TIMEOUT) as answer:
                return answer.status, answer.headers, answer.read(), answer.url
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read(), url

    def page(self, path, data=None, content_type=None, expect=200):
        status, _, body, url = self.request(path, data, content_type)
        text = body.decode("utf-8", "replace")
        check(status == expect, "%s answered %s, not %s:\n%s" % (path, status, expect, text[:1500]))
        return text, url

    def cookie(self, name):
        return [cookie.value for cookie in self.cookies if cookie.name == name]


# ---- the temporary wiki and project --------------------------------------------------------
def make_wiki(work):
    site = os.path.join(work, "wiki")
    shutil.copytree(DOKUWIKI, site, symlinks=True)
    conf = os.path.join(work, "conf")
    shutil.copytree(DOKUWIKI_CONF, conf, symlinks=False, ignore_dangling_symlinks=True,
                    ignore=shutil.ignore_patterns("local.php", "local.protected.php", "*.dist", "apache.conf",
                                                  "lighttpd.conf"))
    data = os.path.join(work, "data")
    for folder in DATA_FOLDERS:
        os.makedirs(os.path.join(data, folder), exist_ok=True)
    os.remove(os.path.join(site, "inc", "preload.php"))
    with open(os.path.join(site, "inc", "preload.php"), "w") as preload:
        preload.write("<?php\n// This copy of the wiki keeps its configuration beside the test's data.\n"
                      "if (!defined('DOKU_CONF')) define('DOKU_CONF', '%s/');\n" % conf)
    with open(os.path.join(conf, "local.php"), "w") as local:
        local.write("<?php\n$conf['title'] = '%s';\n$conf['savedir'] = '%s';\n$conf['useacl'] = 1;\n"
                    "$conf['authtype'] = 'authplain';\n$conf['superuser'] = '@admin';\n"
                    "$conf['userewrite'] = 0;\n$conf['send404'] = 1;\n" % (WIKI_TITLE, data))
    password_hash = subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True, text=True,
                                   check=True).stdout.strip()
    with open(os.path.join(conf, "users.auth.php"), "w") as users:
        users.write("# login:passwordhash:Real Name:email:groups,comma,separated\n"
                    "%s:%s:Quorvel Tester:tester@example.org:admin,user\n" % (USER, password_hash))
    with open(os.path.join(conf, "acl.auth.php"), "w") as acl:
        acl.write("# acl.auth.php\n*\t@ALL\t1\n*\t@user\t8\n")
    return site


def make_wiki_project(binary, work, site, fastcgi):
    project = os.path.join(work, "project")
    port = free_port()
    make_project(binary, project, serving_ini(
        "quorvel-dokuwiki-test-%d" % os.getpid(), site, project, port, "Timeout=60000\n",
        '[CGI0]\nPath=%s\nExtensions=.php\nParams="%%s"\nFastCGI=%d\n' % (PHP_CGI, fastcgi)))
    return project, port


# ---- the checks ----------------------------------------------------------------------------
def check_start_page(client):
    step("the start page")
    status, _, body, _ = client.request("/doku.php?id=start")
    text = body.decode("utf-8", "replace")
    # A topic that does not exist yet answers 404 (send404) with the wiki's page for it.
    check(status == 404 and "This topic does not exist yet" in text and WIKI_TITLE in text,
          "start page: %s\n%s" % (status, text[:1500]))
    for asset in re.findall(r'(?:href|src)="(/lib/exe/(?:css|js)\.php[^"]*)"', text):
        status, headers, body, _ = client.request(html_unescape(asset))
        check(status == 200 and len(body) > 1000, "%s answered %s with %d bytes" % (asset, status, len(body)))
    check(client.cookie("DokuWiki"), "no session cookie after the start page: %s" % list(client.cookies))


def html_unescape(text):
    return text.replace("&amp;", "&")


def check_login(client):
    step("the login form")
    text, _ = client.page("/doku.php?id=start&do=login")
    form = forms_of(text).get("dw__login")
    check(form is not None, "no login form:\n" + text[:2000])
    fields = {name: value for name, value in form.items() if name != "__action__"}
    fields.update(u=USER, p=PASSWORD)
    status, _, body, url = client.request(html_unescape(form["__action__"]) or "/doku.php",
                                          urllib.parse.urlencode(fields).encode())
    text = body.decode("utf-8", "replace")
    check("do=logout" in text, "not logged in after the login form (%s, %s):\n%s" % (status, url, text[:2000]))


def check_edit_and_show(client):
    step("a new page through the edit form")
    text, _ = client.page("/doku.php?id=%s&do=edit" % PAGE_ID)
    form = forms_of(text).get("dw__editform")
    check(form is not None, "no edit form:\n" + text[:2000])
    check(form.get("sectok"), "the edit form has no security token: %s" % sorted(form))
    fields = {name: value for name, value in form.items() if name != "__action__" and not name.startswith("do[")}
    fields["wikitext"] = "====== Quorvel and DokuWiki ======\n\nThis page was saved through **quorvel** " \
                         "and php-cgi. Search word: %s.\n" % SEARCH_WORD
    fields["summary"] = "created by the quorvel test"
    fields["do[save]"] = "1"
    session = client.cookie("DokuWiki")
    redirects_before = len(client.redirects)
    text, url = client.page(html_unescape(form["__action__"]) or "/doku.php",
                            urllib.parse.urlencode(fields).encode(), "application/x-www-form-urlencoded")
    redirects = client.redirects[redirects_before:]
    check(redirects and redirects[0][0] == "POST" and redirects[0][1] in (302, 303),
          "the save was not answered with a redirect: %s" % redirects)
    check("<strong>quorvel</strong>" in text and "Quorvel and DokuWiki" in text,
          "the page after saving (%s):\n%s" % (url, text[:2000]))
    check(client.cookie("DokuWiki") == session, "the session cookie changed while saving")
    text, _ = client.page("/doku.php?id=" + PAGE_ID)
    check("<strong>quorvel</strong>" in text, "the saved page on a new request:\n" + text[:2000])


def check_search(client):
    step("the search, after the page's indexing task")
    deadline = time.monotonic() + REQUEST_TIMEOUT
    while True:
        status, _, _, _ = client.request("/lib/exe/taskrunner.php?id=" + urllib.parse.quote(PAGE_ID))
        check(status == 200, "taskrunner.php answered %s" % status)
        text, _ = client.page("/doku.php?do=search&id=start&q=" + SEARCH_WORD)
        if PAGE_ID.split(":")[1] in text and "search_results" in text:
            return
        # Each run of the task runner does one task; indexing may come after others.
        check(time.monotonic() < deadline, "the search does not find the page:\n" + text[:2000])


def check_media_upload(client):
    step("a picture through the media manager")
    text, _ = client.page("/doku.php?id=%s&do=media&ns=quorvel&tab_files=upload" % PAGE_ID)
    form = forms_of(text).get("dw__upload")
    check(form is not None, "no upload form in the media manager:\n" + text[:2000])
    fields = {name: value for name, value in form.items() if name != "__action__" and name != "upload"}
    fields["mediaid"] = "pixel.png"
    body, content_type = multipart(fields, {"upload": ("pixel.png", "image/png", PICTURE)})
    client.page(html_unescape(form["__action__"]), body, content_type)
    status, headers, data, _ = client.request("/lib/exe/fetch.php?media=quorvel:pixel.png")
    check(status == 200 and data == PICTURE and headers.get("Content-Type", "").startswith("image/png"),
          "fetch.php gave %s, %s, %d bytes" % (status, headers.get("Content-Type"), len(data)))


def main():
    parser = arguments(__doc__.split("\n")[0])
    parser.add_argument("--fastcgi", action="store_true", help="PHP on persistent FastCGI workers")
    args = parser.parse_args()
    if not os.path.isfile(os.path.join(DOKUWIKI, "doku.php")) or not os.path.isdir(DOKUWIKI_CONF):
        print("SKIP: DokuWiki is not installed (Debian package dokuwiki)")
        return SKIP
    if not os.access(PHP_CGI, os.X_OK):
        print("SKIP: php-cgi is not installed")
        return SKIP
    if not quorvel_given(args):
        return 1

    def checks(run):
        site = make_wiki(run.work)
        project, port = make_wiki_project(args.quorvel, run.work, site, args.fastcgi)
        wait_for_port(run.start_quorvel(project), port)
        client = Client("http://127.0.0.1:%d" % port)
        check_start_page(client)
        check_login(client)
        check_edit_and_show(client)
        check_search(client)
        check_media_upload(client)
        if args.fastcgi:
            with open(os.path.join(project, "quorvel.log"), encoding="utf-8", errors="replace") as log:
                text = log.read()
            check("Executing FastCGI" in text and "runs as CGI" not in text and "Executing CGI" not in text,
                  "the pages did not all run on FastCGI workers")

    return run_checks("quorvel-dokuwiki-", args.keep, checks)


if __name__ == "__main__":
    sys.exit(main())
