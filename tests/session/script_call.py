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


if __name__ == "__main__":
    try:
        sys.exit({"bulletin": bulletin, "loop": loop, "post": post,
                  "caller-text": caller_text}[m.SCENARIO]() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
