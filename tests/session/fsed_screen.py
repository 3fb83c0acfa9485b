#!/usr/bin/env python3
"""The full-screen editor as a stock telnet caller at 80x24 in tmux uses it
(screens read back with capture-pane): a new caller posts a message whose
first line, already close to the margin, gets words inserted at its start
above a second line ended with Enter, then answers that message with its
quote.  After each the stored text (read from the JAM base) must be what
the editor's window showed, line for line; the reply's cursor starts below
the quote.  Exit status 0 when every screen and text read right."""
import os
import re
import sys
import time

import tmux_caller
from tmux_caller import answer, back_to_messages, connect, menu, post, register, run
from tmux_caller import start_node, to_editor
from tmux_screen import Failed, keys, screen, setup, show, tmux, wait_for, wait_until

BIN, CTL = sys.argv[1:3]
ROOT = os.path.dirname(CTL)
WAIT = 30
setup("fsed", WAIT)
tmux_caller.WAIT = WAIT
NAME = "Peer Tester"
FOOTER = "-" * 70
STATUS_ROW = 22  # 0-based: row 23 holds the editor's key line

FIRST = "first line that is long enough to come close to the right margin of the page"
SECOND = "SECONDLINE stays alone"
INSERT = "INSERTED WORDS HERE "
REPLY = "Reply text under the quote."


def cursor():
    x, y = tmux("display-message", "-p", "-t", "caller", "#{cursor_x} #{cursor_y}").split()
    return int(x), int(y)


def window(s):
    """The rows of the editor's window: from under the header's footer
    rule to the key line, without the empty rows at its end."""
    lines = s.split("\n")
    rules = [i for i, l in enumerate(lines) if l.rstrip() == FOOTER]
    if len(rules) < 2:
        print(s)
        raise Failed("no message header above the editor")
    rows = [l.rstrip() for l in lines[rules[1] + 1:STATUS_ROW]]
    while rows and not rows[-1]:
        rows.pop()
    return rules[1] + 1, rows


def cursor_after(text, what):
    """The screen once the cursor stands right after `text`: the editor
    places the cursor last, so a screen read after that cursor is whole."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        x, y = cursor()
        s = screen("caller")
        lines = s.split("\n")
        if y < len(lines) and lines[y][:x].endswith(text):
            return s
        time.sleep(0.1)
    print(screen("caller"))
    raise Failed("never on the caller screen: " + what)


def stored_texts():
    """The body lines of every message in the JAM area, oldest first: its
    text up to the tear line, split at the line ends."""
    with open(os.path.join(ROOT, "msgbase", "general.jdt"), "rb") as f:
        data = f.read().decode("cp866")
    texts = []
    for chunk in re.split(r"\r \* Origin:[^\r]*\r?", data):
        if "\r--- " not in "\r" + chunk:
            continue
        body = ("\r" + chunk).split("\r--- ")[0][1:]
        lines = body.split("\r")
        while lines and not lines[-1]:
            lines.pop()
        texts.append(lines)
    return texts


def same_text(shown, which):
    texts = stored_texts()
    if len(texts) < which:
        raise Failed("message %d was not stored: %r" % (which, texts))
    stored = texts[which - 1]
    print("==== stored message %d\n%s" % (which, "\n".join(stored)))
    if stored != shown:
        raise Failed("message %d stored otherwise than the screen showed it:\n"
                     "shown  %r\nstored %r" % (which, shown, stored))


def insert_above_a_hard_line():
    def body():
        wait_for("caller", r"Ctrl-Z saves")
        answer([FIRST, "Enter", SECOND, "Up", "Home", INSERT])
    post("Margins", body)
    s = cursor_after(INSERT, "the inserted words")
    show("the words inserted above the second line", s)
    top, rows = window(s)
    if SECOND not in rows or rows[-1] != SECOND:
        raise Failed("the line ended with Enter did not stay alone: %r" % rows)
    if not rows[0].startswith(INSERT + "first") or not rows[1].endswith("of the page"):
        raise Failed("the first line did not wrap into a line of its own: %r" % rows)
    keys("caller", "C-z")
    back_to_messages()
    same_text(rows, 1)


def reply_under_the_quote():
    menu("R", r"Pause after each message\?")
    keys("caller", "-l", "y")
    s = wait_for("caller", r"\[Q\]uit: *$")
    keys("caller", "-l", "R")
    to_editor([(r"another area\?", ["n"]), (r"Subject.*:", ["Enter"]),
               (r"Quote the message.*\?", ["y"])])
    s = wait_for("caller", r"^PT> SECONDLINE stays alone", "the quote in the editor")
    show("the quote in the editor", s)
    # Where the reply lands is where the cursor started.
    answer([REPLY])
    s = cursor_after(REPLY, "the reply typed")
    show("the reply under the quote", s)
    top, rows = window(s)
    quoted = [r for r in rows if r.startswith("PT> ")]
    if len(quoted) < 3 or rows[-1] != REPLY or \
            any(r and not r.startswith("PT> ") for r in rows[:-1]):
        raise Failed("the reply did not start on a line of its own under the quote: %r"
                     % rows)
    keys("caller", "C-z")
    wait_for("caller", r"\[Q\]uit: *$")
    same_text(rows, 2)
    keys("caller", "-l", "Q")
    wait_for("caller", r"Messages.*your choice:\s*$")


def main():
    port = start_node(ROOT, BIN, CTL, rows=24)
    connect(port, rows=24)
    keys("caller", "-l", NAME)
    keys("caller", "Enter")
    register()
    menu("M", r"Messages.*your choice:\s*$")
    insert_above_a_hard_line()
    reply_under_the_quote()
    menu("Q", r"Main menu.*your choice:\s*$")
    menu("G", r"Log off now\?")
    keys("caller", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


run(main)
