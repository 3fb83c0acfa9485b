#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through QWK offline
mail, with lrzsz on the caller's side of the line.  Arguments after the
program and the control file: the scenario ("download" or "upload"), the
caller's download directory and upload directory, then for "upload" the
outside files a hostile packet aims at (secret, victim, escape dir).
Exit status 0 when the scenario went as expected."""
import os
import random
import stat
import subprocess
import sys
import time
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
EVIL_TO = "Evil\x1b[2JTo"
EVIL_SUBJECT = "Evil\x1b[5mSubj\x1b[2J"
EVIL_BODY = "Body\x1b[2J\x1b]0;title\x07\x16\x01\x19end"
# What the archivers would say on the caller's screen.
ARCHIVER_WORDS = ["7-Zip", "Creating archive", "Archive:", "inflating", "warning:", "skipped"]


def no_archiver_words():
    seen = "".join(m.SEEN.text)
    for w in ARCHIVER_WORDS:
        if w in seen:
            return fail("the caller saw the archiver's output: " + w)
    return 0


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
    h[21:21 + len(to)] = to.encode("latin-1")
    h[46:57] = b"Forged Name"
    h[71:71 + len(subject)] = subject.encode("latin-1")
    h[116:116 + len(str(blocks))] = str(blocks).encode()
    h[122] = 0xE1
    return bytes(h)


def reply(status, conf, to, subject, lines, pad=0):
    text = b"".join(l.encode("latin-1") + b"\xe3" for l in lines) + b" " * pad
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
            reply(" ", "99", "Writer", "Nowhere", ["no such area"]),
            reply(" ", "5", "Writer", "Read only", ["the caller may not write there"]),
            reply(" ", "0", "Writer", "Zero", ["no conference 0"]),
            # Escape codes, a title, a bell and AVATAR codes for the next readers.
            reply(" ", "1", EVIL_TO, EVIL_SUBJECT, [EVIL_BODY])))
        add_link(z, "msgtext.vel", victim)
    # A linked reply file beside the system's own: the plain one is read.
    with zipfile.ZipFile(os.path.join(UL_DIR, "mixed.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        add_link(z, "AAAA.MSG", secret)
        z.writestr("VELTRINS.MSG", reply_file(reply(" ", "1", "All", "Mixed", ["plain"])))
    # Sizes that claim 1:1 around 50 MiB of zeros, and around many small
    # files of zeros.
    for kind in ("zip64", "forged", "many"):
        msg = os.path.join(UL_DIR, kind + ".msg")
        with open(msg, "wb") as f:
            f.write(reply_file(reply(" ", "1", "All", kind.title(), ["x"])))
        subprocess.check_call([sys.executable, os.path.join(os.path.dirname(__file__),
                                                            "qwk_bombs.py"),
                               kind, os.path.join(UL_DIR, kind + ".rep"), msg])
        os.unlink(msg)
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
    # The packet after the refused ones is read all the same.
    with zipfile.ZipFile(os.path.join(UL_DIR, "after.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("VELTRINS.MSG", reply_file(reply(" ", "1", "All", "After the bomb", ["y"])))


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
    if no_archiver_words() != 0:
        return 1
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
    if peer(c, ["sz", "-vv", "--", "good.rep", "link.rep", "mixed.rep", "dots.rep", "-x.rep",
                "zip64.rep", "forged.rep", "bomb.rep", "many.rep", "after.rep"], UL_DIR) != 0:
        return fail("sz did not send the packets")
    refused, not_posted, summary = [], [], None
    while True:
        i = c.expect(["Your replies have been posted.", "Press Enter", MSGS,
                      r"Reply packet (\S+) refused",
                      r'Not posted: reply (\d+) of (\S+) \("([^"]*)", conference (\d+)\): ([^.]*)\.',
                      r"(\d+) of your (\d+) replies were posted\."], timeout=90)
        if i == 0:
            return fail("the caller was told every reply was posted")
        if i == 1:
            c.send("\r")
        elif i == 3:
            refused.append(c.match.group(1))
        elif i == 4:
            number, packet, subject, conference, why = c.match.groups()
            not_posted.append((number, packet.lower(), subject, conference, why))
        elif i == 5:
            summary = (int(c.match.group(1)), int(c.match.group(2)))
        else:
            break
    # The replies that reached no area are named with the reason, and the
    # count is of what was stored.
    if not_posted != [("3", "good.rep", "Nowhere", "99", "there is no such conference"),
                      ("4", "good.rep", "Read only", "5", "you may not write in that conference"),
                      ("5", "good.rep", "Zero", "0", "there is no such conference")]:
        return fail("the caller was told of the replies not posted %r" % not_posted)
    if summary != (7, 10):
        return fail("the caller was told %r replies of all were posted" % (summary,))
    # Each refused packet is named to the caller: by its sizes (bomb), or
    # stopped while it unpacked (the others).
    if sorted(n.lower() for n in refused) != ["bomb.rep", "forged.rep", "many.rep", "zip64.rep"]:
        return fail("the caller was told of the refused packets %r" % refused)
    if no_archiver_words() != 0:
        return 1
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def reader(c):
    """Another caller lists and reads the area the replies went to."""
    c.expect("full name: ")
    c.send("Other Reader\r")
    to_menu(c)
    m.key(c, "M", MSGS)
    start = m.mark()
    c.send("L")
    c.expect("Message numbers: ")
    c.send("\r")
    c.expect(MSGS)
    listed = m.since(start)
    start = m.mark()
    c.send("R")
    c.expect(r"Pause after each message\? \(Y/n\)")
    c.send("y")
    c.expect(r"\[Q\]uit: ")
    for _ in range(12):
        if "Tossed text" in m.since(start):
            break
        c.send("N")
        c.expect(r"\[Q\]uit: ")
    read = m.since(start)
    c.send("Q")
    c.expect(MSGS)
    tossed = ["Tosser[2JFrom", "Tossed[2JTo", "Tossed[5mSubj"]
    for where, text, wanted in (("list", listed, ["Evil[2JTo", "Evil[5mSubj[2J"] + tossed),
                                ("reader", read, ["Evil[2JTo", "Evil[5mSubj[2J",
                                                  "Body[2J]0;title@end"] + tossed)):
        for w in wanted:
            if w not in text:
                return fail("the %s did not show %r" % (where, w))
        for bad in ("Evil\x1b", "Body\x1b", "\x07", "Tosser\x1b", "Tossed\x1b"):
            if bad in text:
                return fail("the %s sent control bytes of a header: %r" % (where, bad))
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


# A packet of this many replies, none of which reaches an area: the node
# names the first few, counts the rest, and keeps no more of them in memory
# than it names.  Its peak memory may grow by the reply file it reads and
# this much besides (the refusals of the whole packet, were they all kept,
# came to more than twice as much).
REFUSED_REPLIES = 100000
REFUSED_GROWTH_KB = 8 * 1024


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def refused(c):
    """A packet of REFUSED_REPLIES replies to a conference that does not
    exist: the first 15 are named, the rest counted, and the node's memory
    stays within the reply file's size and a fixed bound."""
    rng = random.Random(7)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    blocks = [b"VELTRINS".ljust(128)]
    for _ in range(REFUSED_REPLIES):
        subject = "".join(rng.choice(letters) for _ in range(20))
        to = "".join(rng.choice(letters) for _ in range(20))
        blocks.append(header(" ", "9999", to, subject, 1))
    msg = b"".join(blocks)
    with zipfile.ZipFile(os.path.join(UL_DIR, "many.rep"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("VELTRINS.MSG", msg)
    c.expect("full name: ")
    c.send("Qwk Tester\r")
    to_menu(c)
    m.key(c, "M", MSGS)
    # The memory the node holds, before and (sampled) while it reads the
    # packet and tells the caller of it: its peak since the start came with
    # the logon, well above what a packet adds.
    before = rss_kb(c.pid)
    c.send("U")
    choose_protocol(c)
    if peer(c, ["sz", "-vv", "many.rep"], UL_DIR) != 0:
        return fail("sz did not send the reply packet")
    named, more, summary = 0, None, None
    after = before
    deadline = time.monotonic() + 120
    while True:
        after = max(after, rss_kb(c.pid))
        try:
            i = c.expect([r"Not posted: reply (\d+) of ", r"(\d+) more replies were not posted\.",
                          r"(\d+) of your (\d+) replies were posted\.", "Press Enter", MSGS],
                         timeout=0.02)
        except pexpect.TIMEOUT:
            if time.monotonic() > deadline:
                raise
            continue
        if i == 0:
            named += 1
            if int(c.match.group(1)) != named:
                return fail("reply %s was named as the %d." % (c.match.group(1), named))
        elif i == 1:
            more = int(c.match.group(1))
        elif i == 2:
            summary = (int(c.match.group(1)), int(c.match.group(2)))
        elif i == 3:
            c.send("\r")
        else:
            break
    print("\n[memory %d kB before the upload, at most %d kB after; reply file %d kB]"
          % (before, after, len(msg) // 1024))
    if (named, more, summary) != (15, REFUSED_REPLIES - 15, (0, REFUSED_REPLIES)):
        return fail("the caller was told of %d named, %r more, %r posted"
                    % (named, more, summary))
    if after - before > len(msg) // 1024 + REFUSED_GROWTH_KB:
        return fail("the node grew by %d kB for a reply file of %d kB"
                    % (after - before, len(msg) // 1024))
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def main():
    if m.SCENARIO == "refused":
        # The sanitizer's quarantine keeps what the node freed on purpose:
        # the node's memory is measured without it.
        os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                                      ":quarantine_size_mb=0").lstrip(":")
    c = m.start()
    return {"download": download, "upload": upload, "replies": replies,
            "reader": reader, "refused": refused}[m.SCENARIO](c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF, subprocess.TimeoutExpired) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
