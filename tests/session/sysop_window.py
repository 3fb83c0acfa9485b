#!/usr/bin/env python3
"""The command-line window of "?" on a terminal, then the sysop's window
of a node waiting on the TCP virtual modem, in tmux: the wait page with today's callers and the totals, Break and Init, then a
stock telnet caller (in a second tmux session) who logs on (the line's title
on the node's terminal title and status bar, never the caller's; the RX and
TX lamps lit by the caller's keys and the node's answers), and the sysop
at the node's window using only keys: Info, Edit (the location), Security
(20), the tag list (add, delete), Help, the command line, About, the Log
page, F3 to F6 and F10, and at last Lockout.  Each screen is read back with
capture-pane.  With "hangup" after the arguments: the node's terminal closed
while the sysop's tag list is open in a call.  Exit status 0 when every
screen read right."""
import os
import re
import subprocess
import sys
import time

import tmux_screen
from freeport import free_port
from tmux_screen import (Failed, has_session, keys, run, screen, setup, show, tmux, wait_for,
                         wait_gone, wait_until)

BIN, CTL, USER, PASSWORD, FIXTURE_CALLER = sys.argv[1:6]
ROOT = os.path.dirname(CTL)
WAIT = 30
setup("sysop", WAIT)


def main():
    # "?" on a terminal: the command-line window, closed by its OK.
    tmux("new-session", "-d", "-x", "90", "-y", "30", "-s", "help",
         "env TERM=screen %s ?; echo HELP-ENDED; sleep 60" % BIN)
    s = wait_for("help", r"Command line")
    show("? on a terminal", s)
    if "-K<filename>" not in s or "Execute in local mode" not in s:
        raise Failed("the options in the command-line window")
    keys("help", "Enter")
    wait_for("help", r"HELP-ENDED")
    start_call(True)
    sysop_keys()


def start_node():
    port = free_port()
    # The keys tmux sends are those of its own terminal type.
    env = "HOME=%s XDG_CONFIG_HOME=%s TERM=screen VELTRIN_PORT1=tcp:%d" % (ROOT, ROOT, port)
    # Room for the bars beside the caller's 25 rows.
    tmux("new-session", "-d", "-x", "100", "-y", "34", "-s", "node",
         "cd %s && env %s %s -N1 -K%s; echo NODE-ENDED; sleep 60" % (ROOT, env, BIN, CTL))
    return port


def start_call(check_wait_page):
    """A node waiting for a call, then a telnet caller logged on at its main menu."""
    port = start_node()
    s = wait_for("node", r"Today's callers")
    if check_wait_page:
        wait_page(s)
    caller_logs_on(port)


def pane_title(who):
    return tmux("display-message", "-p", "-t", who, "#{pane_title}").strip()


def titled(text):
    """The line's title on the node's terminal title and in its status bar,
    never on the caller's terminal."""
    wait_until("node", lambda s: pane_title("node") == text, "the terminal title %r" % text)
    s = wait_for("node", re.escape(text) + r" *$")
    if has_session("caller") and text in pane_title("caller"):
        raise Failed("the caller's terminal got the title")
    return s


def lamp_lit(row, lamp):
    """Whether the lamp of the status row (captured with its colours) is in
    another colour than the dark ERR lamp."""
    def colour_at(name):
        # The lamps are the last words of the row.
        at = row.rfind(name)
        if at < 0:
            return None
        sgr = re.findall(r"\x1b\[([0-9;]*)m", row[:at])
        return sgr[-1] if sgr else ""
    return colour_at(lamp) != colour_at("ERR")


