#!/usr/bin/python3
"""Threads, memory and CPU of the running headless program, run by hand.

Starts on 127.0.0.1 a kamailio registrar (the e2e fixture on ports of its
own), a user-mode PulseAudio server with null devices (the sound server an
agent's desktop has; left out when it cannot start), and baresip registered
as 1002 answering by itself and playing a tone. Then, RUNS times, the
program with a fresh home and a launch link for account 1001, through these
phases:

  idle     registered, nothing connected (after SETTLE seconds)
  page     one web page connects (the agent's CRM page) and stays, no call
  setup    the page dials 1002: "call.dial" up to "call.established"
  call     the established call with audio both ways
  hangup   "call.hangup" up to "call.terminated"
  after    the page still connected, the call gone

and samples the process every INTERVAL seconds from /proc/PID: the number of
threads (/proc/PID/task), VmRSS; and at each phase's edges utime+stime and
the threads' voluntary context switches (wakeups).
"started" counts the thread ids first seen in a phase: a lower bound of the
threads the phase started (one that lives shorter than INTERVAL can be
missed).

  bench/process_bench.py [build-dir] [--runs N] [--idle S] [--call S] [--out FILE]
  bench/process_bench.py build --compare bench/results/process-before.json
  bench/process_bench.py --report A.json [B.json]

The build directory defaults to build; the program is
<build-dir>/src/app/sip-phone (cmake --build build --target sip-phone). The
JSON (--out, by default bench/results/process-<commit>-<time>.json) keeps
every run's figures and their medians; --compare prints those medians beside
another file's, --report prints one or two files without running anything.

Threads, RSS and wakeups compare well between runs; CPU figures depend
on the machine's load, which the output states (load average, busy share of
all CPUs over the run).
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import ROOT, Baresip, Page, Phone, Pulse, cpu_seconds, git_commit, machine_busy, media_stats, read_text, \
    start_kamailio, status_kib, stop_group, voluntary_switches

PHASES = ("idle", "page", "setup", "call", "hangup", "after")


# ---------------------------------------------------------------------------
# Figures of a process.

class Sampler:
    """Samples a process's threads and resident memory on a thread of the
    script's own until stopped; phases are marked with their CPU time."""

    def __init__(self, pid, interval):
        self.pid, self.interval = pid, interval
        self.samples = []  # (t, threads, rss KiB)
        self.first_seen = {}  # tid -> t
        self.marks = {}  # name -> (t, cpu s, voluntary switches by tid)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._tick()
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def mark(self, name):
        with self._lock:
            self.marks[name] = (self._tick_locked(), cpu_seconds(self.pid), voluntary_switches(self.pid))

    def _tick(self):
        with self._lock:
            self._tick_locked()

    def _tick_locked(self):
        t = time.monotonic()
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
            rss = 0
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                        break
        except OSError:
            return t
        for tid in tids:
            self.first_seen.setdefault(tid, t)
        self.samples.append((t, len(tids), rss))
        return t

    def _run(self):
        while not self._stop.wait(self.interval):
            self._tick()

    def window(self, begin, end):
        t0, c0, w0 = self.marks[begin]
        t1, c1, w1 = self.marks[end]
        # Threads that ended inside the phase took their counts with them.
        wakeups = sum(n - w0.get(tid, 0) for tid, n in w1.items())
        inside = [s for s in self.samples if t0 <= s[0] <= t1]
        threads = [s[1] for s in inside]
        rss = [s[2] for s in inside]
        wall = t1 - t0
        return {
            "seconds": round(wall, 3),
            "threads_start": threads[0],
            "threads_median": statistics.median(threads),
            "threads_peak": max(threads),
            "threads_end": threads[-1],
            "threads_started": sum(1 for t in self.first_seen.values() if t0 < t <= t1),
            "rss_kib_median": statistics.median(rss),
            "rss_kib_peak": max(rss),
            "rss_kib_end": rss[-1],
            "cpu_s": round(c1 - c0, 3),
            "cpu_s_per_min": round((c1 - c0) / wall * 60, 3) if wall > 0 else 0,
            "wakeups_per_s": round(wakeups / wall, 1) if wall > 0 else 0,
            "samples": len(inside),
        }


# ---------------------------------------------------------------------------
# One run.

