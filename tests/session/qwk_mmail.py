#!/usr/bin/env python3
"""Reads a QWK packet with MultiMail (mm) in a tmux session of its own and
answers two letters of the first area, the second one privately.
Arguments: the packet, a fresh home directory.  The reply packet is left in
<home>/mmail/up.  Exit status 0 when every screen read as expected; the
first line of the output says why it did not."""
import os
import shutil
import subprocess
import sys
import time

PACKET, HOME = sys.argv[1], sys.argv[2]
SOCKET = "veltrin-qwk-%d" % os.getpid()
WAIT = 60
SEEN = []


class Failed(Exception):
    pass


def tmux(*args):
    return subprocess.run(["tmux", "-L", SOCKET] + list(args), capture_output=True,
                          text=True, timeout=30).stdout


def screen():
    return tmux("capture-pane", "-p")


def wait_for(*texts):
    """Polls the screen until every text is on it."""
    end = time.monotonic() + WAIT
    while True:
        s = screen()
        if all(t in s for t in texts):
            SEEN.append(s)
            return s
        if time.monotonic() > end:
            SEEN.append(s)
            raise Failed("the screen never showed " + repr(texts))
        time.sleep(0.2)


def keys(*k):
    tmux("send-keys", *k)


def reply(private_default):
    keys("R")
    wait_for("Reply goes to area")
    keys("Enter")
    wait_for("Subj: Re: ")
    keys("Enter")
    s = wait_for("Make letter private?")
    if ("[Yes]" in s) != private_default:
        raise Failed("the private question's default was not " + str(private_default))
    keys("Enter")
    wait_for("Taglines")
    keys("q")


def read_packet():
    mail = os.path.join(HOME, "mmail")
    for d in ("down", "up"):
        os.makedirs(os.path.join(mail, d), exist_ok=True)
    shutil.copy(PACKET, os.path.join(mail, "down", "VELTRINS.QWK"))
    editor = os.path.join(HOME, "editor.sh")
    with open(editor, "w") as f:
        # MultiMail takes a reply whose file did not change as cancelled.
        f.write("#!/bin/sh\nprintf 'A reply from MultiMail\\n' >> \"$1\"\n"
                "touch -d '2 hours' \"$1\"\n")
    os.chmod(editor, 0o755)
    with open(os.path.join(HOME, ".mmailrc"), "w") as f:
        f.write("Version: 0.52\nUserName: Qwk Tester\neditor: %s\nmmHomeDir: %s\nTempDir: %s\n"
                "PacketDir: %s/down\nReplyDir: %s/up\nUseColors: No\n"
                % (editor, mail, mail, mail, mail))
    env = "HOME='%s' TERM=xterm" % HOME
    tmux("new-session", "-d", "-x", "80", "-y", "25", "env " + env + " mm")
    wait_for("VELTRINS.QWK")
    keys("Down", "Enter")
    # The areas as control.dat lists them, with their message counts.
    s = wait_for("Active Areas", "General chat", "Squish area", "Hudson area", "Fido area")
    for name, total in (("General chat", "2"), ("Squish area", "1"), ("Hudson area", "1"),
                        ("Fido area", "1")):
        line = [l for l in s.splitlines() if name in l][0]
        if line.split()[-3] != total and total not in line.split():
            raise Failed("the area line of " + name + " reads " + line.strip())
    keys("Enter")
    wait_for("Jam hello", "Jam private")
    keys("Enter")
    wait_for("Subj: Jam hello", "Text of Jam hello", "second line")
    reply(False)
    keys("q")
    wait_for("Jam private")
    keys("Down", "Enter")
    # A private letter is marked so; the reply offers to stay private.
    wait_for("Subj: Jam private", "Text of Jam private", "Pvt")
    reply(True)
    keys("q")
    wait_for("Unread in General chat")
    keys("q")
    wait_for("Active Areas")
    keys("Down", "Enter")
    wait_for("Squish hello")
    keys("Enter")
    wait_for("Text of Squish hello")
    keys("q")
    wait_for("Unread in Squish area")
    keys("q")
    wait_for("Active Areas")
    keys("q")
    # Leaving the packet writes the reply packet.
    end = time.monotonic() + WAIT
    up = os.path.join(mail, "up")
    while not [n for n in os.listdir(up) if n.lower().endswith(".rep")]:
        if time.monotonic() > end:
            raise Failed("no reply packet in " + up)
        time.sleep(0.2)


def main():
    try:
        read_packet()
        return 0
    except (Failed, subprocess.TimeoutExpired, IndexError) as e:
        print("MultiMail: " + str(e))
        for s in SEEN[-3:]:
            print("----- screen\n" + s)
        return 1
    finally:
        tmux("kill-server")


if __name__ == "__main__":
    sys.exit(main())