def lamp_seen(lamp, lit, poke):
    """Polls the status row, doing `poke` between the reads, until the lamp
    is seen lit (or dark)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        rows = [r for r in tmux("capture-pane", "-e", "-p", "-t", "node").splitlines()
                if "ERR" in r]
        if rows and lamp_lit(rows[-1], lamp) == lit:
            return
        poke()
        time.sleep(0.05)
    print(repr(rows[-1] if rows else "no status row"))
    raise Failed("the %s lamp never %s" % (lamp, "lit" if lit else "dark"))


def wait_page(s):
    show("wait page", s)
    titled("waiting for call")
    if FIXTURE_CALLER not in s:
        raise Failed("today's caller from lastcall.vel is not listed")
    for label, value in [("Calls:", "42"), ("Messages:", "17"), ("Uploads:", "5"),
                         ("Downloads:", "9"), ("Users:", "1")]:
        if not re.search(re.escape(label) + r" +" + value + r"\b", s):
            print(s)
            raise Failed("total %s %s" % (label, value))
    if not re.search(r"Init.*Answer.*Break.*Local.*Exit", s):
        raise Failed("the wait buttons")
    keys("node", "M-b")  # Break: nothing rings, waiting goes on
    wait_for("node", r"Waiting|waiting")
    keys("node", "M-i")  # Init again
    s = wait_for("node", r"OK")
    show("after Init", s)


def caller_logs_on(port):
    def main_screen():
        s = wait_until("node", lambda s: "[Alt-1 Main Screen]" in s and "Today's callers" not in s,
                       "the Main Screen in place of the wait page")
        show("the call on the Main Screen", s)

    tmux_screen.caller_logs_on(port, USER, PASSWORD, main_screen)


def sysop_keys():
    titled("browsing menu main.mnu")
    # The lamps follow the port: RX with the caller's keys, TX with what the
    # node sends back; both dark once the line is quiet.
    def poke():
        keys("caller", "-l", "?")
        keys("caller", "BSpace")
    lamp_seen("RX", True, poke)
    lamp_seen("TX", True, poke)
    lamp_seen("RX", False, lambda: None)
    lamp_seen("TX", False, lambda: None)
    keys("node", "F2")
    s = wait_until("node", lambda s: "User information" in s and re.search(r"\*{8}", s)
                   and USER in s, "the information window with the caller and no password")
    show("information", s)
    keys("node", "Enter")
    wait_gone("node", r"User information")

    keys("node", "M-e")
    s = wait_for("node", r"Edit user parameters: " + re.escape(USER))
    show("user editor", s)
    if PASSWORD in s:
        raise Failed("the password shown")
    keys("node", "-l", "Moscow")  # the first key replaces the location shown
    s = wait_for("node", r"Moscow")
    keys("node", "Enter")  # Save
    wait_gone("node", r"Edit user parameters")

    keys("node", "M-s")
    # "Security" alone is also the status line's.
    s = wait_for("node", r"Security level:")
    keys("node", "-l", "20")
    s = wait_for("node", r"Security level: +20\b")
    show("security", s)
    keys("node", "Enter")
    wait_gone("node", r"Security level")

    keys("node", "M-t")
    s = wait_for("node", r"Tagged files")
    show("tag list", s)
    keys("node", "M-a")
    wait_for("node", r"Add file")
    keys("node", "M-n")
    keys("node", "-l", "veltrin.ctl")
    keys("node", "Enter")
    # The name typed shows in the picker before Enter is taken: wait for the list.
    s = wait_until("node", lambda s: "Add file" not in s and "veltrin.ctl" in s
                   and re.search(r"[Ff]iles: 1\b", s), "one tagged file")
    show("tag list with a file", s)
    keys("node", "M-d")
    wait_until("node", lambda s: "veltrin.ctl" not in s and re.search(r"[Ff]iles: 0\b", s),
               "no tagged file after Del")
    keys("node", "Escape")
    wait_gone("node", r"Tagged files")

    # PgUp reaches the session through the console's keys: the manual send.
    keys("node", "PPage")
    s = wait_for("node", r"Manual send file")
    show("manual send", s)
    keys("node", "Escape")
    wait_gone("node", r"Manual send file")

    keys("node", "F1")
    s = wait_for("node", r"Veltrin sysop keys")
    show("help", s)
    keys("node", "Enter")
    wait_gone("node", r"Veltrin sysop keys")

    keys("node", "F9")
    wait_for("node", r"Command line")
    keys("node", "End", "Up", "Enter")
    s = wait_for("node", r"-K<filename>")
    show("command line", s)
    keys("node", "Enter")
    wait_gone("node", r"-K<filename>")

    keys("node", "F9")
    wait_for("node", r"About")
    keys("node", "End", "Enter")
    s = wait_for("node", r"Veltrin\+/W32")
    show("about", s)
    keys("node", "Enter")
    wait_gone("node", r"║.*Veltrin\+/W32")

    keys("node", "M-2")
    s = wait_until("node", lambda s: "[Alt-2 Log]" in s and ("logging on" in s or "~ " in s),
                   "the log page shows the call")
    show("log page", s)
    keys("node", "M-1")
    wait_for("node", r"\[Alt-1 Main Screen\]")

    for k in ["F3", "F4", "F5", "F6"]:
        keys("node", k)
    keys("node", "F10")  # the status bar off
    s = wait_for("node", r"Main Screen")
    keys("node", "F10")

    keys("node", "M-l")
    s = wait_for("node", r"Lockout user\?")
    show("lockout", s)
    keys("node", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


def node_pid():
    shell = int(tmux("display-message", "-p", "-t", "node", "#{pane_pid}").strip())
    out = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout
    return int(out.split()[0])


def running(pid):
    """Whether the process still runs: one that has ended but waits to be
    reaped (the test's own process takes in what the driver leaves) has
    ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def hang_up_under_a_dialog():
    """The sysop's terminal closed while a dialog is open in a call: the node
    ends the call and itself, and its caller is let go."""
    start_call(False)
    pid = node_pid()
    keys("node", "M-t")
    wait_for("node", r"Tagged files")
    tmux("kill-session", "-t", "node")
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if not running(pid):
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        raise Failed("the node still ran after its terminal closed")
    # telnet ends with the connection, and its tmux session with it.
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if not has_session("caller"):
            break
        if "onnection closed" in screen("caller"):
            break
        time.sleep(0.1)
    else:
        raise Failed("the caller was not let go")
    print("==== done")


run(hang_up_under_a_dialog if len(sys.argv) > 6 and sys.argv[6] == "hangup" else main)
