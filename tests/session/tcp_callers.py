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
  flood   six nodes, each flooded by one caller with what the node takes
          without answering (plain data at the name prompt, plain data
          from the start, which meets the ANSI check, NAWS, TTYPE, an
          unterminated subnegotiation, bare IAC SE) for a window of WINDOW
          seconds (the argument after the scenario, 10 by default): each
          node's processor time over the window (/proc) stays within 10 %
          of a core and its memory under 64 MB, and each answers once the
          flood ends.
  bigpaste  10 MB with no line end pasted at the name prompt, the city
          prompt and in the line editor: the key after each is answered
          within 2 s of the paste's last byte; a caller who hangs up
          mid-paste frees the node within 2 s.
  zmodem  (a benchmark's, not a test's) sz uploads 16 MiB to a node over
          its TCP port through a telnet-speaking relay, and to rz over the
          same kind of socket and relay, turn about, three each: the
          node's median within 1.1 times rz's.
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
WINDOW = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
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


def post_to_all(c):
    """From the main menu into the line editor's first line of a message to
    All in the first message area."""
    c.send("M")
    c.expect(r"Messages.*your choice: ")
    c.send("P")
    c.expect(r"To +: ")
    c.send("All\r")
    c.expect(r"Subject: ")
    c.send("Pasted\r")
    answer_until(c, r" 1: ")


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
        post_to_all(c)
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
        # The second node must be in the group before the storm begins (a
        # sanitized node on a loaded machine takes seconds to get there).
        deadline = time.monotonic() + WAIT
        while waits() < 2:
            if time.monotonic() > deadline:
                raise Failed("the second node never waited for a call")
            time.sleep(0.05)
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


SB, SE, NAWS, TTYPE = 250, 240, 31, 24
FLOOD_CORE_SHARE = 0.10
FLOOD_MEMORY_KB = 64 * 1024
CHUNK = 65536


