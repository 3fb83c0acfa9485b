#!/usr/bin/env python3
"""The keys of a Linux terminal, as a stock telnet caller in tmux sends them
to the sample system on the TCP virtual modem (tmux send-keys with the key
names: BSpace, Left, DC, Home, End): a new caller types the name with
Backspace and Delete, overtypes the screen lines' default, writes a
message in the full-screen editor with Home and End and one in the line
editor with Backspace, and leaves an empty tag list's file prompt with
Enter.  Each screen is read back with capture-pane; the records are the
test's to read.  Exit status 0 when every screen read right."""
import os
import re
import subprocess
import sys
import time

from freeport import free_port
from tmux_screen import Failed, keys, run, screen, setup, show, tmux, wait_for, wait_until

BIN, CTL = sys.argv[1:3]
ROOT = os.path.dirname(CTL)
WAIT = 30
setup("keys", WAIT)
NAME = "Kez Tester"


def start_node():
    port = free_port()
    env = "HOME=%s XDG_CONFIG_HOME=%s VELTRIN_UI=none VELTRIN_PORT1=tcp:%d" % (ROOT, ROOT, port)
    tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "node",
         "cd %s && env %s %s -N1 -K%s; echo NODE-ENDED; sleep 60" % (ROOT, env, BIN, CTL))
    return port


def last_line(s):
    lines = s.rstrip().splitlines()
    return lines[-1] if lines else ""


def no_sequence_text(s, where):
    # A key read as Escape and text would leave "[3~", "[1~" or "[4~".
    if re.search(r"\[[1-6]~|\[[A-D]|O[HF]", s):
        print(s)
        raise Failed("a key sequence shown as text " + where)


def connect(port):
    """Telnet calls until the node answers: its listener may be a moment late."""
    deadline = time.monotonic() + WAIT
    while True:
        tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "caller",
             "telnet 127.0.0.1 %d; sleep 60" % port)
        s = wait_until("caller", lambda s: "full name:" in s or "onnection refused" in s
                       or "closed" in s, "the name prompt")
        if "full name:" in s:
            return
        tmux("kill-session", "-t", "caller")
        if time.monotonic() > deadline:
            raise Failed("the node never answered")
        time.sleep(0.5)


def name_prompt():
    wait_for("caller", r"Enter your full name:")
    # Backspace (DEL), Delete under the cursor, Home and End at a prompt.
    keys("caller", "-l", NAME + "q")
    keys("caller", "Left", "DC")
    keys("caller", "-l", "xy")
    keys("caller", "BSpace", "BSpace", "Home", "End")
    s = wait_for("caller", r"Enter your full name: " + NAME + r"\s*$")
    show("the name typed", s)
    no_sequence_text(s, "at the name prompt")
    keys("caller", "Enter")
    s = wait_for("caller", r"You entered the name " + NAME + r"\b")
    show("the name entered", s)


