#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal as a terminal
program that speaks interactive EMSI would: it answers the name prompt's
request with its ICI packet, checks the system's ISI packet and acknowledges
it.  The packets are built here from their published layout.  Exit status 0
when the scenario went as expected; the transcript goes to standard output.
Uses the helpers of menu_call.py."""
import binascii
import os
import re
import sys
import time

import pexpect

import menu_call as m
from menu_call import fail

IRQ = "**EMSI_IRQ8E08"
ACK = "**EMSI_ACKA490\r"
NAK = "**EMSI_NAKEEC3"
IIR = "**EMSI_IIR61E2"
PROMPT = "full name: "
ISI = re.compile(r"\*\*EMSI_ISI([0-9A-F]{4})(\{.*?\}\{\})([0-9A-F]{8})\r")
# The request list asks for hot keys; the birth date is 1 February 1980.
FIELDS = ["iemsi  walker!", "", "Spring\\66ield\\07", "555-0100", "555-0199", "icepass7",
          "12F78480", "ANSI,25,80,0", "ZAP,ZMO", "CHT,TAB", "HOT", "PyTerm\\2C 1.0"]


def crc(text):
    """The packets' CRC-32: from all ones, not inverted at the end."""
    return binascii.crc32(text.encode("latin-1")) ^ 0xFFFFFFFF


def packet(name, data, damaged=False):
    body = name + "%04X" % len(data) + data
    value = crc(body) ^ (1 if damaged else 0)
    return "**" + body + "%08X" % value + "\r"


def ici(password="icepass7", damaged=False):
    fields = list(FIELDS)
    fields[5] = password
    return packet("EMSI_ICI", "".join("{" + f + "}" for f in fields), damaged)


def check_isi(c):
    """The system's packet arrives whole, its length and CRC right."""
    c.expect(ISI)
    length, data, value = c.match.group(1), c.match.group(2), c.match.group(3)
    if int(length, 16) != len(data):
        return "the ISI length field is %s for %d bytes" % (length, len(data))
    if "%08X" % crc("EMSI_ISI" + length + data) != value:
        return "the ISI CRC does not check"
    if "{Veltrin Sample BBS}" not in data or "{Sample Sysop}" not in data:
        return "the ISI does not name the board and the sysop"
    return None


# The packet's caller has an ANSI terminal and hot keys: the yes/no
# questions are bars that take one key.
ANSWERS = [
    (r"full-screen editor\?", "n"),
    (r"correct\?", "y"),
    (r"Choose a password: ", "secret1\r"),
    (r"password again: ", "secret1\r"),
    (r"Password: ", "secret1\r"),
    (r"Press Enter", "\r"),
]


def to_menu(c, forbidden):
    """Answers what comes before the menu; none of `forbidden` may be asked."""
    table = [(p, r) for p, r in ANSWERS if p not in forbidden]
    pats = [m.CHOICE] + forbidden + [p for p, _ in table]
    while True:
        i = c.expect(pats)
        if i == 0:
            return None
        if i <= len(forbidden):
            return "asked " + forbidden[i - 1]
        c.send(table[i - 1 - len(forbidden)][1])


def hang_up(c):
    """The terminal goes away: the node must end by itself, through the
    normal exit; its exit status."""
    os.close(c.child_fd)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        pid, status = os.waitpid(c.pid, os.WNOHANG)
        if pid == c.pid:
            c.closed = True
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    print("\n[the process did not end after the hang-up]")
    return 1


