#!/usr/bin/env python3
"""Four callers on four lines (real veltrin processes on pseudo-terminals)
register one name at once: each answers every question, then all four
confirm together.  A caller told that the name was taken meanwhile chooses
another; every caller then logs off.  Exit status 0 when every call went so;
the transcripts go to standard output."""
import sys

import pexpect

import menu_call as m

BIN, CTL = sys.argv[1], sys.argv[2]
LINES = 4
WAIT = 60  # four lines hash passwords at once on a busy machine
NAME = "Same Name"
LETTERS = {1: "A", 2: "B", 3: "C", 4: "D"}  # names hold no digits

QUESTIONS = [
    (r"register as a new user\? \(y/N\)", "y\r"),
    (r"Your terminal: ", "3\r"),
    (r"full-screen editor\? \(Y/n\)", "n\r"),
    (r"hot keys.*\? \(Y/n\)", "n\r"),
    (r"Lines on your screen: ", "\r"),
    (r"frames.*\? \(y/N\)", "n\r"),
    (r"(Pause|pause).*\? \(Y/n\)", "n\r"),
    (r"Your city and country: ", None),  # the line's own town
    (r"voice phone number: ", "555-1234\r"),
    (r"date of birth \(DD-MM-YY\): ", "01-02-80\r"),
    (r"Choose a password: ", "secret1\r"),
    (r"password again: ", "secret1\r"),
]
CONFIRM = r"correct\? \(Y/n\)"
TAKEN = "registered on another line"
MENU = "your choice: "


def start(line):
    return m.start_line(line, WAIT)


def answer(c, line, until):
    pats = [until] + [p for p, _ in QUESTIONS]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        reply = QUESTIONS[i - 1][1]
        c.send(reply if reply is not None else "Town %s\r" % LETTERS[line])


def main():
    calls = {line: start(line) for line in range(1, LINES + 1)}
    for line, c in calls.items():
        c.expect("full name: ")
        c.send(NAME + "\r")
    for line, c in calls.items():
        answer(c, line, CONFIRM)
    # Every line has answered everything: all confirm at once.
    for c in calls.values():
        c.send("y\r")
    told = 0
    for line, c in calls.items():
        while True:
            i = c.expect([MENU, TAKEN, r"Press Enter", r"\(Y/n\)|\(y/N\)"])
            if i == 0:
                break
            if i == 1:
                told += 1
                c.expect("full name: ")
                c.send("Other Caller %s\r" % LETTERS[line])
            else:
                c.send("\r" if i == 2 else "n\r")
    for c in calls.values():
        c.send("G\r")
        c.expect("Goodbye!")
        c.send("y\r")
    status = 0
    for line, c in calls.items():
        c.expect(pexpect.EOF)
        c.close()
        if c.exitstatus != 0:
            print("\n[line %d ended with status %s]" % (line, c.exitstatus))
            status = 1
    print("\n[%d callers were told the name was taken]" % told)
    return status if told == LINES - 1 else 1


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
