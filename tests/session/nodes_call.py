#!/usr/bin/env python3
"""Several nodes of one board at once, each a real veltrin process on its
own line, all on one control file (so one DOORINFODIR):

  post     four callers on lines 1-4 post twelve messages each at once
           into one JAM area, each message with its own text;
  doors    two callers on lines 1 and 2 run a door at the same moment; the
           door reads its caller's drop file from "doorinfo/*N";
  callers  forty callers telnet in at once to four nodes sharing one TCP
           port, each node started again as soon as it ends, as a board
           runs them; every caller is answered (and registers) or is told
           that all lines are busy, none is cut off without a word.

Exit status 0 when every call went so; the transcripts go to standard
output, the calls' own results to files beside the control file."""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pexpect

import menu_call as m

BIN, CTL, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = os.path.dirname(CTL)
WAIT = 120  # four lines hash passwords at once on a busy machine
CHOICE = "your choice: "
MSGS = r"Messages\S* - your choice: "
POST_MENU = r"\[S\]ave, \[A\]bort, \[C\]ontinue, \[E\]dit a line, \[L\]ist, \[D\]elete lines: "
POSTS = 12

OUT_LOCK = threading.Lock()
FAILURES = []


def fail(what):
    with OUT_LOCK:
        FAILURES.append(what)
        print("\nFAILED: " + what)


def env_for(extra=None):
    env = dict(os.environ, VELTRIN_UI="none", HOME=ROOT, XDG_CONFIG_HOME=ROOT)
    env.update(extra or {})
    return env


def start(line):
    return m.start_line(line, WAIT, lock=OUT_LOCK)


def letters(n):
    """A name part of letters only for caller n (names hold no digits)."""
    out = ""
    n += 1
    while n:
        n, r = divmod(n - 1, 26)
        out = chr(ord("a") + r) + out
    return out.capitalize()


def log_off(c, line):
    code = m.log_off(c, wait=WAIT)
    if code != 0:
        fail("line %d ended with status %s" % (line, code))


def post(c, line, k):
    c.send("P")
    c.expect("To     : ")
    c.send("All\r")
    c.expect("Subject: ")
    c.send("Line %d post %d\r" % (line, k))
    c.expect(r"instead of typing it\? \(y/N\)")
    c.send("n")
    c.expect("Enter your message")
    c.expect(r"\d: ")
    c.send("Text of line %d post %d\r" % (line, k))
    c.expect(r"\d: ")
    c.send("\r")
    c.expect(POST_MENU)
    c.send("S")
    i = c.expect(["Your message has been saved", "could not be saved"])
    if i != 0:
        fail("line %d post %d was not saved" % (line, k))
    c.expect("Press Enter")
    c.send("\r")
    c.expect(MSGS)


def choose(c, key, title, number):
    c.send(key)
    c.expect(title)
    c.expect("Your choice: ")
    c.send(number + "\r")
    c.expect(MSGS)


def poster(line, barrier):
    try:
        c = start(line)
        m.logon(c, "Poster " + letters(line))
        c.send("M")
        c.expect(MSGS)
        choose(c, "C", "Choose a message group", "2")
        choose(c, "A", "Choose a message area", "1")
        barrier.wait()
        for k in range(1, POSTS + 1):
            post(c, line, k)
        c.send("Q")
        c.expect(CHOICE)
        log_off(c, line)
    except (pexpect.TIMEOUT, pexpect.EOF, threading.BrokenBarrierError) as e:
        fail("line %d: %s" % (line, type(e).__name__))
        barrier.abort()


def door_caller(line, barrier):
    try:
        c = start(line)
        m.logon(c, "Door " + letters(line))
        barrier.wait()
        c.send("X")
        c.expect("Door sees: ([^\r\n]*)")
        seen = c.match.group(1).strip()
        if seen != ("Door " + letters(line)).upper():
            fail("the door of line %d saw %r" % (line, seen))
        c.expect(CHOICE)
        log_off(c, line)
    except (pexpect.TIMEOUT, pexpect.EOF, threading.BrokenBarrierError) as e:
        fail("line %d: %s" % (line, type(e).__name__))
        barrier.abort()


