"""End-to-end benchmark of the headless core against the game and relay test peers.

Run through scripts/bench-e2e. Everything listens on 127.0.0.1 only. Reports, without
asserting anything:

  latency   for each game answer, the time from its last byte written by the game
            peer to the arrival at the relay peer of the snapshot frame built from it
            (paired by the reading's game time); median and 99th percentile
  no game   the runner's CPU time and resident memory over a phase in which the game
            peer answers 404 (no match) at the default poll period
  match     the same over a phase of changing readings at the default poll period,
            with one viewer reported, so that every reading is sent
  no game process (with --no-process-phase)
            the same with nothing listening on the game's port
"""
import argparse
import json
import math
import os
import queue
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "live_match.json")
PYTHON = "/usr/bin/python3"
CLK_TCK = os.sysconf("SC_CLK_TCK")

GOAL_P99_MS = 2.0
GOAL_IDLE_CPU_PERCENT = 0.2
GOAL_IDLE_RSS_MB = 15.0


class Peer:
    """A test peer process; its stdout lines go to a shared queue tagged with `name`."""

    def __init__(self, name, script, args, events):
        self.name = name
        self.proc = subprocess.Popen(
            [PYTHON, "-u", os.path.join(PEERS, script), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = int(self.proc.stdout.readline())
        self.events = events
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        for line in self.proc.stdout:
            self.events.lines.put((self.name, line.rstrip("\n")))

    def command(self, text, timeout=5):
        """Sends a command and waits for its acknowledgement (peer_base's protocol)."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        self.events.expect(self.name, "ok " + text, timeout)

    def stop(self):
        self.proc.stdin.close()  # a peer exits when its input ends
        stop_process(self.proc)


class Events:
    """The merged event lines of both peers."""

    def __init__(self):
        self.lines = queue.Queue()

    def expect(self, name, prefix, timeout):
        """Waits for a line of peer `name` starting with `prefix`; drops others."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                who, line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if who == name and line.startswith(prefix):
                return line
        raise TimeoutError(f"no '{prefix}' from the {name} peer within {timeout} s")

    def drain(self):
        while True:
            try:
                self.lines.get_nowait()
            except queue.Empty:
                return

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


def stop_process(proc, grace=5.0):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=grace)


class Runner:
    """The headless core, pointed at the two peers."""

    def __init__(self, binary, folder, game_port, relay, poll_ms=None):
        env = dict(os.environ)
        env["ORVIK_LIVE_URL"] = f"https://127.0.0.1:{game_port}/liveclientdata/allgamedata"
        env["ORVIK_RELAY_URL"] = f"ws://127.0.0.1:{relay.port}"
        args = [binary]
        if poll_ms is not None:
            args += ["--poll-every-ms", str(poll_ms)]
        args.append(os.path.join(folder, "secret"))
        self.log = open(os.path.join(folder, "runner.log"), "a")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)

    def stop(self):
        stop_process(self.proc)
        self.log.close()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15; the split starts at field 3.
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def status(self):
        values = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                values[key] = value.split()
        return values


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an ascending list."""
    rank = max(1, math.ceil(fraction * len(sorted_values)))
    return sorted_values[rank - 1]


def connect(events, relay, viewers):
    link = events.expect("relay", "connect ", 15)
    if viewers is not None:
        relay.command(f"viewers {viewers}")
    return link


def snapshot_time(payload):
    """The game time of a snapshot frame, or None for any other frame."""
    try:
        message = json.loads(payload)
    except ValueError:
        return None
    if message.get("type") != "snapshot":
        return None
    return message.get("data", {}).get("time")


def measure_latency(binary, folder, game, relay, events, readings, poll_ms):
    game.command(f"serve-ticking {FIXTURE}")
    events.drain()
    runner = Runner(binary, folder, game.port, relay, poll_ms)
    try:
        connect(events, relay, viewers=1)
        answers = {}  # game time -> answer written (ns)
        frames = {}  # game time -> frame received (ns)
        pending_text = None
        latencies = []
        answered = 0
        skip = 3  # the first frames after the viewer report carry older readings
        deadline = time.monotonic() + readings * poll_ms / 1000 * 3 + 30
        while len(latencies) < readings and time.monotonic() < deadline:
            event = events.next(timeout=1.0)
            if event is None:
                continue
            who, line = event
            name, _, rest = line.partition(" ")
            if who == "game" and name == "answered":
                parts = rest.split()
                if len(parts) == 2:
                    answered += 1
                    answers[round(float(parts[1]), 6)] = int(parts[0])
            elif who == "relay" and name == "text":
                pending_text = rest
            elif who == "relay" and name == "recv" and pending_text is not None:
                game_time = snapshot_time(pending_text)
                pending_text = None
                if game_time is None:
                    continue
                if skip > 0:
                    skip -= 1
                    continue
                frames[round(game_time, 6)] = int(rest.split()[0])
            # Pair whatever both sides have reported by now.
            for key in list(frames.keys() & answers.keys()):
                latencies.append((frames.pop(key) - answers.pop(key)) / 1e6)
        return latencies, answered
    finally:
        runner.stop()


def measure_resources(binary, folder, game, relay, events, mode, viewers, seconds):
    """CPU and memory of a runner at the default poll period while the game peer is
    in `mode`; with mode None the live URL names a port where nothing listens."""
    closed = None
    if mode is None:
        # Bound but not listening: every connect is refused, as with no game process.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        game_port = closed.getsockname()[1]
    else:
        game.command(mode)
        game_port = game.port
    events.drain()
    runner = Runner(binary, folder, game_port, relay)
    try:
        connect(events, relay, viewers)
        time.sleep(min(5.0, seconds / 4))  # start-up: the first readings and the connect
        events.drain()
        cpu_start, wall_start = runner.cpu_seconds(), time.monotonic()
        peak_rss = 0
        requests = 0
        frames = 0
        end = wall_start + seconds
        while (left := end - time.monotonic()) > 0:
            event = events.next(timeout=min(1.0, left))
            peak_rss = max(peak_rss, int(runner.status()["VmRSS"][0]))
            if event is None:
                continue
            who, line = event
            if who == "game" and line.startswith("request "):
                requests += 1
            elif who == "relay" and line.startswith("text "):
                frames += 1
        cpu = runner.cpu_seconds() - cpu_start
        wall = time.monotonic() - wall_start
        status = runner.status()
        return {
            "cpu_percent": 100.0 * cpu / wall,
            "cpu_ms": cpu * 1000,
            "wall": wall,
            "rss_mb": int(status["VmRSS"][0]) / 1024,
            "peak_rss_mb": max(peak_rss, int(status["VmRSS"][0])) / 1024,
            "hwm_mb": int(status["VmHWM"][0]) / 1024,
            "anon_mb": int(status["RssAnon"][0]) / 1024,
            "file_mb": int(status["RssFile"][0]) / 1024,
            "threads": int(status["Threads"][0]),
            "pss_mb": pss_kb(runner.proc.pid) / 1024,
            "requests": requests,
            "frames": frames,
        }
    finally:
        runner.stop()
        if closed is not None:
            closed.close()


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def print_resources(title, r, goals):
    print(f"{title} ({r['wall']:.1f} s, {r['requests']} readings, {r['frames']} frames sent)")
    print(f"  CPU      {r['cpu_percent']:.3f} % of one core ({r['cpu_ms']:.0f} ms)"
          f"{goals.get('cpu', '')}")
    print(f"  RSS      {r['rss_mb']:.1f} MB at the end, {r['peak_rss_mb']:.1f} MB sampled peak, "
          f"VmHWM {r['hwm_mb']:.1f} MB{goals.get('rss', '')}")
    print(f"           of which anonymous {r['anon_mb']:.1f} MB, "
          f"file-backed (shared libraries) {r['file_mb']:.1f} MB; PSS {r['pss_mb']:.1f} MB")
    print(f"  threads  {r['threads']}")


def main():
    parser = argparse.ArgumentParser(description="end-to-end benchmark of the core")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--quick", action="store_true", help="short phases (smoke run)")
    parser.add_argument("--readings", type=int, default=500)
    parser.add_argument("--poll-ms", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="length of each resource phase")
    parser.add_argument("--no-process-phase", action="store_true",
                        help="also measure with nothing listening on the game's port")
    args = parser.parse_args()
    if args.quick:
        args.readings = min(args.readings, 50)
        args.seconds = min(args.seconds, 8.0)

    binary = os.path.join(os.path.abspath(args.build), "tools", "orvik-headless")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no runner at {binary}: build the target orvik-headless first")

    events = Events()
    game = relay = None
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as folder:
        try:
            game = Peer("game", "game_peer.py", ["--timing"], events)
            relay = Peer("relay", "relay_peer.py", ["--timing"], events)

            latencies, answered = measure_latency(binary, folder, game, relay, events,
                                                  args.readings, args.poll_ms)
            print(f"latency, game answer written -> snapshot frame at the relay "
                  f"(poll every {args.poll_ms} ms)")
            if latencies:
                ordered = sorted(latencies)
                p99 = percentile(ordered, 0.99)
                print(f"  readings paired {len(ordered)} of {answered} answered")
                print(f"  median   {statistics.median(ordered):.3f} ms")
                print(f"  p99      {p99:.3f} ms   (goal: under {GOAL_P99_MS} ms)")
                print(f"  min/max  {ordered[0]:.3f} / {ordered[-1]:.3f} ms")
            else:
                print("  no reading could be paired")

            idle = measure_resources(binary, folder, game, relay, events, "none",
                                     None, args.seconds)
            idle_goals = {
                "cpu": f"   (goal: under {GOAL_IDLE_CPU_PERCENT} %)",
                "rss": f"   (goal: under {GOAL_IDLE_RSS_MB:.0f} MB)",
            }
            print_resources("no game (answers 404, poll every 2 s)", idle, idle_goals)
            if args.no_process_phase:
                absent = measure_resources(binary, folder, game, relay, events, None,
                                           None, args.seconds)
                print_resources("no game process (connection refused, poll every 2 s)",
                                absent, idle_goals)
            match = measure_resources(binary, folder, game, relay, events,
                                      f"serve-ticking {FIXTURE}", 1, args.seconds)
            print_resources("match (changing readings, 1 viewer, poll every 2 s)", match, {})
        except (TimeoutError, OSError) as error:
            log = os.path.join(folder, "runner.log")
            if os.path.exists(log):
                with open(log) as f:
                    sys.stderr.write(f.read()[-4000:])
            sys.exit(f"benchmark failed: {error}")
        finally:
            for peer in (game, relay):
                if peer is not None:
                    peer.stop()


if __name__ == "__main__":
    main()
