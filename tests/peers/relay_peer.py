"""A WebSocket relay test peer on 127.0.0.1 (python3-websockets 10.x, legacy API).

Usage: relay_peer.py [--tls CERT KEY] [--timing]

Serves "/ws/pc/{id}" over plain ws, or over wss with the given certificate chain and
key. Prints its port as the first line of standard output. An upgrade is refused with
HTTP 401 when the "authorization" header is not "Bearer <secret>", and with 403 when
the id is not the one the secret gives (URL-safe base64, unpadded, of the first 16
bytes of SHA-256 over the 32 bytes that the 64 hexadecimal characters spell).

Events, one line each on standard output:
  connect ID            a connection was accepted for link ID
  text PAYLOAD          a text frame was received (payload as received, on one line)
  binary N              a binary frame of N bytes was received
  ping N                a ping with an N-byte payload was received
  close no-status       a close frame without status code was received
  close status CODE     a close frame with status code CODE was received
  disconnect ID         the connection for link ID has ended
  rejected STATUS PATH  an upgrade was refused with HTTP STATUS
  recv NS LEN           with --timing only, right after each "text" line: the monotonic
                        clock in nanoseconds when that frame was received and its length
                        in characters

Commands, one per line on standard input; each acts on every open connection:
  viewers N     send {"type":"viewers","n":N}
  send TEXT     send TEXT as one text frame
  binary        send a small binary frame
  close         start a closing handshake (status 1000) at once
  stall         stop reading from the connections (their senders block once the
                socket buffers are full)
  reject STATUS answer every later upgrade with HTTP STATUS
  accept        accept upgrades again
Each command is acknowledged with "ok COMMAND" once it has been carried out.
"""
import argparse
import asyncio
import base64
import hashlib
import http
import ssl
import sys
import threading
import time

from websockets.frames import Opcode
from websockets.legacy.server import WebSocketServerProtocol, serve

PREFIX = "/ws/pc/"


def emit(line):
    try:
        print(line, flush=True)
    except BrokenPipeError:  # the test has gone; nobody reads the events any more
        pass


def link_id(secret_hex):
    """The link id for a secret, or None when it is not 64 hexadecimal characters."""
    if len(secret_hex) != 64:
        return None
    try:
        raw = bytes.fromhex(secret_hex)
    except ValueError:
        return None
    digest = hashlib.sha256(raw).digest()[:16]
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class Relay:
    """What the commands change: open connections and whether upgrades are refused."""

    def __init__(self):
        self.connections = set()
        self.reject_status = None
        self.timing = False


RELAY = Relay()


class Protocol(WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        if RELAY.reject_status is not None:
            return self.refuse(RELAY.reject_status, path)
        if not path.startswith(PREFIX):
            return self.refuse(404, path)
        auth = request_headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            return self.refuse(401, path)
        if link_id(auth[len("Bearer "):]) != path[len(PREFIX):]:
            return self.refuse(403, path)
        return None

    @staticmethod
    def refuse(status, path):
        emit(f"rejected {status} {path}")
        return http.HTTPStatus(status), [("Content-Length", "0")], b""

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PING:
            emit(f"ping {len(frame.data)}")
        elif frame.opcode == Opcode.CLOSE:
            if frame.data:
                emit(f"close status {int.from_bytes(frame.data[:2], 'big')}")
            else:
                emit("close no-status")
        return frame


async def handler(ws):
    link = ws.path[len(PREFIX):]
    emit(f"connect {link}")
    RELAY.connections.add(ws)
    try:
        async for message in ws:
            if isinstance(message, str):
                received = time.monotonic_ns()
                emit("text " + message.replace("\n", "\\n"))
                if RELAY.timing:
                    emit(f"recv {received} {len(message)}")
            else:
                emit(f"binary {len(message)}")
    except Exception:  # a dropped connection ends like a closed one
        pass
    finally:
        RELAY.connections.discard(ws)
        emit(f"disconnect {link}")


async def command(line):
    name, _, arg = line.partition(" ")
    conns = list(RELAY.connections)
    if name == "viewers":
        await asyncio.gather(*(c.send('{"type":"viewers","n":%s}' % arg) for c in conns),
                             return_exceptions=True)
    elif name == "send":
        await asyncio.gather(*(c.send(arg) for c in conns), return_exceptions=True)
    elif name == "binary":
        await asyncio.gather(*(c.send(b"\x00\x01\x02") for c in conns), return_exceptions=True)
    elif name == "close":
        for c in conns:
            asyncio.ensure_future(c.close())
    elif name == "stall":
        for c in conns:
            c.transport.pause_reading()
    elif name == "reject":
        RELAY.reject_status = int(arg)
    elif name == "accept":
        RELAY.reject_status = None
    else:
        emit(f"unknown {line}")
        return
    emit(f"ok {name}")


def read_commands(loop, queue):
    for line in sys.stdin:
        loop.call_soon_threadsafe(queue.put_nowait, line.rstrip("\n"))
    loop.call_soon_threadsafe(queue.put_nowait, None)


async def main():
    parser = argparse.ArgumentParser(description="WebSocket relay test peer")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--timing", action="store_true")
    args = parser.parse_args()
    RELAY.timing = args.timing
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    async with serve(handler, "127.0.0.1", 0, create_protocol=Protocol, ssl=context,
                     ping_interval=None) as server:
        emit(server.sockets[0].getsockname()[1])
        queue = asyncio.Queue()
        loop = asyncio.get_running_loop()
        threading.Thread(target=read_commands, args=(loop, queue), daemon=True).start()
        while (line := await queue.get()) is not None:
            if line:
                await command(line)


if __name__ == "__main__":
    asyncio.run(main())
