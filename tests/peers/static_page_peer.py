"""Serves a folder over plain HTTP on 127.0.0.1 (a remote origin for the window).

Usage: static_page_peer.py FOLDER. Prints its port on the first line.
"""
import functools
import http.server
import socketserver
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


handler = functools.partial(Handler, directory=sys.argv[1])
with socketserver.TCPServer(("127.0.0.1", 0), handler) as server:
    print(server.server_address[1], flush=True)
    server.serve_forever()
