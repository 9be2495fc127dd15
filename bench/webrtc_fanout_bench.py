#!/usr/bin/python3
"""WebRTC fan-out cost of our server beside Janus's streaming plugin, in one run.

One paced plain-RTP stream in (the peer harness's rtp_send.py, 1200-byte payloads), N aiortc
WebRTC viewers out, for N in --viewers and each rate in --rates:
  - ours:  bench_rtc_fanout_server (relay translator + media bridge) with bridge_viewers.py;
  - Janus: the peer harness's own driver (bench_streaming.py, streaming plugin, its viewers.py),
           run first with the same rates, window, burst, viewers per process and CPU pinning.
Per window: packets counted at the viewers after SRTP (fwd pkt/s), the server's utime+stime
from /proc/PID/stat (CPU us per forwarded packet; our server's ingest thread, which stands in
for the author's client, is left out), its busiest thread, host UDP RcvbufErrors.
Pinning (--one-core, or --server-cpus 0 --sender-cpus 1 --viewer-cpus 2-7) gives the one-core
figures; --per-proc 1 gives each viewer a process, so that the viewers keep up with the server.

usage: webrtc_fanout_bench.py --server BUILD/bench/bench_rtc_fanout_server
         [--harness DIR] [--viewers 1,4,16] [--rates 5000] [--repeat 1] [--window 8]
         [--warmup 2] [--per-proc 2] [--burst 1] [--server-cpus ""] [--sender-cpus ""]
         [--viewer-cpus ""] [--one-core] [--no-janus] [--out DIR]
The harness is shared/tools/peer-janus beside the project (../shared/tools/peer-janus); without
it, or without /usr/bin/janus (scripts/install-bench-deps.sh), the Janus half is skipped with a
message. Every process started here is stopped by PID; everything stays on 127.0.0.1.
"""
import argparse
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = "/usr/bin/python3"
TCK = os.sysconf("SC_CLK_TCK")
SETUP_TIMEOUT = 60
# asyncio reads every datagram into a fresh 256 KiB bytes object. With glibc's default malloc
# settings each of those is an mmap, a shrinking mremap and a munmap (with TLB-flush interrupts to
# the process's other CPUs), which more than doubled a viewer's CPU per packet here. The reference
# viewers never pay it: glibc raises its mmap threshold after their Janus API client frees a large
# buffer, and their profile shows no mmap or brk per datagram. These settings give our viewers the
# same heap behaviour, so both servers are measured against equally cheap viewers.
VIEWER_ENV = dict(os.environ, MALLOC_MMAP_THRESHOLD_="1048576", MALLOC_TRIM_THRESHOLD_="67108864")
# The fan-out server's ingest thread turns the harness's plain stream into an author stream (the
# author's SSRC and payload type) and sends it on to the translator's port: work a real author's
# client does on its own machine, and a hop Janus does not have. Its CPU is reported apart and not
# counted as the server's; with --sender-cpus it runs on the sender's CPUs.
INGEST_THREAD = "bench-ingest"


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_list(text):
    """The CPUs of a taskset list such as "1" or "2-7,9"."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def proc_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
            name = s[s.index("(") + 1:s.rindex(")")]
            fields = s.rsplit(")", 1)[1].split()
            out[tid] = (name, int(fields[11]) + int(fields[12]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def udp_rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


def stop(p, sig=signal.SIGTERM, wait=10):
    if p is None or p.poll() is not None:
        return
    try:
        os.kill(p.pid, sig)
        p.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
    except ProcessLookupError:
        pass


class Server:
    """bench_rtc_fanout_server and the signalling between it and the viewer processes."""

    def __init__(self, binary, pin, scope, ingest_cpus=None):
        self.port = free_udp_port()
        self.proc = subprocess.Popen(pin + [binary, str(self.port), scope], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()
        self.routes = {}  # id -> (viewer process, vid)
        self.stats = queue.Queue()
        ready = json.loads(self.proc.stdout.readline())
        assert ready["event"] == "ready", ready
        self.pid = self.proc.pid
        self.ingest_cpus = ingest_cpus
        self._pin_ingest()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _pin_ingest(self):
        """The ingest thread runs beside the sender, off the server's CPUs: a real author's
        client stamps and sends its stream on its own machine."""
        if not self.ingest_cpus:
            return
        for tid, (name, _) in thread_ticks(self.pid).items():
            if name == INGEST_THREAD:
                os.sched_setaffinity(int(tid), self.ingest_cpus)

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev["event"] == "stats":
                self.stats.put(ev)
                continue
            with self.lock:
                route = self.routes.get(ev.get("id"))
            if route is None:
                continue
            viewer, vid = route
            cmd = dict(ev, cmd=ev["event"], vid=vid)
            try:
                viewer.stdin.write(json.dumps(cmd) + "\n")
                viewer.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def send(self, obj):
        with self.lock:
            self.proc.stdin.write(json.dumps(obj) + "\n")
            self.proc.stdin.flush()

    def route(self, ident, viewer, vid):
        with self.lock:
            self.routes[ident] = (viewer, vid)

    def counters(self):
        self.send({"cmd": "stats"})
        return self.stats.get(timeout=10)

    def close(self):
        try:
            self.send({"cmd": "quit"})
            self.proc.wait(timeout=15)
        except Exception:
            pass
        stop(self.proc)


class Viewers:
    def __init__(self, pin):
        self.pin = pin
        self.procs = []

    def start(self, server, n, per_proc, kind):
        left = n
        while left > 0:
            k = min(per_proc, left)
            p = subprocess.Popen(self.pin + [PY, os.path.join(HERE, "peer", "bridge_viewers.py"),
                                             str(k), kind],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=VIEWER_ENV)
            index = len(self.procs)
            self.procs.append(p)
            left -= k
            deadline = time.monotonic() + SETUP_TIMEOUT
            while True:
                line = p.stdout.readline()
                if not line or time.monotonic() > deadline:
                    raise RuntimeError("viewer process failed before it was ready")
                ev = json.loads(line)
                if ev["event"] == "ready":
                    break
                ident = f"p{index}v{ev['vid']}"
                if ev["event"] == "offer":
                    server.route(ident, p, ev["vid"])
                    server.send({"cmd": "offer", "id": ident, "sdp": ev["sdp"]})
                elif ev["event"] == "candidate":
                    server.send({"cmd": "candidate", "id": ident, "candidate": ev["candidate"],
                                 "mid": ev["mid"]})

    def snap(self):
        for p in self.procs:
            os.kill(p.pid, signal.SIGUSR1)
        total, per = 0, []
        for p in self.procs:
            while True:
                ev = json.loads(p.stdout.readline())
                if ev["event"] == "counts":
                    break
            total += ev["pkts"]
            per += ev["per"]
        return total, per

    def cpu_ticks(self):
        return sum(proc_ticks(p.pid) for p in self.procs)

    def stop(self):
        for p in self.procs:
            stop(p)


def snapshot(server, viewers):
    s = {"t": time.monotonic(), "cpu": proc_ticks(server.pid), "threads": thread_ticks(server.pid),
         "udp_rcvbuf_err": udp_rcvbuf_errors(), "vcpu": viewers.cpu_ticks()}
    s["viewer_pkts"], s["per"] = viewers.snap()
    s["server_stats"] = server.counters()
    s["server_out"] = s["server_stats"]["translator_rtp_packets"]
    return s


def thread_cpu(a, b, name):
    return sum(t1 - a["threads"].get(tid, (n, 0))[1]
               for tid, (n, t1) in b["threads"].items() if n == name)


def diff(a, b):
    dt = b["t"] - a["t"]
    ingest = thread_cpu(a, b, INGEST_THREAD) / TCK
    cpu = (b["cpu"] - a["cpu"]) / TCK - ingest
    fwd = b["viewer_pkts"] - a["viewer_pkts"]
    out = b["server_out"] - a["server_out"]
    thr = sorted(((t1 - a["threads"].get(tid, (name, 0))[1], name)
                  for tid, (name, t1) in b["threads"].items() if name != INGEST_THREAD),
                 reverse=True)
    per = [y - x for x, y in zip(a["per"], b["per"])]
    return {"dt": round(dt, 3), "server_cpu_s": cpu, "server_cpu_pct": round(100 * cpu / dt, 1),
            "viewer_pkts": fwd, "fwd_pps": round(fwd / dt), "server_out_pps": round(out / dt),
            "us_per_fwd_pkt": round(1e6 * cpu / fwd, 2) if fwd else None,
            "us_per_out_pkt": round(1e6 * cpu / out, 2) if out else None,
            "top_threads": [(name, round(100 * t / TCK / dt, 1)) for t, name in thr[:4]],
            "per_viewer_min": min(per) if per else 0, "per_viewer_max": max(per) if per else 0,
            "udp_rcvbuf_err": b["udp_rcvbuf_err"] - a["udp_rcvbuf_err"],
            "viewers_cpu_pct": round(100 * (b["vcpu"] - a["vcpu"]) / TCK / dt, 1),
            "ingest_cpu_pct": round(100 * ingest / dt, 1),
            "server_stats": b["server_stats"]}


def run_ours(args, pins, resf):
    rows = []
    for n in [int(x) for x in args.viewers.split(",")]:
        server = viewers = None
        try:
            server = Server(args.server, pins["server"], args.scope,
                            cpu_list(args.sender_cpus) if args.sender_cpus else None)
            viewers = Viewers(pins["viewers"])
            viewers.start(server, n, args.per_proc, "video" if args.scope.startswith("video")
                          else "audio")
            time.sleep(1)
            a = snapshot(server, viewers)
            time.sleep(args.window / 2)
            idle = diff(a, snapshot(server, viewers))
            print(f"ours  N={n:2d} idle: {idle['server_cpu_pct']}% CPU", flush=True)
            for rate in [int(x) for x in args.rates.split(",")]:
                for rep in range(args.repeat):
                    sender = subprocess.Popen(
                        pins["sender"] + [PY, os.path.join(args.harness, "rtp_send.py"), str(rate),
                                          str(args.warmup + args.window + 1.0), str(server.port),
                                          "1200", "100", str(args.burst)],
                        stdout=subprocess.PIPE, text=True)
                    try:
                        time.sleep(args.warmup)
                        a = snapshot(server, viewers)
                        time.sleep(args.window)
                        b = snapshot(server, viewers)
                        sent = json.loads(sender.stdout.readline())
                        sender.wait(timeout=10)
                    finally:
                        stop(sender)
                    r = diff(a, b)
                    r.update({"server": "ours", "n": n, "rate": rate, "rep": rep, "sender": sent,
                              "burst": args.burst, "idle_cpu_pct": idle["server_cpu_pct"],
                              "cpus": args.server_cpus or "all", "scope": args.scope})
                    print(json.dumps(r), file=resf, flush=True)
                    rows.append(r)
                    print(f"ours  N={n:2d} rate={rate:6d} rep={rep} fwd={r['fwd_pps']:7d}/s "
                          f"out={r['server_out_pps']:7d}/s cpu={r['server_cpu_pct']:5.1f}% "
                          f"{r['us_per_fwd_pkt']} us/pkt top={r['top_threads'][:2]} "
                          f"rcvbuf_err={r['udp_rcvbuf_err']} viewersCPU={r['viewers_cpu_pct']}% "
                          f"ingest (not counted)={r['ingest_cpu_pct']}%",
                          flush=True)
        finally:
            if viewers:
                viewers.stop()
            if server:
                server.close()
    return rows


def run_janus(args):
    """The harness's own driver, same settings; returns its rows."""
    out = os.path.abspath(os.path.join(args.out, "janus"))
    cmd = [PY, os.path.join(args.harness, "bench_streaming.py"), "--viewers", args.viewers,
           "--rates", args.rates, "--repeat", str(args.repeat), "--window", str(args.window),
           "--warmup", str(args.warmup), "--per-proc", str(args.per_proc),
           "--burst", str(args.burst), "--out", out]
    for flag, value in (("--janus-cpus", args.server_cpus), ("--viewer-cpus", args.viewer_cpus),
                        ("--sender-cpus", args.sender_cpus)):
        if value:
            cmd += [flag, value]
    p = subprocess.Popen(cmd, cwd=args.harness)
    try:
        p.wait()
    finally:
        stop(p, wait=30)
    rows = []
    path = os.path.join(out, "streaming.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                if r.get("rate"):
                    r["server"] = "janus"
                    r["server_cpu_pct"] = r["janus_cpu_pct"]
                    r["server_out_pps"] = r.get("janus_out_pps")
                    r["us_per_out_pkt"] = r.get("us_per_janus_out_pkt")
                    rows.append(r)
    return rows


def table(rows):
    print("\n| server | CPUs | N | in pkt/s | fwd pkt/s | server CPU % | CPU us / fwd pkt "
          "| sent pkt/s (server's count) | CPU us / sent pkt | busiest thread | ours / Janus |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    janus = {}
    for r in rows:
        if r["server"] == "janus" and r["us_per_fwd_pkt"]:
            janus.setdefault((r["n"], r["rate"]), []).append(r["us_per_fwd_pkt"])
    for r in sorted(rows, key=lambda r: (r["n"], r["rate"], r["server"] != "janus")):
        ratio = ""
        ref = janus.get((r["n"], r["rate"]))
        if r["server"] == "ours" and ref and r["us_per_fwd_pkt"]:
            ratio = f"{r['us_per_fwd_pkt'] / (sum(ref) / len(ref)):.2f}x"
        top = r["top_threads"][0] if r["top_threads"] else ("", 0)
        print(f"| {'Janus 1.1.2 streaming' if r['server'] == 'janus' else 'mvserver bridge'} "
              f"| {r.get('cpus', r.get('janus_cpus', 'all'))} | {r['n']} | {r['rate']} "
              f"| {r['fwd_pps']} | {r['server_cpu_pct']} | {r['us_per_fwd_pkt']} "
              f"| {r.get('server_out_pps')} | {r.get('us_per_out_pkt')} "
              f"| {top[0]} {top[1]}% | {ratio} |")


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def main():
    signal.signal(signal.SIGTERM, _raise_exit)
    signal.signal(signal.SIGINT, _raise_exit)
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--harness",
                    default=os.path.join(os.path.dirname(ROOT), "shared", "tools", "peer-janus"))
    ap.add_argument("--viewers", default="1,4,16")
    ap.add_argument("--rates", default="5000")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--window", type=float, default=8)
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--per-proc", type=int, default=2)
    ap.add_argument("--burst", type=int, default=1)
    ap.add_argument("--scope", default="audio-subscribe")
    ap.add_argument("--server-cpus", default="")
    ap.add_argument("--sender-cpus", default="")
    ap.add_argument("--viewer-cpus", default="")
    ap.add_argument("--one-core", action="store_true",
                    help="the server on cpu 0, the sender on cpu 1, the viewers on the rest "
                         "(needs 4 CPUs; the explicit --*-cpus lists win)")
    ap.add_argument("--no-janus", action="store_true")
    ap.add_argument("--out", default=os.path.join("bench-runs", time.strftime("fanout-%Y%m%d-%H%M%S")))
    args = ap.parse_args()
    if args.one_core:
        cpus = os.cpu_count() or 1
        if cpus >= 4:
            args.server_cpus = args.server_cpus or "0"
            args.sender_cpus = args.sender_cpus or "1"
            args.viewer_cpus = args.viewer_cpus or f"2-{cpus - 1}"
        else:
            print(f"webrtc_fanout_bench: {cpus} CPUs, too few to pin: running unpinned")
    if not os.path.exists(os.path.join(args.harness, "rtp_send.py")):
        print(f"webrtc_fanout_bench: skipped, no peer harness at {args.harness}")
        return 0
    os.makedirs(args.out, exist_ok=True)
    pins = {role: (["taskset", "-c", cpus] if cpus else [])
            for role, cpus in (("server", args.server_cpus), ("sender", args.sender_cpus),
                               ("viewers", args.viewer_cpus))}
    rows = []
    if args.no_janus:
        pass
    elif not os.path.exists("/usr/bin/janus"):
        print("webrtc_fanout_bench: Janus half skipped, /usr/bin/janus is missing "
              "(scripts/install-bench-deps.sh installs it)")
    else:
        rows += run_janus(args)
    with open(os.path.join(args.out, "ours.jsonl"), "a") as resf:
        rows += run_ours(args, pins, resf)
    table(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
