#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the sample
system's scripts, as a caller would.  Exit status 0 when the scenario went
as expected; the transcript goes to standard output.  Uses the helpers of
menu_call.py."""
import os
import re
import sys
import time

import pexpect

import menu_call as m
from menu_call import fail

BOARD_BACK = "Back"


def bulletin():
    c = m.start()
    c.expect("The logo script greets you.")
    m.logon(c, "Script Walker")
    m.key(c, "B", "The board", BOARD_BACK)
    m.key(c, "B", r"Press Enter to return to the board\.")
    c.send("\r")
    c.expect(r"Your word for the next caller \(Enter for none\): ")
    c.send("Hello from the test\r")
    c.expect("the next caller will read it")
    c.expect(BOARD_BACK)
    m.key(c, "Q", m.MAIN, m.CHOICE)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    c.expect("The logoff script says goodbye.")
    # The logoff script then fails: "onerror" tells the caller.
    c.expect("Sorry, a script went wrong here")
    return m.ended(c)


def loop():
    c = m.start()
    c.expect("full name: ")
    c.send("Loop Walker\r")
    m.to_menu(c, "The start script loops now.")
    # The caller hangs up while the script loops.
    os.close(c.child_fd)
    deadline = time.monotonic() + m.WAIT
    while os.waitpid(c.pid, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            return fail("the program did not end at the hang-up")
        time.sleep(0.1)
    return 0


def post():
    """The start script posts a message, lets the caller choose the message
    area from the list, posts a netmail there and writes a message in the
    area chosen."""
    c = m.start()
    c.expect("full name: ")
    c.send("Post Walker\r")
    m.to_menu(c, "Choose an area now.")
    c.expect("Choose a message area: ")
    c.expect("Your choice: ")
    c.send("2\r")
    c.expect("The area is now Netmail area")
    m.to_menu(c)
    return m.log_off(c)


ANSWER = '--opt \\12RED %04 $BBSN *N "x y"'
WORD = "\\12GREEN $NAME"


def bulletin_word(c, shown, word):
    """The bulletin from the board: the last caller's word as `shown`, and
    `word` left for the next one (none when empty)."""
    m.key(c, "B", "The board", BOARD_BACK)
    m.key(c, "B", r"Press Enter to return to the board\.")
    c.send("\r")
    c.expect(re.escape("The last caller's word: " + shown))
    c.expect(r"Your word for the next caller \(Enter for none\): ")
    if word:
        # A word naming a screen file is asked for again.
        c.send("$FILE:logo\r")
        c.expect(r"may not hold \$EXEC or \$FILE")
        c.send(word + "\r")
        c.expect("the next caller will read it")
    else:
        c.send("\r")
    c.expect(BOARD_BACK)
    m.key(c, "Q", m.MAIN, m.CHOICE)
    return m.log_off(c)


def caller_text():
    """What callers type comes back as text: an answer of the start script
    (a caller's $EXEC asked again), the word a caller left in the bulletin
    earlier, and the word this caller leaves for the next one."""
    c = m.start()
    c.expect("full name: ")
    c.send("Text Walker\r")
    m.to_menu(c, "Your answer: ")
    c.send("$EXEC:onerror\r")
    c.expect(r"may not hold \$EXEC or \$FILE")
    c.send(ANSWER + "\r")
    # The script's own $BBSN expands, the caller's stays text.
    c.expect(re.escape("You answered <" + ANSWER + "> on Veltrin Sample BBS."))
    c.expect(re.escape("Noted: " + ANSWER))
    m.to_menu(c)
    if bulletin_word(c, "Old Caller: $EXEC:onerror \\12RED %04 $BBSN", WORD) != 0:
        return fail("the first call did not end well")
    c = m.start()
    c.expect("full name: ")
    c.send("Next Walker\r")
    m.to_menu(c, "Your answer: ")
    c.send("\r")
    m.to_menu(c)
    return bulletin_word(c, "Text Walker: " + WORD, "")


QUERY = "Numbers of the files to tag: "
SHELL_PROMPT = r"\n(?:\x1b\[[0-9;]*m)*[A-Z]:/[^\r\n>]*>"
LISTING = [(QUERY, "\r"), (r"\[Enter\] more, \[N\] stops: ", "\r"), ("Press Enter", "\r")]


def through(c, until, answers=(), once=False):
    """Answers the prompts of `answers` (pattern, keys) until `until` is
    shown, with `once` each at most once (a redrawn prompt is not asked
    again); what was shown on the way (as matched, not what was read
    ahead)."""
    shown = ""
    answers = list(answers)
    while True:
        i = c.expect([until] + [p for p, _ in answers])
        shown += c.before + c.after
        if i == 0:
            return shown
        c.send(answers[i - 1][1])
        if once:
            del answers[i - 1]


def commands():
    """A script from the main menu runs commands of every kind; what each
    shows is checked between the script's markers."""
    c = m.start()
    c.expect("full name: ")
    c.send("Command Walker\r")
    m.to_menu(c)
    # An ANSI terminal, where the cursor can be put anywhere; then the script.
    m.key(c, "E", "Your terminal: ")
    c.send("1")
    m.to_menu(c)
    m.key(c, "K", "==CLEAR==")
    shown = through(c, "Two keys: ")
    at = shown.find("The shown screen file.")
    if at < 0 or "\x1b[2J" not in shown[:at]:
        return fail("the screen was not cleared before the screen file was shown")
    # Two keys at once: the second waits while the first is read.  A key is
    # the caller's text: "|" stays a bar, no line break.
    c.send("|x")
    for line in ["Keys <|><x> waiting 1 then 0", "Cursor at 10,5", "Lower: mixed case",
                 "Users 1 0 flags 1 0", "Doomed 1 0"]:
        c.expect(re.escape(line))
    checks = [
        ("FILELIST", LISTING, ["README.TXT", "FRESH.TXT"], ["RAWONLY"]),
        ("SHOWRAWDIR", LISTING, ["RAWONLY"], []),
        ("GLOBALSEARCH",
         [("File name or mask to look for: ", "FRESH*\r")] + LISTING, ["FRESH.TXT"],
         ["README.TXT"]),
        ("NEWFILESSINCE", LISTING, ["FRESH.TXT"], ["README.TXT"]),
        ("NEWFILESSINCELAST", LISTING, ["FRESH.TXT"], ["README.TXT"]),
        ("NEWS", LISTING, ["The sample system is open."], []),
        ("USERINFO", LISTING, ["Command Walker", "Springfield"], []),
        ("HATCHWAY", [(SHELL_PROMPT, "exit\r")], ["Command processor for"], []),
        ("TELNET", [("Hostname: ", "\r")], ["Hostname: "], []),
        # The sysop is away: no comment is left.
        ("PAGESYSOP", [(r"not around just now\. Leave a message for the sysop\?", "n")],
         ["Paging the sysop, please wait..."], []),
        # By record number, whether the caller may see it or not; a number
        # that names nothing changes nothing.
        ("AREAS", [], ["Areas Texts/Extra files/Second area/Net areas"], []),
        ("WRITEMSG", [("To     : ", "Sysop\r"), ("Subject: ", "From a script\r"),
                      (r"Make this message private\?", "n"),
                      (r"instead of typing it\?", "n"),
                      (r"1: ", "Written in a script\r"), (r"2: ", "\r"),
                      (r"\[S\]ave, \[A\]bort", "S"), ("Press Enter", "\r")],
         ["Your message has been saved"], []),
    ]
    c.expect("==FILELIST==")
    for i, (name, answers, seen, not_seen) in enumerate(checks):
        until = "==%s==" % (checks[i + 1][0] if i + 1 < len(checks) else "END")
        shown = through(c, until, answers, name == "WRITEMSG").upper()
        for text in seen:
            if text.upper() not in shown:
                return fail("%s did not show %r" % (name, text))
        for text in not_seen:
            if text.upper() in shown:
                return fail("%s showed %r" % (name, text))
    m.to_menu(c)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return m.ended(c)


if __name__ == "__main__":
    try:
        sys.exit({"bulletin": bulletin, "loop": loop, "post": post,
                  "caller-text": caller_text, "commands": commands}[m.SCENARIO]() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
