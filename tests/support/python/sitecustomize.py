"""Loaded by every Python driver of the tests (the test environment puts
this directory on PYTHONPATH).  pexpect measures its time-outs on the wall
clock, which a time step of the machine (NTP, a virtual machine resumed)
moves by many seconds at once: every expect then times out together.  Its
time-outs are taken on the monotonic clock instead."""
import time
import types

_MONOTONIC = types.SimpleNamespace(time=time.monotonic, sleep=time.sleep,
                                   monotonic=time.monotonic)


def _patch(module_name):
    try:
        module = __import__(module_name, fromlist=["time"])
    except ImportError:
        return
    if getattr(module, "time", None) is time:
        module.time = _MONOTONIC


class _PexpectClock:
    """Patches pexpect's modules when they are first imported."""

    def find_spec(self, name, path, target=None):
        if name != "pexpect":
            return None
        import sys
        sys.meta_path.remove(self)
        import pexpect  # noqa: F401  (the real import, now without this finder)
        for m in ("pexpect.expect", "pexpect.pty_spawn", "pexpect.spawnbase", "pexpect.popen_spawn",
                  "pexpect.fdpexpect"):
            _patch(m)
        return None


import sys  # noqa: E402

sys.meta_path.insert(0, _PexpectClock())