def phone_sound_env(work, pulse, args):
    """The program's way to the sound server; without one a server address
    that does not answer, so that libpulse never starts a daemon itself."""
    if pulse.ready and not args.no_sound_server:
        return pulse.env
    return {"PULSE_SERVER": f"unix:{work}/no-sound-server"}


def one_run(exe, kam_port, work, pulse, args):
    phone = Phone(exe, work, kam_port, phone_sound_env(work, pulse, args))
    page = None
    sampler = None
    try:
        phone.wait_ready()
        phone.wait_registered()
        time.sleep(args.settle)  # the registration's own work ends
        sampler = Sampler(phone.pid, args.interval)
        sampler.start()
        busy0 = machine_busy()
        load0 = os.getloadavg()[0]

        sampler.mark("idle")
        time.sleep(args.idle)
        page = Page(phone.ws_port, phone.home / "page.err")
        sampler.mark("page")  # the connection's own work counts here
        page.connect()
        time.sleep(args.page)

        sampler.mark("setup")
        call_id = page.request(1, "call.dial", {"target": "1002"})["callId"]
        page.event("call.established")
        sampler.mark("call")
        time.sleep(args.call)
        sampler.mark("hangup")
        page.request(2, "call.hangup", {"callId": call_id})
        page.event("call.terminated")
        sampler.mark("after")
        time.sleep(args.after)
        sampler.mark("end")

        busy1 = machine_busy()
        names = list(PHASES) + ["end"]
        r = {p: sampler.window(p, names[i + 1]) for i, p in enumerate(PHASES)}
        r["load"] = {"loadavg_start": load0, "loadavg_end": os.getloadavg()[0],
                     "machine_busy_pct": round(100 * (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]), 1)}
        r["vmhwm_kib"] = status_kib(phone.pid, "VmHWM")
        sampler.stop()
        sampler = None
        page.close()
        page = None
        r["exit_code"] = phone.terminate()
        r["media"] = media_stats(read_text(phone.log))
        return r
    finally:
        if sampler:
            sampler.stop()
        if page:
            page.close()
        phone.kill()


# ---------------------------------------------------------------------------
# Output.

ROWS = (("threads_median", "threads", "{:.0f}"), ("threads_peak", "threads peak", "{:.0f}"),
        ("threads_started", "threads started", "{:.0f}"), ("rss_kib_median", "RSS MiB", "{:.2f}"),
        ("cpu_s", "CPU ms", "{:.0f}"), ("cpu_s_per_min", "CPU s/min", "{:.3f}"),
        ("wakeups_per_s", "wakeups/s", "{:.0f}"))
SHORT = 5.0  # phases shorter than this (setup, hangup) get no CPU rate: the clock ticks are 10 ms


def summarise(runs):
    keys = [k for k, _, _ in ROWS] + ["rss_kib_peak", "seconds"]
    return {p: {k: statistics.median(r[p][k] for r in runs) for k in keys} for p in PHASES}


def show(phase, key, fmt):
    if key not in phase:
        return "n/a"  # a file written before that figure was kept
    value = phase[key]
    if key in ("cpu_s_per_min", "wakeups_per_s") and phase["seconds"] < SHORT:
        return "-"
    return fmt.format(value / 1024 if key.startswith("rss") else value * 1000 if key == "cpu_s" else value)


def table(summary, title):
    lines = [title, f"{'':>16}" + "".join(f"{p:>10}" for p in PHASES)]
    for key, label, fmt in ROWS:
        lines.append(f"{label:>16}" + "".join(f"{show(summary[p], key, fmt):>10}" for p in PHASES))
    return "\n".join(lines)


def describe(doc):
    m = doc["meta"]
    loads = [r["load"]["machine_busy_pct"] for r in doc["runs"]]
    return (f"{m['commit']} (src {m.get('src_commit', '?')}, {m['when']}): {len(doc['runs'])} runs, {m['cpus']} CPUs, sound server: {m['audio']}, "
            f"machine busy {min(loads):.0f}-{max(loads):.0f} %, "
            f"load average {min(r['load']['loadavg_start'] for r in doc['runs']):.1f}-"
            f"{max(r['load']['loadavg_end'] for r in doc['runs']):.1f}")


