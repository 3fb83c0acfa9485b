#!/usr/bin/env python3
"""The sysop's first calls to the sample system, as scripts/run-sample makes
them: a local session (-L) of a real veltrin in tmux, its screen read back
with capture-pane.  The sysop registers under SYSOP's name on an AVATAR
terminal, walks through every menu and logs off; then three wrong
passwords.  Exit status 0 when every screen read right; each screen the
checks looked at goes to standard output."""
import os
import re
import subprocess
import sys
import time

BIN, CTL = sys.argv[1], sys.argv[2]
ROOT = os.path.dirname(CTL)
PID_FILE = os.path.join(ROOT, "node.pid")
SOCKET = "veltrin-walk-%d" % os.getpid()
SESSION = ["walk"]  # the call's tmux session; each call gets its own
WAIT = 30


class Failed(Exception):
    pass


def tmux(*args):
    return subprocess.run(["tmux", "-L", SOCKET] + list(args), check=True,
                          capture_output=True, text=True).stdout


def start(name):
    SESSION[0] = name
    # The shell's drive D: as scripts/run-sample names it.
    env = "HOME=%s XDG_CONFIG_HOME=%s TERM=xterm VELTRIN_DRIVE_D=%s/files" % (ROOT, ROOT, ROOT)
    # The node's process id is kept: the call has ended when that process is
    # gone (a sanitized node still checks for leaks after its last screen).
    tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", name,
         "cd %s && sh -c 'echo $$ > %s; exec env %s %s -L -N1 -K%s'; sleep 30"
         % (ROOT, PID_FILE, env, BIN, CTL))


SEEN = []  # every screen read, for the texts no screen may show


def screen():
    s = tmux("capture-pane", "-p", "-t", SESSION[0])
    if not SEEN or SEEN[-1] != s:
        SEEN.append(s)
    return s


# Texts that ran together or said nothing of the caller, and departures of
# callers who never logged on: no screen of the walk shows one.
NEVER_SHOWN = [
    ("a notice run into its question", r"[a-z.]Read it now\?|terminal\.Use the|"
     r"wait\.\.\.The sysop|the fileFile name|User\S+ \S+No user|You are in the conference"),
    ("a departure without a name", r"\*\*  from line"),
    ("a mail notice that calls public mail private", r"You have a private message"),
    ("a search that says it looks for new files", r"Looking for new files"),
    ("a notice asked as a question", r"Start your upload now\.|Thank you for calling\. Goodbye!|"
     r"Go on with it\?"),
    ("a birth date never given", r"01-01-00"),
]


def never_shown():
    for what, pattern in NEVER_SHOWN:
        for s in SEEN:
            if re.search(pattern, s):
                print(s)
                raise Failed("on a screen: " + what)


def wait_for(pattern, what=None):
    """The screen once it shows `pattern` (a regular expression)."""
    # capture-pane drops the blanks at the ends of lines, prompts' too
    pattern = re.sub(r" +(\$?)$", r"\1", pattern)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen()
        if re.search(pattern, s, re.M):
            return s
        time.sleep(0.1)
    print(screen())
    raise Failed("never on the screen: %s" % (what or pattern))


def keys(*k):
    tmux("send-keys", "-t", SESSION[0], *k)


def type_line(text):
    keys("-l", text)
    keys("Enter")


def check(cond, what, shown):
    if not cond:
        print(shown)
        raise Failed(what)


def show(title, s):
    print("==== %s\n%s" % (title, s.rstrip()))


def menu_key(k, pattern):
    keys("-l", k)
    return wait_for(pattern)


