#!/usr/bin/env python3
"""Drives one whole call on a board installed in a long directory, where the
paths the system builds (its work directories, the call's copies) run past
a hundred characters: the caller downloads a file of a COPY_LOCAL area,
sends a QWK reply packet, posts a message and runs a door.  Arguments after
the program and the control file: the scenario ("call"), the caller's
download directory, the caller's upload directory (the reply packet is made
there) and the name of the file to download.  Exit status 0 when the call
went as expected; the transcript goes to standard output."""
import os
import subprocess
import sys
import zipfile

import pexpect

import menu_call as m
from menu_call import fail
import msgs_call
import qwk_call
import transfer_call

DL_DIR, UL_DIR, FILE_NAME = sys.argv[4], sys.argv[5], sys.argv[6]
CALLER = "Long Paths"


def make_reply_packet():
    """A reply to the first area, the general one, in VELTRINS.REP."""
    msg = qwk_call.reply_file(qwk_call.reply(" ", "1", "All", "Reply from afar",
                                             ["A reply that came a long way"]))
    with zipfile.ZipFile(os.path.join(UL_DIR, "VELTRINS.REP"), "w") as z:
        z.writestr("VELTRINS.MSG", msg)


def post(c):
    """Msg_Post with the line editor in the general area."""
    c.send("P")
    c.expect("To     : ")
    c.send("All\r")
    c.expect("Subject: ")
    c.send("Posted from afar\r")
    while True:
        i = c.expect([r"Make this message private\? \(y/N\)", r"instead of typing it\? \(y/N\)"])
        c.send("n")
        if i == 1:
            break
    c.expect("Enter your message")
    c.expect(r"\d: ")
    c.send("A message posted on a long board\r")
    c.expect(r"\d: ")
    c.send("\r")
    c.expect(msgs_call.POST_MENU)
    c.send("S")
    c.expect("Your message has been saved")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(msgs_call.MSGS)


def call(c):
    make_reply_packet()
    c.expect("full name: ")
    c.send(CALLER + "\r")
    msgs_call.to_prompt(c, m.CHOICE)

    m.key(c, "F", transfer_call.FILES)
    if transfer_call.tag_and_download(c, FILE_NAME, "7", ["rz", "-vv", "-y"]) != 0:
        return fail("rz did not receive the file")
    c.expect(transfer_call.FILES, timeout=60)
    m.key(c, "Q", m.CHOICE)

    m.key(c, "M", msgs_call.MSGS)
    c.send("U")
    qwk_call.choose_protocol(c)
    if qwk_call.peer(c, ["sz", "-vv", "VELTRINS.REP"], UL_DIR) != 0:
        return fail("sz did not send the reply packet")
    c.expect("Your replies have been posted.", timeout=90)
    qwk_call.after_transfer(c)
    post(c)
    m.key(c, "Q", m.CHOICE)

    c.send("X")
    c.expect("Door sees: ([^\r\n]*)")
    seen = c.match.group(1).strip()
    if seen != CALLER.upper():
        return fail("the door saw %r" % seen)
    c.expect(m.CHOICE)
    return 0 if m.log_off(c) == 0 else fail("the call did not end normally")


def main():
    c = m.start()
    return {"call": call}[m.SCENARIO](c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF, subprocess.TimeoutExpired) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
