"""A node's window and its callers in sessions of a private tmux server,
each screen read back with capture-pane and polled until it reads right:
a key's effect is drawn a little after the key, and under load a first
read may be half done."""
import os
import re
import subprocess
import sys
import time

SOCKET = "veltrin-%d" % os.getpid()
WAIT = 30
START = time.monotonic()


class Failed(Exception):
    pass


def setup(name, wait):
    global SOCKET, WAIT
    SOCKET = "veltrin-%s-%d" % (name, os.getpid())
    WAIT = wait


def tmux(*args):
    return subprocess.run(["tmux", "-L", SOCKET, "-f", "/dev/null"] + list(args), check=True,
                          capture_output=True, text=True).stdout


def has_session(who):
    return subprocess.run(["tmux", "-L", SOCKET, "has-session", "-t", who],
                          capture_output=True).returncode == 0


def screen(who):
    return tmux("capture-pane", "-p", "-t", who)


def wait_until(who, ok, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen(who)
        if ok(s):
            return s
        time.sleep(0.1)
    print(screen(who))
    raise Failed("never on the %s screen: %s" % (who, what))


def wait_for(who, pattern, what=None):
    return wait_until(who, lambda s: re.search(pattern, s, re.M), what or pattern)


def wait_gone(who, pattern):
    return wait_until(who, lambda s: not re.search(pattern, s, re.M), "gone: " + pattern)


def keys(who, *k):
    tmux("send-keys", "-t", who, *k)


def show(title, s):
    print("==== %s (%.1f s)\n%s" % (title, time.monotonic() - START, s.rstrip()))


def caller_logs_on(port, user, password, at_name_prompt=None):
    """A stock telnet caller in the session "caller", logged on to the main
    menu, every question of the logon answered no."""
    tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "caller",
         "exec telnet 127.0.0.1 %d" % port)
    wait_for("caller", r"Enter your full name:")
    if at_name_prompt:
        at_name_prompt()
    keys("caller", "-l", user)
    keys("caller", "Enter")
    wait_for("caller", r"Password:")
    keys("caller", "-l", password)
    keys("caller", "Enter")
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen("caller")
        if "main menu" in s:
            break
        if re.search(r"\? *$|\(y/N\)|\[y/N\]|Yes +No", s.rstrip()):
            keys("caller", "-l", "n")
        elif "Press Enter" in s:
            keys("caller", "Enter")
        time.sleep(0.5)
    wait_for("caller", r"main menu")


def run(main):
    """main() with the verdict printed and the server's sessions shown and
    ended whatever happened."""
    try:
        main()
    except Failed as e:
        print("FAILED: %s" % e)
        sys.exit(1)
    finally:
        try:
            for who in ("node", "caller"):
                try:
                    show("last %s screen" % who, screen(who))
                except subprocess.CalledProcessError:
                    pass
            tmux("kill-server")
        except subprocess.CalledProcessError:
            pass
