#!/usr/bin/env python3
"""Drives one call to a real veltrin process over a pseudo-terminal into the
ways a board turns a caller away or falls back: the logon's refusals, the
forbidden password and the language list at registration, the menu engine's
download limits, area listings by number, missing menus and the Enter
redraw, and the reader's delete and first message.  Arguments after the
scenario's name are the scenario's own.  Exit status 0 when the call went
as expected; the transcript goes to standard output."""
import sys
import time

import pexpect

import menu_call as m
import msgs_call as mc
from menu_call import fail, mark, since

ARGS = sys.argv[4:]
DOWNLOAD = r"\)ownload: "  # the download command's keys
MAIN_SHOWN = "- main menu"  # the main menu's first line (the files screen names it too)
TAG = "Numbers of the files to tag: "  # after a file list


def refused(name, password, text, when):
    """The call ends by itself after `text`, without the name being asked
    again: at the logon (`when` "at-logon", before any menu) or later in
    the call ("in-call").  A name of "-": the call ends before the name
    prompt."""
    c = m.start()
    if name == "-":
        if c.expect([text, "full name: "]) != 0:
            return fail("the name prompt came before the refusal")
    else:
        c.expect("full name: ")
        c.send(name + "\r")
        if password != "-":
            c.expect("Password: ")
            c.send(password + "\r")
        if when == "in-call":
            c.expect(text)
        elif c.expect([text, m.CHOICE, "full name: "]) != 0:
            return fail("the caller was let on or asked again instead of refused")
    # Nothing of the session follows the refusal.
    at = mark()
    code = m.ended(c)
    if "full name: " in since(at) or m.CHOICE in since(at):
        return fail("the call went on after the refusal")
    return 0 if code == 0 else fail("exit code %s" % code)


def forbidden_password():
    """A new caller's first choice is on the bad-passwords list: told so and
    asked again; the second is taken."""
    c = m.start()
    c.expect("full name: ")
    c.send("New Caller\r")
    chosen = []

    def choose():
        chosen.append("secret1" if not chosen else "okpass22")
        return chosen[-1] + "\r"
    table = [(p, a if p != r"Password: " else "okpass22\r") for p, a in m.REGISTRATION
             if "Choose a password" not in p and "password again" not in p]
    pats = [m.CHOICE, r"Choose a password: ", r"password again: "] + [p for p, _ in table]
    at = None
    while True:
        i = c.expect(pats)
        if i == 0:
            break
        if i == 1:
            if chosen and at is not None and \
                    "That password is not allowed. Please choose another." not in since(at):
                return fail("the forbidden password was not named")
            at = mark()
            c.send(choose())
        elif i == 2:
            if len(chosen) < 2:
                return fail("the forbidden password was asked again to confirm it")
            c.send("okpass22\r")
        else:
            c.send(table[i - 3][1])
    if len(chosen) != 2:
        return fail("the password was asked %d times" % len(chosen))
    return m.log_off(c)


def language(answer, wanted):
    """A new caller with two languages installed chooses one from the list
    by `answer`; the registration question comes in `wanted`."""
    c = m.start()
    c.expect("full name: ")
    at = mark()
    c.send("Word Smith\r")
    c.expect("Choose your language")
    c.expect("Language number: ")
    listed = since(at)
    first, second = listed.find("Alternative"), listed.find("English")
    if first < 0 or second < first:
        return fail("the languages were not listed in the order of their names")
    c.send(answer + "\r")
    c.expect(wanted)
    c.expect(r"\(y/N\)")
    c.send("y\r")
    m.to_menu(c)
    return m.log_off(c)


def download(text):
    """The files menu's item X downloads a mask of two files: `text`
    refuses the big one, the small one comes in the list."""
    c = m.start()
    m.logon(c)
    m.key(c, "F", "Files - your choice: ")
    m.key(c, "X", text, "Press Enter")
    at = mark()
    c.expect(DOWNLOAD)
    shown = since(at).upper()
    if "SMALL.TXT" not in shown:
        return fail("the file within the limits was not in the list")
    if "BIG.BIN" in shown:
        return fail("the refused file came in the list")
    c.send("q")
    c.expect("Files - your choice: ")
    return m.log_off(c, from_submenu=True)


