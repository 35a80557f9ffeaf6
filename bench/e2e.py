"""End-to-end benchmark of the headless core against the game and relay test peers.

Run through scripts/bench-e2e. Everything listens on 127.0.0.1 only. Reports, without
asserting anything:

  latency   for each game answer, the time from its last byte written by the game
            peer to the arrival at the relay peer of the snapshot frame built from it
            (paired by the reading's game time); median and 99th percentile
  situations, each measured with the core and the floor (tools/orvik-floor: one thread
            doing only what a reading needs) running side by side against the same
            peers at the default poll period of 2 s:
              no game process   nothing listens on the game's port
              no game           the game peer answers 404 over TLS
              match             changing readings, one viewer, every reading sent
            the CPU per reading of each and their ratio, the core's resident and
            proportional memory, and its wake-ups per second per thread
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

GOAL_P99_MS = 2.0
GOAL_RATIO = 1.5
GOAL_RSS_MB = 13.0
POLL_S = 2.0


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
        return cpu_seconds(self.proc.pid)

    def status(self):
        return proc_status(f"/proc/{self.proc.pid}/status")


def cpu_seconds(pid):
    """CPU time of the process's live threads, in nanoseconds' precision from
    schedstat (utime and stime count whole clock ticks, too coarse for a reading)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total / 1e9


