"""A plain HTTP test peer on 127.0.0.1 for the page probe. Line protocol and exit rules:
peer_base; it takes no commands.

Serves:
  /status/N        an empty answer with status N
  /redirect/N[/P]  a 302 chain of N hops ending in /P (default /status/200)
  /held/N          status N and its headers at once; the body of 16 bytes 8 s later
  /interim/N       an interim 103 answer, then as /held/N
  /large           200 with a body of 64 MiB, written slowly; logs how much was sent
  /silent          accepts the request and never answers
"""
import http.server
import socketserver
import sys
import threading
import time

import peer_base


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "status":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "redirect":
            hops = int(parts[1])
            end = "/".join(parts[2:]) or "status/200"
            target = f"/{end}" if hops <= 1 else f"/redirect/{hops - 1}/{end}"
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "large":
            total = 64 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            chunk = b"x" * 65536
            try:
                while sent < total:
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    time.sleep(0.001)
            except OSError:
                pass
            peer_base.emit(f"large sent {sent}")
        elif parts[0] in ("held", "interim"):
            if parts[0] == "interim":
                self.send_response_only(103)
                self.send_header("Link", "</style.css>; rel=preload")
                self.end_headers()
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "16")
            self.end_headers()
            time.sleep(8)
            try:
                self.wfile.write(b"x" * 16)
            except OSError:
                pass
        elif parts[0] == "silent":
            time.sleep(30)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    peer_base.announce(server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peer_base.run_commands({})


if __name__ == "__main__":
    sys.exit(main())
