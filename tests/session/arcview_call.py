#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal to the archive view
command of a file area of the test's own, as a caller would: a ZIP listed
with its heading and rule and paged, a text file and a damaged RAR refused.
Exit status 0 when it went as expected; the transcript goes to standard
output.  Uses the helpers of menu_call.py."""
import sys

import pexpect

import menu_call as m
from menu_call import fail, mark, since

FILES = "Files - your choice: "
QUERY = "Name of the archive to look into: "
MORE = r"More \(Y/n\)"
NOT_ARCHIVE = "That is not an archive."
RULE = "\xc4" * 42 + " " + "\xc4" * 8 + " " + "\xc4" * 11 + " " + "\xc4" * 12

# With the page pause on: the listing stops at every screenful.
REGISTRATION = [(p, "y" if "ause" in p else a) for p, a in m.REGISTRATION]


def to_menu(c, until=m.CHOICE):
    pats = [until] + [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        c.send(REGISTRATION[i - 1][1])


def view(c, name):
    """Asks for `name`; the text shown until the files prompt comes back,
    and the number of page pauses on the way."""
    start = mark()
    m.key(c, "V", QUERY)
    c.send(name + "\r")
    pauses = 0
    while True:
        i = c.expect([MORE, "Press Enter", FILES])
        if i == 0:
            pauses += 1
            c.send("y")
        elif i == 1:
            c.send("\r")
        else:
            return since(start), pauses


def main():
    c = m.start()
    c.expect("full name: ")
    c.send("Arc Viewer\r")
    to_menu(c)
    m.key(c, "F", FILES)
    m.key(c, "]", FILES)  # the archives area
    shown, pauses = view(c, "tool.zip")
    if "Archive: TOOL.ZIP (PK(un)zip 3.0)" not in shown:
        return fail("no heading with the name and the type")
    # The heading names the columns of the lines under it.
    if "Name" + " " * 38 + " Date     Size        Packed" not in shown or RULE not in shown:
        return fail("no column heading or rule")
    if "entry01.txt" not in shown or "entry30.txt" not in shown:
        return fail("not every entry was listed")
    if pauses < 1:
        return fail("the listing did not pause at a screenful")
    # An entry line: name in 42 columns, the date by DATE_MASK, the sizes.
    if "entry05.txt" + " " * 31 + " 04-03-21" not in shown:
        return fail("the entry line is not laid out in its columns")
    # Entry names are outside text: shown as they are, never expanded.
    if "A|B$DATE\\12.txt" not in shown:
        return fail("the entry name with markup was not shown as it is")
    if "\x1b[2J" in shown or "ESC_[2J" not in shown.upper():
        return fail("a control byte of an entry name reached the terminal")
    for name in ("notes.txt", "broken.rar"):
        shown, _ = view(c, name)
        if NOT_ARCHIVE not in shown or "Archive: " in shown:
            return fail(name + " was not refused as no archive")
    m.key(c, "Q", m.CHOICE)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
