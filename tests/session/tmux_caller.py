"""A stock telnet caller in tmux on a node of the sample system (the TCP
virtual modem): the node and the caller each in a session of the private
tmux server of tmux_screen.py, the new caller's registration, menu keys and
a post up to its editor.  The screens are read back with capture-pane."""
import os
import re
import signal
import subprocess
import time

import tmux_screen
from freeport import free_port
from tmux_screen import Failed, keys, screen, tmux, wait_for, wait_until

WAIT = 30


def start_node(root, binary, ctl, rows=25):
    port = free_port()
    env = "HOME=%s XDG_CONFIG_HOME=%s VELTRIN_UI=none VELTRIN_PORT1=tcp:%d" % (root, root, port)
    tmux("new-session", "-d", "-x", "80", "-y", str(rows), "-s", "node",
         "cd %s && env %s %s -N1 -K%s; echo NODE-ENDED; sleep 60" % (root, env, binary, ctl))
    return port


def running(pid):
    """The process is there and no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except (OSError, IndexError):
        return False


def stop_node():
    """The node's processes in its session, ended: a node without a UI
    outlives its terminal, so a call that failed half-way would leave it."""
    try:
        shell = tmux("display-message", "-p", "-t", "node", "#{pane_pid}").strip()
    except subprocess.CalledProcessError:
        return
    out = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if running(p)]
            time.sleep(0.1)
        if not pids:
            return


def run(main):
    """tmux_screen.run, the node stopped whatever happened."""
    def guarded():
        try:
            main()
        finally:
            stop_node()
    tmux_screen.run(guarded)


def connect(port, rows=25):
    """Telnet calls until the node answers: its listener may be a moment late."""
    deadline = time.monotonic() + WAIT
    while True:
        tmux("new-session", "-d", "-x", "80", "-y", str(rows), "-s", "caller",
             "telnet 127.0.0.1 %d; sleep 60" % port)
        s = wait_until("caller", lambda s: "full name:" in s or "onnection refused" in s
                       or "closed" in s, "the name prompt")
        if "full name:" in s:
            return
        tmux("kill-session", "-t", "caller")
        if time.monotonic() > deadline:
            raise Failed("the node never answered")
        time.sleep(0.5)


def last_line(s):
    lines = s.rstrip().splitlines()
    return lines[-1] if lines else ""


def changed_after(s, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and screen("caller") == s:
        time.sleep(0.1)


KEY_NAMES = ("Enter", "BSpace", "Left", "DC", "Home", "End", "Up", "Down", "Right", "C-z")


def answer(k):
    """Keys for the caller: a list of literal text and key names ("Enter")."""
    for item in k:
        if item in KEY_NAMES:
            keys("caller", item)
        else:
            keys("caller", "-l", item)


# Every question of the registration of a new caller with ANSI, the
# full-screen editor and hot keys; the screen lines stay as asked.
REGISTRATION = [
    # Without hot keys (until they are chosen) an answer is a line.
    (r"register as a new user\?", ["y", "Enter"]),
    (r"Your terminal:\s*$", ["1", "Enter"]),
    (r"full-screen editor\?", ["y", "Enter"]),
    (r"hot keys.*\?", ["y", "Enter"]),
    (r"Lines on your screen: +\d+$", ["Enter"]),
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


def register(screen_lines=None):
    """Every question of the registration up to the main menu.
    `screen_lines(s)`, when given, answers the screen lines' question and
    returns the screen after it; the test it makes must have run."""
    lines_done = screen_lines is None
    deadline = time.monotonic() + 4 * WAIT
    while time.monotonic() < deadline:
        s = screen("caller")
        last = last_line(s)
        if "Main menu" in last and "your choice:" in last:
            if not lines_done:
                raise Failed("the screen lines were never asked")
            return
        if screen_lines is not None and re.search(r"Lines on your screen: +24$", last):
            s = screen_lines(s)
            lines_done = True
        else:
            for pattern, k in REGISTRATION:
                if re.search(pattern, last):
                    answer(k)
                    break
            else:
                time.sleep(0.2)
                continue
        # the next screen, not the one just answered
        changed_after(s)
    raise Failed("the registration did not reach the main menu")


def menu(key, pattern):
    keys("caller", "-l", key)
    return wait_for("caller", pattern)


def post(subject, body_keys, to="All"):
    menu("P", r"To +:\s*$")
    answer([to, "Enter"])
    wait_for("caller", r"Subject:\s*$")
    answer([subject, "Enter"])
    to_editor()
    body_keys()


def to_editor(answers=()):
    """Past the questions before a message's editor: private and upload
    no, and `answers` (pattern, keys) of the last line; at the editor."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen("caller")
        last = last_line(s)
        if "Ctrl" in s or re.search(r" 1:\s*$", last):
            return
        for pattern, k in list(answers) + [(r"private\?|instead of typing it\?", ["n"])]:
            if re.search(pattern, last):
                answer(k)
                wait_until("caller", lambda t: last_line(t) != last, "the next question")
                break
        else:
            time.sleep(0.2)
    raise Failed("the editor of the message")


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
