#!/usr/bin/env python3
"""Hostile and hurried callers on the TCP virtual modem, each a plain socket
speaking as a telnet client does.

  storm   two nodes share a port; one caller, with a small receive buffer,
          sends option requests and never reads the answers, while a second
          caller is served: both nodes' memory stays within a fixed bound of
          what they used before.
  paste   a caller pastes "+++" after a pause at a prompt (the city), in the
          line editor and in the conference: each is echoed and the call
          goes on; the caller then hangs up and the node ends by itself.
  early   nodes are started and called 0-3 s after their start (20 calls,
          four at a time): every caller gets the name prompt, none is told
          that all lines are busy, and a terminal that answers the
          cursor-position request gets colours.
  unlisted-level
          a caller whose level has no limits is let go, and scripts/run-node
          starts the node again for the next caller, who logs on.

Exit status 0 when the scenario went as expected; the transcript goes to
standard output."""
import os
import random
import re
import select
import socket
import subprocess
import sys
import threading
import time

from freeport import free_port

BIN, CTL, SCENARIO = sys.argv[1:4]
ROOT = os.path.dirname(CTL)
WAIT = 60
IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
ECHO, BINARY = 1, 0
# Growth of a node's peak memory the storm may cause: a node holding the
# unanswered replies grew by hundreds of megabytes in as many seconds.
MEMORY_BOUND_KB = 48 * 1024
BUSY = "All lines are busy"
OUT = threading.Lock()


class Failed(Exception):
    pass


def say(text):
    with OUT:
        sys.stdout.write(text)
        sys.stdout.flush()