def proc_status(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.split()
    return values


def thread_switches(pid):
    """Context switches so far per thread: {tid: (name, voluntary, involuntary)}."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            status = proc_status(f"/proc/{pid}/task/{tid}/status")
        except OSError:
            continue
        result[tid] = (name, int(status["voluntary_ctxt_switches"][0]),
                       int(status["nonvoluntary_ctxt_switches"][0]))
    return result


class Floor:
    """The floor loop, pointed at the same peers as the core."""

    def __init__(self, binary, folder, game_port, relay):
        self.log = open(os.path.join(folder, "floor.log"), "a")
        self.proc = subprocess.Popen(
            [binary, f"https://127.0.0.1:{game_port}/liveclientdata/allgamedata",
             f"ws://127.0.0.1:{relay.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def stop(self):
        stop_process(self.proc)
        self.log.close()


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


def measure_side_by_side(binary, floor_binary, folder, game, relay, events, mode, viewers,
                         seconds):
    """The core and the floor together while the game peer is in `mode`; with mode None
    the live URL names a port where nothing listens."""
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
    floor = None
    try:
        events.expect("relay", "connect ", 15)
        floor = Floor(floor_binary, folder, game_port, relay)
        events.expect("relay", "connect ", 15)
        if viewers is not None:
            relay.command(f"viewers {viewers}")
        time.sleep(min(5.0, seconds / 4))  # start-up: the first readings and the connect
        load_start = os.getloadavg()[0]
        core_start, floor_start = runner.cpu_seconds(), cpu_seconds(floor.proc.pid)
        switches_start = thread_switches(runner.proc.pid)
        wall_start = time.monotonic()
        peak_rss = 0
        end = wall_start + seconds
        while (left := end - time.monotonic()) > 0:
            events.next(timeout=min(1.0, left))
            peak_rss = max(peak_rss, int(runner.status()["VmRSS"][0]))
        core_cpu = runner.cpu_seconds() - core_start
        floor_cpu = cpu_seconds(floor.proc.pid) - floor_start
        switches_end = thread_switches(runner.proc.pid)
        wall = time.monotonic() - wall_start
        status = runner.status()
        readings = wall / POLL_S
        wakeups = []
        for tid, (name, vol, invol) in sorted(switches_end.items()):
            _, vol0, invol0 = switches_start.get(tid, (name, 0, 0))
            wakeups.append((name, tid, (vol - vol0) / wall, (invol - invol0) / wall))
        return {
            "wall": wall,
            "load": (load_start + os.getloadavg()[0]) / 2,
            "core_ms_per_reading": core_cpu * 1000 / readings,
            "floor_ms_per_reading": floor_cpu * 1000 / readings,
            "core_cpu_percent": 100.0 * core_cpu / wall,
            "floor_cpu_percent": 100.0 * floor_cpu / wall,
            "rss_mb": int(status["VmRSS"][0]) / 1024,
            "peak_rss_mb": max(peak_rss, int(status["VmRSS"][0])) / 1024,
            "anon_mb": int(status["RssAnon"][0]) / 1024,
            "file_mb": int(status["RssFile"][0]) / 1024,
            "pss_mb": pss_kb(runner.proc.pid) / 1024,
            "floor_rss_mb": int(proc_status(f"/proc/{floor.proc.pid}/status")["VmRSS"][0]) / 1024,
            "wakeups": wakeups,
        }
    finally:
        runner.stop()
        if floor is not None:
            floor.stop()
        if closed is not None:
            closed.close()


def print_side_by_side(title, r):
    ratio = r["core_ms_per_reading"] / r["floor_ms_per_reading"] if r["floor_ms_per_reading"] \
        else float("inf")
    print(f"{title} ({r['wall']:.1f} s, load average {r['load']:.1f})")
    print(f"  CPU per reading  core {r['core_ms_per_reading']:.3f} ms "
          f"({r['core_cpu_percent']:.3f} % of one core), floor "
          f"{r['floor_ms_per_reading']:.3f} ms ({r['floor_cpu_percent']:.3f} %)")
    print(f"  ratio            {ratio:.2f} x the floor   (goal: within {GOAL_RATIO} x)")
    print(f"  memory           RSS {r['rss_mb']:.1f} MB at the end, {r['peak_rss_mb']:.1f} MB "
          f"sampled peak (goal: at most {GOAL_RSS_MB:.0f} MB); PSS {r['pss_mb']:.1f} MB; "
          f"anonymous {r['anon_mb']:.1f} MB, file-backed {r['file_mb']:.1f} MB; "
          f"floor RSS {r['floor_rss_mb']:.1f} MB")
    total = sum(v for _, _, v, _ in r["wakeups"])
    print(f"  wake-ups         {total:.2f} per second in all, by thread "
          f"(voluntary / involuntary switches per second):")
    for name, tid, vol, invol in r["wakeups"]:
        print(f"                   {name:<16} {tid:>8}  {vol:6.2f} / {invol:5.2f}")


def children_map():
    """Parent pid -> child pids, for every process."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    return children


def process_tree(pid):
    tree, todo, children = [], [pid], children_map()
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def measure_program(program, folder, game, relay, events, seconds):
    """The desktop program started hidden in the tray during a match: resident and
    proportional memory over it and every process it started (the web engine's)."""
    game.command(f"serve-ticking {FIXTURE}")
    events.drain()
    home = os.path.join(folder, "program")
    env = dict(os.environ)
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"):
        path = os.path.join(home, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env.update({
        "ORVIK_LIVE_URL": f"https://127.0.0.1:{game.port}/liveclientdata/allgamedata",
        "ORVIK_RELAY_URL": f"ws://127.0.0.1:{relay.port}",
        "QT_QPA_PLATFORM": env.get("QT_QPA_PLATFORM", "offscreen"),
        "QTWEBENGINE_DISABLE_SANDBOX": "1",
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
    })
    log = open(os.path.join(folder, "program.log"), "a")
    proc = subprocess.Popen([program, "--hidden"], env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log)
    try:
        events.expect("relay", "connect ", 30)
        relay.command("viewers 1")
        time.sleep(seconds)
        load = os.getloadavg()[0]
        rows = []
        for pid in process_tree(proc.pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
                rss = int(proc_status(f"/proc/{pid}/status")["VmRSS"][0])
                rows.append((name, pid, rss, pss_kb(pid)))
            except (OSError, KeyError):
                continue
        return {"rows": rows, "load": load, "seconds": seconds}
    finally:
        stop_process(proc)
        log.close()


def print_program(r):
    total_rss = sum(row[2] for row in r["rows"]) / 1024
    total_pss = sum(row[3] for row in r["rows"]) / 1024
    print(f"desktop program hidden in the tray during a match ({r['seconds']:.0f} s after "
          f"connecting, load average {r['load']:.1f})")
    print(f"  PSS {total_pss:.1f} MB over {len(r['rows'])} processes (goal: at most 200 MB); "
          f"RSS summed {total_rss:.1f} MB")
    for name, pid, rss, pss in r["rows"]:
        print(f"    {name:<16} {pid:>8}  RSS {rss / 1024:7.1f} MB  PSS {pss / 1024:7.1f} MB")


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def report_latency(binary, folder, game, relay, events, readings, poll_ms):
    latencies, answered = measure_latency(binary, folder, game, relay, events,
                                          readings, poll_ms)
    print(f"latency, game answer written -> snapshot frame at the relay "
          f"(poll every {poll_ms} ms)")
    if latencies:
        ordered = sorted(latencies)
        p99 = percentile(ordered, 0.99)
        print(f"  readings paired {len(ordered)} of {answered} answered")
        print(f"  median   {statistics.median(ordered):.3f} ms")
        print(f"  p99      {p99:.3f} ms   (goal: under {GOAL_P99_MS} ms)")
        print(f"  min/max  {ordered[0]:.3f} / {ordered[-1]:.3f} ms")
    else:
        print("  no reading could be paired")


def main():
    parser = argparse.ArgumentParser(description="end-to-end benchmark of the core")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--quick", action="store_true", help="short phases (smoke run)")
    parser.add_argument("--readings", type=int, default=500)
    parser.add_argument("--poll-ms", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="length of each resource phase")
    parser.add_argument("--no-latency", action="store_true", help="skip the latency phase")
    parser.add_argument("--program", action="store_true",
                        help="also measure the desktop program (desktop/orvik) hidden in a match")
    args = parser.parse_args()
    if args.quick:
        args.readings = min(args.readings, 50)
        args.seconds = min(args.seconds, 8.0)

    binary = os.path.join(os.path.abspath(args.build), "tools", "orvik-headless")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no runner at {binary}: build the target orvik-headless first")
    floor_binary = os.path.join(os.path.abspath(args.build), "tools", "orvik-floor")
    if not os.access(floor_binary, os.X_OK):
        sys.exit(f"no floor at {floor_binary}: build the target orvik-floor first")

    events = Events()
    game = relay = None
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as folder:
        try:
            game = Peer("game", "game_peer.py", ["--timing"], events)
            relay = Peer("relay", "relay_peer.py", ["--timing"], events)

            if not args.no_latency:
                report_latency(binary, folder, game, relay, events, args.readings, args.poll_ms)
            situations = (
                ("no game process (nothing listens on the game's port)", None, None),
                ("no game (the game answers 404 over TLS)", "none", None),
                ("match (changing readings, 1 viewer, every reading sent)",
                 f"serve-ticking {FIXTURE}", 1),
            )
            for title, mode, viewers in situations:
                result = measure_side_by_side(binary, floor_binary, folder, game, relay,
                                              events, mode, viewers, args.seconds)
                print_side_by_side(title, result)
            if args.program:
                program = os.path.join(os.path.abspath(args.build), "desktop", "orvik")
                print_program(measure_program(program, folder, game, relay, events,
                                              args.seconds))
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
