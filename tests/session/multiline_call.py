#!/usr/bin/env python3
"""Three callers on three lines (real veltrin processes -N1, -N2, -N3 on one
flags directory, each over a pseudo-terminal): the line list, a message
between lines that reaches a caller sitting at a lightbar menu on ANSI
within two seconds, on rows of its own (the screen rendered at 80x24 by
pyte), and one to a line with messages off, the teleconference with
a private message and a caller who hangs up in it, a node killed mid-call whose caller calls again, and two
callers logging on as one user at once (the line is taken with the
password, never with the name alone).  Exit status 0 when every call went
so; the transcripts go to standard output."""
import os
import re
import signal
import sys
import time

import pexpect
import pyte

import menu_call as m

BIN, CTL = sys.argv[1], sys.argv[2]
USER_SIZE, CALLS_AT = int(sys.argv[3]), int(sys.argv[4])  # the user record's layout
WAIT = 60  # several lines hash passwords at once on a busy machine
POLL = 40  # a teleconference line shows within the editor's poll rounds
NAMES = {1: "Caller One", 2: "Caller Two", 3: "Caller Three"}
PASSWORD = "secret1"

QUESTIONS = [
    (r"register as a new user\? \(y/N\)", "y\r"),
    (r"Your terminal: ", "3\r"),
    (r"full-screen editor\? \(Y/n\)", "n\r"),
    (r"hot keys.*\? \(Y/n\)", "n\r"),
    (r"Lines on your screen: ", "\r"),
    (r"frames.*\? \(y/N\)", "n\r"),
    (r"(Pause|pause).*\? \(Y/n\)", "n\r"),
    (r"Your city and country: ", "Springfield\r"),
    (r"voice phone number: ", "555-1234\r"),
    (r"date of birth \(DD-MM-YY\): ", "01-02-80\r"),
    (r"Choose a password: ", PASSWORD + "\r"),
    (r"password again: ", PASSWORD + "\r"),
    (r"correct\? \(Y/n\)", "y\r"),
]
MENU = "your choice: "
BOARD = "Back"
# What the board shows: its screen's title and its items.
BOARD_TEXTS = ["The board", "News", "System information", "Today's callers", "User list",
               "Finger", "Telnet gateway", "Who is on", "Line message", "Conference",
               "Page the sysop", "Bulletin", "Back"]
# Longer than the sender's field of 55: it scrolls, and the whole text goes.
LONG_TEXT = "hello line three, a message longer than the field of the sender's prompt"
MESSAGE_TEXTS = ["Message from", "Caller One (line 1)", LONG_TEXT, "Press Enter"]
ANSI_LINE = 3  # at the board with the cursor keys and the highlight


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Kept:
    """A line's output kept for its screen, and on to the transcript."""
    def __init__(self, on):
        self.on = on
        self.text = []

    def write(self, s):
        self.text.append(s)
        self.on.write(s)

    def flush(self):
        self.on.flush()


def start(line, tag=None):
    c = m.start_line(line, WAIT, tag)
    c.ansi = False
    c.logfile_read = Kept(c.logfile_read)
    return c


def screen_rows(c):
    """The line's screen as an ANSI terminal of 80x24 shows it now."""
    screen = pyte.Screen(80, 24)
    pyte.Stream(screen).feed("".join(c.logfile_read.text))
    return [r.rstrip() for r in screen.display]


def terminal(c, ansi):
    """From the main menu, the terminal type: ANSI or TTY."""
    c.send("E\r")
    c.expect("Your terminal: ")
    c.send("1\r" if ansi else "3\r")
    to_menu(c)
    c.ansi = ansi


def item(c, key):
    """A board item by its key: on ANSI without hot keys the key moves the
    highlight and Enter runs it."""
    c.send(key + ("\r" if c.ansi else ""))


