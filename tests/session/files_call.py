#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the file
areas of the sample system (two areas in two groups, one in both), as a
caller would; the steps scenario walks the message and file areas and
groups.  Exit status 0 when the scenario went as expected; the transcript
goes to standard output.  Uses the helpers of menu_call.py."""
import re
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


# The menus' prompts name the current group and area in the steps scenario.
WHERE = r"(Messages|Files) <([^/>]*)/([^>]*)> - your choice: "


def at(c, menu, group, area, key=None, seen_only=None, not_seen=()):
    """Types `key` (when given) and waits for the prompt of `menu`: it must
    name `group` and `area`.  What was shown on the way must hold each of
    `seen_only` and none of `not_seen`."""
    start = m.mark()
    if key is not None:
        c.send(key)
    c.expect(WHERE)
    got = c.match.groups()
    if got != (menu, group, area):
        return fail("after %r: %s <%s/%s>, not %s <%s/%s>" % ((key,) + got + (menu, group, area)))
    shown = m.since(start)
    for text in not_seen:
        if text in shown:
            return fail("after %r the caller saw %r" % (key, text))
    for text in seen_only or ():
        if text not in shown:
            return fail("after %r the caller did not see %r" % (key, text))
    return 0


def choose_from_list(c, key, title, answer, menu, group, area, offered, hidden):
    """A list choice: the `offered` names are shown, the `hidden` ones not;
    `answer` is typed and the prompt of `menu` must name `group` and `area`."""
    start = m.mark()
    c.send(key)
    c.expect(title)
    c.expect("Your choice: ")
    shown = m.since(start)
    for name in offered:
        if name not in shown:
            return fail("the list of %r did not offer %r" % (key, name))
    for name in hidden:
        if name in shown:
            return fail("the list of %r offered %r" % (key, name))
    c.send(answer + "\r")
    return at(c, menu, group, area)


def typed_refused(c, name, text):
    """Type_File of a listed file of the current area is refused for its
    download level, and the file's text is not shown."""
    start = m.mark()
    c.send("T")
    c.expect("File name: ")
    c.send(name + "\r")
    c.expect("security level is too low")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(WHERE)
    if text in m.since(start):
        return fail("the caller was shown %r" % text)
    return 0


def steps():
    """Message and file areas and groups stepped, chosen from the lists and
    by number; the prompts name where the caller is."""
    c = m.start()
    c.expect("full name: ")
    c.send("Steps Walker\r")
    to_menu(c)
    checks = [
        # Message areas in the first group: an area the caller may not see
        # and one of another group are stepped over; the ends stop.
        lambda: at(c, "Messages", "Local areas", "General chat", "M"),
        lambda: at(c, "Messages", "Local areas", "General chat", "["),
        lambda: at(c, "Messages", "Local areas", "Second area", "]"),
        lambda: at(c, "Messages", "Local areas", "Second area", "]"),
        # Groups: the staff group is stepped over, the first area of the
        # new group becomes current; the ends stop.
        lambda: at(c, "Messages", "Net areas", "Net only area", ">"),
        lambda: at(c, "Messages", "Net areas", "Net only area", ">"),
        lambda: at(c, "Messages", "Net areas", "Second area", "]"),
        lambda: at(c, "Messages", "Local areas", "General chat", "<"),
        lambda: at(c, "Messages", "Local areas", "General chat", "<"),
        # A message area by its record number, seen or not; a number that
        # names no area changes nothing.
        lambda: at(c, "Messages", "Local areas", "Hidden area", "X"),
        lambda: at(c, "Messages", "Local areas", "Hidden area", "Z"),
        lambda: at(c, "Files", "General files", "General files", "QF"),
        # File groups stepped, the staff group passed over.
        lambda: at(c, "Files", "General files", "General files", "<"),
        lambda: at(c, "Files", "Extra files", "Extra only", ">"),
        lambda: at(c, "Files", "Extra files", "Extra only", ">"),
        lambda: at(c, "Files", "Extra files", "Texts", "]"),
        lambda: at(c, "Files", "General files", "General files", "<"),
        # The group list offers the groups the caller may see; the choice
        # makes the group's first area current.
        lambda: choose_from_list(c, "C", "Choose a file group", "2", "Files", "Extra files",
                                 "Extra only", ["General files", "Extra files"],
                                 ["Staff files"]),
        # The area list offers the group's areas the caller may see; an
        # answer beyond the list changes nothing.
        lambda: choose_from_list(c, "A", "Choose a file area", "3", "Files", "Extra files",
                                 "Extra only", ["Extra only", "Texts"],
                                 ["Hidden files", "General files"]),
        lambda: choose_from_list(c, "A", "Choose a file area", "2", "Files", "Extra files",
                                 "Texts", ["Extra only", "Texts"], ["Hidden files"]),
        # By record number: an area, a group (the area stays), none.
        lambda: at(c, "Files", "Extra files", "Hidden files", "X"),
        lambda: at(c, "Files", "General files", "Hidden files", "Y"),
        lambda: at(c, "Files", "General files", "Hidden files", "Z"),
        # Set by number, the area's files are still beyond the caller's
        # download level: a listed one is not typed.
        lambda: typed_refused(c, "secret.txt", "The secret text"),
    ]
    for check in checks:
        if check() != 0:
            return 1
    c.send("Q")
    c.expect(m.CHOICE)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def main():
    if m.SCENARIO == "steps":
        return steps()
    c = m.start()
    return first_call(c) if m.SCENARIO == "first" else second_call(c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
