"""A TCP port of the loopback for a node's virtual modem, held for the test.

The port is bound (not listening) with SO_REUSEADDR until the test's process
ends: no other test running meanwhile is handed the same port, so no two
tests' nodes meet on one port (and join one hunt group), while the node,
which binds with SO_REUSEADDR as well, takes it whenever it starts."""
import socket

_held = []


def free_port():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _held.append(s)
    return s.getsockname()[1]
