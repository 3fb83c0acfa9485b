#!/usr/bin/env python3
"""The sysop's window of a node in tmux, read back screen by screen, for
what the sysop sees and types: the key bar at 120 and 100 columns, the
focus and the cursor in dialogs, values typed over in the security window
and the user editor, the file picker taking a typed name, a dialog open
while the terminal changes its size ("dialogs"); a file shown to a caller
at the board's lightbar menu ("showfile"); a door run from a local session
("door"); the Protocol page after a download by a caller with rz
("protocol").  Arguments after the program and the control file: the
scenario, the caller's name and password, and for "showfile" the file to
show, for "protocol" the caller's download directory.  Exit status 0 when
every screen read right."""
import os
import re
import subprocess
import sys
import time

import tmux_screen
from freeport import free_port
from tmux_screen import Failed, keys, run, screen, setup, show, tmux, wait_for, wait_gone, wait_until

BIN, CTL, SCENARIO, USER, PASSWORD = sys.argv[1:6]
EXTRA = sys.argv[6] if len(sys.argv) > 6 else ""
ROOT = os.path.dirname(CTL)
WAIT = 30
setup("screens", WAIT)
ENV = "HOME=%s XDG_CONFIG_HOME=%s TERM=screen" % (ROOT, ROOT)


def start_node(cols, args=""):
    """A node on the TCP virtual modem in the session "node"; its port."""
    port = free_port()
    tmux("new-session", "-d", "-x", str(cols), "-y", "34", "-s", "node",
         "cd %s && env %s VELTRIN_PORT1=tcp:%d %s -N1 -K%s %s; echo NODE-ENDED; sleep 60"
         % (ROOT, ENV, port, BIN, CTL, args))
    return port


def start_call(cols):
    port = start_node(cols)
    wait_for("node", r"Today's callers")
    tmux_screen.caller_logs_on(port, USER, PASSWORD)
    wait_until("node", lambda s: "[Alt-1 Main Screen]" in s and "main menu" in s,
               "the call on the Main Screen")


def resize(cols, rows=34):
    tmux("resize-window", "-t", "node", "-x", str(cols), "-y", str(rows))


def cursor():
    """Whether the node's cursor shows, and where (column, row)."""
    out = tmux("display-message", "-p", "-t", "node", "#{cursor_flag} #{cursor_x} #{cursor_y}")
    flag, x, y = out.split()
    return flag == "1", int(x), int(y)


def cursor_after(text):
    """The cursor shows just after `text` (a pattern) on the node's screen."""
    def ok(s):
        shown, x, y = cursor()
        lines = s.split("\n")
        return shown and y < len(lines) and re.search(text + "$", lines[y][:x])
    try:
        return wait_until("node", ok, "the cursor after " + repr(text))
    except Failed:
        raise Failed("the cursor after %r: shown, column, row = %s" % (text, cursor()))


def bar():
    return screen("node").split("\n")[1]