def changed_after(s, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and screen("caller") == s:
        time.sleep(0.1)


def register():
    """Every question of the registration; the screen lines' 24 is typed
    over with 30."""
    answers = [
        # Without hot keys (until they are chosen) an answer is a line.
        (r"register as a new user\?", ["y", "Enter"]),
        (r"Your terminal:\s*$", ["1", "Enter"]),
        (r"full-screen editor\?", ["y", "Enter"]),
        (r"hot keys.*\?", ["y", "Enter"]),
        (r"frames.*\?", ["n"]),
        (r"[Pp]ause.*\?", ["n"]),
        (r"city and country:\s*$", ["Springfield", "Enter"]),
        (r"voice phone number:\s*$", ["555-1234", "Enter"]),
        (r"date of birth.*:\s*$", ["01-02-80", "Enter"]),
        (r"Choose a password:\s*$", ["secret1", "Enter"]),
        (r"password again:\s*$", ["secret1", "Enter"]),
        (r"correct\?", ["y"]),
        (r"Press Enter", ["Enter"]),
        (r"\?", ["n"]),
    ]
    lines_done = False
    deadline = time.monotonic() + 4 * WAIT
    while time.monotonic() < deadline:
        s = screen("caller")
        last = last_line(s)
        if "Main menu" in last and "your choice:" in last:
            if not lines_done:
                raise Failed("the screen lines were never asked")
            return
        if re.search(r"Lines on your screen: +24$", last):
            keys("caller", "-l", "30")
            s = wait_for("caller", r"Lines on your screen: +30$")
            show("24 typed over", s)
            keys("caller", "Enter")
            lines_done = True
        else:
            for pattern, k in answers:
                if re.search(pattern, last):
                    answer(k)
                    break
            else:
                time.sleep(0.2)
                continue
        # the next screen, not the one just answered
        changed_after(s)
    raise Failed("the registration did not reach the main menu")


def answer(k):
    """Keys for the caller: a list of literal text and key names ("Enter")."""
    for item in k:
        if item in ("Enter", "BSpace", "Left", "DC", "Home", "End"):
            keys("caller", item)
        else:
            keys("caller", "-l", item)


def menu(key, pattern):
    keys("caller", "-l", key)
    return wait_for("caller", pattern)


def post(subject, body_keys):
    menu("P", r"To +:\s*$")
    answer(["All", "Enter"])
    wait_for("caller", r"Subject:\s*$")
    answer([subject, "Enter"])
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        last = last_line(screen("caller"))
        if re.search(r"private\?|instead of typing it\?", last):
            keys("caller", "-l", "n")
            wait_until("caller", lambda t: last_line(t) != last, "the next question")
            continue
        if "Ctrl" in screen("caller") or re.search(r" 1:\s*$", last):
            break
        time.sleep(0.2)
    body_keys()


def back_to_messages():
    """After a message is stored: past its notice to the messages menu."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        last = last_line(screen("caller"))
        if re.search(r"Messages.*your choice:\s*$", last):
            return
        if "Press Enter" in last:
            keys("caller", "Enter")
            changed_after(screen("caller"))
        time.sleep(0.2)
    raise Failed("the messages menu after the message was stored")


def full_screen_message():
    def body():
        wait_for("caller", r"Ctrl")
        keys("caller", "-l", "hello worldd")
        keys("caller", "BSpace", "Home")
        keys("caller", "-l", "X")
        keys("caller", "End")
        keys("caller", "-l", "!")
        s = wait_for("caller", r"Xhello world!")
        show("the full-screen editor", s)
        no_sequence_text(s, "in the full-screen editor")
        if "Are you sure" in s:
            raise Failed("Home or End read as Escape")
        keys("caller", "C-z")
        back_to_messages()
    post("Keys one", body)


def line_editor_message():
    def body():
        wait_for("caller", r" 1:\s*$")
        keys("caller", "-l", "typoo")
        keys("caller", "BSpace")
        s = wait_for("caller", r" 1: typo$")
        show("the line editor", s)
        keys("caller", "Enter")
        wait_for("caller", r" 2:\s*$")
        keys("caller", "Enter")
        wait_for("caller", r"\[S\]ave")
        keys("caller", "-l", "S")
        back_to_messages()
    post("Keys two", body)


def main():
    port = start_node()
    connect(port)
    name_prompt()
    register()

    # The files menu's screen is cleared first: it starts at the top left.
    s = menu("F", r"Files.*your choice:\s*$")
    show("files menu", s)
    if not s.splitlines()[0].startswith("  File areas"):
        raise Failed("the screen after a clear does not start at row 1, column 1")
    # An empty tag list goes straight to the file prompt; Enter leaves it.
    menu("D", r"File to add to the list:\s*$")
    keys("caller", "Enter")
    s = wait_for("caller", r"Files.*your choice:\s*$")
    show("Enter at the file prompt", s)
    menu("Q", r"Main menu.*your choice:\s*$")

    menu("M", r"Messages.*your choice:\s*$")
    full_screen_message()
    menu("Q", r"Main menu.*your choice:\s*$")
    # The full-screen editor off again, from the main menu.
    menu("D", r"full-screen editor\?")
    keys("caller", "-l", "n")
    wait_for("caller", r"Main menu.*your choice:\s*$")
    menu("M", r"Messages.*your choice:\s*$")
    line_editor_message()
    menu("Q", r"Main menu.*your choice:\s*$")
    menu("G", r"Log off now\?")
    keys("caller", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


run(main)
