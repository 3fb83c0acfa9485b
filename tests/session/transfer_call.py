#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through downloads and
uploads, with lrzsz on the caller's side of the line (run on the same
pseudo-terminal while the node transfers).  Arguments after the program and
the control file: the scenario, the caller's download directory and the
caller's directory of files to upload.  Exit status 0 when the scenario went
as expected; the transcript goes to standard output."""
import os
import subprocess
import sys
import time

import pexpect

import menu_call as m
from menu_call import fail
from line_peer import cut_peer, peer, relayed_peer

FILES = "Files - your choice: "
DOWNLOAD = r"\)ownload: "
DL_DIR, UL_DIR = sys.argv[4], sys.argv[5]


def choose_protocol(c, key):
    """The first transfer asks for the protocol; later ones use the stored key."""
    i = c.expect(["Your choice: ", "Sending the file", "Receiving the file"])
    if i == 0:
        c.send(key)
        c.expect(["Sending the file", "Receiving the file"])


def tag_and_download(c, name, key, argv, run=peer):
    m.key(c, "D", "File to add to the list: ")
    c.send(name + "\r")
    c.expect(r"\(Y/n/q\)")
    c.send("y")
    c.expect(DOWNLOAD)
    c.send("d")
    while True:
        i = c.expect([r"descriptions as well\? \(Y/n\)", "Your choice: ", "Sending the file"])
        if i == 0:
            c.send("y")
        elif i == 1:
            c.send(key)
        else:
            break
    return run(c, argv, DL_DIR)


def upload(c, files, argv_head, describe=None, ask_name=None):
    c.send("U")
    choose_protocol(c, "7")
    if ask_name is not None:
        c.expect("File name: ")
        c.send(ask_name + "\r")
    rc = peer(c, argv_head + files, UL_DIR)
    after_upload(c, describe)
    return rc


def after_upload(c, describe=None):
    """Answers the description questions up to the files menu."""
    while True:
        # The receive ends when the sender's closing "OO" is seen, or after
        # the engine's finish wait.
        i = c.expect(["Describe the file: ", "Press Enter", FILES], timeout=60)
        if i == 0:
            c.send((describe or "x") + "\r")
        elif i == 1:
            c.send("\r")
        else:
            return


def zmodem(c):
    m.logon(c, "Transfer Tester")
    m.key(c, "F", FILES)
    if tag_and_download(c, "README.TXT", "7", ["rz", "-vv", "-y"]) != 0:
        return fail("rz did not receive the files")
    c.expect(FILES)
    # An upload by sz, described by the caller.
    if upload(c, ["new.txt"], ["sz", "-vv"], describe="A new file \x01[FREE]") != 0:
        return fail("sz did not send the file")
    # Names no upload may have: each is refused and nothing is written.
    upload(c, ["a b", "NUL", "OLD.TXT"], ["sz", "-vv"])
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def crc_check(c):
    """A download onto a part of the file the caller already has: rz
    --crc-check asks the node for the CRC-32 of that part; its trace stays
    in the download directory as "rz.trace"."""
    c.expect("full name: ")
    c.send("Crc Checker\r")
    m.to_menu(c)
    m.key(c, "F", FILES)
    rz = ["sh", "-c", "exec rz -q -vvv --crc-check -r -y 2>rz.trace"]
    if tag_and_download(c, "README.TXT", "7", rz) != 0:
        return fail("rz did not receive the files")
    c.expect(FILES)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def external(c):
    """The external protocol (a wrapper around sz and rz) both ways."""
    m.logon(c, "Extern Tester")
    m.key(c, "F", FILES)
    if tag_and_download(c, "README.TXT", "E", ["rz", "-vv", "-y"], relayed_peer) != 0:
        return fail("rz did not receive the file")
    c.expect(FILES, timeout=60)
    c.send("U")
    c.expect("Receiving the file")
    if relayed_peer(c, ["sz", "-vv", "new.txt"], UL_DIR) != 0:
        return fail("sz did not send the file")
    while True:
        i = c.expect(["Describe the file: ", "Press Enter", FILES], timeout=60)
        if i == 0:
            c.send("Sent through the wrapper\r")
        elif i == 1:
            c.send("\r")
        else:
            break
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def ymodem(c):
    """A tagged file downloaded by Ymodem batch (rb)."""
    m.logon(c, "Ymodem Tester")
    m.key(c, "F", FILES)
    if tag_and_download(c, "README.TXT", "5", ["rb", "-vv"], relayed_peer) != 0:
        return fail("rb did not receive the file")
    c.expect(FILES, timeout=60)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def xmodem(c):
    """A tagged file downloaded by Xmodem-CRC (rx), the descriptions asked for
    as well; then an Xmodem upload, whose name the caller gives."""
    m.logon(c, "Xmodem Tester")
    m.key(c, "F", FILES)
    if tag_and_download(c, "README.TXT", "2", ["rx", "-vv", "-c", "readme.txt"],
                        relayed_peer) != 0:
        return fail("rx did not receive the file")
    c.expect(FILES, timeout=60)
    # Xmodem names no file: the caller does.  A blank and a device are asked
    # again; a name already there is refused when the file comes.
    c.send("U")
    choose_protocol(c, "2")
    for name in ["a b", "NUL", "old.txt"]:
        c.expect("File name: ")
        c.send(name + "\r")
    relayed_peer(c, ["sx", "-vv", "new.txt"], UL_DIR)
    after_upload(c)
    # A path gives only its file name, in the upload directory.
    c.send("U")
    choose_protocol(c, "2")
    c.expect("File name: ")
    c.send("../x.txt\r")
    if relayed_peer(c, ["sx", "-vv", "new.txt"], UL_DIR) != 0:
        return fail("sx did not send the file")
    after_upload(c, "Sent by Xmodem")
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def register(c, name):
    c.expect("full name: ")
    c.send(name + "\r")
    m.to_menu(c)


def relogon(c, name):
    """Logs in again at the main menu as `name`."""
    m.key(c, "R", "full name: ")
    c.send(name + "\r")
    m.to_menu(c)


def personal(c):
    """A personal upload for another caller, offered to that caller at the
    next logon and sent by Zmodem."""
    register(c, "Priv Receiver")
    relogon(c, "Priv Sender")
    m.key(c, "F", FILES)
    c.send("P")
    i = c.expect(["Your choice: ", r"[Nn]ame.*: "])
    if i == 0:
        c.send("7")
        c.expect(r"[Nn]ame.*: ")
    # A name no caller has is asked again.
    c.send("Nobody Here\r")
    c.expect(r"[Nn]ame.*: ")
    # Digits are no part of a name: the prompt takes none of them.
    c.send("priv receiver42\r")
    c.expect("Receiving the file")
    if peer(c, ["sz", "-vv", "new.txt"], UL_DIR) != 0:
        return fail("sz did not send the file")
    after_upload(c)
    c.send("Q")
    c.expect(m.CHOICE)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    if m.ended(c) != 0:
        return fail("the first call did not end normally")
    # The recipient's next call offers the file before the menu.
    c = m.start()
    c.expect("full name: ")
    c.send("Priv Receiver\r")
    pats = [DOWNLOAD] + [p for p, _ in m.REGISTRATION]
    while True:
        i = c.expect(pats)
        if i == 0:
            break
        c.send(m.REGISTRATION[i - 1][1])
    c.send("d")
    while True:
        i = c.expect([r"descriptions as well\? \(Y/n\)", "Your choice: ", "Sending the file"])
        if i == 0:
            c.send("n")
        elif i == 1:
            c.send("7")
        else:
            break
    if peer(c, ["rz", "-vv", "-y"], DL_DIR) != 0:
        return fail("rz did not receive the file")
    m.to_menu(c)
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def copylocal(c):
    """A file of an area whose files are copied before they are sent."""
    register(c, "Copy Tester")
    m.key(c, "F", FILES)
    if tag_and_download(c, "README.TXT", "7", ["rz", "-vv", "-y"]) != 0:
        return fail("rz did not receive the file")
    c.expect(FILES, timeout=60)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def local(c):
    """A session at the sysop's keyboard: the tagged file copied out to a
    directory the sysop types, then files copied in from one."""
    c.close()
    env = dict(os.environ, TERM="xterm", HOME=os.path.dirname(m.CTL),
               XDG_CONFIG_HOME=os.path.dirname(m.CTL))
    env.pop("VELTRIN_UI", None)
    c = pexpect.spawn(m.BIN, ["-L", "-N1", "-K" + m.CTL], env=env, timeout=m.WAIT,
                      encoding="latin-1", dimensions=(25, 80))
    c.logfile_read = m.SEEN
    # The sysop's screen is drawn: a prompt's closing blank is a cursor move.
    reg = [(p.rstrip(" "), k) for p, k in m.REGISTRATION]
    c.expect("full name:")
    c.send("Local Sysop\r")
    pats = [m.CHOICE.rstrip(" ")] + [p for p, _ in reg]
    while True:
        i = c.expect(pats)
        if i == 0:
            break
        c.send(reg[i - 1][1])
    c.send("F")
    c.expect(FILES.rstrip(" "))
    c.send("D")
    c.expect("File to add to the list:")
    c.send("README.TXT\r")
    c.expect(r"\(Y/n/q\)")
    c.send("y")
    c.expect(DOWNLOAD.rstrip(" "))
    c.send("d")
    while True:
        i = c.expect([r"descriptions as well\? \(Y/n\)", r"[Dd]irectory.*:"])
        if i == 0:
            c.send("y")
        else:
            break
    c.send(DL_DIR + "\r")
    c.expect(FILES.rstrip(" "), timeout=60)
    c.send("U")
    c.expect(r"[Ff]ile.*:")
    c.send(os.path.join(UL_DIR, "*.txt") + "\r")
    while True:
        # The allowance an upload earns waits for Enter without a prompt.
        i = c.expect(["Describe the file:", "Press Enter", "allowance: +[0-9]+ KB",
                      FILES.rstrip(" ")], timeout=60)
        if i == 0:
            c.send("Copied in\r")
        elif i in (1, 2):
            c.send("\r")
        else:
            break
    c.send("Q")
    c.expect(m.CHOICE.rstrip(" "))
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the session did not end normally")


def transfers_until_files(c, uploads):
    """Answers the download menu, the protocol choice and the questions
    after a transfer, with rz for each file sent and sz for each file of
    `uploads` in turn, up to the files menu.  The transfers as (sent to the
    caller, received from the caller), or None when a peer failed."""
    down = up = 0
    while True:
        i = c.expect([DOWNLOAD, r"descriptions as well\? \(Y/n\)", "Your choice: ",
                      "Sending the file", "Receiving the file", "Describe the file: ",
                      "Press Enter", FILES], timeout=60)
        if i == 0:
            c.send("d")
        elif i == 1:
            c.send("n")
        elif i == 2:
            c.send("7")
        elif i == 3:
            if peer(c, ["rz", "-vv", "-y"], DL_DIR) != 0:
                return None
            down += 1
        elif i == 4:
            if up >= len(uploads) or peer(c, ["sz", "-vv", uploads[up]], UL_DIR) != 0:
                return None
            up += 1
        elif i == 5:
            c.send("Sent by a script\r")
        elif i == 6:
            c.send("\r")
        else:
            return down, up


def named(c):
    """A script's DOWNLOAD, UPLOAD to a directory it names and UPLOADPRIV to
    a caller it names; then DownLoad items that name a mask of two files and
    a file that is not there."""
    register(c, "Priv Receiver")
    relogon(c, "Script Sender")
    m.key(c, "F", FILES)
    c.send("K")
    got = transfers_until_files(c, ["new.txt", "priv.txt"])
    if got != (1, 2):
        return fail("the script's transfers were %r, not one download and two uploads" % (got,))
    c.send("X")
    got = transfers_until_files(c, [])
    if got != (1, 0):
        return fail("the named download made %r transfers, not one" % (got,))
    c.send("Y")
    c.expect("File name: .*nothing.dat not found.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(FILES)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


# Bytes of the big file that reach the other side before the caller hangs up.
CUT_AFTER = 64 * 1024


def hangup_download(c, key="7", argv=("rz", "-vv", "-y")):
    """The caller hangs up in the middle of a download (Zmodem, or the
    protocol of `key` with its lrzsz receiver)."""
    register(c, "Cut Downloader")
    m.key(c, "F", FILES)
    cut = lambda c, argv, cwd: cut_peer(c, argv, cwd, CUT_AFTER)
    if not tag_and_download(c, "BIG.ZIP", key, list(argv), cut):
        return fail("the download never reached the middle of the file")
    return hung_up(c)


def hangup_upload(c):
    """The caller hangs up in the middle of a Zmodem upload."""
    register(c, "Cut Uploader")
    m.key(c, "F", FILES)
    c.send("U")
    choose_protocol(c, "7")
    if not cut_peer(c, ["sz", "-vv", "big.bin"], UL_DIR, CUT_AFTER):
        return fail("the upload never reached the middle of the file")
    return hung_up(c)


def hangup_batch_upload(c):
    """A Zmodem batch of two files: the first arrives whole, the caller hangs
    up in the middle of the second."""
    register(c, "Batch Uploader")
    m.key(c, "F", FILES)
    c.send("U")
    choose_protocol(c, "7")
    if not cut_peer(c, ["sz", "-vv", "small.bin", "big.bin"], UL_DIR, 40 * 1024 + CUT_AFTER):
        return fail("the upload never reached the middle of the second file")
    return hung_up(c)


def hangup_describe(c):
    """A whole upload, told of its credits; the caller hangs up when asked
    for the file's description."""
    register(c, "Describing Uploader")
    m.key(c, "F", FILES)
    c.send("U")
    choose_protocol(c, "7")
    if peer(c, ["sz", "-vv", "small.bin"], UL_DIR) != 0:
        return fail("sz did not send the file")
    while c.expect(["Describe the file: ", "Press Enter"], timeout=60) == 1:
        c.send("\r")
    return hung_up(c)


