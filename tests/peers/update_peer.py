"""A stand-in for the update server: HTTPS on 127.0.0.1 with a self-signed certificate
made at start, and a plain-HTTP listener that serves the same packages.

Usage: update_peer.py --cert FILE
  Writes the HTTPS certificate (PEM) to FILE, for the client to trust, and makes two
  minisign key pairs without password, "main" and "other", with the real `minisign`.

Prints its HTTPS port on the first line. Paths (on both listeners):
  /NAME.json     the release manifest, or the answer of the current mode
  /pkg/NAME      the bytes of a package registered by `release`

Commands on stdin, one a line, each answered by one line:
  pubkey KEY                 "pubkey <base64 of the key's public key file>"
  sign KEY FILE [legacy]     "signature <base64 of the .minisig text>" (legacy: "Ed")
  release VERSION FILE [http] [tamper] [legacy] [key=KEY]
                             "ok release": /NAME.json answers 200 with a manifest of
                             VERSION whose linux-x86_64 and windows-x86_64 packages are
                             FILE signed by KEY (default main); http: the package URL is
                             plain http; tamper: one byte of the served package flipped
  status N                   "ok status N": /NAME.json answers N with an empty body
  garbage                    "ok garbage": /NAME.json answers 200 with text not JSON
  http-port                  "http-port N"

After each answered request it prints "request PATH ACCEPT" (the Accept header).
"""
import argparse
import base64
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading


class State:
    def __init__(self, folder):
        self.lock = threading.Lock()
        self.out_lock = threading.Lock()
        self.folder = folder
        self.mode = ("status", 204, b"")
        self.packages = {}
        self.count = 0
        self.http_port = 0
        self.https_port = 0

    def say(self, line):
        with self.out_lock:
            print(line, flush=True)

    def key_file(self, key, kind):
        return os.path.join(self.folder, f"{key}.{kind}")

    def make_key(self, key):
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.key_file(key, "pub"),
                        "-s", self.key_file(key, "key")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pubkey(self, key):
        with open(self.key_file(key, "pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, key, path, legacy):
        with self.lock:
            self.count += 1
            sig = os.path.join(self.folder, f"sig{self.count}.minisig")
        command = ["minisign", "-S", "-s", self.key_file(key, "key"), "-m", path, "-x", sig,
                   "-t", f"orvik test release {self.count}"]
        if legacy:
            command.append("-l")
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def release(self, version, path, flags):
        key = next((f[4:] for f in flags if f.startswith("key=")), "main")
        signature = self.sign(key, path, "legacy" in flags)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        if "tamper" in flags and data:
            data[len(data) // 2] ^= 0x01
        with self.lock:
            self.count += 1
            name = f"p{self.count}"
            self.packages[name] = bytes(data)
        if "http" in flags:
            url = f"http://127.0.0.1:{self.http_port}/pkg/{name}"
        else:
            url = f"https://127.0.0.1:{self.https_port}/pkg/{name}"
        package = {"url": url, "signature": signature}
        manifest = {"version": version, "notes": "test release",
                    "pub_date": "2025-03-01T09:00:00Z",
                    "platforms": {"linux-x86_64": package, "windows-x86_64": package}}
        with self.lock:
            self.mode = ("status", 200, json.dumps(manifest).encode())

    def answer_for(self, path):
        with self.lock:
            if path.endswith(".json"):
                return self.mode[1], self.mode[2]
            if path.startswith("/pkg/") and path[5:] in self.packages:
                return 200, self.packages[path[5:]]
        return 404, b""


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            status, body = state.answer_for(self.path)
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status != 204:
                self.wfile.write(body)
            self.wfile.flush()
            state.say(f"request {self.path} {self.headers.get('Accept', '-')}")

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def tls_context(folder, cert_out):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert, "rb") as src, open(cert_out, "wb") as dst:
        dst.write(src.read())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def run_command(state, words):
    if words[0] == "pubkey" and len(words) == 2:
        return "pubkey " + state.pubkey(words[1])
    if words[0] == "sign" and len(words) in (3, 4):
        return "signature " + state.sign(words[1], words[2], words[3:] == ["legacy"])
    if words[0] == "release" and len(words) >= 3:
        state.release(words[1], words[2], words[3:])
        return "ok release"
    if words[0] == "status" and len(words) == 2:
        with state.lock:
            state.mode = ("status", int(words[1]), b"")
        return f"ok status {words[1]}"
    if words[0] == "garbage":
        with state.lock:
            state.mode = ("status", 200, b"this is not a release")
        return "ok garbage"
    if words[0] == "http-port":
        return f"http-port {state.http_port}"
    return "error unknown command " + " ".join(words)


def read_commands(state):
    for line in sys.stdin:
        words = line.split()
        if words:
            state.say(run_command(state, words))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        state = State(folder)
        state.make_key("main")
        state.make_key("other")
        context = tls_context(folder, args.cert)
        secure = Server(("127.0.0.1", 0), make_handler(state))
        secure.socket = context.wrap_socket(
            secure.socket, server_side=True, do_handshake_on_connect=False)
        plain = Server(("127.0.0.1", 0), make_handler(state))
        state.https_port = secure.server_address[1]
        state.http_port = plain.server_address[1]
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        threading.Thread(target=secure.serve_forever, daemon=True).start()
        state.say(str(state.https_port))
        read_commands(state)


if __name__ == "__main__":
    sys.exit(main())