def file_list():
    """FileList by number: an area below the caller's list security is
    refused; an area the caller may list is listed, and the current area
    is the caller's own again afterwards."""
    c = m.start()
    m.logon(c)
    m.key(c, "F", "Files - your choice: ")
    m.key(c, "X", "Sorry, your security level is too low for this.", "Press Enter",
          "Files - your choice: ")
    at = mark()
    c.send("Y")
    c.expect(TAG)
    c.send("\r")
    c.expect("Files - your choice: ")
    if "Listed by number" not in since(at):
        return fail("the area named by number was not listed")
    at = mark()
    c.send("L")
    c.expect(TAG)
    c.send("\r")
    c.expect("Files - your choice: ")
    if "About the Veltrin sample system" not in since(at) or "Listed by number" in since(at):
        return fail("the caller's own area was not the current one again")
    return m.log_off(c, from_submenu=True)


def missing_menus():
    """From the files menu: a Gosub to a missing menu comes back to the
    files menu; a Goto to one falls back to the main menu."""
    c = m.start()
    m.logon(c)
    m.key(c, "F", "Files - your choice: ")
    at = mark()
    c.send("X")
    c.expect("Files - your choice: ")
    if MAIN_SHOWN in since(at):
        return fail("a missing sub-menu did not come back to the menu it was called from")
    m.key(c, "Y", MAIN_SHOWN, m.CHOICE)
    return m.log_off(c)


def no_configured_main():
    """The configured main menu has no file: the call ends with exit
    code 204 once the logon is through."""
    c = m.start()
    c.expect("full name: ")
    c.send("Menu Walker\r")
    m.to_menu(c, pexpect.EOF)
    c.close()
    return 0 if c.exitstatus == 204 else fail("exit code %s" % c.exitstatus)


def enter_in_menu(on):
    """A key that is in no item, two seconds and more after the menu was
    drawn: with Enter as a choice the menu is drawn again; without it the
    key does nothing and the next hot key runs its item."""
    c = m.start()
    m.logon(c)
    # The two seconds pass on the clock (a key before them only moves the
    # time of the last drawing on).
    time.sleep(2.5)
    at = mark()
    c.send("\r")
    if on == "yes":
        c.expect(MAIN_SHOWN)
        c.expect(m.CHOICE)
        return m.log_off(c)
    m.key(c, "S", "Operating system: ", "Press Enter", m.MAIN, m.CHOICE)
    if since(at).find(MAIN_SHOWN) < since(at).find("Operating system: "):
        return fail("Enter drew the menu again")
    return m.log_off(c)


def reader():
    """Three messages of the caller's own in the local area: no message
    before the first; deleting the second shows the third, deleting the
    third (the highest) shows the first, deleting the first leaves none."""
    c = m.start()
    c.expect("full name: ")
    c.send("Mail Walker\r")
    mc.to_prompt(c, m.CHOICE)
    c.send("M")
    c.expect(mc.MSGS)
    for n in ("one", "two", "three"):
        mc.post(c, "All", "Number " + n, ["Text of message " + n + "."], private=False)
    c.send("R")
    c.expect(r"Pause after each message\? \(Y/n\)")
    c.send("y")
    c.expect("Text of message one")
    c.expect(mc.READ_MENU)
    at = mark()
    c.send("P")
    c.expect("This is the first message.")
    c.expect(mc.READ_MENU)
    if "Text of message" in since(at):
        return fail("a message was shown where there is none before the first")
    c.send("N")
    c.expect("Text of message two")
    c.expect(mc.READ_MENU)
    for shown in ("three", "one"):
        c.send("D")
        c.expect(r"Delete this message\? \(Y/n\)")
        at = mark()
        c.send("y")
        c.expect("Text of message " + shown)
        c.expect(mc.READ_MENU)
    c.send("D")
    c.expect(r"Delete this message\? \(Y/n\)")
    c.send("y")
    c.expect("There are no messages in this area.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(mc.MSGS)
    return m.log_off(c, from_submenu=True)


def main():
    s = m.SCENARIO
    if s == "refused":
        return refused(*ARGS)
    if s == "forbidden-password":
        return forbidden_password()
    if s == "language":
        return language(*ARGS)
    if s == "download":
        return download(*ARGS)
    if s == "file-list":
        return file_list()
    if s == "missing-menus":
        return missing_menus()
    if s == "no-configured-main":
        return no_configured_main()
    if s == "enter-in-menu":
        return enter_in_menu(*ARGS)
    if s == "reader":
        return reader()
    print("unknown scenario", s)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
