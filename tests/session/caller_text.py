#!/usr/bin/env python3
"""A caller's texts are never code, over a telnet line to the TCP virtual
modem: a node runs headless on a free port, the caller is a telnet client
(options answered, 255 doubled, BINARY both ways for the transfer) and real
sz sends the uploads through it.

  upload   files named "$FILE:LOCKOUT+" and "$EXEC:BULLETIN+" are uploaded
           and described with a text full of codes: the description prompt
           and the after-upload script show the names as text, no screen is
           shown and no script is run by them; a third upload is left at its
           description prompt by a hang-up.

The files.bbs entries are the test's to read.  Exit status 0 when the call
went so; the transcript goes to standard output."""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import menu_call as m
from freeport import free_port

BIN, CTL, SCENARIO, UL_DIR = sys.argv[1:5]
ROOT = os.path.dirname(CTL)
WAIT = 60
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA = 0, 1, 3
FILES = "Files - your choice: "
DESCRIBE = "Describe the file: "
# The texts a screen or script named by a payload would show.
NEVER = ["access to this system has been withdrawn", "The sample system has no bulletins",
         "The last caller's word", "Your word for the next caller"]
# Typed at the description prompt: codes of every kind.
DESCRIPTION = "Kit $EXEC:BULLETIN+ $FILE:LOCKOUT+ \\12red %04 |bar @X0F $BBSN \x1b[2J end"

class Failed(Exception):
    pass


class TelnetLine:
    """The caller's end of a telnet connection: what the node writes is kept
    as text (and shown), options are answered, and a program can be put on
    the line for a transfer."""

    def __init__(self, port):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise Failed("the node never listened")
                time.sleep(0.2)
        self.text = ""
        self.seen = ""  # everything ever shown
        self.closed = False
        self.partial = b""

    def decode(self, data):
        """The data bytes of what came, options answered."""
        data = self.partial + data
        self.partial = b""
        out = bytearray()
        i = 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                out.append(b)
                i += 1
                continue
            if i + 1 >= len(data):
                self.partial = data[i:]
                break
            cmd = data[i + 1]
            if cmd == IAC:
                out.append(IAC)
                i += 2
            elif cmd in (DO, DONT, WILL, WONT):
                if i + 2 >= len(data):
                    self.partial = data[i:]
                    break
                opt = data[i + 2]
                if cmd == WILL:
                    self.s.sendall(bytes([IAC, DO if opt in (BINARY, ECHO, SGA) else DONT, opt]))
                elif cmd == DO:
                    self.s.sendall(bytes([IAC, WILL if opt == BINARY else WONT, opt]))
                i += 3
            elif cmd == SB:
                end = data.find(bytes([IAC, SE]), i)
                if end < 0:
                    self.partial = data[i:]
                    break
                i = end + 2
            else:
                i += 2
        return bytes(out)

    def keep(self, data):
        t = data.decode("latin-1")
        self.text += t
        self.seen += t
        sys.stdout.write(t)
        sys.stdout.flush()

    def read_some(self, timeout):
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return
        try:
            data = self.s.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.keep(self.decode(data))

    def expect(self, patterns, timeout=WAIT):
        if isinstance(patterns, str):
            patterns = [patterns]
        end = time.monotonic() + timeout
        while True:
            for n, p in enumerate(patterns):
                m = re.search(p, self.text)
                if m:
                    self.before = self.text[:m.start()]
                    self.text = self.text[m.end():]
                    return n
            if self.closed:
                raise Failed("the line closed waiting for %r" % (patterns,))
            if time.monotonic() > end:
                raise Failed("no %r in time" % (patterns,))
            self.read_some(0.2)

    def send(self, s):
        self.s.sendall(s.encode("latin-1").replace(b"\xff", b"\xff\xff"))

    def run(self, argv, cwd):
        """The program on the line until it ends: the node's bytes to it,
        its bytes to the node."""
        print("\n[running %s through the telnet line]" % " ".join(argv))
        sys.stdout.flush()
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=cwd)
        to_peer, from_peer, err = p.stdin.fileno(), p.stdout.fileno(), p.stderr.fileno()
        fds = [self.s, from_peer, err]
        errors = []
        deadline = time.monotonic() + WAIT
        while from_peer in fds and time.monotonic() < deadline:
            ready, _, _ = select.select(fds, [], [], 1.0)
            for fd in ready:
                if fd is self.s:
                    data = self.s.recv(65536)
                    if not data:
                        self.closed = True
                        fds.remove(self.s)
                        continue
                    try:
                        os.write(to_peer, self.decode(data))
                    except BrokenPipeError:
                        pass
                    continue
                data = os.read(fd, 65536)
                if not data:
                    fds.remove(fd)
                elif fd == from_peer:
                    self.s.sendall(data.replace(b"\xff", b"\xff\xff"))
                else:
                    errors.append(data)
        try:
            rc = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = -1
        errors.append(p.stderr.read())
        print("[%s ended with %s]\n%s" % (argv[0], rc, b"".join(errors).decode("latin-1")[-300:]))
        return rc

    def hang_up(self):
        if not self.closed:
            self.closed = True
            self.s.close()


