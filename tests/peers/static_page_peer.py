"""Serves a folder over plain HTTP on 127.0.0.1 (a remote origin for the window).

Usage: static_page_peer.py FOLDER. Line protocol and exit rules: peer_base; it takes
no commands.
"""
import functools
import http.server
import socketserver
import sys
import threading

import peer_base


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


handler = functools.partial(Handler, directory=sys.argv[1])
with socketserver.TCPServer(("127.0.0.1", 0), handler) as server:
    peer_base.announce(server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peer_base.run_commands({})
