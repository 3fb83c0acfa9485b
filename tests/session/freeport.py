"""A TCP port of the loopback nobody listens on, for a node's virtual modem."""
import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
