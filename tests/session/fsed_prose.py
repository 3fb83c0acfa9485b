#!/usr/bin/env python3
"""Whole messages typed into the full-screen editor as a stock telnet
caller at 80x24 in tmux types them: a line of 78 characters then a blank
and a letter, the same then a blank and Enter, and 40 lines of random
prose (words of 1 to 12 letters; the seed is printed, VELTRIN_PROSE_SEED
picks one).  Each is saved and read back from the JAM base: the text
stored must be the text typed, broken where the editor wraps a line of 78
columns.  The call ends by the caller's logoff.  Exit status 0 when every
text came back whole."""
import os
import random
import re
import sys
import time

import tmux_caller
from tmux_caller import answer, back_to_messages, connect, menu, post, register, run
from tmux_caller import start_node
from tmux_screen import Failed, keys, screen, setup, show, tmux, wait_for

BIN, CTL = sys.argv[1:3]
ROOT = os.path.dirname(CTL)
WAIT = 60
setup("prose", WAIT)
tmux_caller.WAIT = WAIT
WIDTH = 78


def wrapped(lines):
    """The lines the editor stores for `lines` typed at the end of the
    text, each ended with Enter: a line longer than the width loses its last
    word to the next line (a word as long as the line is cut at the width),
    and a blank typed at the margin ends the line."""
    out, cur = [], ""
    for typed in lines:
        for c in typed:
            cur += c
            if len(cur) <= WIDTH:
                continue
            whole = cur.rstrip(" ")
            if len(whole) <= WIDTH:
                out.append(whole)
                cur = ""
                continue
            keep = whole[:WIDTH]
            cut = WIDTH
            if keep[-1] != " " and len(keep.split()) > 1:
                cut = keep.rfind(" ") + 1
            out.append(whole[:cut].rstrip(" "))
            cur = whole[cut:]
        out.append(cur)
        cur = ""
    out.append(cur)
    while out and not out[-1]:
        out.pop()
    return out


def stored_texts():
    """The body lines of every message in the JAM area, oldest first."""
    try:
        with open(os.path.join(ROOT, "msgbase", "general.jdt"), "rb") as f:
            data = f.read().decode("cp866")
    except FileNotFoundError:  # no message yet
        return []
    texts = []
    for chunk in re.split(r"\r \* Origin:[^\r]*\r?", data):
        if "\r--- " not in "\r" + chunk:
            continue
        lines = ("\r" + chunk).split("\r--- ")[0][1:].split("\r")
        while lines and not lines[-1]:
            lines.pop()
        texts.append(lines)
    return texts


def typed_in_editor(subject, lines):
    """Posts `lines`, each typed and ended with Enter, and checks the
    stored text."""
    def body():
        wait_for("caller", r"Ctrl-Z saves")
        for line in lines:
            answer([line, "Enter"])
        # Every key taken: the last word shows and the screen stays still.
        last = lines[-1].split()[-1]
        deadline = time.monotonic() + WAIT
        before, still = "", 0
        while time.monotonic() < deadline and still < 10:
            s = screen("caller")
            still = still + 1 if s == before and last in s else 0
            before = s
            time.sleep(0.2)
        keys("caller", "C-z")
    count = len(stored_texts())
    post(subject, body)
    back_to_messages()
    texts = stored_texts()
    if len(texts) != count + 1:
        raise Failed("%s: no message was stored" % subject)
    want = wrapped(lines)
    if texts[-1] != want:
        for n, (a, b) in enumerate(zip(want, texts[-1] + [""] * len(want))):
            if a != b:
                print("line %d typed  %r\nline %d stored %r" % (n + 1, a, n + 1, b))
                break
        raise Failed("%s: the text stored is not the text typed (%d lines typed, %d stored)"
                     % (subject, len(want), len(texts[-1])))
    print("==== %s: %d lines stored as typed" % (subject, len(want)))


def prose(rng):
    words = []
    for _ in range(rng.randint(3, 24)):
        words.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                             for _ in range(rng.randint(1, 12))))
    return " ".join(words)


def main():
    seed = int(os.environ.get("VELTRIN_PROSE_SEED") or time.time_ns() % 1000000)
    print("==== prose seed %d (VELTRIN_PROSE_SEED=%d repeats it)" % (seed, seed))
    rng = random.Random(seed)
    full = ("words " * 14)[:WIDTH - 1] + "w"
    port = start_node(ROOT, BIN, CTL, rows=24)
    connect(port, rows=24)
    keys("caller", "-l", "Prose Tester")
    keys("caller", "Enter")
    register()
    menu("M", r"Messages.*your choice:\s*$")
    typed_in_editor("Margin letter", [full + " x"])
    typed_in_editor("Margin Enter", [full + " ", "after"])
    typed_in_editor("Prose", [prose(rng) for _ in range(40)])
    show("the messages menu", screen("caller"))
    menu("Q", r"Main menu.*your choice:\s*$")
    menu("G", r"Log off now\?")
    keys("caller", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


run(main)
