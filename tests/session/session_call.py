#!/usr/bin/env python3
"""Drives one call to a real veltrin process over a pseudo-terminal, as a
caller would, following a named scenario.  Exit status 0 when the scenario
went as expected; the transcript goes to standard output."""
import fcntl
import os
import signal
import socket
import sys
import time
import tty

import pexpect

import menu_call as m

BIN, CTL, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
EXTRA_ARGS = sys.argv[4:]  # more command-line arguments of the node
WAIT = 20  # seconds for any one answer of the system; the ANSI probe comes first


def start(controlling_terminal=False):
    env = dict(os.environ, VELTRIN_PORT1="fd:0", VELTRIN_UI="none",
               HOME=os.path.dirname(CTL), XDG_CONFIG_HOME=os.path.dirname(CTL))
    # Mostly the line is not the process's controlling terminal (as with a
    # modem line or a caller handed over by a daemon), so a hang-up is
    # carrier loss and no hang-up signal.  As under inetd or socat, it is:
    # the hang-up then also sends SIGHUP.
    def no_hang_up_signal():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    c = pexpect.spawn(BIN, ["-C1", "-B38400", "-K" + CTL] + EXTRA_ARGS, env=env,
                      timeout=WAIT, encoding="latin-1", dimensions=(25, 80),
                      preexec_fn=None if controlling_terminal else no_hang_up_signal)
    tty.setraw(c.child_fd)
    c.logfile_read = sys.stdout
    return c


def ended(c, wait=WAIT):
    """The call is over: the process ends by itself within the wait (the
    line closes before the exit has settled everything, so it is waited
    for, never closed on)."""
    c.expect(pexpect.EOF, timeout=wait)
    deadline = time.monotonic() + wait
    while c.isalive() and time.monotonic() < deadline:
        time.sleep(0.05)
    if c.isalive():
        print("\n[the process did not end]")
    c.close()
    if c.signalstatus is not None:
        print("\n[the process died of signal", c.signalstatus, "]")
        return 128 + c.signalstatus
    return c.exitstatus


def hang_up(c):
    """Carrier loss: the caller's side of the line goes away; the process
    must notice and end by itself through the normal exit."""
    code = m.hang_up(c, WAIT)
    if code is None:
        print("\n[the process did not end after the hang-up]")
        return 1
    return code


def signalled(c, sig):
    """Sends the process a signal; it must end by itself within the wait.
    The exit status as the shell gives it (128 + the signal's number when
    the signal ended it)."""
    os.kill(c.pid, sig)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        pid, status = os.waitpid(c.pid, os.WNOHANG)
        if pid == c.pid:
            c.closed = True
            code = os.waitstatus_to_exitcode(status)
            return 128 - code if code < 0 else code
        time.sleep(0.05)
    os.kill(c.pid, signal.SIGKILL)
    os.waitpid(c.pid, 0)
    print("\n[the process did not end after the signal]")
    return 1


def quiet(c, seconds):
    """Reads what the node writes until it has written nothing for `seconds`."""
    while True:
        try:
            c.read_nonblocking(65536, timeout=seconds)
        except pexpect.TIMEOUT:
            return


def log_on(c):
    c.send("John Smith\r")
    c.expect("Password: ")
    c.send("secret1\r")
    converse(c, [(r"Press Enter to continue", "\r"),
                 (r"new files.*\(Y/n\)", "n\r")], "Type G at the menu")


def wrong_passwords(c):
    """A known name, then three wrong passwords."""
    c.send("John Smith\r")
    for _ in range(3):
        c.expect("Password: ")
        c.send("wrongpw9\r")
        c.expect("Wrong password.")


def converse(c, table, until):
    """Answers the questions of `table` (pattern -> reply) until `until`."""
    pats = [until] + [p for p, _ in table]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        c.send(table[i - 1][1])


REGISTRATION = [
    (r"Your terminal: ", "3\r"),            # TTY
    (r"full-screen editor\? \(Y/n\)", "n\r"),
    (r"hot keys.*\? \(Y/n\)", "n\r"),
    (r"Lines on your screen: ", "\r"),
    (r"frames.*\? \(y/N\)", "n\r"),
    (r"(Pause|pause).*\? \(Y/n\)", "n\r"),
    (r"Your city and country: ", "Springfield\r"),
    (r"voice phone number: ", "555-1234\r"),
]


