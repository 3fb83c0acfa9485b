#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the message
areas (a JAM, a Squish, a Hudson and a Fido area in a second group), as
callers would: the area and group choice, posting with the line editor,
reading, replying with a quote, the list, the comment at log-off, the
personal-mail scan at logon, the full-screen editor, whose screen pyte
renders, and a post whose text is uploaded with lrzsz's sz (its directory
the fourth argument).  Exit status 0 when the scenario went as expected."""
import re
import sys

import pexpect
import pyte

import menu_call as m
from line_peer import peer
from menu_call import fail, mark, since

MSGS = r"Messages\S* - your choice: "
POST_MENU = r"\[S\]ave, \[A\]bort, \[C\]ontinue, \[E\]dit a line, \[L\]ist, \[D\]elete lines: "
READ_MENU = r"\[F\]irst \[L\]ast \[Q\]uit: "

REGISTRATION = [(r"Your alias \(a nickname, or Enter for none\): ", "\r")] + m.REGISTRATION


def to_prompt(c, until, registration=REGISTRATION):
    pats = [until] + [p for p, _ in registration]
    while True:
        i = c.expect(pats)
        if i == 0:
            return
        c.send(registration[i - 1][1])


def choose(c, key, title, number):
    c.send(key)
    c.expect(title)
    c.expect("Your choice: ")
    c.send(number + "\r")
    c.expect(MSGS)


def post_header(c, to, subject, private=None, address=None):
    """Msg_Post's header questions; the area's PRIVATE decides whether the
    private question comes."""
    c.send("P")
    c.expect("To     : ")
    c.send(to + "\r")
    if address is not None:
        c.send(address + "\r")
    c.expect("Subject: ")
    c.send(subject + "\r")
    if private is not None:
        c.expect(r"Make this message private\?")
        c.send("y" if private else "n")


def post(c, to, subject, lines, private=None, address=None):
    """Msg_Post with the line editor."""
    post_header(c, to, subject, private, address)
    c.expect(r"instead of typing it\? \(y/N\)")
    c.send("n")
    c.expect("Enter your message")
    for line in lines:
        c.expect(r"\d: ")
        c.send(line + "\r")
    c.expect(r"\d: ")
    c.send("\r")
    c.expect(POST_MENU)
    c.send("S")
    c.expect("Your message has been saved")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(MSGS)


def first_call(c):
    c.expect("full name: ")
    c.send("Mail Walker\r")
    to_prompt(c, m.CHOICE)
    c.send("M")
    c.expect(MSGS)
    choose(c, "C", "Choose a message group", "2")
    choose(c, "A", "Choose a message area", "1")  # the JAM echo area
    post(c, "Sysop", "$EXEC:x", ["First line in JAM.", "Second line."], private=False)
    post(c, "Reader", "To the alias", ["For the alias."], private=True)
    post(c, "Someone Else", "Secret subject", ["Secret body."], private=True)
    post(c, "Mail Reader", "To the name", ["For the name."], private=True)
    choose(c, "A", "Choose a message area", "2")
    post(c, "All", "Hello Squish", ["In the Squish area."])
    choose(c, "A", "Choose a message area", "3")
    post(c, "All", "Hello Hudson", ["In the Hudson area."])
    choose(c, "A", "Choose a message area", "4")
    post(c, "Sysop", "Hello Fido", ["In the Fido netmail area."], address="2:5020/1")
    choose(c, "A", "Choose a message area", "1")

    # The reader: next, previous, again, last, first, then a reply.
    c.send("R")
    c.expect(r"Pause after each message\? \(Y/n\)")
    c.send("y")
    c.expect("First line in JAM")
    c.expect(READ_MENU)
    for k, want in (("N", "For the alias"), ("P", "First line in JAM"),
                    ("A", "First line in JAM"), ("L", "For the name"),
                    ("F", "First line in JAM")):
        c.send(k)
        c.expect(want)
        c.expect(READ_MENU)
    start = mark()
    c.send("R")
    c.expect(r"Reply in another area\? \(y/N\)")
    c.send("n")
    c.expect("Subject: ")
    c.send("\r")
    c.expect(r"Quote the message you answer\? \(Y/n\)")
    c.send("y")
    c.expect(r"Make this message private\? \(y/N\)")
    c.send("n")
    c.expect(r"instead of typing it\? \(y/N\)")
    c.send("n")
    c.expect(r"MW> First line in JAM\.")
    c.expect(r" 4: ")
    c.send("My reply.\r\r")
    c.expect(POST_MENU)
    c.send("S")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(READ_MENU)
    if "$EXEC:x" not in since(start) and "$EXEC:x" not in "".join(m.SEEN.text):
        return fail("the subject $EXEC:x was not shown as it is")
    c.send("Q")
    c.expect(MSGS)

    # The list, and a number picked from it.
    start = mark()
    c.send("L")
    c.expect("Message numbers: ")
    listed = since(start)
    if "Hello" in listed or "Secret subject" not in listed or "To the alias" not in listed:
        return fail("the list did not show this area's subjects")
    c.send("2\r")
    c.expect("For the alias")
    c.expect(r"\[Q\]uit: ")
    c.send("Q")
    c.expect(MSGS)

    c.send("Q")
    c.expect(m.CHOICE)
    c.send("G")
    c.expect(r"Log off now\? \(Y/n\)")
    c.send("y")
    c.expect(r"Leave a message for the sysop before you go\? \(y/N\)")
    c.send("y")
    c.expect(r"Make this message private\? \(y/N\)")
    c.send("n")
    c.expect(r"instead of typing it\? \(y/N\)")
    c.send("n")
    c.expect(r"\d: ")
    c.send("Thanks for the board.\r\r")
    c.expect(POST_MENU)
    c.send("S")
    c.expect("Press Enter")
    c.send("\r")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def second_call(c):
    c.expect("full name: ")
    call = mark()
    c.send("Mail Reader\r")
    reg = [(r"Your alias \(a nickname, or Enter for none\): ", "Reader\r")] + \
        m.REGISTRATION
    found = []
    while True:
        i = c.expect([r"You have a message from Mail Walker", "No new mail for you",
                      m.CHOICE] + [p for p, _ in reg])
        if i == 0:
            c.expect(r"Read it now\? \(Y/n/q\)")
            c.send("y")
            c.expect(r"(For the alias|For the name)\.")
            found.append(c.match.group(1))
            # The subject line goes by the name alone: the alias's message
            # shows its text under the private mark.
            header = c.before
            if found[-1] == "For the alias":
                if "To the alias" in header or "Private message" not in header:
                    return fail("the subject of the alias's message was not masked")
            elif "To the name" not in header:
                return fail("the subject of the name's message was not shown")
            c.expect(r"Reply to it\? \(Y/n\)")
            if len(found) > 1:
                c.send("n")
                continue
            # The first is answered; the scan goes on to the second.
            c.send("y")
            to_prompt(c, r" 1: ", [(r"Reply in another area\? \(y/N\)", "n"),
                                   (r"Subject: ", "\r"),
                                   (r"Quote the message you answer\? \(Y/n\)", "n"),
                                   (r"Make this message private\? \((y/N|Y/n)\)", "n"),
                                   (r"instead of typing it\? \(y/N\)", "n")])
            c.send("Answered from the scan.\r\r")
            c.expect(POST_MENU)
            c.send("S")
            c.expect("Press Enter")
            c.send("\r")
        elif i == 1:
            return fail("the scan found no mail")
        elif i == 2:
            break
        else:
            c.send(reg[i - 3][1])
    if sorted(found) != ["For the alias", "For the name"]:
        return fail("the scan did not offer the mail to the name and to the alias")
    # A progress line with macros (when the board's language has one) follows
    # the scan: each area's name, and the caller's posts once one was answered.
    seen = since(call)
    if "Looking in " in seen:
        for area, posted in (("Echo area", 0), ("Squish area", 1), ("Netmail area", 1)):
            if "Looking in %s, %d posted" % (area, posted) not in seen:
                return fail("the progress line of the %s showed stale macros" % area)
    c.send("M")
    c.expect(MSGS)
    choose(c, "C", "Choose a message group", "2")
    choose(c, "A", "Choose a message area", "1")
    start = mark()
    c.send("R")
    c.expect(r"Pause after each message\? \(Y/n\)")
    c.send("n")
    c.expect("No more messages in this area")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(MSGS)
    seen = since(start)
    if "Secret" in seen or "My reply" not in seen:
        return fail("the reader showed a private message to another caller")
    start = mark()
    c.send("L")
    c.expect("Message numbers: ")
    c.send("3\r")
    c.expect(MSGS)
    seen = since(start)
    if "Secret" in seen or "** Private message **" not in seen:
        return fail("the list showed a private message to another caller")
    c.send("Q")
    c.expect(m.CHOICE)
    c.send("G")
    c.expect(r"Log off now\? \(Y/n\)")
    c.send("y")
    c.expect(r"before you go\? \(y/N\)")
    c.send("n")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def to_fsed(c):
    """A new caller with ANSI and the full-screen editor, in the editor of a
    post to the JAM area."""
    c.expect("full name: ")
    c.send("Screen Writer\r")
    reg = [(r"full-screen editor\? \(Y/n\)", "y\r")] + \
        [(p, a) for p, a in REGISTRATION if "full-screen" not in p]
    to_prompt(c, m.CHOICE, reg)
    # Registered on a TTY; ANSI from here on (its questions are lightbars).
    c.send("E")
    c.expect("Your terminal: ")
    c.send("1")
    to_prompt(c, m.CHOICE)
    c.send("M")
    c.expect(MSGS)
    choose(c, "C", "Choose a message group", "2")
    choose(c, "A", "Choose a message area", "1")
    post_header(c, "All", "Full screen", private=False)
    c.expect(r"instead of typing it\?")
    c.send("n")
    c.expect("Ctrl-Z saves")


def settle(c):
    """Waits until the editor's output stops: it draws character by
    character."""
    while True:
        try:
            c.expect(r"\S", timeout=2)
        except pexpect.TIMEOUT:
            return


def save_and_leave(c):
    c.send("\x1a")  # Ctrl-Z saves
    c.expect(MSGS)
    c.send("Q")
    c.expect(m.CHOICE)
    c.send("G")
    c.expect(r"Goodbye!")
    c.send("y")
    c.expect(r"before you go\?")
    c.send("n")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def fsed_call(c):
    """ANSI and the full-screen editor: a line typed past column 78 wraps
    its last word onto the next row."""
    to_fsed(c)
    start = mark()
    words = " ".join("word%02d" % i for i in range(1, 12))  # 76 characters
    c.send(words + " lastword")
    # The editor draws character by character: let its output settle, then
    # render it.
    settled = False
    while not settled:
        try:
            c.expect(r"\S", timeout=2)
        except pexpect.TIMEOUT:
            settled = True
    screen = pyte.Screen(80, 25)
    stream = pyte.Stream(screen)
    stream.feed("".join(m.SEEN.text))
    rows = [r.rstrip() for r in screen.display]
    first = [i for i, r in enumerate(rows) if r.startswith("word01")]
    if not first:
        return fail("the typed line is not on the screen:\n" + "\n".join(rows))
    row = first[0]
    if rows[row] != words or rows[row + 1] != "lastword":
        return fail("the last word did not wrap at column 78:\n" + "\n".join(rows))
    if screen.cursor.y != row + 1 or screen.cursor.x != len("lastword"):
        return fail("the cursor is not after the wrapped word: %d,%d" %
                    (screen.cursor.y, screen.cursor.x))
    return save_and_leave(c)


UP, HOME, END, LEFT, DELETE, CTRL_Y = "\x1b[A", "\x1b[H", "\x1b[F", "\x1b[D", "\x1b[3~", "\x19"


def fsed_keys_call(c):
    """Enter, Delete and Ctrl-Y in the full-screen editor; the test reads
    the stored text.  Each step names the lines it leaves."""
    to_fsed(c)
    for keys in (
            "one two\r",             # Enter at the end: one two / (empty)
            "threefour" + LEFT * 4,  # the cursor on "f"
            "\r",                    # Enter inside: three / four
            "\r",                    # Enter at column 1: three / (empty) / four
            "X" + LEFT + DELETE,     # Delete inside: "Xfour" is "four" again
            UP + DELETE,             # Delete on an empty line: three / four
            UP + END + " " + DELETE,  # Delete at the end: "three four"
            UP + END + "\rkill me",  # one two / kill me / three four
            CTRL_Y,                  # Ctrl-Y between lines: one two / three four
            END + "\rlast one",      # one two / three four / last one
            CTRL_Y,                  # Ctrl-Y on the last line: the cursor goes up
            HOME + "and "):          # one two / and three four
        c.send(keys)
        settle(c)
    return save_and_leave(c)


def upload_call(c):
    """A post whose text comes up by Zmodem: sz on the caller's side sends a
    text file under a name of its own; the test reads the stored message."""
    c.expect("full name: ")
    c.send("Upload Writer\r")
    to_prompt(c, m.CHOICE)
    c.send("M")
    c.expect(MSGS)
    choose(c, "C", "Choose a message group", "2")
    choose(c, "A", "Choose a message area", "1")
    post_header(c, "All", "Uploaded", private=False)
    c.expect(r"instead of typing it\? \(y/N\)")
    c.send("y")
    i = c.expect(["Your choice: ", "Receiving the file"])
    if i == 0:
        c.send("7")  # Zmodem
        c.expect("Receiving the file")
    if peer(c, ["sz", "-vv", "reply.txt"], sys.argv[4]) != 0:
        return fail("sz did not send the text")
    # The receive ends at the sender's closing "OO", or after the engine's
    # finish wait.
    c.expect(MSGS, timeout=60)
    c.send("Q")
    c.expect(m.CHOICE)
    c.send("G")
    c.expect(r"Log off now\? \(Y/n\)")
    c.send("y")
    c.expect(r"before you go\? \(y/N\)")
    c.send("n")
    return 0 if m.ended(c) == 0 else fail("the call did not end normally")


def main():
    c = m.start()
    return {"first": first_call, "second": second_call, "fsed": fsed_call,
            "fsed_keys": fsed_keys_call, "upload": upload_call}[m.SCENARIO](c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