def first_call():
    s = wait_for(r"Enter your full name: ")
    show("logo", s)
    check("Registered callers: 0." in s, "the logo counts the callers", s)
    check("connected at 0 bps (0 means the sysop's keyboard)." in s,
          "a local session's speed explained", s)
    type_line("Sample Sysop")
    s = wait_for(r"\(y/N\)|  Yes   No")
    show("name not found", s)
    check(re.search(r"user list\.\n *You entered the name Sample Sysop", s),
          "the name not found and the name entered are two lines", s)
    type_line("okay")  # a word is no answer, though it holds a "y"
    time.sleep(1.5)
    s = screen()
    check("Your terminal:" not in s and "Yes" not in s, "a word answered yes", s)
    type_line("y")
    s = wait_for(r"Your terminal: ")
    show("terminal types", s)
    check(re.search(r"2\) Avatar.*\n.*3\) TTY.*\n\s*\nYour terminal:$", s, re.M),
          "the prompt names no list of its own", s)
    type_line("2")  # no hot keys yet: a line
    for question, answer in [(r"full-screen editor", "n"), (r"hot keys", "y"),
                             (r"Lines on your screen", None), (r"frames", "n"),
                             (r"Pause after", "n")]:
        wait_for(question)
        if answer is None:
            keys("Enter")
        else:
            keys("-l", answer)
    wait_for(r"Your city and country: ")
    type_line("Spring $EXEC:x field")
    s = wait_for(r"may not hold \$EXEC or \$FILE")
    show("refused location", s)
    type_line("Springfield" + "x" * 60)
    s = wait_for(r"room for 50 characters")
    show("over-long location", s)
    wait_for(r"voice phone number: $")
    type_line("12")
    s = wait_for(r"A phone number has 5 to 16 characters")
    type_line("555-1234")
    s = wait_for(r"Your date of birth \(DD-MM-YY\): $")
    type_line("31-31-99")
    s = wait_for(r"Please write the date as DD-MM-YY\.")
    show("refused date", s)
    type_line("01-02-80")
    wait_for(r"Choose a password: ")
    type_line("secret1")
    wait_for(r"password again: ")
    type_line("secret1")
    s = wait_for(r"correct\?")
    keys("-l", "y")
    while True:
        s = wait_for(r"Press Enter|your choice: ")
        if "your choice:" in s.strip().splitlines()[-1]:
            break
        keys("Enter")
        time.sleep(0.3)
    show("main menu", s)

    s = menu_key("S", r"Press Enter to continue")
    show("system information", s)
    check(re.search(r"running on Veltrin\S*.*\n *Line Number 1 *\n", s),
          "the line number on its own line", s)
    check(re.search(r"^Operating system: ", s, re.M), "the system on its own line", s)
    keys("Enter")
    wait_for(r"your choice: ")
    s = menu_key("T", r"Press Enter to continue")
    show("today's callers", s)
    check(re.search(r"Today's callers *\n\s*\nLine +Name +Time +Min\. Sent:Rcvd *\n─", s),
          "the title, the column headings, then the rule", s)
    keys("Enter")
    wait_for(r"your choice: ")
    menu_key("U", r"Your full name: ")
    type_line("Nobody Here")
    s = wait_for(r"Press Enter")
    show("no such user", s)
    check("User Nobody Here is not in the user list." in s, "the name apart from its verdict", s)
    keys("Enter")
    wait_for(r"your choice: ")
    menu_key("U", r"Your full name: ")
    keys("Enter")
    s = wait_for(r"User numbers:")
    show("user list", s)
    check(re.search(r"No +Name +Location +Born +Last call *\n─+ ─+ ─+ ─+ ─+ *\n +1 Sample Sysop", s),
          "five headings over five columns, the user's number first", s)
    keys("Enter")
    wait_for(r"your choice: ")

    s = menu_key("F", r"Files.* - your choice: ")
    show("files menu", s)
    check("T Type a file" in s, "the AVATAR screen of the files menu", s)
    menu_key("T", r"File name: ")
    type_line("readme.txt")   # files.bbs lists README.TXT
    wait_for(r"holds one file[\s\S]*Press Enter", "the text file, then a pause")
    keys("Enter")
    wait_for(r"Files.* - your choice: ")
    menu_key("T", r"File name: ")
    type_line("nothere.txt")
    s = wait_for(r"Press Enter")
    check("File name: nothere.txt not found." in s, "the file name apart from its verdict", s)
    keys("Enter")
    wait_for(r"Files.* - your choice: ")
    # The sample's one file area lists its one file, then asks for tags.
    s = menu_key("L", r"Numbers of the files to tag: ")
    show("file list", s)
    check(re.search(r"^01 README\.TXT +\d+ ", s, re.M), "the area's file, numbered", s)
    check("not available" not in s, "the listing is built", s)
    keys("Enter")
    wait_for(r"Files.* - your choice: ")
    menu_key("Q", r"Main menu.*your choice: ")

    menu_key("M", r"Messages - your choice: ")
    menu_key("R", r"There are no messages in this area\.[\s\S]*Press Enter")
    keys("Enter")
    wait_for(r"Messages - your choice: ")
    menu_key("Q", r"Main menu.*your choice: ")

    s = menu_key("B", r"Back")
    show("the board", s)
    menu_key("F", r"Finger query: ")
    type_line("someone")
    wait_for(r"Back")
    # A page asks for a topic within the paging hours (none ends it), else
    # says the sysop cannot be paged now.
    menu_key("P", r"chat about\?|cannot be paged at this hour")
    keys("Enter")
    wait_for(r"Back")
    s = menu_key("W", r"Line status")
    show("who is on", s)
    check("Sample Sysop" in s, "the caller on the list of lines", s)
    keys("Enter")
    wait_for(r"Back")
    menu_key("L", r"Line number: ")
    keys("Enter")  # no line: nothing is sent
    wait_for(r"Back")
    s = menu_key("C", r"/Q")
    show("the teleconference", s)
    type_line("/Q")
    wait_for(r"Back")
    menu_key("-", r"switched off")
    keys("Enter")
    wait_for(r"Back")
    menu_key("+", r"switched on")
    keys("Enter")
    wait_for(r"Back")
    # The telnet gateway asks for a host; none goes back to the board.
    menu_key("X", r"Hostname: ")
    keys("Enter")
    wait_for(r"Back")
    s = menu_key("B", r"Press Enter to return to the board\.")
    show("bulletin", s)
    keys("Enter")
    # The bulletin script asks for a word for the next caller.
    wait_for(r"Your word for the next caller \(Enter for none\): ")
    keys("Enter")
    wait_for(r"Back")
    menu_key("M", r"Main menu.*your choice: ")  # M goes back to the main menu

    # The sysop's shell starts on the sample's files and may look at them.
    s = menu_key("!", r"D:[\\/]>")
    show("shell", s)
    type_line("DIR")
    s = wait_for(r"general(.*\n)*D:[\\/]>")
    check("private" in s and "uploads" in s, "the shell lists the files' directories", s)
    type_line("CD general")
    wait_for(r"D:[\\/]GENERAL>")
    type_line("TYPE readme.txt")
    s = wait_for(r"try a(.*\n)*D:[\\/]GENERAL>")
    show("shell type", s)
    type_line("DEL readme.txt")
    wait_for(r"security level is too low")
    type_line("EXIT")
    wait_for(r"your choice: ")
    menu_key("G", r"Log off now\?")
    keys("-l", "y")


def wrong_passwords():
    start("again")
    wait_for(r"Enter your full name: ")
    type_line("Sample Sysop")
    for _ in range(3):
        wait_for(r"Password: $")
        type_line("wrong99")
        wait_for(r"Wrong password\.")
    wait_for(r"\?")
    keys("-l", "n")


def ended():
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            with open(PID_FILE) as f:
                os.kill(int(f.read()), 0)
        except ProcessLookupError:
            return
        except (OSError, ValueError):
            pass  # the pid is not written yet
        time.sleep(0.2)
    raise Failed("the session did not end")


def main():
    try:
        start("first")
        first_call()
        ended()
        wrong_passwords()
        ended()
        never_shown()
    except Failed as e:
        print("\n[%s]" % e)
        return 1
    finally:
        subprocess.run(["tmux", "-L", SOCKET, "kill-server"], capture_output=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
