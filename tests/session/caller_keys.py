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
import sys

import tmux_caller
from tmux_caller import back_to_messages, connect, menu, post, register, run, start_node
from tmux_screen import Failed, keys, setup, show, wait_for

BIN, CTL = sys.argv[1:3]
ROOT = os.path.dirname(CTL)
WAIT = 30
setup("keys", WAIT)
tmux_caller.WAIT = WAIT
NAME = "Kez Tester"


def no_sequence_text(s, where):
    # A key read as Escape and text would leave "[3~", "[1~" or "[4~".
    if re.search(r"\[[1-6]~|\[[A-D]|O[HF]", s):
        print(s)
        raise Failed("a key sequence shown as text " + where)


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


def type_screen_lines(s):
    """The screen lines' 24 typed over with 30."""
    keys("caller", "-l", "30")
    s = wait_for("caller", r"Lines on your screen: +30$")
    show("24 typed over", s)
    keys("caller", "Enter")
    return s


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
    port = start_node(ROOT, BIN, CTL)
    connect(port)
    name_prompt()
    register(type_screen_lines)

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
