#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the sample
system's menus, as a caller would.  Exit status 0 when the scenario went as
expected; the transcript goes to standard output."""
import contextlib
import os
import signal
import sys
import time
import tty

import pexpect

BIN, CTL = sys.argv[1], sys.argv[2]
SCENARIO = sys.argv[3] if len(sys.argv) > 3 else ""
WAIT = 20
MAIN = "Main menu"
CHOICE = "your choice: "


class Tee:
    """The transcript to standard output, kept for the checks."""
    def __init__(self):
        self.text = []

    def write(self, s):
        self.text.append(s)
        sys.stdout.write(s)

    def flush(self):
        sys.stdout.flush()


SEEN = Tee()


def mark():
    """Where the transcript stands now, for since()."""
    return len("".join(SEEN.text))


def since(start):
    return "".join(SEEN.text)[start:]


def fail(why):
    """A scenario's failure, told in the transcript."""
    print("\n[" + why + "]")
    return 1


def start(hang_up_signal=True):
    """The node on a pseudo-terminal.  Without `hang_up_signal` the line is
    as a modem's: a hang-up is only the carrier gone, no SIGHUP comes."""
    env = dict(os.environ, VELTRIN_PORT1="fd:0", VELTRIN_UI="none",
               HOME=os.path.dirname(CTL), XDG_CONFIG_HOME=os.path.dirname(CTL))
    def no_hang_up_signal():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    c = pexpect.spawn(BIN, ["-C1", "-B38400", "-K" + CTL], env=env,
                      timeout=WAIT, encoding="latin-1", dimensions=(25, 80),
                      preexec_fn=None if hang_up_signal else no_hang_up_signal)
    tty.setraw(c.child_fd)
    c.logfile_read = SEEN
    return c


class Prefixed:
    """The transcript of one of several lines at once, each of its lines
    marked with the line's tag; with `lock`, threads' writes stay whole."""
    def __init__(self, tag, lock=None):
        self.tag = tag
        self.lock = lock or contextlib.nullcontext()

    def write(self, s):
        with self.lock:
            sys.stdout.write(s.replace("\n", "\n[%s] " % self.tag))

    def flush(self):
        with self.lock:
            sys.stdout.flush()