def main():
    c = m.start()
    scenario = m.SCENARIO
    c.expect_exact(IRQ)
    if scenario == "register":
        # A damaged packet is refused; the terminal sends it again whole.
        c.send(ici(damaged=True))
        c.expect_exact(NAK)
        c.send(ici())
        why = check_isi(c)
        if why:
            return fail(why)
        c.send(ACK + ACK)
        why = to_menu(c, [r"Your terminal: ", r"Lines on your screen: ", r"Choose a password: ",
                          r"Password: ", r"city and country: ", r"voice phone number: ",
                          r"date of birth", r"hot keys.*\?", r"frames.*\?", r"(Pause|pause).*\?",
                          r"register as a new user"])
        if why:
            return fail(why)
        return m.log_off(c)
    if scenario in ("break-off", "resume"):
        # A new caller's terminal that goes away during the registration,
        # then calls again with the same packet.
        fields = list(FIELDS)
        fields[0] = "Resume Walker"
        c.send(packet("EMSI_ICI", "".join("{" + f + "}" for f in fields)))
        if check_isi(c):
            return fail("no ISI")
        c.send(ACK + ACK)
        if scenario == "break-off":
            c.expect(r"full-screen editor\?")
            return hang_up(c)
        why = to_menu(c, [r"Your terminal: ", r"Lines on your screen: ", r"Choose a password: ",
                          r"Password: ", r"city and country: ", r"voice phone number: ",
                          r"date of birth", r"register as a new user"])
        if why:
            return fail(why)
        return m.log_off(c)
    if scenario == "refused":
        # A terminal whose location, phones and birth date a caller could
        # not have typed: each is asked as if the packet had left it out
        # (the sample asks no data phone).
        fields = list(FIELDS)
        fields[0] = "Refused Walker"
        fields[2] = "$FILE:LOCKOUT+"
        fields[3] = "$FILE:LOCKOUT+"
        fields[4] = "$EXEC:BULLETIN+"
        fields[6] = "BCF343C0"  # 2070, which a two-digit year cannot give
        c.send(packet("EMSI_ICI", "".join("{" + f + "}" for f in fields)))
        if check_isi(c):
            return fail("no ISI")
        c.send(ACK + ACK)
        for prompt, answer in ((r"full-screen editor\?", "n"),
                               ("city and country: ", "Typed Town\r"),
                               ("voice phone number: ", "555-0123\r"),
                               (r"date of birth \(DD-MM-YY\): ", "01-02-80\r")):
            c.expect(prompt)
            c.send(answer)
        why = to_menu(c, [r"Your terminal: ", r"Choose a password: ", r"Password: ",
                          r"city and country: ", r"voice phone number: ", r"date of birth",
                          r"register as a new user"])
        if why:
            return fail(why)
        return m.log_off(c)
    if scenario in ("logon", "wrong-password"):
        c.send(ici("icepass7" if scenario == "logon" else "wrongpw9"))
        why = check_isi(c)
        if why:
            return fail(why)
        c.send(ACK + ACK)
        if scenario == "wrong-password":
            c.expect("Wrong password")
            c.expect("Password: ")
            c.send("icepass7\r")
        why = to_menu(c, [r"Password: ", r"register as a new user"])
        if why:
            return fail(why)
        return m.log_off(c)
    if scenario == "short-password":
        # A new caller whose terminal sends no usable password chooses one.
        fields = list(FIELDS)
        fields[0] = "Short Walker"
        fields[5] = "ab"
        c.send(packet("EMSI_ICI", "".join("{" + f + "}" for f in fields)))
        if check_isi(c):
            return fail("no ISI")
        c.send(ACK + ACK)
        why = to_menu(c, [r"Your terminal: "])
        if why:
            return fail(why)
        return m.log_off(c)
    if scenario == "abort":
        c.send(ici())
        if check_isi(c):
            return fail("no ISI")
        c.send(IIR + "\r")
    elif scenario == "unanswered":
        c.send(ici())
        for _ in range(3):
            if check_isi(c):
                return fail("no ISI")
    elif scenario == "damaged":
        c.send(ici(damaged=True))
        for _ in range(3):
            c.expect_exact(NAK)
            c.send(ici(damaged=True))
        c.expect_exact(IIR)
    else:
        return fail("no scenario " + scenario)
    # The exchange failed: the caller is at the name prompt and types.
    i = c.expect([PROMPT, r"\*\*EMSI_ISI"])
    if i != 0:
        return fail("a further ISI")
    c.send("Typed Walker\r")
    c.expect(r"register as a new user\? \(y/N\)")
    c.send("n\r")
    c.expect(PROMPT)
    c.close(force=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except pexpect.ExceptionPexpect as e:
        print("\n[" + type(e).__name__ + ": " + str(e).splitlines()[0] + "]")
        sys.exit(1)
