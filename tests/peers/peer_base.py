"""The one small base of every Orvik test peer (Debian's /usr/bin/python3 only).

A peer is a server on 127.0.0.1 driven by a test through a line protocol:

  standard output   the first line is the peer's port; every later line is an event
                    ("request ...", "connect ...", ...), written whole by `emit`
  standard input    one command a line; every command that is carried out is
                    acknowledged with "ok <command>" (the whole line as received);
                    a command that is unknown, or whose argument is not valid, is
                    reported as "unknown <command>" and changes nothing
  end of input      the peer exits at once: a test that ends or crashes closes its end
                    of the pipe, so no peer outlives it (the C++ helper also asks the
                    kernel to end the peer with its parent)

API, for a new peer:

    import peer_base

    def serve(folder):
        ...                                  # bind 127.0.0.1:0, start serving
        peer_base.announce(port)             # the first line
        peer_base.run_commands({             # blocks until standard input closes
            "mode": set_mode,                # handler(arg: str) -> None
            "reset": lambda arg: ...,        # raise peer_base.BadCommand for a bad arg
        })

  announce(port)         prints the port as the first line
  emit(line)             prints one event line; safe from any thread; a reader that has
                         gone is ignored
  run_commands(handlers, loop=None)
                         reads standard input until it closes, then exits the process;
                         a command is its first word, the handler gets the rest (may be
                         ""); with an asyncio `loop`, handlers run in that loop and may
                         be coroutine functions; "ok <command>" follows once the handler
                         has returned
  BadCommand             raised by a handler for an argument it refuses
  make_certificate(folder, authority=False)
                         makes, with the openssl command, a P-256 certificate for
                         127.0.0.1 in `folder`: self-signed (authority=False), or signed
                         by a fresh test authority whose certificate is written to
                         folder/ca.crt (authority=True); returns (cert_path, key_path)
  tls_context(cert, key) a server-side ssl.SSLContext for them
  exit_with_parent()     asks the kernel to end this process when its parent ends
"""
import asyncio
import ctypes
import os
import signal
import ssl
import subprocess
import sys
import threading

_out_lock = threading.Lock()


class BadCommand(Exception):
    """A handler refuses its argument; the command is reported as unknown."""


def emit(line):
    with _out_lock:
        try:
            sys.stdout.write(f"{line}\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):  # the test has gone
            pass


def announce(port):
    emit(str(port))


def exit_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _split(line):
    name, _, arg = line.partition(" ")
    return name, arg


def _carry_out(handlers, line, loop):
    name, arg = _split(line)
    handler = handlers.get(name)
    if handler is None:
        emit(f"unknown {line}")
        return
    try:
        if loop is None:
            handler(arg)
        else:
            async def call():
                result = handler(arg)
                if asyncio.iscoroutine(result):
                    await result
            asyncio.run_coroutine_threadsafe(call(), loop).result()
    except BadCommand:
        emit(f"unknown {line}")
        return
    emit(f"ok {line}")


def run_commands(handlers, loop=None):
    """Carries out the commands of standard input in order; exits when it closes."""
    for raw in sys.stdin:
        line = raw.rstrip("\r\n")
        if line:
            _carry_out(handlers, line, loop)
    sys.stdout.flush()
    os._exit(0)


def run_commands_in_thread(handlers, loop=None):
    """run_commands on a daemon thread, for peers whose main thread serves."""
    thread = threading.Thread(target=run_commands, args=(handlers, loop), daemon=True)
    thread.start()
    return thread


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(folder, authority=False):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if not authority:
        _openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1",
                 "-keyout", "key.pem", "-out", "cert.pem", cwd=folder)
        return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    _openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Orvik Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign",
             "-keyout", "ca.key", "-out", "ca.crt", cwd=folder)
    _openssl("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "leaf.key", "-out", "leaf.csr",
             cwd=folder)
    with open(os.path.join(folder, "leaf.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "leaf.crt", "-days", "2", "-extfile", "leaf.ext",
             cwd=folder)
    return os.path.join(folder, "leaf.crt"), os.path.join(folder, "leaf.key")


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


exit_with_parent()