def slow_description(c):
    """An upload whose description the caller takes a while to type: the
    clock stands still meanwhile."""
    m.logon(c, "Time Keeper")
    m.key(c, "F", FILES)
    c.send("U")
    choose_protocol(c, "7")
    if peer(c, ["sz", "-vv", "new.txt"], UL_DIR) != 0:
        return fail("sz did not send the file")
    while c.expect(["Describe the file: ", "Press Enter"], timeout=60) == 1:
        c.send("\r")
    time.sleep(3)
    c.send("Typed slowly\r")
    c.expect(FILES, timeout=60)
    return 0 if m.log_off(c, True) == 0 else fail("the call did not end normally")


def door_call(c):
    """A call that runs the door of the main menu's X."""
    m.logon(c, "Time Keeper")
    m.key(c, "X", m.CHOICE)
    return 0 if m.log_off(c) == 0 else fail("the call did not end normally")


def hung_up(c):
    status = m.hang_up(c)
    if status is None:
        return fail("the node still ran after the hang-up")
    print("\n[the node ended with status %d]" % status)
    return 0 if status == 0 else fail("the node's exit status was %d" % status)


def main():
    if m.SCENARIO.startswith("hangup"):
        return {"hangup-download": hangup_download,
                "hangup-ymodem-download": lambda c: hangup_download(c, "5", ["rb", "-vv"]),
                "hangup-upload": hangup_upload,
                "hangup-batch-upload": hangup_batch_upload,
                "hangup-describe": hangup_describe}[m.SCENARIO](m.start(hang_up_signal=False))
    c = m.start()
    return {"external": external, "ymodem": ymodem, "xmodem": xmodem, "personal": personal,
            "copylocal": copylocal, "local": local, "named": named,
            "crc_check": crc_check, "slow-description": slow_description,
            "door": door_call}.get(m.SCENARIO, zmodem)(c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF, subprocess.TimeoutExpired) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