def main():
    if SCENARIO == "logon-and-tty-hang-up":
        c = start(controlling_terminal=True)
        c.expect("full name: ")
        log_on(c)
        return hang_up(c)
    if SCENARIO == "hang-up-and-terminate":
        # The caller hangs up; the stop comes while the node waits for the
        # carrier to return, and must not wait the delay out.
        c = start(controlling_terminal=True)
        c.expect("full name: ")
        log_on(c)
        # The menu written out first: a hang-up while the node still writes
        # is seen by the write, not by the wait for the carrier.
        quiet(c, 1.5)
        log = os.path.join(os.path.dirname(CTL), "veltrin.log")
        seen = os.path.getsize(log)
        os.close(c.child_fd)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                f.seek(seen)
                if b"LostCarrier now" in f.read():
                    break
            time.sleep(0.05)
        else:
            print("\n[the node did not wait for the carrier]")
            return 1
        started = time.monotonic()
        code = signalled(c, signal.SIGTERM)
        took = time.monotonic() - started
        print("\n[ended %.2f s after the stop]" % took)
        return code if took < 5 else 1
    c = start()
    c.expect("full name: ")
    if SCENARIO == "logon-and-terminate":
        log_on(c)
        return signalled(c, signal.SIGTERM)
    if SCENARIO == "logon-and-stay-idle":
        # Nothing more is typed: the warning, then the hang-up.
        log_on(c)
        c.expect("are you still there", timeout=60)
        return ended(c, 60)
    if SCENARIO == "logon-and-fault":
        # As the program's own bad memory access would.
        log_on(c)
        return signalled(c, signal.SIGSEGV)
    if SCENARIO == "logon-and-fault-while-locked":
        # Another line holds the line list when the fault comes, so the
        # settling cannot finish: the process must still end as a run-time
        # error ends it.
        log_on(c)
        lock = os.path.join(os.path.dirname(CTL), "flags", "linelist.vbf")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        os.write(fd, f"{socket.gethostname()} {os.getpid()} 0\n".encode())
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            return signalled(c, signal.SIGSEGV)
        finally:
            os.unlink(lock)
            os.close(fd)
    if SCENARIO == "door-and-terminate":
        # The caller sits in a door that would run for minutes.
        log_on(c)
        c.send("X\r")
        c.expect("the door runs")
        return signalled(c, signal.SIGTERM)
    if SCENARIO == "logon-and-interrupt":
        log_on(c)
        return signalled(c, signal.SIGINT)
    if SCENARIO == "register-and-hang-up":
        c.send("john smith\r")
        c.expect(r"register as a new user\? \(y/N\)")
        c.send("y\r")
        converse(c, REGISTRATION, r"date of birth \(DD-MM-YY\): ")
        return hang_up(c)
    if SCENARIO == "resume-registration":
        c.send("John Smith\r")
        converse(c, REGISTRATION, r"date of birth \(DD-MM-YY\): ")
        c.send("01-02-80\r")
        c.expect("Choose a password: ")
        c.send("secret1\r")
        c.expect("Type the password again: ")
        c.send("secret1\r")
        c.expect(r"correct\? \(Y/n\)")
        c.send("y\r")
        converse(c, [(r"Press Enter to continue", "\r")], "Type G at the menu")
        return hang_up(c)
    if SCENARIO == "logon-and-hang-up":
        log_on(c)
        return hang_up(c)
    if SCENARIO == "forbidden-password":
        # The password went on the forbidden list after it was chosen: it
        # still opens the logon, which then asks for a new one.
        c.send("John Smith\r")
        c.expect("Password: ")
        c.send("secret1\r")
        c.expect("That password is not allowed.")
        c.expect("Choose a password: ")
        c.send("secret1\r")
        c.expect("That password is not allowed.")
        c.expect("Choose a password: ")
        c.send("newpass2\r")
        c.expect("Type the password again: ")
        c.send("newpass2\r")
        converse(c, [(r"Press Enter to continue", "\r"),
                     (r"new files.*\(Y/n\)", "n\r")], "Type G at the menu")
        return hang_up(c)
    if SCENARIO == "bad-password":
        wrong_passwords(c)
        c.expect(r"\? \(Y/n\)")
        c.send("n\r")
        return ended(c)
    if SCENARIO == "sysop-name":
        # The sysop has no record and is on the list of trusted callers: a
        # caller from outside is told the name is reserved, and only that.
        c.send("Sample Sysop\r")
        if c.expect(["This name is reserved.", "trusted callers", r"register as a new user"]):
            print("\n[the name was greeted or offered before it was refused]")
            return 1
        c.expect("full name: ")
        if "trusted callers" in c.before:
            print("\n[the name was greeted as a trusted caller's]")
            return 1
        return hang_up(c)
    if SCENARIO in ("look-alike", "sysop-look-alike"):
        # Cyrillic o (0xAE) in a user's name; Cyrillic a (0xA0) in the
        # sysop's, who has no record.
        c.send("J\xaehn Smith\r" if SCENARIO == "look-alike" else "S\xa0mple Sysop\r")
        c.expect("This name is (taken|reserved)")
        c.expect("full name: ")
        return hang_up(c)
    if SCENARIO == "name-chars":
        # Digits, "[" and a 0xFF byte are no name characters: what is left
        # is the known user's name.
        c.send("John 9Smi[th\xff\r")
        c.expect("Password: ")
        return hang_up(c)
    if SCENARIO == "preset-name":
        # The name given on the command line ("-U") holds a digit.
        c.expect("characters a name may not have")
        c.expect("full name: ")
        return hang_up(c)
    if SCENARIO == "many-names":
        for _ in range(10):
            c.send("Bob\r")
            c.expect("first and last name")
        return ended(c)
    if SCENARIO == "bad-password-comment":
        wrong_passwords(c)
        c.expect(r"Leave a comment to the sysop\? \(Y/n\)")
        c.send("y\r")
        c.expect(r"John Smith \(not logged on\)")
        # Straight to the text: no upload and no question of privacy.
        c.expect("Enter your message")
        c.send("I forgot my password.\r\r")
        c.expect(r"\[S\]ave")
        c.send("S\r")
        c.expect("Press Enter")
        c.send("\r")
        return ended(c)
    if SCENARIO == "no-password":
        c.send("Open Door\r")
        c.expect("no password")
        return ended(c)
    print("unknown scenario", SCENARIO)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
