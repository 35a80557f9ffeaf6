"""A relay test peer on 127.0.0.1: the WebSocket relay and its board page on one port
(python3-websockets 10.x, legacy API). Line protocol and exit rules: peer_base.

Usage: relay_peer.py [--tls CERT KEY | --tls-dir DIR] [--timing]

Serves "/ws/pc/{id}" over plain ws, or over wss with the given certificate chain and key
(--tls), or with a certificate for 127.0.0.1 signed by a fresh test authority made in DIR,
whose certificate is DIR/ca.crt (--tls-dir). An upgrade is refused with HTTP 401 when the
"authorization" header is not "Bearer <secret>", and with 403 when the id is not the one
the secret gives (URL-safe base64, unpadded, of the first 16 bytes of SHA-256 over the 32
bytes that the 64 hexadecimal characters spell).

A GET of "/b/{id}?pc=1" that asks for no upgrade is the board page of that link: a small
HTML page, light text on a dark background, showing the link id, the viewer count last
sent and the last snapshot received for the link (pretty-printed), which reloads itself
every 2 s. Its answer follows the "board" commands.

Events, one line each on standard output:
  connect ID            a connection was accepted for link ID
  text PAYLOAD          a text frame was received (payload as received, on one line)
  binary N              a binary frame of N bytes was received
  ping N                a ping with an N-byte payload was received
  close no-status       a close frame without status code was received
  close status CODE     a close frame with status code CODE was received
  disconnect ID         the connection for link ID has ended
  rejected STATUS PATH  an upgrade was refused with HTTP STATUS
  board PATH AGENT      a board page request for PATH (path and query) with the
                        User-Agent header AGENT (empty when absent); printed before it
                        is answered
  board-received NS     right after each "board" line: the monotonic clock in
                        nanoseconds when that request arrived
  board-answered NS STATUS
                        a board page answer goes out (after any "board delay") at NS
                        on the monotonic clock, with HTTP STATUS, or "none" when the
                        connection is closed without an answer ("board off")
  recv NS LEN           with --timing only, right after each "text" line: the monotonic
                        clock in nanoseconds when that frame was received and its length

Commands (each acts on every open connection):
  viewers N     send {"type":"viewers","n":N}
  send TEXT     send TEXT as one text frame
  binary        send a small binary frame
  close         start a closing handshake (status 1000) at once
  stall         stop reading from the connections: their sockets are no longer read,
                so their senders block once the socket buffers are full
  unstall       read from the stalled connections again
  reject STATUS answer every later upgrade with HTTP STATUS
  accept        accept upgrades again
  flood         send viewer counts 0, 1, 0, 1, ... without pause until "flood off"
  flood big     the same with a 15 MB text frame after every 20 counts, each followed by
                the event "flooded K" (K large frames handed to the connections so far)
  flood off     stop flooding
  board STATUS  answer board page requests with STATUS (200 serves the page; default);
                a request takes the status in force when it arrives
  board off     close board page connections without an answer
  board delay MS
                hold each later board page answer back for MS milliseconds (default 0)
"""
import argparse
import asyncio
import base64
import hashlib
import html
import http
import json
import logging
import time
from urllib.parse import urlsplit

import peer_base
from peer_base import BadCommand, emit
from websockets.datastructures import Headers
from websockets.frames import Opcode
from websockets.legacy.server import WebSocketServerProtocol, serve

PREFIX = "/ws/pc/"
BOARD = "/b/"
BIG_FRAME = 15 * 1000 * 1000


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
    """What the commands change, and the last snapshot of each link."""

    def __init__(self):
        self.connections = set()
        self.reject_status = None
        self.board_status = 200  # None: close without an answer
        self.board_delay = 0.0  # seconds
        self.timing = False
        self.flood = None
        self.snapshots = {}
        self.viewers = None  # the viewer count last sent, as sent


RELAY = Relay()

PAGE_STYLE = (
    "body{background:#15181d;color:#e8eaed;font:18px/1.5 sans-serif;margin:24px}"
    "h1{font-size:26px;margin:0 0 12px}"
    "dt{color:#9aa0a6}dd{margin:0 0 12px;font-size:22px;word-break:break-all}"
    "pre{background:#20242b;color:#e8eaed;font:16px/1.4 monospace;padding:12px;"
    "border-radius:6px;white-space:pre-wrap;word-break:break-all}"
)


def board_page(link):
    data = RELAY.snapshots.get(link)
    shown = html.escape(json.dumps(data, indent=2)) if data is not None else "no game"
    viewers = html.escape(str(RELAY.viewers)) if RELAY.viewers is not None else "none sent"
    return (
        "<!doctype html><html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"2\"><title>Orvik board</title>"
        f"<style>{PAGE_STYLE}</style></head>"
        "<body><main id=\"board\"><h1>Orvik board (test relay)</h1><dl>"
        f"<dt>Link</dt><dd id=\"link\">{html.escape(link)}</dd>"
        f"<dt>Viewers last sent</dt><dd id=\"viewers\">{viewers}</dd>"
        f"<dt>Last snapshot</dt><dd><pre id=\"snapshot\">{shown}</pre></dd>"
        "</dl></main></body></html>"
    ).encode()


def answered(status):
    emit(f"board-answered {time.monotonic_ns()} {status}")


