"""A stand-in for the game's live-data endpoint: HTTPS on 127.0.0.1 with a self-signed
certificate made at start. Line protocol and exit rules: peer_base.

Answers GET /liveclientdata/allgamedata according to its current mode; any other path
gets 404. Modes (also the commands, one a line):

  serve FILE       200 with the bytes of FILE (read at each request)
  serve-ticking FILE
                   200 with the JSON of FILE (parsed once) whose gameData.gameTime
                   grows by 0.001 at each request, so that no two readings are equal
  none             404 with the body "no game" (the game runs no match)
  status N         status N with a small JSON body
  garbage          200 with a body that is not JSON
  two-values       200 with the current reading followed by a second JSON value
  redirect         302 to PATH?redirected, which always answers 200 with the current
                   reading: a client that follows redirects gets a reading
  stall SECONDS    wait SECONDS, then answer with the current reading
  interim N...     the answers with statuses N... (each a 1xx status line and a blank
                   line, nothing else), then 200 with the current reading
  oversized MIB    200 with a valid reading padded to MIB mebibytes, streamed without a
                   Content-Length (its end is the end of the connection)

Each command is acknowledged with "ok <command>" once it is in force.

Options:
  --file PATH      start in mode "serve PATH" (default: "none")
  --script PATH    a file of commands, one a line: request i is answered by line i, and
                   the last line stays in force; a stdin command ends the script
  --timing         also print "answered <monotonic-ns>" once each answer's bytes have
                   been written and flushed (before its "request" line); in mode
                   serve-ticking the line ends with " <gameTime>" of the answer

After each answered request it prints "request <arrival-ms> <what>", where arrival-ms is
the monotonic clock in milliseconds when the request came in and <what> names the
answer ("serve FILE", "none", "status N", ...). A stalled answer whose client has left
is printed with " abandoned" appended.
"""
import argparse
import http.server
import json
import socketserver
import sys
import tempfile
import threading
import time

import peer_base

PATH = "/liveclientdata/allgamedata"


class State:
    """The answer mode, shared by the request threads and the stdin reader."""

    def __init__(self, mode, script, reading_file, timing=False):
        self.lock = threading.Lock()
        self.mode = mode
        self.script = list(script)
        self.reading_file = reading_file  # the last file served, for stall and two-values
        self.timing = timing
        self.ticking = None  # (file, parsed reading) of serve-ticking
        self.ticks = 0

    def ticking_reading(self, path):
        """The reading of `path` with its game time advanced by one more tick, and
        that game time."""
        with self.lock:
            if self.ticking is None or self.ticking[0] != path:
                with open(path, "rb") as f:
                    self.ticking = (path, json.load(f))
                self.ticks = 0
            reading = self.ticking[1]
            game_data = reading.setdefault("gameData", {})
            base = game_data.setdefault("gameTime", 0.0)
            self.ticks += 1
            game_time = base + 0.001 * self.ticks
            game_data["gameTime"] = game_time
            body = json.dumps(reading).encode()
            game_data["gameTime"] = base
            return body, game_time

    def next_mode(self):
        with self.lock:
            if self.script:
                self.mode = self.script.pop(0)
            return self.mode

    def set_mode(self, mode):
        with self.lock:
            self.script = []
            self.mode = mode

    def say(self, line):
        peer_base.emit(line)


def valid(command):
    parts = command.split(maxsplit=1)
    if not parts:
        return False
    name, arg = parts[0], parts[1] if len(parts) > 1 else ""
    if name in ("none", "garbage", "two-values", "redirect"):
        return arg == ""
    if name in ("serve", "serve-ticking"):
        return arg != ""
    if name in ("status", "oversized"):
        return arg.isdigit()
    if name == "interim":
        codes = arg.split()
        return bool(codes) and all(c.isdigit() and 100 <= int(c) <= 199 for c in codes)
    if name == "stall":
        try:
            float(arg)
            return True
        except ValueError:
            return False
    return False


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            # The handshake runs here, in the request's own thread, so that a client
            # that never completes it cannot hold up the others.
            self.request.do_handshake()
            super().setup()

        def answer(self, status, body, headers=(), note=""):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            if state.timing:
                state.say(f"answered {time.monotonic_ns()}{note}")

        def reading(self):
            if state.reading_file is None:
                return b"{}"
            with open(state.reading_file, "rb") as f:
                return f.read()

        def oversized(self, size):
            head = self.reading().rstrip()
            if not head.endswith(b"}"):
                head = b"{}"
            head = head[:-1] + (b',"padding":"' if len(head) > 2 else b'{"padding":"')
            tail = b'"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(head)
            left = max(size - len(head) - len(tail), 0)
            chunk = b"x" * 65536
            while left > 0:
                self.wfile.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
            self.wfile.write(tail)
            self.wfile.flush()

        def do_GET(self):
            arrived = int(time.monotonic() * 1000)
            self.close_connection = True
            if self.path == PATH + "?redirected":
                self.answer(200, self.reading())
                state.say(f"request {arrived} redirected")
                return
            if self.path != PATH:
                self.answer(404, b"not found")
                state.say(f"request {arrived} other {self.path}")
                return
            mode = state.next_mode()
            name, _, arg = mode.partition(" ")
            what = mode
            try:
                if name == "serve":
                    state.reading_file = arg
                    self.answer(200, self.reading())
                elif name == "serve-ticking":
                    state.reading_file = arg
                    body, game_time = state.ticking_reading(arg)
                    self.answer(200, body, note=f" {game_time!r}")
                elif name == "none":
                    self.answer(404, b"no game")
                elif name == "status":
                    self.answer(int(arg), b'{"error": "status"}')
                elif name == "garbage":
                    self.answer(200, b"<html>this is not JSON</html>")
                elif name == "two-values":
                    self.answer(200, self.reading() + b'\n{"second": true}\n')
                elif name == "redirect":
                    self.answer(302, b"", [("Location", PATH + "?redirected")])
                elif name == "oversized":
                    self.oversized(int(arg) * 1024 * 1024)
                elif name == "stall":
                    time.sleep(float(arg))
                    self.answer(200, self.reading())
                elif name == "interim":
                    for code in arg.split():
                        self.send_response_only(int(code))
                        self.end_headers()
                    self.answer(200, self.reading())
            except OSError:
                what += " abandoned"
            state.say(f"request {arrived} {what}")

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that leaves mid-handshake or mid-answer is no news


def set_mode(state, command):
    if not valid(command):
        raise peer_base.BadCommand()
    state.set_mode(command)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file")
    parser.add_argument("--script")
    parser.add_argument("--timing", action="store_true")
    args = parser.parse_args()

    script = []
    if args.script:
        with open(args.script) as f:
            script = [line.strip() for line in f if line.strip()]
    state = State(f"serve {args.file}" if args.file else "none", script, args.file,
                  args.timing)

    with tempfile.TemporaryDirectory() as folder:
        context = peer_base.tls_context(*peer_base.make_certificate(folder))
        server = Server(("127.0.0.1", 0), make_handler(state))
        server.socket = context.wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False)
    # The certificate is loaded; its files are no longer needed.
    peer_base.announce(server.server_address[1])
    names = ("serve", "serve-ticking", "none", "status", "garbage", "two-values", "redirect",
             "stall", "oversized", "interim")
    handlers = {name: (lambda arg, name=name: set_mode(state, f"{name} {arg}".strip()))
                for name in names}
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peer_base.run_commands(handlers)


if __name__ == "__main__":
    sys.exit(main())
