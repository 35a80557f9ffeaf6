"""A board page test peer on 127.0.0.1: serves GET "/b/<id>?pc=1" with a status that
the test controls, and tells each request apart by its user agent.

Usage: board_peer.py. Prints its port as the first line of standard output.

Events, one line each on standard output (times from the monotonic clock, in ns):
  request NS UA PATH   a GET arrived; UA is "-" when the request had no User-Agent
                       header (libcurl sends none), "browser" when it names the web
                       engine, "other" otherwise
  answer NS STATUS     the answer to that request is being sent
Every path other than "/b/<id>?pc=1" is answered with 404 and reported the same way.

Commands, one per line on standard input, each acknowledged with "ok COMMAND":
  status N      the board page answers N from now on (default 200); a request takes
                the status in force when it arrives
  delay MS      wait MS milliseconds before answering (default 0)
The peer ends when its standard input closes.
"""
import http.server
import os
import re
import socketserver
import sys
import threading
import time

BOARD_PATH = re.compile(r"^/b/[A-Za-z0-9_-]+\?pc=1$")
BODY = b"<!doctype html><html><head><title>Board</title></head><body><p id=board>board</p></body></html>"

lock = threading.Lock()
settings = {"status": 200, "delay": 0.0}


def emit(line):
    with lock:
        try:
            print(line, flush=True)
        except BrokenPipeError:  # the test has gone
            pass


def agent_kind(agent):
    if agent is None:
        return "-"
    return "browser" if "QtWebEngine" in agent else "other"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        emit(f"request {time.monotonic_ns()} {agent_kind(self.headers.get('User-Agent'))} {self.path}")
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


def commands():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "status":
            with lock:
                settings["status"] = int(words[1])
        elif len(words) == 2 and words[0] == "delay":
            with lock:
                settings["delay"] = int(words[1]) / 1000
        else:
            emit(f"unknown {line.strip()}")
            continue
        emit(f"ok {line.strip()}")
    # The test has gone.
    os._exit(0)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=commands, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
