#!/usr/bin/env python3
"""Screens at 80x24 in tmux, read back with capture-pane.  "frames": a new
caller with stock telnet (its output read as code page 866,
cp866_pty.py) registers with input frames, edits a line in the line editor
and sits at the edited line until the inactivity warning comes: every frame
on every screen is whole, and every text stands inside a frame's input row
or outside the frames.  "local": the sysop logs on at the node's own
terminal, and at every prompt the cursor shows where the typing goes; the
window's top line names its pages and keys.
Arguments after the program and the control file: the scenario, and for
"local" the caller's name and password.  Exit status 0 when every screen
read right."""
import os
import re
import sys
import time

from freeport import free_port
from tmux_screen import Failed, keys, run, screen, setup, show, tmux, wait_for, wait_until

BIN, CTL, SCENARIO = sys.argv[1:4]
EXTRA = sys.argv[4:]
ROOT = os.path.dirname(CTL)
HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 30
setup("frames", WAIT)
ENV = "HOME=%s XDG_CONFIG_HOME=%s" % (ROOT, ROOT)

TOP = "╓" + "─" * 76 + "╖"
BOTTOM = "╙" + "─" * 76 + "╜"


def frames_whole(s, where):
    """Every frame on the screen whole: its top, one input row and its
    bottom, each alone on its line; no frame character anywhere else."""
    lines = s.split("\n")
    i = 0
    count = 0
    while i < len(lines):
        line = lines[i].rstrip()
        if not re.search("[╓╖╙╜║─]", line):
            i += 1
            continue
        if line == "-" * len(line) or set(line) <= set("-─"):
            i += 1  # a separator line of the message header
            continue
        ok = (line == TOP and i + 2 < len(lines)
              and re.fullmatch("║ .{74} ║", lines[i + 1].rstrip("\n"))
              and lines[i + 2].rstrip() == BOTTOM)
        if not ok:
            print(s)
            raise Failed("a frame broken %s, at row %d: %r" % (where, i + 1, line))
        count += 1
        i += 3
    if count == 0:
        print(s)
        raise Failed("no frame %s" % where)
    return count


def frame_rows(s):
    """The input rows of the frames on the screen, each without its sides."""
    return [l[2:-2].strip() for l in s.split("\n") if re.fullmatch("║ .{74} ║", l)]


def cursor(who):
    out = tmux("display-message", "-p", "-t", who, "#{cursor_flag} #{cursor_x} #{cursor_y}")
    flag, x, y = out.split()
    return flag == "1", int(x), int(y)


def cursor_after(who, text):
    """The cursor shows just after `text` (a pattern ending the text left of
    it) on the screen."""
    def ok(s):
        shown, x, y = cursor(who)
        lines = s.split("\n")
        # capture-pane leaves out the blanks at a line's end
        return shown and y < len(lines) and re.search(text + "$", lines[y][:x].ljust(x))
    try:
        return wait_until(who, ok, "the cursor after " + repr(text))
    except Failed:
        raise Failed("the cursor after %r: shown, column, row = %s" % (text, cursor(who)))


def last_line(s):
    lines = s.rstrip().splitlines()
    return lines[-1] if lines else ""


def step(pattern, *k):
    s = wait_for("caller", pattern)
    keys("caller", *k)
    return s


def changed_after(who, s, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and screen(who) == s:
        time.sleep(0.1)


def start_node(args, ui_none):
    port = free_port()
    env = ENV + " VELTRIN_PORT1=tcp:%d" % port + (" VELTRIN_UI=none" if ui_none else " TERM=screen")
    tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "node",
         "cd %s && env %s %s -N1 -K%s %s; echo NODE-ENDED; sleep 60" % (ROOT, env, BIN, CTL, args))
    return port


def connect(port):
    """Telnet calls until the node answers: its listener may be a moment late."""
    deadline = time.monotonic() + WAIT
    while True:
        tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "caller",
             "python3 %s/cp866_pty.py telnet 127.0.0.1 %d; sleep 60" % (HERE, port))
        s = wait_until("caller", lambda s: "full name:" in s or "onnection refused" in s
                       or "closed" in s, "the name prompt")
        if "full name:" in s:
            return
        tmux("kill-session", "-t", "caller")
        if time.monotonic() > deadline:
            raise Failed("the node never answered")
        time.sleep(0.5)


def framed_answer(prompt, text):
    """A question asked in a frame: the frames whole before and after."""
    s = wait_for("caller", prompt + r" +║")
    frames_whole(s, "at " + repr(prompt))
    keys("caller", "-l", text)
    keys("caller", "Enter")
    changed_after("caller", s)