def run_threads(target, lines):
    barrier = threading.Barrier(len(lines))
    threads = [threading.Thread(target=target, args=(line, barrier)) for line in lines]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# ---- forty callers over TCP ----

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class TelnetCaller:
    """A caller's telnet client: answers every option with a refusal but
    ECHO and SUPPRESS-GO-AHEAD, which the node offers, and keeps the text."""

    def __init__(self, port, tag):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.text = ""
        self.tag = tag
        self.closed = False

    def read_some(self, timeout):
        self.s.settimeout(timeout)
        try:
            data = self.s.recv(4096)
        except socket.timeout:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        i = 0
        while i < len(data):
            b = data[i]
            if b == IAC and i + 1 < len(data):
                cmd = data[i + 1]
                if cmd in (DO, DONT, WILL, WONT) and i + 2 < len(data):
                    opt = data[i + 2]
                    if cmd == WILL:
                        self.s.sendall(bytes([IAC, DO if opt in (1, 3) else DONT, opt]))
                    elif cmd == DO:
                        self.s.sendall(bytes([IAC, WONT, opt]))
                    i += 3
                    continue
                if cmd == IAC:
                    self.text += "\xff"
                i += 2
                continue
            self.text += chr(b)
            i += 1

    def expect(self, patterns, timeout=WAIT):
        end = time.monotonic() + timeout
        at = len(self.text)
        while True:
            for n, p in enumerate(patterns):
                m = re.search(p, self.text)
                if m:
                    self.text = self.text[m.end():]
                    return n
            if self.closed:
                return -1
            if time.monotonic() > end:
                return -2
            self.read_some(0.2)

    def send(self, s):
        self.s.sendall(s.encode("latin-1"))


def tcp_caller(n, port, results):
    BUSY = "All lines are busy"
    # A moment with every node between two runs refuses the connection: the
    # caller dials again, as a modem caller would.
    end = time.monotonic() + WAIT
    while True:
        try:
            c = TelnetCaller(port, n)
            break
        except ConnectionRefusedError:
            if time.monotonic() > end:
                results[n] = "never connected"
                return
            time.sleep(0.2)
        except OSError as e:
            results[n] = "connect failed: %s" % e
            return
    i = c.expect([BUSY, "full name: "])
    if i == 0:
        results[n] = "busy"
        return
    if i < 0:
        results[n] = "cut without a word" if i == -1 else "no answer, not told busy"
        with OUT_LOCK:
            print("\n[caller %d] got only %r" % (n, c.text[-200:]))
        return
    c.send("Tcp " + letters(n) + "\r")
    if not m.to_menu(c, CHOICE):
        results[n] = "cut while registering"
        return
    c.send("G")
    c.expect(["Goodbye!"])
    c.send("y")
    c.expect(["nothing"], timeout=20)
    results[n] = "registered"


def nodes_loop(line, port, stop, runs):
    """Starts node `line` again as soon as it ends, until told to stop."""
    while not stop.is_set():
        p = subprocess.Popen([BIN, "-N%d" % line, "-K" + CTL],
                             env=env_for({"VELTRIN_PORT1": "tcp:127.0.0.1:%d" % port}),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        runs.append(p)
        while p.poll() is None and not stop.is_set():
            time.sleep(0.05)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def callers():
    port = int(sys.argv[4])
    stop = threading.Event()
    runs = []
    loops = [threading.Thread(target=nodes_loop, args=(line, port, stop, runs), daemon=True)
             for line in range(1, 5)]
    for t in loops:
        t.start()
    try:
        log = os.path.join(ROOT, "veltrin.log")
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            try:
                with open(log, encoding="latin-1", errors="replace") as f:
                    if f.read().count("Waiting for a call") >= 4:
                        break
            except FileNotFoundError:
                pass  # no node has written it yet
            time.sleep(0.1)
        results = {}
        rng = random.Random(38)
        threads = []
        # Four waves of ten, a few seconds apart, so that callers also
        # arrive while nodes are finishing their calls.
        for n in range(40):
            t = threading.Thread(target=tcp_caller, args=(n, port, results), daemon=True)
            threads.append(t)
            t.start()
            if n % 10 == 9:
                time.sleep(rng.uniform(2.0, 4.0))
        # A caller still on the line at the end is one whose call hangs.
        deadline = time.monotonic() + 360
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
    finally:
        # Every node this driver started ends with it.
        stop.set()
        for t in loops:
            t.join()
    counts = {}
    for n in range(40):
        results.setdefault(n, "still on the line at the end")
        counts[results.get(n, "no result")] = counts.get(results.get(n, "no result"), 0) + 1
    print("\n[callers: %s; node runs: %d]" % (counts, len(runs)))
    for n in range(40):
        if results.get(n) not in ("busy", "registered"):
            fail("caller %d: %s" % (n, results.get(n)))
    if counts.get("registered", 0) == 0:
        fail("nobody was answered")


def main():
    if SCENARIO == "callers":
        try:
            callers()
        except Exception as e:  # the nodes' loops end with the driver
            fail("the driver broke: %r" % e)
        return 1 if FAILURES else 0
    if SCENARIO == "post":
        run_threads(poster, [1, 2, 3, 4])
    elif SCENARIO == "doors":
        run_threads(door_caller, [1, 2])
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
