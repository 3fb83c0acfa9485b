#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through QWK offline
mail, with lrzsz on the caller's side of the line.  Arguments after the
program and the control file: the scenario ("download" or "upload"), the
caller's download directory and upload directory, then for "upload" the
outside files a hostile packet aims at (secret, victim, escape dir).
Exit status 0 when the scenario went as expected."""
import os
import stat
import subprocess
import sys
import zipfile

import pexpect

import menu_call as m
from menu_call import fail
import line_peer

MSGS = r"Messages\S* - your choice: "
FILES = r"Files\S* - your choice: "
TAG_KEYS = r"\)ownload: "
CONTROLS = r"\[Enter\] done: "
DL_DIR, UL_DIR = sys.argv[4], sys.argv[5]


# The next call after the first download gets the tagged file back in the
# tag list at logon: left there.
REGISTRATION = [(r"Read it now\? \(Y/n/q\)", "n"), (TAG_KEYS, "Q")] + m.REGISTRATION


def to_menu(c):
    pats = [m.CHOICE] + [p for p, _ in REGISTRATION]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        c.send(REGISTRATION[i - 1][1])


def peer(c, argv, cwd):
    # A packet of several areas takes longer than one file.
    return line_peer.peer(c, argv, cwd, wait=90)


def choose_protocol(c):
    i = c.expect(["Your choice: ", "Sending the file", "Receiving the file"], timeout=60)
    if i == 0:
        c.send("7")
        c.expect(["Sending the file", "Receiving the file"], timeout=60)


def ask_packet(c):
    c.send("D")
    c.expect(r"mail packet\? \(Y/n\)")
    c.send("y")
    c.expect(r"packet is sent\? \(Y/n\)")
    c.send("y")


def after_transfer(c):
    while True:
        i = c.expect(["Press Enter", MSGS], timeout=90)
        if i == 0:
            c.send("\r")
        else:
            return


# ---- reply packets ----

def header(status, conf, to, subject, blocks):
    h = bytearray(b" " * 128)
    h[0] = ord(status)
    h[1:1 + len(conf)] = conf.encode()
    h[8:16] = b"12-16-26"
    h[16:21] = b"10:00"
    h[21:21 + len(to)] = to.encode()
    h[46:57] = b"Forged Name"
    h[71:71 + len(subject)] = subject.encode()
    h[116:116 + len(str(blocks))] = str(blocks).encode()
    h[122] = 0xE1
    return bytes(h)


def reply(status, conf, to, subject, lines, pad=0):
    text = b"".join(l.encode() + b"\xe3" for l in lines) + b" " * pad
    text += b" " * (-len(text) % 128)
    return header(status, conf, to, subject, 1 + len(text) // 128) + text


def reply_file(*replies):
    return b"VELTRINS".ljust(128) + b"".join(replies)


def add_link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, target)


def make_packets(secret, victim, escape_dir):
    with zipfile.ZipFile(os.path.join(UL_DIR, "good.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("VELTRINS.MSG", reply_file(
            reply(" ", "1", "Writer", "Re: Jam hello", ["A public reply", "", "Bye"]),
            reply("*", "2", "Writer", "Private answer", ["For your eyes"]),
            reply(" ", "99", "Writer", "Nowhere", ["no such area"])))
        add_link(z, "msgtext.vel", victim)
    with zipfile.ZipFile(os.path.join(UL_DIR, "link.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        add_link(z, "VELTRINS.MSG", secret)
    with zipfile.ZipFile(os.path.join(UL_DIR, "dots.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("../../escape.txt", "out")
        z.writestr("../../../escape.txt", "out")
        z.writestr(os.path.join(escape_dir, "abs.txt"), "out")
        z.writestr("VELTRINS.MSG", reply_file(reply(" ", "1", "All", "Dots", ["in"])))
    with zipfile.ZipFile(os.path.join(UL_DIR, "-x.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("VELTRINS.MSG", reply_file(reply(" ", "1", "All", "Dash", ["no"])))
    with zipfile.ZipFile(os.path.join(UL_DIR, "bomb.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("VELTRINS.MSG", reply_file(reply(" ", "1", "All", "Bomb", ["x"],
                                                    pad=3000000)))


def tag_readme(c):
    """README.TXT into the tag list, left there for later."""
    m.key(c, "f", FILES)
    m.key(c, "D", "File to add to the list: ")
    c.send("README.TXT\r")
    c.expect(r"\(Y/n/q\)")
    c.send("y")
    c.expect(TAG_KEYS)
    c.send("Q")
    c.expect(FILES)
    m.key(c, "Q", m.CHOICE)


def download(c):
    c.expect("full name: ")
    c.send("Qwk Tester\r")
    to_menu(c)
    # A file tagged before the packets: the packets go without it.
    tag_readme(c)
    m.key(c, "M", MSGS)
    # No areas yet.
    c.send("D")
    c.expect("No areas are selected")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(MSGS)
    # Select the four areas: the first digit opens the number input.
    c.send("S")
    c.expect(CONTROLS)
    c.send("1")
    c.expect("Area number: ")
    c.send("-4\r")
    for _ in range(4):
        c.expect("Added: ")
    c.expect(CONTROLS)
    c.send("%")  # the selected ones
    c.expect(CONTROLS)
    c.send("\r")
    c.expect(MSGS)
    # A download the caller cuts: nothing is marked read.
    ask_packet(c)
    choose_protocol(c)
    c.send("\x18" * 10)
    after_transfer(c)
    # The whole packet again, received by rz.
    ask_packet(c)
    choose_protocol(c)
    if peer(c, ["rz", "-vv", "-y"], DL_DIR) != 0:
        return fail("rz did not receive the packet")
    after_transfer(c)
    if sorted(n.upper() for n in os.listdir(DL_DIR)) != ["VELTRINS.QWK"]:
        return fail("the packet did not go alone: " + " ".join(os.listdir(DL_DIR)))
    # Now everything is read.
    ask_packet(c)
    c.expect("No new messages in your areas.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(MSGS)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def upload(c):
    make_packets(sys.argv[6], sys.argv[7], sys.argv[8])
    c.expect("full name: ")
    c.send("Qwk Tester\r")
    to_menu(c)
    m.key(c, "M", MSGS)
    # The selection came back with the logon: nothing new, not "no areas".
    ask_packet(c)
    c.expect("No new messages in your areas.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(MSGS)
    c.send("U")
    choose_protocol(c)
    if peer(c, ["sz", "-vv", "--", "good.rep", "link.rep", "dots.rep", "-x.rep", "bomb.rep"],
            UL_DIR) != 0:
        return fail("sz did not send the packets")
    while True:
        i = c.expect(["Your replies have been posted.", "Press Enter", MSGS], timeout=90)
        if i == 0:
            continue
        if i == 1:
            c.send("\r")
        else:
            break
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def replies(c):
    """The reply packet in the upload directory, sent by sz."""
    c.expect("full name: ")
    c.send("Qwk Tester\r")
    to_menu(c)
    m.key(c, "M", MSGS)
    c.send("U")
    choose_protocol(c)
    names = [n for n in os.listdir(UL_DIR) if n.lower().endswith(".rep")]
    if peer(c, ["sz", "-vv"] + names, UL_DIR) != 0:
        return fail("sz did not send the reply packet")
    c.expect("Your replies have been posted.", timeout=90)
    after_transfer(c)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def main():
    c = m.start()
    return {"download": download, "upload": upload, "replies": replies}[m.SCENARIO](c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF, subprocess.TimeoutExpired) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