def compare(before, after):
    b, a = before["summary"], after["summary"]
    lines = ["before: " + describe(before), "after:  " + describe(after),
             f"{'':>16}" + "".join(f"{p:>20}" for p in PHASES)]
    for key, label, fmt in ROWS:
        cells = [f"{show(b[p], key, fmt)} -> {show(a[p], key, fmt)}" for p in PHASES]
        lines.append(f"{label:>16}" + "".join(f"{c:>20}" for c in cells))
    return "\n".join(lines)


def report(doc):
    out = [describe(doc)]
    for i, r in enumerate(doc["runs"], 1):
        out.append(table(r, f"run {i} (machine busy {r['load']['machine_busy_pct']:.0f} %, "
                            f"load average {r['load']['loadavg_start']:.1f}, RTP {r.get('media')}, "
                            f"exit {r.get('exit_code')})"))
    out.append(table(doc["summary"], "median of the runs"))
    return "\n\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds after registering before the idle phase")
    ap.add_argument("--idle", type=float, default=30.0)
    ap.add_argument("--page", type=float, default=10.0)
    ap.add_argument("--call", type=float, default=30.0)
    ap.add_argument("--after", type=float, default=10.0)
    ap.add_argument("--interval", type=float, default=0.005, help="seconds between samples")
    ap.add_argument("--out", help="JSON file (default bench/results/process-<commit>-<time>.json)")
    ap.add_argument("--compare", metavar="BEFORE.json", help="print this run's medians beside that file's")
    ap.add_argument("--no-sound-server", action="store_true",
                    help="the program without PulseAudio (no audio devices; baresip keeps its player)")
    ap.add_argument("--keep", action="store_true", help="keep the peers' and the program's folders and logs")
    ap.add_argument("--report", nargs="+", metavar="FILE.json", help="print one file, or compare two; no run")
    args = ap.parse_args()

    if args.report:
        docs = [json.loads(Path(f).read_text()) for f in args.report[:2]]
        print(report(docs[0]) if len(docs) == 1 else compare(docs[0], docs[1]))
        return

    exe = Path(args.build) / "src" / "app" / "sip-phone"
    if not exe.exists():
        sys.exit(f"{exe} not found; build the sip-phone target first")
    commit, src_commit = git_commit()  # of what is measured, before any edits meanwhile
    work = Path(tempfile.mkdtemp(prefix="phone-process-bench-"))
    kam, kam_port = start_kamailio(work)
    pulse = baresip = None
    runs = []
    try:
        pulse = Pulse(work)
        baresip = Baresip(work, kam_port, pulse, args.call + 60)
        baresip.wait_registered()
        for i in range(args.runs):
            runs.append(one_run(exe, kam_port, work, pulse, args))
            print(f"run {i + 1}/{args.runs} done", file=sys.stderr)
    except Exception:
        print(f"failed; the peers' logs stay in {work}", file=sys.stderr)
        raise
    finally:
        for peer in (baresip, pulse):
            if peer:
                peer.stop()
        stop_group(kam)

    now = datetime.datetime.now(datetime.timezone.utc)
    doc = {
        "meta": {"commit": commit, "src_commit": src_commit, "when": now.strftime("%Y-%m-%dT%H:%M:%SZ"), "exe": str(exe),
                 "cpus": os.cpu_count(), "audio": "PulseAudio null devices" if "no-sound-server" not in str(phone_sound_env(work, pulse, args))
                 else "none",
                 "settings": {k: getattr(args, k) for k in ("settle", "idle", "page", "call", "after", "interval")}},
        "runs": runs,
        "summary": summarise(runs),
    }
    out = Path(args.out) if args.out else ROOT / "bench" / "results" / \
        f"process-{doc['meta']['commit']}-{now.strftime('%Y%m%dT%H%M%SZ')}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(doc, indent=1) + "\n")
    print(report(doc))
    if args.compare:
        print()
        print(compare(json.loads(Path(args.compare).read_text()), doc))
    print(f"\nwritten: {out}")
    bad = [r["exit_code"] for r in runs if r["exit_code"] != 0]
    if bad:
        print("exit codes other than 0:", bad)
    if args.keep:
        print(f"logs kept in {work}")
    else:
        subprocess.run(["rm", "-rf", str(work)], check=False)


if __name__ == "__main__":
    main()