def repeat(unit):
    return (unit * (CHUNK // len(unit) + 1))[:CHUNK]


# What each caller sends without end, and whether it waits for the name
# prompt first (plain data from the start meets the ANSI check).
FLOODS = [
    ("prompt", True, repeat(b"x")),
    ("ansi", False, repeat(b"x")),
    ("naws", True, repeat(bytes([IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE]))),
    ("ttype", True, repeat(bytes([IAC, SB, TTYPE, 0]) + b"XTERM" + bytes([IAC, SE]))),
    ("sb", True, bytes([IAC, SB, 99]) + repeat(b"y")[3:]),
    ("iacse", True, repeat(bytes([IAC, SE]))),
]


def cpu_seconds(node):
    with open("/proc/%d/stat" % node.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(node):
    with open("/proc/%d/status" % node.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def drain(c, halt):
    """Reads (and drops) what the node sends while the caller floods."""
    while not halt.is_set() and not c.closed:
        r, _, _ = select.select([c.s], [], [], 0.2)
        if not r:
            continue
        try:
            data = c.s.recv(65536)
        except OSError:
            data = b""
        if not data:
            c.closed = True


# A sanitized node runs several times slower and starts with the sanitizer's
# own memory, so its bounds are its growth and a larger share of a core (an
# unpaced node takes whole cores either way).
SANITIZED = b"__asan_init" in open(BIN, "rb").read()
if SANITIZED:
    FLOOD_CORE_SHARE = 0.40


def flood():
    ports = [free_port() for _ in FLOODS]
    nodes = [start_node(p, k + 1) for k, p in enumerate(ports)]
    halt = threading.Event()
    sent = [0] * len(FLOODS)
    callers = []
    failures = []
    threads = []

    def sender(k):
        s = callers[k].s
        # What waits unsent when the flood ends is read before the name.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, CHUNK)
        unit = FLOODS[k][2]
        while not halt.is_set():
            _, w, _ = select.select([], [s], [], 0.2)
            if w:
                try:
                    sent[k] += s.send(unit, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    pass
                except OSError:
                    return

    try:
        for k, (kind, at_prompt, _) in enumerate(FLOODS):
            c = Caller(connect(ports[k], node=nodes[k]), kind, ansi=kind != "ansi")
            if at_prompt:
                c.expect(r"full name: ")
            callers.append(c)
        threads = [threading.Thread(target=sender, args=(k,)) for k in range(len(FLOODS))]
        threads += [threading.Thread(target=drain, args=(c, halt)) for c in callers]
        for t in threads:
            t.start()
        time.sleep(1.0)  # every flood under way
        before = [cpu_seconds(n) for n in nodes]
        base = [rss_kb(n) if SANITIZED else 0 for n in nodes]
        sent_before = list(sent)
        start = time.monotonic()
        peak = [0] * len(nodes)
        while time.monotonic() - start < WINDOW:
            time.sleep(0.5)
            peak = [max(p, rss_kb(n)) for p, n in zip(peak, nodes)]
        took = time.monotonic() - start
        used = [(cpu_seconds(n) - b) / took for n, b in zip(nodes, before)]
        window_sent = [a - b for a, b in zip(sent, sent_before)]
        halt.set()
        for t in threads:
            t.join()
        for k, (kind, _, _) in enumerate(FLOODS):
            say("[%s: %.1f MB sent in %.0f s, %.1f %% of a core, %d kB]\n"
                % (kind, window_sent[k] / 1e6, took, used[k] * 100, peak[k]))
            if used[k] > FLOOD_CORE_SHARE:
                failures.append("%s: the node used %.1f %% of a core" % (kind, used[k] * 100))
            if peak[k] - base[k] > FLOOD_MEMORY_KB:
                failures.append("%s: the node grew to %d kB" % (kind, peak[k]))
            if window_sent[k] < 100000:
                failures.append("%s: the flood did not get through" % kind)
        say("[the four costliest together: %.1f %% of a core]\n" % (sum(sorted(used)[-4:]) * 100))
        # The floods over, every node still serves its caller.
        for k, c in enumerate(callers):
            kind = FLOODS[k][0]
            try:
                # A flood cut anywhere may leave a subnegotiation open.
                c.s.sendall(bytes([IAC, SE]))
                c.text = ""
                if kind == "ansi":
                    c.expect(r"full name: ", 20)
                # A full field (plain data) has no room for the name.
                c.send("Flood Caller\r")
                c.expect(r"register as a new user|first and last name", 20)
            except Failed as e:
                failures.append("%s: after the flood: %s" % (kind, e))
    finally:
        halt.set()
        for t in threads:
            t.join()
        for c in callers:
            c.s.close()
        stop(nodes)
    if failures:
        raise Failed("; ".join(failures))


PASTE = 10 * 1024 * 1024
PASTE_ANSWER_S = 2.0


def timed_paste(c, where, then, answer):
    """Pastes 10 MB of one letter, sends `then` once the paste's last byte
    is gone, and wants `answer` within the bound."""
    c.s.sendall(b"x" * PASTE)
    last = time.monotonic()
    c.text = ""
    c.send(then)
    try:
        c.expect(answer, 30)
    except Failed as e:
        raise Failed("%s: %s" % (where, e))
    took = time.monotonic() - last
    say("\n[%s: answered %.2f s after the paste's last byte]\n" % (where, took))
    if took > PASTE_ANSWER_S:
        raise Failed("%s: the key after the paste was answered %.2f s after it" % (where, took))


def bigpaste():
    port = free_port()
    node = start_node(port)
    try:
        c = Caller(connect(port), ansi=False)
        c.expect(r"full name: ")
        c.send("Big Paster")
        timed_paste(c, "the name prompt", "\r", r"register as a new user\? \(y/N\)")
        c.send("y\r")
        answer_until(c, r"Your city and country: ")
        timed_paste(c, "the city prompt", "\r", r"voice phone number: ")
        c.send("555-1234\r")
        answer_until(c, r"your choice: ")
        post_to_all(c)
        # The paste fills the editor; its menu takes the next key (Abort:
        # Enter is none of its keys).
        timed_paste(c, "the line editor", "A", r"Are you sure\?")
    finally:
        stop([node])
    # A caller who hangs up mid-paste.
    port = free_port()
    node = start_node(port)
    try:
        c = Caller(connect(port), ansi=False)
        c.expect(r"full name: ")
        c.s.setblocking(False)
        pasted = 0
        chunk = b"x" * CHUNK
        while pasted < PASTE // 2:
            select.select([], [c.s], [], 1)
            try:
                pasted += c.s.send(chunk)
            except BlockingIOError:
                pass
        c.s.close()
        gone = time.monotonic()
        try:
            node.wait(30)
        except subprocess.TimeoutExpired:
            raise Failed("the node ran on after the caller hung up mid-paste")
        took = time.monotonic() - gone
        say("\n[hung up mid-paste: the node ended %.2f s later]\n" % took)
        if took > PASTE_ANSWER_S:
            raise Failed("the node ended %.2f s after the caller hung up mid-paste" % took)
    finally:
        stop([node])


UPLOAD_MB = 16
FILES = "Files - your choice: "


class TelnetSide:
    """The telnet client's part of a relay: 0xFF doubled towards the node,
    its commands taken out of what comes back, BINARY agreed both ways."""

    def __init__(self, line):
        self.line = line
        self.rest = b""
        # The node asked for BINARY as the transfer began (the caller's
        # reader took that in): the relay agrees before the first byte.
        self.agreed = {(True, BINARY), (False, BINARY)}
        line.sendall(bytes([IAC, WILL, BINARY, IAC, DO, BINARY]))

    def to_line(self, data):
        return data.replace(b"\xff", b"\xff\xff")

    def from_line(self, data):
        data, self.rest = self.rest + data, b""
        out = bytearray()
        i = 0
        while i < len(data):
            j = data.find(b"\xff", i)
            if j < 0:
                out += data[i:]
                break
            out += data[i:j]
            if j + 1 >= len(data):
                self.rest = data[j:]
                break
            cmd = data[j + 1]
            if cmd == IAC:
                out.append(IAC)
                i = j + 2
            elif cmd in (WILL, WONT, DO, DONT):
                if j + 2 >= len(data):
                    self.rest = data[j:]
                    break
                self.answer(cmd, data[j + 2])
                i = j + 3
            elif cmd == SB:
                k = data.find(bytes([IAC, SE]), j + 2)
                if k < 0:
                    self.rest = data[j:]
                    break
                i = k + 2
            else:
                i = j + 2
        return bytes(out)

    def answer(self, cmd, opt):
        yes = {DO: WILL, WILL: DO}.get(cmd)
        key = (cmd in (DO, DONT), opt)
        if opt == BINARY and yes is not None:
            if key not in self.agreed:
                self.agreed.add(key)
                self.line.sendall(bytes([IAC, yes, opt]))
        elif cmd in (DO, WILL) and key not in self.agreed:
            self.agreed.add(key)
            self.line.sendall(bytes([IAC, WONT if cmd == DO else DONT, opt]))
        elif cmd in (DONT, WONT):
            self.agreed.discard(key)


def relay(prog, line, side, left):
    """Copies between a program's end and the line until one side closes;
    what the line brought that the program was gone for goes to `left`."""
    while True:
        r, _, _ = select.select([prog, line], [], [])
        for s in r:
            try:
                data = s.recv(262144)
            except OSError:
                data = b""
            if not data:
                return
            if s is prog:
                line.sendall(side.to_line(data) if side else data)
            else:
                data = side.from_line(data) if side else data
                try:
                    prog.sendall(data)
                except OSError:
                    left.append(data)
                    return


def send_by_sz(path, line, side):
    """sz sends `path` over `line` through a relay; its time in seconds."""
    ours, theirs = socket.socketpair()
    left = []
    t = threading.Thread(target=relay, args=(ours, line, side, left), daemon=True)
    t.start()
    start = time.monotonic()
    sz = subprocess.Popen(["sz", "-q", path] + os.environ.get("SZ_FLAGS", "").split(), stdin=theirs, stdout=theirs,
                          stderr=open(os.environ["SZ_LOG"], "ab") if "SZ_LOG" in os.environ
                          else subprocess.DEVNULL)
    theirs.close()
    rc = sz.wait(120)
    took = time.monotonic() - start
    t.join(10)
    ours.close()
    if rc != 0:
        raise Failed("sz ended with %d" % rc)
    return took, b"".join(left)


def to_rz(path, into):
    """sz -> rz over a loopback TCP socket (the anchor)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    line = socket.create_connection(server.getsockname())
    conn, _ = server.accept()
    server.close()
    rz = subprocess.Popen(["rz", "-q", "-y"], cwd=into, stdin=conn, stdout=conn,
                          stderr=subprocess.DEVNULL)
    conn.close()
    took, _ = send_by_sz(path, line, None)
    line.close()
    rz.wait(60)
    return took


def to_node(c, path):
    """sz -> the node's upload, through a telnet-speaking relay."""
    c.send("U")
    i = c.expect(r"Your choice: |Receiving the file")
    if "Receiving" not in i.group(0):
        c.send("7")
        c.expect(r"Receiving the file")
    took, left = send_by_sz(path, c.s, TelnetSide(c.s))
    c.text += left.decode("latin-1")
    while True:
        m = c.expect("Describe the file: |Press Enter|" + FILES, 60)
        if m.group(0).startswith("Describe"):
            c.send("x\r")
        elif m.group(0) == "Press Enter":
            c.send("\r")
        else:
            return took


def zmodem():
    work = os.path.join(ROOT, "zmodem-bench")
    os.makedirs(os.path.join(work, "rz"), exist_ok=True)
    port = free_port()
    node = start_node(port)
    try:
        c = Caller(connect(port), ansi=False)
        c.expect(r"full name: ")
        c.send("Zmodem Sender\r")
        answer_until(c, r"your choice: ")
        c.send("F")
        c.expect(FILES)
        rows = {"sz -> rz": [], "sz -> node": []}
        for run in range(3):
            path = os.path.join(work, "up%d.bin" % (run + 1))
            with open(path, "wb") as f:
                f.write(os.urandom(UPLOAD_MB << 20))
            rows["sz -> rz"].append(to_rz(path, os.path.join(work, "rz")))
            rows["sz -> node"].append(to_node(c, path))
            landed = [os.path.join(d, n) for d, _, names in os.walk(ROOT) for n in names
                      if n.lower() == os.path.basename(path) and "zmodem-bench" not in d]
            if not landed or os.path.getsize(landed[0]) != UPLOAD_MB << 20:
                raise Failed("the upload did not arrive whole: %s" % landed)
    finally:
        stop([node])
    med = {k: sorted(v)[1] for k, v in rows.items()}
    for k, v in rows.items():
        say("\n[%s: %s s, median %.2f s, %.1f MB/s]" % (
            k, " ".join("%.2f" % x for x in v), med[k], UPLOAD_MB * 1.048576 / med[k]))
    ratio = med["sz -> node"] / med["sz -> rz"]
    say("\n[%d MiB upload: the node takes %.2fx the time rz does]\n" % (UPLOAD_MB, ratio))
    if ratio > 1.1:
        raise Failed("the upload to the node took %.2fx the time of rz" % ratio)


def main():
    try:
        {"paste": paste, "storm": storm, "early": early,
         "unlisted-level": unlisted_level, "flood": flood,
         "bigpaste": bigpaste, "zmodem": zmodem}[SCENARIO]()
    except Failed as e:
        say("\nFAILED: %s\n" % e)
        return 1
    say("\n[%s: as expected]\n" % SCENARIO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