def register(c, name):
    c.expect("full name: ")
    c.send(name + "\r")
    pats = [MENU, r"Press Enter"] + [p for p, _ in QUESTIONS]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        c.send("\r" if i == 1 else QUESTIONS[i - 2][1])


def to_menu(c):
    """Answers the pauses on the way to a menu prompt."""
    while True:
        i = c.expect([MENU, r"Press Enter", r"\(Y/n\)|\(y/N\)"])
        if i == 0:
            return
        c.send("\r" if i == 1 else "n\r")


def command(c, key, until=BOARD):
    """A key of the board (a lightbar menu: its keys act at once)."""
    c.send(key)
    c.expect(until)


def line_list(c):
    """The board's list of lines, as text."""
    item(c, "W")
    c.expect("Line status")
    c.expect("Press Enter")
    shown = c.before
    c.send("\r")
    c.expect(BOARD)
    return shown


def log_off(c):
    c.send("Q")
    c.expect(MENU)
    c.send("G\r")
    c.expect("Goodbye!")
    c.send("y\r")
    c.expect(pexpect.EOF)
    c.close()
    check(c.exitstatus == 0, "a call ended with status %s" % c.exitstatus)


def hang_up(c):
    """The caller's side of the line goes away, as a modem's carrier does;
    the node must end by itself."""
    os.close(c.child_fd)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        pid, status = os.waitpid(c.pid, os.WNOHANG)
        if pid == c.pid:
            c.closed = True
            check(os.waitstatus_to_exitcode(status) == 0, "a hung-up call ended with %s" % status)
            return
        time.sleep(0.05)
    raise Failed("the node of a hung-up call ran on")


def conference_prompt(c):
    c.expect(r"> ")


def calls_of(name):
    with open(os.path.join(os.path.dirname(CTL), "users.vel"), "rb") as f:
        data = f.read()
    for at in range(0, len(data) - USER_SIZE + 1, USER_SIZE):
        rec = data[at:at + USER_SIZE]
        if rec[1:1 + rec[0]].decode("latin-1") == name:
            return int.from_bytes(rec[CALLS_AT:CALLS_AT + 4], "little")
    return -1