def dialogs():
    start_call(120)
    # The key bar: every label whole, apart from the next one.
    s = wait_for("node", r"S Security +T TagList +PgUp Send +I Show file +C Chat")
    show("key bar at 120 columns", s)
    resize(100)
    s = wait_for("node", r"F1 Help +F2 Info +Edit +Security +TagList +PgUp Send +Show file +Chat"
                 r" +Bugs +Lockout +Font +Hangup")
    show("key bar at 100 columns", s)

    # The security window: the caller's level offered with the cursor after
    # it; Backspace edits it, and a typed value replaces it.
    keys("node", "M-s")
    wait_for("node", r"Security level: +100\b")
    s = cursor_after(r"Security level: +100")
    show("security window", s)
    keys("node", *(["BSpace"] * 5))
    keys("node", "-l", "55")
    wait_for("node", r"Security level: +55\b")
    keys("node", "Enter")
    wait_gone("node", r"Security level:")
    keys("node", "M-s")
    wait_for("node", r"Security level: +55\b")
    keys("node", "-l", "20")
    s = wait_for("node", r"Security level: +20 ")
    show("20 typed over 55", s)
    keys("node", "Enter")
    wait_gone("node", r"Security level:")

    # The user editor: the cursor in the first field; the location typed over.
    keys("node", "M-e")
    wait_for("node", r"Edit user parameters")
    cursor_after(r"Location +Springfield")
    keys("node", "-l", "Moscow")
    wait_for("node", r"Location +Moscow +║")
    # Tab through the fields to Uploads: an "X" typed there changes nothing
    # and closes nothing.
    keys("node", *(["Tab"] * 18))
    s = cursor_after(r"Uploads +0")
    keys("node", "-l", "X")
    keys("node", "Tab")
    s = cursor_after(r"Uploaded KB +0")
    show("user editor on Uploaded KB", s)
    if not re.search(r"Uploads +0 ", s):
        raise Failed("the Uploads field changed")
    keys("node", "Enter")  # Save
    wait_gone("node", r"Edit user parameters")

    # The file picker: a typed name goes into the name field.
    keys("node", "M-t")
    wait_for("node", r"Tagged files")
    keys("node", "M-a")
    wait_for("node", r"Add file")
    keys("node", "-l", "veltrin.ctl")
    wait_for("node", r"Name veltrin\.ctl")
    keys("node", "Enter")
    s = wait_until("node", lambda s: "Add file" not in s and re.search(r"[Ff]iles: 1\b", s),
                   "one tagged file")
    show("tag list with the typed file", s)
    keys("node", "Escape")
    wait_gone("node", r"Tagged files")

    # A dialog open on the Log page while the terminal shrinks below its
    # width: placed anew from the left edge, and nothing of it left after it.
    keys("node", "M-2")
    wait_for("node", r"\[Alt-2 Log\]")
    keys("node", "F2")
    wait_for("node", r"User information")
    resize(50, 30)
    s = wait_until("node", lambda s: re.search(r"^╔═+ User information", s, re.M)
                   and re.search(r"^║ *Connect speed", s, re.M), "the window from the left edge")
    show("information window at 50 columns", s)
    resize(100)
    s = wait_until("node", lambda s: re.search(r"^ {20}╔═+ User information", s, re.M),
                   "the window centred at 100 columns")
    keys("node", "Enter")
    s = wait_gone("node", r"User information")
    if re.search(r"[╔╗╚╝║]", s):
        raise Failed("pieces of the dialog left on the Log page")
    show("log page after the window", s)
    keys("node", "M-l")
    wait_for("node", r"Lockout user\?")
    keys("node", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


def show_file():
    start_call(100)
    keys("caller", "B", "Enter")
    wait_for("node", r"Telnet gateway")
    keys("node", "M-i")
    wait_for("node", r"Show file")
    keys("node", "-l", EXTRA)
    keys("node", "Enter")
    s = wait_for("node", r"SHOWN TO THE CALLER")
    show("the file shown", s)
    # The sysop goes on working; the caller has not pressed a key yet, so
    # the file must still be there.
    keys("node", "F2")
    wait_for("node", r"User information")
    keys("node", "Enter")
    s = wait_gone("node", r"User information")
    if "SHOWN TO THE CALLER" not in s:
        raise Failed("the file was taken away before the caller pressed a key")
    keys("caller", "z")
    s = wait_until("node", lambda s: "Telnet gateway" in s
                   and "SHOWN TO THE CALLER" not in s, "the lightbar back after the key")
    show("the lightbar back", s)
    keys("node", "M-h")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


def door():
    # A local session: the sysop is the caller, at the node's own terminal.
    start_node(100, "-L")
    wait_for("node", r"Enter your full name:")
    keys("node", "-l", USER)
    keys("node", "Enter")
    wait_for("node", r"Password:")
    keys("node", "-l", PASSWORD)
    keys("node", "Enter")
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen("node")
        if "main menu" in s:
            break
        if re.search(r"\? *$|\(y/N\)|\[y/N\]|Yes +No", s.rstrip()):
            keys("node", "-l", "n")
        elif "Press Enter" in s:
            keys("node", "Enter")
        time.sleep(0.5)
    wait_for("node", r"main menu")
    keys("node", "X", "Enter")
    s = wait_for("node", r"THE DOOR SPEAKS")
    show("the door", s)
    keys("node", "C-j")  # the door's line, in any terminal mode
    s = wait_until("node", lambda s: s.startswith("[Alt-1 Main Screen]") and "F1 Help" in s
                   and "THE DOOR" not in s, "the window drawn whole after the door")
    show("after the door", s)
    keys("node", "M-h")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


def protocol():
    """The caller is pexpect on the line of a handed-over call (lrzsz runs
    on it); the node draws its window on the terminal of a tmux pane."""
    import pexpect

    import menu_call as m
    from line_peer import peer

    tmux("new-session", "-d", "-x", "100", "-y", "34", "-s", "node", "exec sleep 100000")
    pane_tty = tmux("display-message", "-p", "-t", "node", "#{pane_tty}").strip()
    env = dict(os.environ, VELTRIN_PORT1="fd:0", VELTRIN_TTY=pane_tty, TERM="screen",
               HOME=ROOT, XDG_CONFIG_HOME=ROOT)
    c = pexpect.spawn(BIN, ["-C1", "-B38400", "-K" + CTL], env=env, timeout=WAIT,
                      encoding="latin-1", dimensions=(25, 80))
    import tty
    tty.setraw(c.child_fd)
    c.logfile_read = m.SEEN
    c.expect("full name: ")
    c.send(USER + "\r")
    c.expect("Password: ")
    c.send(PASSWORD + "\r")
    while True:  # every question of the logon answered no
        i = c.expect([m.CHOICE, r"\([Yy]/[Nn]\)", "Press Enter"])
        if i == 0:
            break
        c.send("n" if i == 1 else "\r")
    m.key(c, "F", "Files - your choice: ")
    m.key(c, "D", "File to add to the list: ")
    c.send("BIG.ZIP\r")
    c.expect(r"\(Y/n/q\)")
    c.send("y")
    c.expect(r"\)ownload: ")
    c.send("d")
    while True:
        i = c.expect([r"descriptions as well\? \(Y/n\)", "Your choice: ", "Sending the file"])
        if i == 0:
            c.send("y")
        elif i == 1:
            c.send("7")
        else:
            break
    if peer(c, ["rz", "-vv", "-y"], EXTRA) != 0:
        raise Failed("rz did not receive the file")
    c.expect("Files - your choice: ")
    wait_for("node", r"\[Alt-1 Main Screen\]")
    keys("node", "M-3")
    s = wait_until("node", lambda s: "[Alt-3 Protocol]" in s and "S: File" in s,
                   "the Protocol page with the result line")
    show("protocol page after the download", s)
    lines = s.split("\n")
    checks = [
        (r"═ DownLoad ═", "the panel's caption"),
        (r"ZS: File .*(?i:BIG\.ZIP) .* CPS Ok", "the result line"),
        (r"File progress +█+ 100%", "the file's bar at its end"),
        (r"Total progress +█+ 100%", "the batch's bar at its end"),
        (r"Sending: .*(?i:BIG\.ZIP)", "the file begun"),
    ]
    for pattern, what in checks:
        if not re.search(pattern, s):
            raise Failed(what)
    if re.search(r"File date +Unknown", s):
        raise Failed("the file's own date not shown")
    total = [i for i, l in enumerate(lines) if "Total" in l and "%" in l]
    if not total or not lines[total[0] + 1].lstrip().startswith("╚"):
        raise Failed("the Total bar is not inside the panel's frame")
    c.send("Q")
    c.expect("your choice: ")
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    c.expect(pexpect.EOF)
    print("==== done")


run({"dialogs": dialogs, "showfile": show_file, "door": door, "protocol": protocol}[SCENARIO])