def frames():
    connect(start_node("", True))
    step(r"full name:", "-l", "Fran Framer")
    keys("caller", "Enter")
    # A terminal that answered the ANSI check gets the question as a bar,
    # which takes its key alone.
    if "(y/N)" in step(r"new user\?( \(y/N\)|  Yes +No)", "-l", "y"):
        keys("caller", "Enter")
    step(r"Your terminal: *$", "-l", "1")
    keys("caller", "Enter")
    step(r"full-screen editor\?  Yes", "-l", "n")
    step(r"hot keys.*  Yes", "-l", "y")
    step(r"Lines on your screen: +24", "Enter")
    step(r"frames.*  Yes", "-l", "y")
    step(r"[Pp]ause.*  Yes", "-l", "y")
    framed_answer(r"city and country:", "Springfield")
    framed_answer(r"voice phone number:", "555-1234")
    framed_answer(r"date of birth.*:", "01-02-80")
    framed_answer(r"Choose a password:", "secret1")
    framed_answer(r"password again:", "secret1")
    s = wait_for("caller", r"correct\?")
    show("the registration's last question", s)
    n = frames_whole(s, "at the registration's last question")
    if n < 2 or not re.match(r"^Is all of this correct\?", last_line(s)):
        raise Failed("the last question not on a line of its own below the frames")
    keys("caller", "-l", "y")
    deadline = time.monotonic() + 2 * WAIT
    while True:
        s = screen("caller")
        if "Main menu" in s and "your choice:" in s:
            break
        if time.monotonic() > deadline:
            raise Failed("the main menu after the registration")
        last = last_line(s)
        if "Press Enter" in last:
            keys("caller", "Enter")
        elif re.search(r"\?|Yes +No", last):
            keys("caller", "-l", "n")
        else:
            time.sleep(0.3)
            continue
        changed_after("caller", s)
    s = wait_for("caller", r"║ Main menu .* your choice:")
    frames_whole(s, "at the main menu")

    # The line editor: a line, then "Edit a line" with its number.
    keys("caller", "-l", "M")
    s = wait_for("caller", r"║ Messages .*your choice:")
    frames_whole(s, "at the messages menu")
    keys("caller", "-l", "P")
    step(r"To +:", "-l", "All")
    keys("caller", "Enter")
    step(r"Subject", "-l", "Framed")
    keys("caller", "Enter")
    deadline = time.monotonic() + WAIT
    while not re.search(r" 1:\s*$", last_line(screen("caller"))):
        last = last_line(screen("caller"))
        if re.search(r"private\?|instead of typing it\?", last):
            keys("caller", "-l", "n")
            wait_until("caller", lambda t: last_line(t) != last, "the next question")
        if time.monotonic() > deadline:
            raise Failed("the line editor")
        time.sleep(0.2)
    keys("caller", "-l", "first line")
    keys("caller", "Enter")
    step(r" 2:\s*$", "Enter")
    s = wait_for("caller", r"\[S\]ave")
    keys("caller", "-l", "E")
    s = wait_for("caller", r"║ Line number to edit: +║")
    frames_whole(s, "at the line number to edit")
    keys("caller", "-l", "1")
    keys("caller", "Enter")
    s = cursor_after("caller", r"║  1: first line")
    show("edit a line", s)
    frames_whole(s, "at the edited line")
    if "1: first line" not in frame_rows(s):
        raise Failed("the line's number is not in the frame")

    # Sitting there: the warning comes below the frame, and goes again.
    s = wait_for("caller", r"No key pressed")
    show("the inactivity warning", s)
    frames_whole(s, "with the inactivity warning")
    if any("No key" in r for r in frame_rows(s)):
        raise Failed("the warning written in the frame")
    keys("caller", "-l", "!")
    s = wait_until("caller", lambda s: "No key" not in s and "1: first line!" in frame_rows(s),
                   "the warning gone and the key in the line")
    show("after the warning", s)
    frames_whole(s, "after the warning")
    cursor_after("caller", r"║  1: first line!")
    keys("caller", "Enter")
    s = wait_for("caller", r"\[S\]ave")
    frames_whole(s, "after the edited line")
    keys("caller", "-l", "S")
    deadline = time.monotonic() + WAIT
    while not re.search(r"Messages.*your choice:", screen("caller")):
        if "Press Enter" in last_line(screen("caller")):
            keys("caller", "Enter")
        if time.monotonic() > deadline:
            raise Failed("the messages menu after the message")
        time.sleep(0.3)
    keys("caller", "-l", "Q")
    wait_for("caller", r"Main menu.*your choice:")
    keys("caller", "-l", "G")
    wait_for("caller", r"Log off now\?")
    keys("caller", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


def local():
    """The sysop as the caller at the node's terminal: the cursor stands
    where the typing goes."""
    user, password = EXTRA[:2]
    start_node("-L", False)
    s = cursor_after("node", r"Enter your full name: ")
    show("the name prompt", s)
    # At 80x24 the window keeps its top line: the pages and how to reach them.
    if not re.match(r"\[Alt-1 Main Screen\] +Alt-2 Log.* F9 Menu", s.split("\n")[0]):
        raise Failed("no line of the window's pages and keys at 80x24")
    keys("node", "-l", user[:4])
    cursor_after("node", r"Enter your full name: " + re.escape(user[:4]))
    keys("node", "-l", user[4:])
    keys("node", "Enter")
    cursor_after("node", r"Password: ")
    keys("node", "-l", password)
    keys("node", "Enter")
    deadline = time.monotonic() + 2 * WAIT
    while True:
        s = screen("node")
        if "main menu" in s and "your choice:" in s:
            break
        if time.monotonic() > deadline:
            raise Failed("the main menu after the logon")
        last = last_line(s)
        if "Press Enter" in last:
            cursor_after("node", re.escape(last.rstrip()) + " *")
            keys("node", "Enter")
        elif re.search(r"\?|Yes +No|\(y/N\)", last):
            keys("node", "-l", "n")
        else:
            time.sleep(0.3)
            continue
        changed_after("node", s)
    s = cursor_after("node", r"your choice: ")
    show("the main menu", s)
    keys("node", "-l", "G")
    cursor_after("node", r"your choice: G")
    keys("node", "Enter")
    wait_for("node", r"Log off now\?")
    keys("node", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


run({"frames": frames, "local": local}[SCENARIO])