def check_never(c, where):
    for t in NEVER:
        if t in c.seen:
            raise Failed("%s: %r was shown" % (where, t))


def upload(c, names):
    c.send("U")
    if c.expect(["Your choice: ", "Receiving the file"]) == 0:
        c.send("7")
        c.expect("Receiving the file")
    if c.run(["sz", "-vv", "--"] + names, UL_DIR) != 0:
        raise Failed("sz did not send " + " ".join(names))


def upload_scenario(c):
    m.logon(c, "Text Tester", r"Main menu.*your choice: ")
    c.send("F")
    c.expect(FILES)
    upload(c, ["$FILE:LOCKOUT+", "$EXEC:BULLETIN+"])
    shown = []
    while True:
        i = c.expect([DESCRIBE, FILES, "Press Enter"])
        if i == 0:
            # What stands for the file's name after the prompt.
            c.expect(": ")
            shown.append(c.before)
            c.send(DESCRIPTION + "\r")
        elif i == 2:
            c.send("\r")
        else:
            break
    print("\n[description prompts: %r]" % shown)
    for name in ("$FILE:LOCKOUT+", "$EXEC:BULLETIN+"):
        if name not in shown:
            raise Failed("the name %s was not shown as it is: %r" % (name, shown))
        # The after-upload script got the name as the caller's text.
        if "Booked: " + name not in c.seen:
            raise Failed("the after-upload script did not write %s as it is" % name)
    check_never(c, "the upload")
    # A third upload, and a hang-up at its description prompt.
    upload(c, ["hangup.txt"])
    c.expect(DESCRIBE)
    c.send("half typed")
    c.expect("half typed")  # echoed: the node has read every key before the line goes
    c.hang_up()


def main():
    port = free_port()
    env = dict(os.environ, VELTRIN_UI="none", HOME=ROOT, XDG_CONFIG_HOME=ROOT,
               VELTRIN_PORT1="tcp:127.0.0.1:%d" % port)
    node = subprocess.Popen([BIN, "-N1", "-K" + CTL], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rc = 1
    c = None
    try:
        c = TelnetLine(port)
        if SCENARIO == "upload":
            upload_scenario(c)
        rc = 0
    except Failed as e:
        print("\nFAILED: %s" % e)
    finally:
        if c is not None:
            c.hang_up()
        try:
            node.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            print("\nFAILED: the node did not end after the call")
            node.send_signal(signal.SIGTERM)
            node.wait()
            rc = 1
    if rc == 0 and node.returncode != 0:
        print("\nFAILED: the node ended with %s" % node.returncode)
        rc = 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
