#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the file
areas of the sample system (two areas in two groups, one in both), as a
caller would.  Exit status 0 when the scenario went as expected; the
transcript goes to standard output.  Uses the helpers of menu_call.py."""
import sys

import pexpect

import menu_call as m
from menu_call import fail

FILES = "Files - your choice: "
MORE = r"\[Enter\] more, \[N\] stops: "
QUERY = "Numbers of the files to tag: "
DOWNLOAD = r"\)ownload: "

# With the page pause on: the listings stop at every screenful.
REGISTRATION = [(p, "y" if "ause" in p else a) for p, a in m.REGISTRATION]


def to_menu(c, until=m.CHOICE):
    pats = [until] + [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        c.send(REGISTRATION[i - 1][1])


def through_listing(c, final="\r"):
    """Enter at every page prompt, then `final` at the final query."""
    while c.expect([MORE, QUERY]) == 0:
        c.send("\r")
    c.send(final)
    c.expect(FILES)


def segment(start):
    return "".join(m.SEEN.text)[start:]


def first_call(c):
    c.expect("full name: ")
    c.send("Files Walker\r")
    to_menu(c)
    m.key(c, "F", FILES)
    m.key(c, "]", FILES)  # the second area, which both groups hold
    # FileList: a digit at the page prompt starts the query with it typed.
    mark = len("".join(m.SEEN.text))
    c.send("L")
    c.expect(MORE)
    c.send("1")
    c.expect(QUERY)
    c.send("-3 5\r")
    # The query at the end of the listing: a mask.
    through_listing(c, "*.ZIP\r")
    listing = segment(mark)
    if "01 NOTE01.TXT" not in listing or "TOOL.ZIP" not in listing:
        return fail("the listing did not show the area's files")
    # Global_Search: the shared area once, numbered on from the first area.
    mark = len("".join(m.SEEN.text))
    m.key(c, "S", "look for: ")
    c.send("*.TXT\r")
    through_listing(c)
    found = segment(mark)
    if found.count("NOTE01.TXT") != 1 or "01 README.TXT" not in found or \
            "02 NOTE01.TXT" not in found:
        return fail("the search did not list each area once with one numbering")
    # Scan_NewFiles since a typed date: only the newer files.
    mark = len("".join(m.SEEN.text))
    m.key(c, "N", r"new files since your last call\? \(Y/n\)")
    c.send("n")
    c.expect(r"\(DD-MM-YY\): ")
    c.send("01-01-24\r")
    through_listing(c)
    new = segment(mark)
    if "NEW1.TXT" not in new or "NEW2.TXT" not in new or "NOTE01" in new or "README" in new:
        return fail("the new-files scan did not list only the newer files")
    m.key(c, "Q", m.CHOICE)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def second_call(c):
    c.expect("full name: ")
    c.send("Files Walker\r")
    pats = [r"new files since your last call\? \(Y/n\)", DOWNLOAD] + \
        [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats + [m.CHOICE])
        if i == 0:
            c.send("n")
            continue
        if i == 1:  # the restored list opens the download command: leave it
            c.send("q")
            continue
        if i == len(pats):
            break
        c.send(REGISTRATION[i - 2][1])
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def main():
    c = m.start()
    return first_call(c) if m.SCENARIO == "first" else second_call(c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