def start_line(line, wait, tag=None, lock=None):
    """Node `line` of a board of several lines on a pseudo-terminal of its
    own, as a modem line: a hang-up is only the carrier gone."""
    env = dict(os.environ, VELTRIN_PORT1="fd:0", VELTRIN_UI="none",
               HOME=os.path.dirname(CTL), XDG_CONFIG_HOME=os.path.dirname(CTL))
    c = pexpect.spawn(BIN, ["-N%d" % line, "-C1", "-B38400", "-K" + CTL], env=env,
                      timeout=wait, encoding="latin-1", dimensions=(25, 80),
                      preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    tty.setraw(c.child_fd)
    c.logfile_read = Prefixed(tag or str(line), lock)
    return c


def ended(c, wait=WAIT):
    c.expect(pexpect.EOF, timeout=wait)
    c.close()
    return c.exitstatus


def hang_up(c, wait=60):
    """The caller's side of the line goes away; the node must end by itself.
    Its exit status, or None when it still ran after `wait` seconds."""
    os.close(c.child_fd)
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        pid, status = os.waitpid(c.pid, os.WNOHANG)
        if pid == c.pid:
            c.closed = True
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(c.pid, signal.SIGKILL)
    os.waitpid(c.pid, 0)
    c.closed = True
    return None


def log_off(c, from_submenu=False, wait=WAIT):
    """Goodbye from the main menu (a sub-menu left with Q first); the node's
    exit status."""
    if from_submenu:
        c.send("Q")
        c.expect(CHOICE)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return ended(c, wait)


REGISTRATION = [
    (r"register as a new user\? \(y/N\)", "y\r"),
    (r"Your terminal: ", "3\r"),
    (r"full-screen editor\? \(Y/n\)", "n\r"),
    (r"hot keys.*\? \(Y/n\)", "y\r"),
    (r"Lines on your screen: ", "\r"),
    # With hot keys on, a yes/no question takes one key.
    (r"frames.*\? \(y/N\)", "n"),
    (r"(Pause|pause).*\? \(Y/n\)", "n"),
    (r"Your city and country: ", "Springfield\r"),
    (r"voice phone number: ", "555-1234\r"),
    (r"date of birth \(DD-MM-YY\): ", "01-02-80\r"),
    (r"Choose a password: ", "secret1\r"),
    (r"password again: ", "secret1\r"),
    (r"correct\? \(Y/n\)", "y"),
    (r"Password: ", "secret1\r"),
    (r"Press Enter", "\r"),
    (r"\(Y/n\)", "y"),
    (r"\(y/N\)", "n"),
]


def to_menu(c, until=CHOICE):
    """Answers what comes before the menu prompt `until`.  False when the
    caller's line gave up instead (a line whose expect tells a closed line
    or a time-out by a negative index rather than raising)."""
    pats = [until] + [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats)
        if i == 0:
            return True
        if i < 0:
            return False
        c.send(REGISTRATION[i - 1][1])


def key(c, k, *expect):
    """Types `k` and waits for each text of `expect` in turn; a text
    ending in "Enter" is answered with Enter."""
    c.send(k)
    for e in expect:
        c.expect(e)
        if e.endswith("Enter"):
            c.send("\r")


def logon(c, name="Menu Walker", until=CHOICE):
    """From the name prompt to `until`, registering a new name on the way."""
    c.expect("full name: ")
    c.send(name + "\r")
    to_menu(c, until)


def main():
    c = start()
    if SCENARIO == "no-main-menu":
        c.expect("full name: ")
        c.send("Menu Walker\r")
        to_menu(c, pexpect.EOF)
        c.close()
        return 0 if c.exitstatus == 204 else 1

    if SCENARIO == "user-pick":
        # Numbers typed at the user list: a hidden user's, a record's place
        # that is no user's number, then a listed user's own number.
        logon(c, "Pick Walker")
        for number, name in (("1", None), ("2", None), ("7", "Bob Listed")):
            key(c, "U", "Your full name: ")
            c.send("\r")
            c.expect("User numbers: ")
            at = mark()
            c.send(number + "\r")
            if name is not None:
                key(c, "", "Name +: " + name, "Location +: Bob Town", "Press Enter")
            c.expect(CHOICE)
            profile = "Name          : " in since(at)
            if profile != (name is not None):
                return fail("number %s: %s" % (number, "a profile shown" if profile
                                               else "no profile shown"))
        return log_off(c)
    if SCENARIO == "macros":
        # A tagged file, then the screen of every macro from the files menu.
        logon(c, "Macro Walker")
        key(c, "F", "Files - your choice: ")
        key(c, "D", "File to add to the list: ")
        c.send("BIG.BIN\r")
        c.expect(r"\(Y/n/q\)")
        c.send("y")
        c.expect(r"\)ownload: ")
        c.send("q")
        c.expect("Files - your choice: ")
        key(c, "X", "MGAM=", "Files - your choice: ")
        return log_off(c, True)
    logon(c)
    if SCENARIO == "lightbar-beyond":
        # ANSI; a lightbar of twelve cells whose thirteenth item, run by its
        # hot key, runs a program from a script: the bar takes keys after it.
        key(c, "E", "Your terminal: ")
        c.send("1")
        to_menu(c)
        key(c, "Y", "Item A", "Back")
        key(c, "Z", "door ran", "Item A", "Back")
        key(c, "A", "Operating system: ", "Press Enter", "Item A", "Back")
        key(c, "Q", MAIN, CHOICE)
        return log_off(c)
    if SCENARIO == "log-off":
        return log_off(c)
    if SCENARIO in ("bright-ground", "blinking-ground"):
        # A light blue background (%09) as an ANSI caller's terminal gets it:
        # bright (the blink code off, the bright background code after the
        # dark one) or blinking on the dark one.
        key(c, "E", "Your terminal: ")
        at = mark()
        c.send("1")
        to_menu(c)
        want = ("\x1b[0;2;37;44;104mLight ground" if SCENARIO == "bright-ground"
                else "\x1b[5;2;37;44mLight ground")
        if want not in since(at):
            return fail("the menu did not send %r" % want)
        return log_off(c)
    if SCENARIO in ("secured-hidden", "secured-no"):
        # The secured shell item: HIDDEN shows it without its colours and
        # ignores its key, NO shows nothing of it and redraws silently.
        shown = "HatchWay shell" in "".join(SEEN.text)
        if shown != (SCENARIO == "secured-hidden"):
            print("\n[the secured item was", "shown" if shown else "not shown", "]")
            return 1
        key(c, "!")
        key(c, "S", "running on", "Press Enter", MAIN, CHOICE)
        if "too low" in "".join(SEEN.text):
            print("\n[the secured key was answered]")
            return 1
        if SCENARIO == "secured-hidden":
            # Typed ahead of the menu's drawing, the hidden item's key is
            # looked for among every item: it is answered, not ignored.
            key(c, "S", "running on")
            c.expect("Press Enter")
            c.send("\r!")
            key(c, "", "security level is too low", "Press Enter", MAIN, CHOICE)
        return log_off(c)
    # Built-in commands from the item-line menu, hot keys on (TTY).
    key(c, "S", "running on", "Operating system: ", "Press Enter", MAIN)
    key(c, "T", "Today's callers", "Press Enter", MAIN)
    # The user list (the caller is below USERINFO_MINSEC: no name asked).
    key(c, "U", "Springfield", "Press Enter", MAIN)
    key(c, "N", "The sample system is open", "Press Enter", MAIN)
    # A secured item answers with the low-security text.
    key(c, "!", "security level is too low", "Press Enter", MAIN)
    # Gosub by a key typed in lower case; the sub-menu shows its screen
    # file; stepping; Return.
    key(c, "f", "File areas", "Files - your choice: ")
    key(c, "]", "Files - your choice: ")
    key(c, "Q", MAIN, CHOICE)
    # An auto-run item shows the message screen before the items.
    key(c, "M", "Message areas", "Messages - your choice: ")
    key(c, "Q", MAIN, CHOICE)
    # Typed ahead: the second key runs in the sub-menu before its prompt.
    key(c, "fM", "File areas", MAIN, CHOICE)
    # The lightbar menu by hot keys on a TTY; Goto_Menu by a hidden item.
    key(c, "B", "The board", "System information")
    key(c, "S", "Operating system: ", "Press Enter", "The board")
    key(c, "M", MAIN, CHOICE)
    # Switch to ANSI and walk the lightbar with the cursor keys.
    key(c, "E", "Your terminal: ")
    c.send("1")
    to_menu(c)
    key(c, "B", "The board")
    c.expect("Back")
    c.send("\x1b[B")  # down: "System information"
    c.expect("System information")
    c.send("\r")
    c.expect("Operating system: ")
    c.expect("Press Enter")
    c.send("\r")
    c.expect("The board")
    c.expect("Back")
    c.send("\x1b[C")  # right: "Bulletin" in the second column
    c.expect("Bulletin")
    c.send("\x1b[B")  # down: "Back"
    c.expect("Back")
    c.send("\r")
    to_menu(c)
    # Log in again: the next caller starts at the logon.
    key(c, "R", "full name: ")
    c.send("Menu Walker\r")
    to_menu(c)
    # The first call was settled before the second logon: it is listed.
    key(c, "T", "Today's callers", "Menu Walker", "Press Enter", MAIN, CHOICE)
    return log_off(c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