def start_node(port, node=1):
    env = dict(os.environ, VELTRIN_UI="none", HOME=ROOT, XDG_CONFIG_HOME=ROOT,
               VELTRIN_PORT1="tcp:127.0.0.1:%d" % port)
    return subprocess.Popen([BIN, "-N%d" % node, "-K" + CTL], cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop(nodes):
    for n in nodes:
        if n.poll() is None:
            n.terminate()
    for n in nodes:
        try:
            n.wait(20)
        except subprocess.TimeoutExpired:
            n.kill()
            n.wait()


def peak_kb(node):
    with open("/proc/%d/status" % node.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def connect(port, rcvbuf=None, wait=WAIT, node=None, pace=0.01):
    """A caller's connection, once the node listens: tried every `pace`
    seconds until then."""
    deadline = time.monotonic() + wait
    while True:
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except ConnectionRefusedError:
            s.close()
            if node is not None and node.poll() is not None:
                raise Failed("the node ended with %d before it listened" % node.returncode)
            if time.monotonic() > deadline:
                raise Failed("the node never listened")
            time.sleep(pace)


class Caller:
    """The caller's end of a call: the node's text kept (telnet commands
    taken out); with `ansi`, the cursor-position request is answered as an
    ANSI terminal does."""

    def __init__(self, s, tag="", ansi=True):
        self.s = s
        self.tag = tag
        self.ansi = ansi
        self.text = ""
        self.seen = ""
        self.closed = False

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
        data = re.sub(rb"\xff[\xfb-\xfe].|\xff[\xf0-\xfa]", b"", data)
        t = data.decode("latin-1")
        if self.ansi and "\x1b[6n" in t:
            self.s.sendall(b"\x1b[12;40R")
        self.text += t
        self.seen += t
        say(t if not self.tag else t.replace("\n", "\n[%s] " % self.tag))

    def expect(self, pattern, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text)
            if m:
                self.text = self.text[m.end():]
                return m
            if self.closed:
                raise Failed("the line closed waiting for %r" % pattern)
            if time.monotonic() > end:
                raise Failed("no %r in time" % pattern)
            self.read_some(0.2)

    def send(self, text):
        self.s.sendall(text.encode("latin-1"))

    def paste_plus(self, where):
        """"+++" in one piece after the guard time a modem's escape wants
        (the node's last write a second before)."""
        time.sleep(1.2)
        self.send("+++")
        try:
            self.expect(r"\+\+\+", 10)
        except Failed:
            raise Failed("%s: the pasted +++ was not echoed" % where)


REGISTRATION = [
    (r"register as a new user\? \(y/N\)", "y\r"),
    (r"Your terminal: ", "3\r"),
    (r"full-screen editor\? \(Y/n\)", "n\r"),
    (r"hot keys.*\? \(Y/n\)", "y\r"),
    (r"Lines on your screen: ", "\r"),
    (r"frames.*\? \(y/N\)", "n"),
    (r"(?:Pause|pause).*\? \(Y/n\)", "n"),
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


def answer_until(c, until):
    """Answers the questions that come before `until`."""
    pats = [until] + [p for p, _ in REGISTRATION] + [r"private\?", r"instead of typing it\?"]
    while True:
        m = c.expect("|".join("(%s)" % p for p in pats))
        hit = next(i for i in range(len(pats)) if m.group(i + 1) is not None)
        if hit == 0:
            return
        if hit <= len(REGISTRATION):
            c.send(REGISTRATION[hit - 1][1])
        else:
            c.send("n")


def paste():
    port = free_port()
    node = start_node(port)
    try:
        c = Caller(connect(port), ansi=False)
        c.expect(r"full name: ")
        c.send("Paste Walker\r")
        answer_until(c, r"Your city and country: ")
        c.paste_plus("at a prompt")
        c.send("\b\b\bSpringfield\r")
        answer_until(c, r"your choice: ")
        # The line editor (the full-screen one is off).
        c.send("M")
        c.expect(r"Messages.*your choice: ")
        c.send("P")
        c.expect(r"To +: ")
        c.send("All\r")
        c.expect(r"Subject: ")
        c.send("Pasted\r")
        answer_until(c, r" 1: ")
        c.paste_plus("in the line editor")
        c.send("\r")
        c.expect(r" 2: ")
        c.send("\r")
        c.expect(r"\[S\]ave")
        c.send("S")
        answer_until(c, r"Messages.*your choice: ")
        c.send("Q")
        c.expect(r"your choice: ")
        # The conference.
        c.send("B")
        c.expect(r"Telnet gateway +Back")
        c.send("C")
        c.expect(r"/Q")
        c.expect(r"> ")
        c.paste_plus("in the conference")
        c.send("\r")
        c.expect(r"<Paste Walker> \+\+\+")
        c.send("/Q\r")
        c.expect(r"Telnet gateway +Back")
        # The caller hangs up: the node sees it at once and ends.
        c.s.shutdown(socket.SHUT_RDWR)
        c.s.close()
        try:
            rc = node.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise Failed("the node ran on after the caller hung up")
        say("\n[node ended with %d]\n" % rc)
        if rc != 0:
            raise Failed("the node ended with %d" % rc)
    finally:
        stop([node])


def storm():
    port = free_port()
    nodes = [start_node(port, 1)]
    first = connect(port)  # the port listens: the second node joins its group
    first.close()
    nodes.append(start_node(port, 2))
    try:
        time.sleep(0.5)
        before = [peak_kb(n) for n in nodes]
        say("[peak memory before: %s kB]\n" % before)
        s = connect(port, rcvbuf=4096)
        s.setblocking(False)
        requests = bytes([IAC, DONT, ECHO, IAC, DO, ECHO, IAC, WILL, BINARY, IAC, WONT, BINARY,
                          IAC, DO, 99]) * 4096
        sent = 0
        start = time.monotonic()
        served = None
        held_since = None
        # Until the line has held the caller's sending for 2 s (or 30 s
        # passed), with a second caller served on the way.
        while time.monotonic() - start < 30:
            _, w, _ = select.select([], [s], [], 0.2)
            if w:
                held_since = None
                try:
                    sent += s.send(requests)
                except BlockingIOError:
                    pass
            elif held_since is None:
                held_since = time.monotonic()
            elif time.monotonic() - held_since >= 2 and served:
                break
            if served is None and time.monotonic() - start >= 0.5:
                other = Caller(connect(port), "second")
                other.expect(r"full name: |" + BUSY)
                served = BUSY not in other.seen
                other.s.close()
                if not served:
                    raise Failed("the second caller was told the lines are busy")
        after = [peak_kb(n) for n in nodes]
        say("\n[%d bytes of option requests in %.1f s; peak memory after: %s kB]\n"
            % (sent, time.monotonic() - start, after))
        s.close()
        for b, a in zip(before, after):
            if a - b > MEMORY_BOUND_KB:
                raise Failed("a node grew by %d kB" % (a - b))
    finally:
        stop(nodes)


def hung_up(c, why):
    """Waits until the node has hung up on the caller."""
    end = time.monotonic() + WAIT
    while not c.closed:
        if time.monotonic() > end:
            raise Failed(why)
        c.read_some(0.2)
    c.s.close()


def waits():
    """How many times the nodes went to wait for a call."""
    try:
        with open(os.path.join(ROOT, "veltrin.log"), encoding="latin-1") as f:
            return f.read().count("Waiting for a call")
    except FileNotFoundError:
        return 0


def unlisted_level():
    """A caller whose level has no limits, then a second caller, on one node
    kept answering by scripts/run-node."""
    port = free_port()
    run_node = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                            "run-node")
    env = dict(os.environ, VELTRIN=BIN, VELTRIN_UI="none", HOME=ROOT, XDG_CONFIG_HOME=ROOT,
               VELTRIN_PORT1="tcp:127.0.0.1:%d" % port)
    loop = subprocess.Popen([run_node, "1", "-K" + CTL], cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        first = Caller(connect(port, node=loop), "first", ansi=False)
        first.expect(r"full name: ")
        first.send("Low Level\r")
        first.expect(r"Password: ")
        first.send("secret1\r")
        hung_up(first, "the first call did not end")
        # The node comes back for the next caller (one who calls while the
        # ending node still holds the port may find the line dropped).
        deadline = time.monotonic() + WAIT
        while waits() < 2:
            if loop.poll() is not None:
                raise Failed("the node's loop ended with %d" % loop.returncode)
            if time.monotonic() > deadline:
                raise Failed("the node did not wait for a call again")
            time.sleep(0.1)
        while True:
            second = Caller(connect(port, node=loop), "second", ansi=False)
            second.expect(r"full name: |" + BUSY)
            if BUSY not in second.seen:
                break
            second.s.close()
            if time.monotonic() > deadline:
                raise Failed("the second caller was only ever told the lines are busy")
            time.sleep(0.2)
        second.send("Next Caller\r")
        answer_until(second, r"your choice: ")
        second.send("G")
        second.expect(r"Goodbye!")
        second.send("y")
        hung_up(second, "the second call did not end")
    finally:
        if loop.poll() is None:
            loop.terminate()
        try:
            loop.wait(30)
        except subprocess.TimeoutExpired:
            loop.kill()
            loop.wait()
    if loop.returncode != 0:
        raise Failed("the node's loop ended with %d" % loop.returncode)


def early():
    lanes, per_lane = 4, 5
    failures = []
    rng = random.Random(5)
    # Each lane's first caller comes as soon as the node listens.
    delays = [[0.0] + [rng.uniform(0, 3) for _ in range(per_lane - 1)] for _ in range(lanes)]

    def lane(k):
        for i, delay in enumerate(delays[k]):
            port = free_port()
            node = start_node(port, k + 1)
            tag = "%d.%d" % (k + 1, i + 1)
            try:
                time.sleep(delay)
                # A caller who tries every 0.2 ms is connected within moments
                # of the node's listening, while the node still sets up its
                # line: a line that closed and opened its port again then
                # would turn them away.
                c = Caller(connect(port, node=node, pace=0.0002), tag)
                c.expect(r"full name: |" + BUSY)
                if BUSY in c.seen:
                    failures.append("%s: told busy %.2f s after the start" % (tag, delay))
                elif "\x1b[" not in c.seen.split("\x1b[6n", 1)[-1]:
                    failures.append("%s: the terminal's answer was not taken" % tag)
                c.s.close()
            except Failed as e:
                failures.append("%s: %s" % (tag, e))
            finally:
                stop([node])

    threads = [threading.Thread(target=lane, args=(k,)) for k in range(lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise Failed("; ".join(failures))


def main():
    try:
        {"paste": paste, "storm": storm, "early": early,
         "unlisted-level": unlisted_level}[SCENARIO]()
    except Failed as e:
        say("\nFAILED: %s\n" % e)
        return 1
    say("\n[%s: as expected]\n" % SCENARIO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
