#!/usr/bin/env python3
"""A program (stock telnet) on a pseudo-terminal of its own, its output read
as code page 866 and written on as UTF-8, as a caller's terminal set to that
code page shows it: the board's frame and box characters become the glyphs
tmux's capture-pane reads back.  The keys typed reach the program as they
are.  Usage: cp866_pty.py program [arguments...]"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import tty


def main():
    argv = sys.argv[1:]
    rows, cols = 24, 80
    try:
        rows, cols = struct.unpack("hh", fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 4))
    except OSError:
        pass
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("hhhh", rows, cols, 0, 0))
    saved = None
    if os.isatty(0):
        saved = termios.tcgetattr(0)
        tty.setraw(0)
    try:
        while True:
            ready, _, _ = select.select([0, master], [], [])
            if master in ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    break
                if not data:
                    break
                os.write(1, data.decode("cp866").encode("utf-8"))
            if 0 in ready:
                data = os.read(0, 4096)
                if not data:
                    break
                os.write(master, data)
    finally:
        if saved is not None:
            termios.tcsetattr(0, termios.TCSAFLUSH, saved)
    os.waitpid(pid, 0)


main()
