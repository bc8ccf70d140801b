#!/usr/bin/env python3
"""Lists the services this build makes and the ones it only keeps a place for, from the source.

src/app/uServiceCreation.cpp creates every service in its fixed order; a service whose class
derives from TUnbuiltService (src/services/core/uUnbuiltService.h) is a placeholder that only says
it is not available. The README's list sits between the two marker lines below.

Usage: tools/list-services.py            print the list
       tools/list-services.py --check    fail when README.md's list differs from the source
       tools/list-services.py --update   rewrite README.md's list
"""
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- service list: made by tools/list-services.py --update -->"
END = "<!-- end of service list -->"


def services():
    creation = (ROOT / "src/app/uServiceCreation.cpp").read_text()
    headers = {}
    for include in re.findall(r'#include "([^"]+Service\.h)"', creation):
        headers[pathlib.Path(include).stem[1:]] = ROOT / "src" / include
    for name in re.findall(r"std::make_unique<T(\w+)>", creation):
        header = headers[name].read_text()
        unbuilt = re.search(r"public\s+TUnbuiltService\b", header) is not None
        asks = []
        for kind, args in re.findall(r'GovernedBy(Flag|Section|Value|AnySection)\(([^)]*)\)', header):
            words = re.findall(r'"([^"]+)"', args)
            if kind == "Flag":
                asks.append("`[%s] %s=1`" % (words[0], words[1]))
            elif kind == "Value":
                asks.append("`[%s] %s`" % (words[0], words[1]))
            else:
                asks.extend("`[%s]`" % w for w in words)
        yield name.removesuffix("Service"), unbuilt, asks


def listing():
    built, unbuilt = [], []
    for name, placeholder, asks in services():
        if not placeholder:
            built.append(name)
        else:
            unbuilt.append("%s (%s)" % (name, " or ".join(asks) if asks else "on every start"))
    def item(text):
        return textwrap.fill(text, width=100, subsequent_indent="  ", break_long_words=False,
                             break_on_hyphens=False)

    return "\n".join([
        BEGIN,
        item("- Built: " + ", ".join(built) + "."),
        item("- Not built yet (what in `http.ini` asks for it): " + ", ".join(unbuilt) + "."),
        END,
    ])


def main():
    text = listing()
    if len(sys.argv) == 1:
        print(text)
        return 0
    readme_path = ROOT / "README.md"
    readme = readme_path.read_text()
    pattern = re.compile(re.escape(BEGIN) + r".*?" + re.escape(END), re.S)
    if not pattern.search(readme):
        print("README.md has no service list (%s ... %s)" % (BEGIN, END), file=sys.stderr)
        return 1
    if sys.argv[1] == "--check":
        if pattern.search(readme).group(0) != text:
            print("README.md's service list differs from src/app/uServiceCreation.cpp: "
                  "run tools/list-services.py --update", file=sys.stderr)
            return 1
        return 0
    if sys.argv[1] == "--update":
        readme_path.write_text(pattern.sub(lambda _: text, readme))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
