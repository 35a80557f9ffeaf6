"""A relay test peer that sees the frames themselves: the opening handshake and the frame
reading are done by hand over a plain socket on 127.0.0.1 (no WebSocket library), so how
a message is cut into frames, and when each frame arrives, shows. Line protocol and exit
rules: peer_base.

Usage: frame_relay_peer.py

Answers every upgrade to "/ws/pc/{id}" (the credential is not checked), then reads frames
until the client ends the connection.

Events, one line each on standard output; NS is the monotonic clock in nanoseconds when
the event happened:
  connect NS ID            the upgrade for link ID has been answered
  frame NS FIN OPCODE LEN  a whole frame has arrived: its FIN bit (1 or 0), its opcode in
                           decimal (0 continuation, 1 text, 2 binary, 8 close, 9 ping,
                           10 pong) and its payload length in bytes
  disconnect NS ID         the connection for link ID has ended

Commands:
  viewers N          send {"type":"viewers","n":N} as one text frame on every connection
  close-answer on    answer a close frame with an empty close frame and end the
                     connection (the default)
  close-answer off   never answer a close frame: the connection stays open until the
                     client ends it
"""
import base64
import hashlib
import socket
import threading
import time

import peer_base
from peer_base import BadCommand, emit

PREFIX = "/ws/pc/"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_REQUEST = 64 * 1024
CLOSE = 8


class Closed(Exception):
    """The client ended the connection."""


class Relay:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = set()
        self.answer_close = True


RELAY = Relay()


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()
        self.buffer = b""

    def recv_exact(self, n):
        while len(self.buffer) < n:
            data = self.sock.recv(65536)
            if not data:
                raise Closed()
            self.buffer += data
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_request(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_REQUEST:
                raise Closed()
            data = self.sock.recv(65536)
            if not data:
                raise Closed()
            self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1] if len(lines[0].split(" ")) == 3 else ""
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return path, headers

    def read_frame(self):
        first, second = self.recv_exact(2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(self.recv_exact(2), "big")
        elif length == 127:
            length = int.from_bytes(self.recv_exact(8), "big")
        if second & 0x80:
            self.recv_exact(4)  # the masking key; the payload itself is not needed
        self.recv_exact(length)
        return first >> 7, first & 0x0F, length

    def send_frame(self, opcode, payload):
        length = len(payload)
        if length < 126:
            head = bytes([0x80 | opcode, length])
        elif length < 65536:
            head = bytes([0x80 | opcode, 126]) + length.to_bytes(2, "big")
        else:
            head = bytes([0x80 | opcode, 127]) + length.to_bytes(8, "big")
        with self.send_lock:
            self.sock.sendall(head + payload)


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def handshake(conn):
    """The link id of an answered upgrade, or None after refusing it."""
    path, headers = conn.read_request()
    key = headers.get("sec-websocket-key")
    if not path.startswith(PREFIX) or key is None:
        conn.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return None
    conn.sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n").encode())
    return path[len(PREFIX):]


def serve(sock):
    conn = Connection(sock)
    link = None
    try:
        link = handshake(conn)
        if link is None:
            return
        emit(f"connect {time.monotonic_ns()} {link}")
        with RELAY.lock:
            RELAY.connections.add(conn)
        while True:
            fin, opcode, length = conn.read_frame()
            emit(f"frame {time.monotonic_ns()} {fin} {opcode} {length}")
            if opcode == CLOSE and RELAY.answer_close:
                conn.send_frame(CLOSE, b"")
                break
    except (Closed, OSError):
        pass
    finally:
        with RELAY.lock:
            RELAY.connections.discard(conn)
        sock.close()
        if link is not None:
            emit(f"disconnect {time.monotonic_ns()} {link}")


def accept_loop(listener):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


def on_viewers(arg):
    if not arg.isdigit():
        raise BadCommand()
    payload = ('{"type":"viewers","n":%s}' % arg).encode()
    with RELAY.lock:
        connections = list(RELAY.connections)
    for conn in connections:
        try:
            conn.send_frame(1, payload)
        except OSError:
            pass


def on_close_answer(arg):
    if arg not in ("on", "off"):
        raise BadCommand()
    RELAY.answer_close = arg == "on"


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    peer_base.announce(listener.getsockname()[1])
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()
    peer_base.run_commands({"viewers": on_viewers, "close-answer": on_close_answer})


if __name__ == "__main__":
    main()
