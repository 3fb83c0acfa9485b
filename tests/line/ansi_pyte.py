# Draws an ANSI file (CP866 bytes) with the pyte terminal emulator on an 80x25
# screen and prints what it shows: 25 rows of text (UTF-8), then 25 rows of
# colours, two hexadecimal digits (foreground, background as PC indices) per
# cell.
import sys

import pyte

PC = {"black": 0, "blue": 1, "green": 2, "cyan": 3, "red": 4, "magenta": 5,
      "brown": 6, "white": 7}


def colours(ch):
    fg = PC.get(ch.fg, 7)
    bg = PC.get(ch.bg, 0)
    if ch.reverse:
        fg, bg = bg, fg
    if ch.bold:
        fg |= 8
    if getattr(ch, "blink", False):
        bg |= 8
    return "%x%x" % (fg, bg)


def main():
    data = open(sys.argv[1], "rb").read().decode("cp866")
    screen = pyte.Screen(80, 25)
    pyte.Stream(screen).feed(data)
    out = sys.stdout
    for y in range(25):
        out.write("".join(screen.buffer[y][x].data for x in range(80)) + "\n")
    for y in range(25):
        out.write("".join(colours(screen.buffer[y][x]) for x in range(80)) + "\n")


main()
