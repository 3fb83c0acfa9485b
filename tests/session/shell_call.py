#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the HatchWay
shell: every command in a tree of two drives (D: open, E: closed), with rz
and sz on the caller's side for DL and UL.  Arguments after the program and
the control file: the scenario ("all"), the fixture's directory (holding d/,
e/, outside/) and the caller's transfer directory.  Exit status 0 when the
scenario went as expected; the transcript goes to standard output."""
import os
import re
import subprocess
import sys

import pexpect
import pyte

import menu_call as m
from line_peer import peer

FIXTURE, CALLER = sys.argv[4], sys.argv[5]
PROMPT = r"\n(?:\x1b\[[0-9;]*m)*[A-Z]:/[^\r\n>]*>"
LOW = "security level is too low"


def fail(why):
    print("\nFAILED: " + why)
    return 1


def since(mark):
    return "".join(m.SEEN.text)[mark:]


def run(c, line, *expect):
    """Types a shell line, waits for each text of `expect` and for the next
    prompt; returns what was shown in between."""
    mark = len("".join(m.SEEN.text))
    c.send(line + "\r")
    for e in expect:
        c.expect(e)
    c.expect(PROMPT)
    return since(mark)


def logon(c):
    m.logon(c, "Shell Tester")


def file_commands(c):
    out = run(c, "help", "supported commands", "Type HELP <Command>")
    names = re.findall(r"^((?:[A-Z]+ +){6})\s*$", out, re.M)
    if len(names) != 4 or sum(len(n.split()) for n in names) != 24:
        return fail("HELP did not list 24 names in four lines: %r" % names)
    if "Copies file(s)." not in run(c, "HELP COPY", "COPY \\[fromfilewildcard\\]"):
        return fail("HELP COPY")
    out = run(c, "dir", "Directory of D:/", "bytes free")
    if "README.TXT" not in out.upper() or "<DIR>" not in out:
        return fail("DIR did not list the drive")
    run(c, "DEL", "Wrong number of parameters for command")
    run(c, "frob", "Unknown command entered.")
    run(c, "cd sub", "Directory changed to D:/SUB")
    # "\" is the root of the current drive, not of the system.
    run(c, "cd \\", "Directory changed to D:/")
    run(c, "cd \\SUB", "Directory changed to D:/SUB")
    run(c, "dir \\*.ZIP", "(?i)pack\\.zip")
    run(c, "type \\README.TXT", "Read me first")
    run(c, "cd ..", "Directory changed to D:/")
    # Refused: above the root, the closed drive by letter, by absolute path
    # and through a link.
    for line in ["cd ..", "e:", "cd E:\\", "cd " + FIXTURE + "/e", "cd to_e",
                 "type to_e/secret.txt", "copy to_e/secret.txt stolen.txt",
                 "dl ../e/secret.txt"]:
        out = run(c, line, LOW)
        if "TOP SECRET" in out:
            return fail(line + " showed the closed drive")
    run(c, "kill 1", LOW)  # a command above the caller's level
    run(c, "d: x", "Incorrect usage.")
    run(c, "d:", "Drive changed to D:")
    run(c, "mkdir newdir", "Directory newdir has been created.")
    run(c, "rmdir newdir", "Directory newdir deleted.")
    # A command of 200 characters after the prompt of a long directory: the
    # field scrolls within the prompt's row of an 80x24 screen (as pyte
    # draws it) and the command reaches the shell whole.
    long_dir = "d" * 45
    run(c, "mkdir " + long_dir, "has been created.")
    run(c, "cd " + long_dir, "Directory changed to")
    name = "l" * 100 + "o" * 94
    mark = len("".join(m.SEEN.text))
    out = run(c, "mkdir " + name, "Directory " + name + " has been created.")
    typed = "".join(m.SEEN.text)[:mark + out.index("Directory " + name)]
    screen = pyte.Screen(80, 24)
    pyte.Stream(screen).feed(typed)
    rows = [r.rstrip() for r in screen.display]
    at = [i for i, r in enumerate(rows) if ("D:/" + long_dir.upper() + ">") in r]
    if not at:
        return fail("no prompt of the long directory on the screen:\n" + "\n".join(rows))
    row = rows[at[-1]]
    below = rows[at[-1] + 1:]
    if len(row) > 79 or not re.search(r">.*[lo]{10}$", row) or \
            any(re.search("[lo]{3}", r) for r in below):
        return fail("the command ran past the prompt's row:\n" + "\n".join(rows))
    run(c, "rmdir " + name, "Directory " + name + " deleted.")
    run(c, "cd ..", "Directory changed to D:/")
    run(c, "rmdir " + long_dir, "deleted.")
    # A copy onto itself is asked about and then refused: the file stays.
    c.send("copy readme.txt readme.txt\r")
    c.expect(r"already exists\. Overwrite it\? \(Yes/No/All/Cancel\): ")
    c.send("Y")
    c.expect("onto itself")
    c.expect(PROMPT)
    run(c, "copy readme.txt sub", "All files copied.")
    run(c, "ren sub/readme.txt sub/renamed.txt", "renamed to")
    run(c, "del sub/renamed.txt", "deleted.")
    # The pipe: every command that would open it refuses it at once.
    run(c, "type fifo", "not found")
    run(c, "copy fifo piped.txt", "Can't open source file")
    run(c, "edit fifo", "not found")
    run(c, "arcview fifo", "not found")
    run(c, "arcview pack.zip", "inside.txt")
    run(c, "dl fifo", "No files found")
    out = run(c, "dirsize .", "Total size of D:/ contents is ")
    out = run(c, "tree", "xtree")
    if "sub" not in out:
        return fail("TREE did not show sub")
    out = run(c, "locate *.txt", "a.txt")
    if "secret" in out or "keep.txt" in out:
        return fail("LOCATE left the drive: " + out)
    c.send("xdel xtree\r")
    c.expect("recursive deleting")
    c.send("y")
    c.expect("Deleting. Wait")
    c.expect(PROMPT)
    return 0


def other_commands(c):
    out = run(c, "shell echo hello from the shell; echo second line", "hello from the shell",
              "second line")
    run(c, "boot", "Cannot reboot system")
    # An empty answer leaves DATE without a change.
    c.send("date\r")
    c.expect("Current date is: ")
    c.expect(r"Enter new date in format \(DD-MM-YY\) : ")
    c.send("\r")
    c.expect(PROMPT)
    c.send("date\r")
    c.expect(r"Enter new date in format \(DD-MM-YY\) : ")
    c.send("not a date\r")
    c.expect(r"Enter new date in format \(DD-MM-YY\) : ")
    c.send("01-01-30\r")
    c.expect("Current date is: ")
    c.expect(PROMPT)
    c.send("time\r")
    c.expect("Enter new time: ")
    c.send("12:3a\r")
    c.expect("Entered time is invalid.")
    c.expect(PROMPT)
    c.send("time\r")
    c.expect("Enter new time: ")
    c.send("12:30\r")
    c.expect(PROMPT)
    run(c, "cls")
    run(c, "tasklist")
    # EDIT on a TTY: the line editor; a line added and saved.
    c.send("edit readme.txt\r")
    c.expect("Read me")
    c.send("an added line\r")
    c.send("\r")
    c.expect(r"\[S\]ave, \[Q\]uit")
    c.send("S")
    c.expect(PROMPT)
    # A file with LF line ends keeps them; one the editor would cut is not
    # edited.
    c.send("edit unix.txt\r")
    c.expect("second")
    c.send("third\r\r")
    c.expect(r"\[S\]ave, \[Q\]uit")
    c.send("S")
    c.expect(PROMPT)
    run(c, "edit wide.txt", "has lines longer than the editor holds")
    # DL by rz, UL by sz.
    c.send("dl readme.txt sub/a.txt\r")
    i = c.expect(["Your choice: ", "Sending the file"])
    if i == 0:
        c.send("7")
        c.expect("Sending the file")
    if peer(c, ["rz", "-vv", "-y"], CALLER + "/dl") != 0:
        return fail("rz did not receive the files")
    c.expect(PROMPT, timeout=60)
    c.send("ul\r")
    c.expect("Receiving the file")
    if peer(c, ["sz", "-vv", "up.bin"], CALLER + "/ul") != 0:
        return fail("sz did not send the file")
    c.expect(PROMPT, timeout=60)
    c.send("exit\r")
    m.to_menu(c)
    return 0


def full_screen(c):
    """EDIT on an ANSI terminal: the full-screen editor with its status line;
    Ctrl-Z saves, Escape abandons after the question; a long page of SHELL
    output is paged."""
    mark = len("".join(m.SEEN.text))
    c.send("shell seq 1 60\r")
    c.expect(r"More \(Y/n\)")
    c.send("n")
    c.expect(PROMPT)
    shown = since(mark)
    if "\n5" not in shown or "\n60" in shown:
        return fail("SHELL's output was not paged: " + shown)
    c.send("edit readme.txt\r")
    c.expect("save")
    c.expect("abort")
    c.send("typed on the screen\x1a")
    c.expect(PROMPT)
    c.send("edit readme.txt\r")
    c.expect("abort")
    c.send("thrown away\x1b")
    c.expect(r"Are you sure\?")
    c.send("y")
    c.expect(PROMPT)
    c.send("exit\r")
    m.to_menu(c)
    return 0


def logon_paged(c):
    """Registers with the page pause on."""
    c.expect("full name: ")
    c.send("Shell Tester\r")
    answers = [(p, "y" if "ause" in p else a) for p, a in m.REGISTRATION]
    pats = [m.CHOICE] + [p for p, _ in answers]
    while c.expect(pats) != 0:
        c.send(answers[pats.index(c.match.re.pattern) - 1][1])


def main():
    c = m.start()
    if m.SCENARIO == "ansi":
        logon_paged(c)
    else:
        logon(c)
    if m.SCENARIO == "ansi":
        m.key(c, "E", "Your terminal: ")
        c.send("1")
        m.to_menu(c)
    c.send("!")
    c.expect("Command processor for")
    c.expect(PROMPT)
    if m.SCENARIO == "ansi":
        rc = full_screen(c)
    else:
        rc = file_commands(c) or other_commands(c)
    if rc:
        return rc
    c.send("G")
    c.expect("Goodbye!")
    c.send("y")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF, subprocess.TimeoutExpired) as e:
        print("\nFAILED: scenario stopped:", type(e).__name__)
        sys.exit(1)
