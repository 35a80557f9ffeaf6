"""A stand-in for the update server: HTTPS on 127.0.0.1 with a self-signed certificate
made at start, and a plain-HTTP listener that serves the same packages. Line protocol
and exit rules: peer_base.

Usage: update_peer.py --folder DIR [--key NAME=PREFIX]...
  Makes in DIR (which the test owns and removes) the HTTPS certificate DIR/cert.pem, for
  the client to trust, and two minisign key pairs without password, "main" and "other",
  with the real `minisign`; signatures are written there too. Each --key adds a key pair
  made beforehand without password, PREFIX.pub and PREFIX.key, under NAME.

Announces its HTTPS port. Paths (on both listeners):
  /NAME.json     the release manifest, or the answer of the current mode (default 204)
  /pkg/NAME      the bytes of a package registered by `release`
  /moved/SCHEME/REST
                 302 to /REST on this server's listener for SCHEME (http or https)

Commands, each acknowledged with "ok <command>"; a command that answers with a value
prints it first, as the line "<command name> <value>":
  pubkey KEY                 "pubkey <base64 of the key's public key file>"
  sign KEY FILE [legacy]     "sign <base64 of the .minisig text>" (legacy: "Ed")
  release VERSION FILE [http] [tamper] [legacy] [key=KEY] [moved=SCHEME]
                             /NAME.json answers 200 with a manifest of VERSION whose
                             linux-x86_64 and windows-x86_64 packages are FILE signed by
                             KEY (default main); http: the package URL is plain http;
                             tamper: one byte of the served package flipped; moved: the
                             package URL is https and redirects to the package over SCHEME
  status N                   /NAME.json answers N with an empty body
  garbage                    /NAME.json answers 200 with text not JSON
  http-port                  "http-port <port of the plain-HTTP listener>"

Events: "request PATH ACCEPT" (the Accept header, "-" when absent) for each request,
printed before it is answered, so that it is out before the client has its answer.
"""
import argparse
import base64
import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading

import peer_base
from peer_base import BadCommand, emit

KEYS = ("main", "other")
RELEASE_FLAGS = ("http", "tamper", "legacy")