class Protocol(WebSocketServerProtocol):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stalled = False
        self.held = []  # what arrived while stalled

    async def process_request(self, path, request_headers):
        if path.startswith(BOARD) and "upgrade" not in request_headers.get(
                "connection", "").lower():
            return await self.board(path, request_headers)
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

    async def board(self, path, request_headers):
        received = time.monotonic_ns()
        emit(f"board {path} {request_headers.get('user-agent', '')}")
        emit(f"board-received {received}")
        # The answer is the one in force when the request arrived.
        status, delay = RELAY.board_status, RELAY.board_delay
        url = urlsplit(path)
        link = url.path[len(BOARD):]
        if status == 200 and (url.query != "pc=1" or not link):
            status = 404
        if delay > 0:
            await asyncio.sleep(delay)
        if status is None:
            answered("none")
            self.transport.abort()
            raise ConnectionResetError("board off")
        answered(status)
        if status != 200:
            return http.HTTPStatus(status), Headers([("Content-Length", "0")]), b""
        body = board_page(link)
        headers = Headers([("Content-Type", "text/html; charset=utf-8"),
                           ("Content-Length", str(len(body))), ("Cache-Control", "no-store")])
        return http.HTTPStatus.OK, headers, body

    @staticmethod
    def refuse(status, path):
        emit(f"rejected {status} {path}")
        return http.HTTPStatus(status), [("Content-Length", "0")], b""

    # A stall pauses the socket's transport. The library's stream reader resumes a
    # transport that it paused itself as soon as it waits for data, so what still arrives
    # while stalled is held back from it (one read at most) and the transport paused again.
    def stall(self):
        self.stalled = True
        self.transport.pause_reading()

    def unstall(self):
        if not self.stalled:
            return
        self.stalled = False
        self.transport.resume_reading()
        held, self.held = self.held, []
        for data in held:
            super().data_received(data)

    def data_received(self, data):
        if self.stalled:
            self.held.append(data)
            self.transport.pause_reading()
            return
        super().data_received(data)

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


def remember(link, message):
    try:
        value = json.loads(message)
    except ValueError:
        return
    if isinstance(value, dict) and value.get("type") == "snapshot":
        RELAY.snapshots[link] = value.get("data")
    elif isinstance(value, dict) and value.get("type") == "idle":
        RELAY.snapshots.pop(link, None)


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
                remember(link, message)
            else:
                emit(f"binary {len(message)}")
    except Exception:  # a dropped connection ends like a closed one
        pass
    finally:
        RELAY.connections.discard(ws)
        emit(f"disconnect {link}")


async def send_all(payload):
    await asyncio.gather(*(c.send(payload) for c in list(RELAY.connections)),
                         return_exceptions=True)


async def send_viewers(n):
    if RELAY.connections:
        RELAY.viewers = n
    await send_all('{"type":"viewers","n":%s}' % n)


async def flood(big):
    count = 0
    while True:
        await send_viewers(count % 2)
        count += 1
        if big and count % 20 == 0:
            await send_all("x" * BIG_FRAME)
            emit(f"flooded {count // 20}")
        await asyncio.sleep(0)


def stop_flood():
    if RELAY.flood is not None:
        RELAY.flood.cancel()
        RELAY.flood = None


async def on_flood(arg):
    if arg not in ("", "big", "off"):
        raise BadCommand()
    stop_flood()
    if arg != "off":
        RELAY.flood = asyncio.ensure_future(flood(arg == "big"))


def status_arg(arg):
    if not arg.isdigit() or not 100 <= int(arg) <= 599:
        raise BadCommand()
    return int(arg)


def on_board(arg):
    if arg.startswith("delay "):
        delay = arg[len("delay "):]
        if not delay.isdigit():
            raise BadCommand()
        RELAY.board_delay = int(delay) / 1000
    else:
        RELAY.board_status = None if arg == "off" else status_arg(arg)


def on_reject(arg):
    RELAY.reject_status = status_arg(arg)


def on_close(_):
    for c in list(RELAY.connections):
        asyncio.ensure_future(c.close())


def on_stall(_):
    for c in list(RELAY.connections):
        c.stall()


def on_unstall(_):
    for c in list(RELAY.connections):
        c.unstall()


COMMANDS = {
    "viewers": send_viewers,
    "send": send_all,
    "binary": lambda _: send_all(b"\x00\x01\x02"),
    "close": on_close,
    "stall": on_stall,
    "unstall": on_unstall,
    "reject": on_reject,
    "accept": lambda _: setattr(RELAY, "reject_status", None),
    "flood": on_flood,
    "board": on_board,
}


async def main():
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser(description="WebSocket relay test peer")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--tls-dir")
    parser.add_argument("--timing", action="store_true")
    args = parser.parse_args()
    RELAY.timing = args.timing
    context = None
    if args.tls:
        context = peer_base.tls_context(*args.tls)
    elif args.tls_dir:
        context = peer_base.tls_context(*peer_base.make_certificate(args.tls_dir, True))
    async with serve(handler, "127.0.0.1", 0, create_protocol=Protocol, ssl=context,
                     ping_interval=None) as server:
        peer_base.announce(server.sockets[0].getsockname()[1])
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, peer_base.run_commands, COMMANDS, loop)


if __name__ == "__main__":
    asyncio.run(main())
