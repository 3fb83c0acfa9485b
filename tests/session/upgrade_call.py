#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through one call of
the caller "Upgrade Walker" (registering on the first call), as a caller
would, and logs off.  Scenario "raised": the upgrade screen must be shown
before the menu; "plain": it must not.  Exit status 0 when the call went as
expected; the transcript goes to standard output.  Uses the helpers of
menu_call.py."""
import sys

import pexpect

import menu_call as m

SCREEN = "Your security level was raised"


def main():
    c = m.start()
    m.logon(c, "Upgrade Walker")
    seen = SCREEN in "".join(m.SEEN.text)
    if seen != (m.SCENARIO == "raised"):
        print("\n[the upgrade screen was", "shown" if seen else "not shown", "]")
        return 1
    return m.log_off(c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
