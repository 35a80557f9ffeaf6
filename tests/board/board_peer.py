"""A board page test peer on 127.0.0.1 for the board window's timing cases: an answer
that can be held back, and each answer reported with its time. Line protocol and exit
rules: peer_base.

Usage: board_peer.py. Serves GET "/b/<id>?pc=1" with the status that the test sets;
every other path is answered with 404.

Events, one line each (times from the monotonic clock, in ns, as the test's steady clock):
  request NS UA PATH   a GET arrived; UA is "-" when the request had no User-Agent header
                       (libcurl sends none: the probe), "browser" when it names the web
                       engine, "other" otherwise
  answer NS STATUS     the answer to that request is being sent

Commands:
  status N      the board page answers N from now on (default 200); a request takes the
                status in force when it arrives
  delay MS      hold each answer back for MS milliseconds (default 0)
"""
import http.server
import os
import re
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import peer_base  # noqa: E402
from peer_base import BadCommand, emit  # noqa: E402

BOARD_PATH = re.compile(r"^/b/[A-Za-z0-9_-]+\?pc=1$")
BODY = (b"<!doctype html><html><head><title>Board</title></head>"
        b"<body><p id=board>board</p></body></html>")

lock = threading.Lock()
settings = {"status": 200, "delay": 0.0}


def agent_kind(agent):
    if agent is None:
        return "-"
    return "browser" if "QtWebEngine" in agent else "other"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        emit(f"request {time.monotonic_ns()} {agent_kind(self.headers.get('User-Agent'))} "
             f"{self.path}")
        with lock:
            status = settings["status"] if BOARD_PATH.match(self.path) else 404
            delay = settings["delay"]
        time.sleep(delay)
        body = BODY if status == 200 else b""
        emit(f"answer {time.monotonic_ns()} {status}")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def number(arg):
    if not arg.isdigit():
        raise BadCommand()
    return int(arg)


def set_status(arg):
    with lock:
        settings["status"] = number(arg)


def set_delay(arg):
    with lock:
        settings["delay"] = number(arg) / 1000


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peer_base.announce(server.server_address[1])
    peer_base.run_commands({"status": set_status, "delay": set_delay})


if __name__ == "__main__":
    sys.exit(main())