class State:
    """What the commands change; shared by the request threads and the command reader."""

    def __init__(self, folder):
        self.lock = threading.Lock()
        self.folder = folder
        self.answer = (204, b"")
        self.packages = {}
        self.count = 0
        self.http_port = 0
        self.https_port = 0
        # Key name -> (public key file, secret key file).
        self.keys = {}
        for key in KEYS:
            self.add_key(key, os.path.join(folder, key))

    def next_number(self):
        with self.lock:
            self.count += 1
            return self.count

    def key_file(self, key, kind):
        if key not in self.keys:
            raise BadCommand()
        return self.keys[key][0 if kind == "pub" else 1]

    def add_key(self, name, prefix):
        self.keys[name] = (prefix + ".pub", prefix + ".key")

    def make_key(self, key):
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.key_file(key, "pub"),
                        "-s", self.key_file(key, "key")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pubkey(self, key):
        with open(self.key_file(key, "pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, key, path, legacy):
        secret = self.key_file(key, "key")
        if not os.path.isfile(path):
            raise BadCommand()
        number = self.next_number()
        sig = os.path.join(self.folder, f"sig{number}.minisig")
        command = ["minisign", "-S", "-s", secret, "-m", path, "-x", sig,
                   "-t", f"orvik test release {number}"]
        if legacy:
            command.append("-l")
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def port(self, scheme):
        return self.http_port if scheme == "http" else self.https_port

    def moved_to(self, path):
        """The new place of a /moved/SCHEME/REST path; None for any other path."""
        parts = path.split("/", 3)
        if len(parts) != 4 or parts[1] != "moved" or parts[2] not in ("http", "https"):
            return None
        return f"{parts[2]}://127.0.0.1:{self.port(parts[2])}/{parts[3]}"

    def release(self, version, path, flags, key, moved):
        signature = self.sign(key, path, "legacy" in flags)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        if "tamper" in flags and data:
            data[len(data) // 2] ^= 0x01
        name = f"p{self.next_number()}"
        scheme = "http" if "http" in flags else "https"
        where = f"/moved/{moved}/pkg/{name}" if moved else f"/pkg/{name}"
        package = {"url": f"{scheme}://127.0.0.1:{self.port(scheme)}{where}",
                   "signature": signature}
        manifest = {"version": version, "notes": "test release",
                    "pub_date": "2025-03-01T09:00:00Z",
                    "platforms": {"linux-x86_64": package, "windows-x86_64": package}}
        with self.lock:
            self.packages[name] = bytes(data)
            self.answer = (200, json.dumps(manifest).encode())

    def set_answer(self, status, body):
        with self.lock:
            self.answer = (status, body)

    def answer_for(self, path):
        with self.lock:
            if path.endswith(".json"):
                return self.answer
            if path.startswith("/pkg/") and path[5:] in self.packages:
                return 200, self.packages[path[5:]]
        return 404, b""


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            emit(f"request {self.path} {self.headers.get('Accept', '-')}")
            location = state.moved_to(self.path)
            if location is not None:
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status, body = state.answer_for(self.path)
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status != 204:
                self.wfile.write(body)
            self.wfile.flush()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that leaves mid-handshake or mid-answer is no news


def words(arg, least, most):
    parts = arg.split()
    if not least <= len(parts) <= most:
        raise BadCommand()
    return parts


def on_pubkey(state, arg):
    (key,) = words(arg, 1, 1)
    emit(f"pubkey {state.pubkey(key)}")


def on_sign(state, arg):
    parts = words(arg, 2, 3)
    if parts[2:] not in ([], ["legacy"]):
        raise BadCommand()
    emit(f"sign {state.sign(parts[0], parts[1], parts[2:] == ['legacy'])}")


def on_release(state, arg):
    version, path, *flags = words(arg, 2, 2 + len(RELEASE_FLAGS) + 2)
    keys = [f[len("key="):] for f in flags if f.startswith("key=")]
    moved = [f[len("moved="):] for f in flags if f.startswith("moved=")]
    named = [f for f in flags if f.startswith(("key=", "moved="))]
    if len(keys) > 1 or len(moved) > 1 or any(f not in RELEASE_FLAGS and f not in named
                                               for f in flags):
        raise BadCommand()
    if moved and (moved[0] not in ("http", "https") or "http" in flags):
        raise BadCommand()
    state.release(version, path, flags, keys[0] if keys else "main",
                  moved[0] if moved else None)


def on_status(state, arg):
    (status,) = words(arg, 1, 1)
    if not status.isdigit() or not 100 <= int(status) <= 599:
        raise BadCommand()
    state.set_answer(int(status), b"")


def on_garbage(state, arg):
    words(arg, 0, 0)
    state.set_answer(200, b"this is not a release")


def on_http_port(state, arg):
    words(arg, 0, 0)
    emit(f"http-port {state.http_port}")


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--key", action="append", default=[], metavar="NAME=PREFIX")
    args = parser.parse_args()

    state = State(args.folder)
    for key in KEYS:
        state.make_key(key)
    for given in args.key:
        name, _, prefix = given.partition("=")
        if not name or not prefix or name in KEYS:
            parser.error(f"--key {given}: expected NAME=PREFIX with a new NAME")
        state.add_key(name, prefix)
    context = peer_base.tls_context(*peer_base.make_certificate(args.folder))
    secure = Server(("127.0.0.1", 0), make_handler(state))
    secure.socket = context.wrap_socket(
        secure.socket, server_side=True, do_handshake_on_connect=False)
    state.http_port = serve(Server(("127.0.0.1", 0), make_handler(state)))
    state.https_port = serve(secure)
    peer_base.announce(state.https_port)
    handlers = {"pubkey": on_pubkey, "sign": on_sign, "release": on_release,
                "status": on_status, "garbage": on_garbage, "http-port": on_http_port}
    peer_base.run_commands({name: (lambda arg, h=h: h(state, arg))
                            for name, h in handlers.items()})


if __name__ == "__main__":
    sys.exit(main())