def main():
    calls = {line: start(line) for line in NAMES}
    for line, c in calls.items():
        register(c, NAMES[line])
    # Line 3 goes over to ANSI: its board has the highlight, the cursor at
    # one of its cells.
    c3 = calls[ANSI_LINE]
    terminal(c3, True)
    for c in calls.values():
        c.send("B\r")
        c.expect(BOARD)

    shown = line_list(calls[1])
    for name in NAMES.values():
        check(name in shown, "the list shows " + name)

    # Line 2 switches its messages off: a message to it is refused.
    command(calls[2], "-", "switched off")
    calls[2].send("\r")
    calls[2].expect(BOARD)
    c1 = calls[1]
    c1.send("L")
    c1.expect("Line number: ")
    c1.send("2\r")
    c1.expect("does not take messages")
    c1.send("\r")
    c1.expect(BOARD)
    c1.send("L")
    c1.expect("Line number: ")
    c1.send("3\r")
    c1.expect("Your message: ")
    # Line 3 sits at the board's lightbar without a key: the message comes
    # there within about a second, below the bar, and the bar is drawn
    # again after it.
    sent = time.monotonic()
    c1.send(LONG_TEXT + "\r")
    c3.expect(r"Message from Caller One \(line 1\)\.\.")
    c3.expect(re.escape(LONG_TEXT))
    c3.expect("Press Enter to continue")
    delay = time.monotonic() - sent
    print("\n[the message showed at the board %.2f s after it was sent]" % delay)
    check(delay < 2, "the message showed %.2f s after it was sent" % delay)
    c1.expect(BOARD)
    rows = screen_rows(c3)
    print("\n[line 3's screen at the message]\n" + "\n".join(rows))
    for text in BOARD_TEXTS + MESSAGE_TEXTS:
        check(any(text in r for r in rows), "the screen at the message shows " + text)
    for r in rows:
        check(not (any(t in r for t in BOARD_TEXTS) and any(t in r for t in MESSAGE_TEXTS)),
              "the message shares a row with the board: " + r)
    c3.send("\r")
    c3.expect(BOARD)
    rows = screen_rows(c3)
    check(not any(t in r for r in rows for t in MESSAGE_TEXTS),
          "the message was left on the board: " + "\n".join(rows))
    shown = line_list(c3)
    check("Caller One" in shown, "the bar takes keys after the message")
    # Back to TTY: the teleconference's lines are read as plain text.
    item(c3, "Q")
    c3.expect(MENU)
    terminal(c3, False)
    c3.send("B\r")
    c3.expect(BOARD)

    # The teleconference: every line joins, line 2 speaks.
    for line in (1, 2, 3):
        item(calls[line], "C")
        calls[line].expect("/Q")
        conference_prompt(calls[line])
    calls[2].send("hello from two\r")
    calls[2].expect(r"<Caller Two> hello from two")
    for line in (1, 3):
        calls[line].expect(r"<Caller Two> hello from two", timeout=POLL)
    calls[1].send("/M 3 just for three\r")
    calls[3].expect(r"\[Caller One\]  just for three", timeout=POLL)
    calls[1].send("/Q\r")
    calls[1].expect(BOARD)
    for line in (2, 3):
        calls[line].expect(r"Caller One from line 1 has left the conference", timeout=POLL)
    # Line 3 hangs up in the conference: line 2 reads that its caller left
    # the conference, then the board, as it happened.
    hang_up(calls.pop(3))
    left = [r"Caller Three from line 3 has left the conference",
            r"Caller Three from line 3 has left the board"]
    check(calls[2].expect(left, timeout=POLL) == 0, "the board was left before the conference")
    calls[2].expect(left[1], timeout=POLL)
    calls[2].send("/Q\r")
    calls[2].expect(BOARD)
    check("just for three" not in calls[2].before, "a private line reached line 2")

    # Node 2 dies mid-call; its caller calls line 2 again and is let in.
    calls[2].kill(signal.SIGKILL)
    calls[2].close(force=True)
    again = start(2, "2 again")
    again.expect("full name: ")
    again.send(NAMES[2] + "\r")
    again.expect("Password: ")
    again.send(PASSWORD + "\r")
    to_menu(again)
    again.send("B\r")
    again.expect(BOARD)
    shown = line_list(calls[1])
    check(shown.count("Caller Two") == 1, "the list holds Caller Two once")
    log_off(again)

    # Two callers type one user's name at the same moment on lines 2 and 4:
    # a name alone takes no line, so both are asked the password and
    # neither is listed yet; the one who gives it second is refused.
    before = calls_of(NAMES[2])
    twins = {2: start(2, "2 twin"), 4: start(4, "4 twin")}
    for c in twins.values():
        c.expect("full name: ")
    for c in twins.values():
        c.send(NAMES[2] + "\r")
    for line, c in twins.items():
        check(c.expect(["Password: ", "already logged on at another line"]) == 0,
              "line %d was refused at the name" % line)
    check(NAMES[2] not in line_list(calls[1]), "a caller without the password is listed")
    first, second = twins[2], twins[4]
    first.send(PASSWORD + "\r")
    to_menu(first)
    second.send(PASSWORD + "\r")
    second.expect("already logged on at another line")
    second.expect(pexpect.EOF)
    second.close()
    first.send("G\r")
    first.expect("Goodbye!")
    first.send("y\r")
    first.expect(pexpect.EOF)
    first.close()
    after = calls_of(NAMES[2])
    print("\n[calls of %s: %d before, %d after]" % (NAMES[2], before, after))
    check(after == before + 1, "the call that got in is counted once")

    log_off(calls[1])
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF, Failed) as e:
        print("\n[scenario failed:", type(e).__name__, e if isinstance(e, Failed) else "", "]")
        sys.exit(1)
