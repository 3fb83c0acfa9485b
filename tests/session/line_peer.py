"""The caller's side of a transfer: an lrzsz program run on the line of a
node driven by pexpect, straight on the pseudo-terminal or behind a relay."""
import os
import select
import subprocess
import sys
import time

PEER_WAIT = 60


def peer(c, argv, cwd, wait=PEER_WAIT):
    """Runs an lrzsz program on the caller's side of the line."""
    print("\n[running " + " ".join(argv) + "]")
    sys.stdout.flush()
    r = subprocess.run(argv, stdin=c.child_fd, stdout=c.child_fd, stderr=subprocess.PIPE,
                       cwd=cwd, timeout=wait)
    print("[" + argv[0] + " ended with " + str(r.returncode) + "]\n" +
          r.stderr.decode("latin-1")[-400:])
    return r.returncode


def relayed_peer(c, argv, cwd, wait=PEER_WAIT):
    """Runs an lrzsz program behind pipes relayed to the line.  rx and rb
    flush their terminal when they start and end; on the pseudo-terminal that
    would drop bytes in flight before the node read them, which no real line
    does."""
    print("\n[running " + " ".join(argv) + " through a relay]")
    sys.stdout.flush()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=cwd)
    line, to_peer, from_peer = c.child_fd, p.stdin.fileno(), p.stdout.fileno()
    os.set_blocking(line, False)
    deadline = time.monotonic() + wait
    err = []
    open_fds = [line, from_peer, p.stderr.fileno()]
    try:
        while from_peer in open_fds and time.monotonic() < deadline:
            ready, _, _ = select.select(open_fds, [], [], 1.0)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except BlockingIOError:
                    continue
                if fd == line:
                    if data:
                        try:
                            os.write(to_peer, data)
                        except BrokenPipeError:
                            pass
                elif not data:
                    open_fds.remove(fd)
                elif fd == from_peer:
                    os.write(line, data)
                else:
                    err.append(data)
    finally:
        os.set_blocking(line, True)
    try:
        rc = p.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise
    err.append(p.stderr.read())
    print("[" + argv[0] + " ended with " + str(rc) + "]\n" +
          b"".join(err).decode("latin-1")[-400:])
    return rc


def write_all(fd, data):
    """Writes all of `data` to the non-blocking descriptor `fd`."""
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            select.select([], [fd], [], 1.0)


def cut_peer(c, argv, cwd, after, wait=PEER_WAIT):
    """Runs an lrzsz program behind a relay and ends it, the line untouched,
    once `after` bytes of the file went the program's way (from the line for
    a receiver, to the line for a sender): the transfer is then in the middle
    of the file.  True when that many bytes went."""
    print("\n[running " + " ".join(argv) + " through a relay, cut after %d bytes]" % after)
    sys.stdout.flush()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, cwd=cwd)
    line, to_peer, from_peer = c.child_fd, p.stdin.fileno(), p.stdout.fileno()
    receiving = argv[0] in ("rz", "rb", "rx")
    os.set_blocking(line, False)
    deadline = time.monotonic() + wait
    moved = 0
    try:
        while moved < after and time.monotonic() < deadline:
            ready, _, _ = select.select([line, from_peer], [], [], 1.0)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except BlockingIOError:
                    continue
                if not data:
                    deadline = 0
                    break
                if fd == line:
                    try:
                        os.write(to_peer, data)
                    except BrokenPipeError:
                        deadline = 0
                        break
                    moved += len(data) if receiving else 0
                else:
                    write_all(line, data)
                    moved += 0 if receiving else len(data)
    finally:
        os.set_blocking(line, True)
        p.kill()
        p.wait()
    print("[" + argv[0] + " ended after %d bytes]" % moved)
    return moved >= after
