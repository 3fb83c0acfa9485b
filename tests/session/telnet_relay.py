#!/usr/bin/env python3
"""A relay between the board's telnet gateway and a telnet server: it passes
both ways what comes and appends what the gateway sends to LOG, so a test
sees the bytes an Enter became.  With --no-binary the server's requests for
BINARY are refused here and never reach the gateway, which stays in NVT
mode, as against a server that does not take binary.  Runs until it is
stopped.  Usage: telnet_relay.py LISTEN-PORT SERVER-PORT LOG [--no-binary]"""
import socket
import sys
import threading

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY = 0


class ServerFilter:
    """The server's bytes with its DO/WILL BINARY taken out (a command cut
    between two reads waits for its rest); each one taken out is refused."""

    def __init__(self, to_server):
        self.to_server = to_server
        self.held = b""
        self.in_sb = False

    def feed(self, data):
        data = self.held + data
        self.held = b""
        out = bytearray()
        i = 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                out.append(b)
                i += 1
                continue
            if i + 1 >= len(data):
                self.held = data[i:]
                break
            cmd = data[i + 1]
            if self.in_sb:
                self.in_sb = cmd != SE
                out += data[i:i + 2]
                i += 2
            elif cmd in (DO, DONT, WILL, WONT):
                if i + 2 >= len(data):
                    self.held = data[i:]
                    break
                option = data[i + 2]
                if option == BINARY and cmd in (DO, WILL):
                    self.to_server(bytes([IAC, WONT if cmd == DO else DONT, BINARY]))
                else:
                    out += data[i:i + 3]
                i += 3
            else:
                self.in_sb = cmd == SB
                out += data[i:i + 2]
                i += 2
        return bytes(out)


def pump(src, dst, change=None, log=None):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if log is not None:
                log.write(data)
                log.flush()
            if change is not None:
                data = change(data)
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(gateway, server_port, log, no_binary):
    server = socket.create_connection(("127.0.0.1", server_port))
    change = ServerFilter(server.sendall).feed if no_binary else None
    back = threading.Thread(target=pump, args=(server, gateway, change), daemon=True)
    back.start()
    pump(gateway, server, log=log)
    back.join()
    gateway.close()
    server.close()


def main():
    listen_port, server_port, log_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    no_binary = "--no-binary" in sys.argv[4:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(4)
    with open(log_path, "ab") as log:
        while True:
            gateway, _ = listener.accept()
            threading.Thread(target=serve, args=(gateway, server_port, log, no_binary),
                             daemon=True).start()


if __name__ == "__main__":
    main()
