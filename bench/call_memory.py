#!/usr/bin/python3
"""Memory of the whole program over many calls, run by hand.

Starts on 127.0.0.1 a kamailio registrar (the e2e fixture on ports of the
bench's own block) and a user-mode PulseAudio server with null devices, then
the program as a user runs it (`sip-phone -headless` with a fresh home, a
launch link for 1001), with automatic answer turned on from a web page and a
page of the script's own polling "system.getState" every --poll ms through
all the calls. SIPp calls 1001 through kamailio (the e2e fixture
uac_auth.xml: digest, the call held --hold ms, then its BYE; RTP echoed back),
one call at a time: first --warmup calls, then --calls more in batches of
--batch. After the warm-up and after each batch (once the phone has nothing
more to do: a settle of --settle s) it takes the program's resident memory
(VmRSS), its descriptors and threads, and the heap in use (glibc's own
figures, malloc_info called in the process through gdb; left out without
gdb).

  bench/call_memory.py [build-dir] [--calls 500] [--warmup 20] [--batch 100] [--hold 300]
  bench/call_memory.py --report bench/results/call-memory-....json

Prints each snapshot, the growth from the warm-up to the end (total and per
call) and whether it is within --goal MiB; writes everything as JSON (--out,
by default bench/results/call-memory-<commit>-<time>.json).
"""

import contextlib
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import FIXTURES, Bench, Load, Phone, WsProbe, load_range, own_port, own_ports, status_kib


def heap_figures(pid, work):
    """glibc's bytes in use (the arenas' memory less their free chunks, plus
    the chunks mapped on their own) and the arenas' memory, from malloc_info
    written by the process into a file; (None, None) without gdb."""
    out = Path(work) / f"malloc-{pid}.xml"
    out.unlink(missing_ok=True)
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                        "-ex", f'set $f = (void *) fopen("{out}", "w")',
                        "-ex", "call (int) malloc_info(0, $f)",
                        "-ex", "call (int) fclose($f)"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    except (FileNotFoundError, subprocess.TimeoutExpired):
        return None, None
    if not out.exists():
        return None, None
    text = out.read_text()
    # The totals after the last arena.
    tail = text[text.rfind("</heap>"):]
    free = sum(int(m) for m in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"', tail))
    mmap = re.search(r'<total type="mmap" count="\d+" size="(\d+)"', tail)
    system = re.search(r'<system type="current" size="(\d+)"', tail)
    if not system:
        return None, None
    return int(system[1]) - free + (int(mmap[1]) if mmap else 0), int(system[1])


def trimmed_rss_kib(pid):
    """VmRSS after malloc_trim(0) called in the process through gdb (the free
    memory the allocator keeps handed back), or None without gdb."""
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (int) malloc_trim(0)"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    except (FileNotFoundError, subprocess.TimeoutExpired):
        return None
    return status_kib(pid, "VmRSS")


def resident_by_kind(pid):
    """Resident KiB by kind of mapping (/proc/PID/smaps): the main heap,
    other anonymous memory (the threads' arenas and stacks), shared memory
    (the sound server's pools), the program's and libraries' files."""
    out = {"heap": 0, "anon": 0, "shared": 0, "files": 0}
    kind = None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if head and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", head[0]):
            name = head[5] if len(head) > 5 else ""
            kind = "heap" if name == "[heap]" else "anon" if not name or name.startswith("[") else \
                "shared" if name.startswith(("/memfd:", "/dev/shm")) or "pulse-shm" in name else "files"
        elif head and head[0] == "Rss:" and kind:
            out[kind] += int(head[1])
    return out


def snapshot(phone, work, calls, trim):
    pid = phone.pid
    heap, arenas = heap_figures(pid, work)
    out = {"calls": calls, "rss_kib": status_kib(pid, "VmRSS"), "heap_bytes": heap, "arena_bytes": arenas,
           "rss_by_kind_kib": resident_by_kind(pid),
           "fds": len(list(Path(f"/proc/{pid}/fd").iterdir())), "threads": status_kib(pid, "Threads")}
    if trim:
        out["trimmed_rss_kib"] = trimmed_rss_kib(pid)
    return out


class Poller:
    """A page asking for the state every GAP seconds, on its own connection;
    one that was lost (a snapshot stops the process longer than the server
    waits for a pong) is opened again, as a page would."""

    def __init__(self, port, gap):
        self.port = port
        self.probe = WsProbe(port)
        self.gap, self.count, self.failed, self.largest, self.reconnects = gap, 0, [], 0, 0
        self.lock = threading.Lock()  # held by a snapshot, which stops the process a while
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.gap):
            try:
                with self.lock:
                    _, msg = self.probe.request("system.getState")
            except (OSError, RuntimeError) as e:
                self.probe.close()
                try:
                    self.probe = WsProbe(self.port)
                    self.reconnects += 1
                    continue
                except (OSError, RuntimeError):
                    self.failed.append(str(e))
                    return
            self.count += 1
            if not msg.get("ok"):
                self.failed.append(str(msg)[:200])
            self.largest = max(self.largest, len(str(msg)))

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.probe.close()


def run_calls(kam_port, work, n, hold_ms):
    """N calls from SIPp to 1001, one at a time; SIPp's exit code and counts."""
    log = Path(work) / "sipp.out"
    args = ["sipp", "-sf", str(FIXTURES / "sipp" / "uac_auth.xml"), f"127.0.0.1:{kam_port}", "-i", "127.0.0.1",
            "-p", str(own_port()), "-s", "1001", "-au", "1002", "-ap", "pass1002", "-key", "caller", "1002",
            "-mi", "127.0.0.1", "-mp", str(own_ports(4, even=True)), "-rtp_echo",
            "-m", str(n), "-l", "1", "-r", "20", "-d", str(hold_ms), "-nostdin", "-timeout", str(30 + 5 * n),
            "-timeout_error"]
    with open(log, "w") as out:
        rc = subprocess.run(args, cwd=work, stdout=out, stderr=subprocess.STDOUT).returncode
    text = log.read_text(errors="replace")
    ok = re.findall(r"Successful call\s*\|\s*\d+\s*\|\s*(\d+)", text)
    failed = re.findall(r"Failed call\s*\|\s*\d+\s*\|\s*(\d+)", text)
    return {"rc": rc, "ok": int(ok[-1]) if ok else None, "failed": int(failed[-1]) if failed else None}


def mib(kib):
    return kib / 1024


def report(doc):
    m = doc["meta"]
    snaps = doc["snapshots"]
    lines = [f"{m['commit']} (src {m['src_commit']}, {m['when']}), {m['cpus']} CPUs: {m['warmup']} warm-up calls, "
             f"then {m['calls']} of {m['hold_ms']} ms; {load_range([doc['load']])}; "
             f"{doc['polls']} \"system.getState\" polls (largest answer {doc['largest_state']} bytes, "
             f"{doc.get('poll_reconnects', 0)} reconnections)",
             "", f"{'calls':>6}{'RSS MiB':>10}{'heap MiB':>10}{'arenas MiB':>12}{'fds':>6}{'threads':>9}"
                 "  resident MiB by mapping"]
    for s in snaps:
        heap, arenas = ("-" if x is None else f"{x / 2**20:.2f}" for x in (s["heap_bytes"], s.get("arena_bytes")))
        kinds = ", ".join(f"{k} {mib(v):.1f}" for k, v in s.get("rss_by_kind_kib", {}).items())
        trimmed = f" (trimmed {mib(s['trimmed_rss_kib']):.2f})" if s.get("trimmed_rss_kib") else ""
        lines.append(f"{s['calls']:>6}{mib(s['rss_kib']):>10.2f}{heap:>10}{arenas:>12}{s['fds']:>6}{s['threads']:>9}"
                     f"  {kinds}{trimmed}")
    a, b = snaps[0], snaps[-1]
    n = b["calls"] - a["calls"]
    if n > 0:
        rss = b["rss_kib"] - a["rss_kib"]
        line = f"from {a['calls']} to {b['calls']} calls: RSS {rss / 1024:+.2f} MiB ({rss / n:+.1f} KiB a call)"
        if a["heap_bytes"] is not None and b["heap_bytes"] is not None:
            heap = b["heap_bytes"] - a["heap_bytes"]
            line += f", heap in use {heap / 2**20:+.2f} MiB ({heap / n / 1024:+.1f} KiB a call)"
        within = rss <= m["goal_mib"] * 1024
        lines += ["", line, f"goal: at most {m['goal_mib']} MiB more RSS: {'met' if within else 'NOT MET'}"]
    bad = [f"SIPp batch {i}: {r}" for i, r in enumerate(doc["sipp"]) if r["rc"] != 0 or r["failed"]]
    bad += [f"polls failed: {doc['poll_failures'][:3]}"] if doc["poll_failures"] else []
    if bad:
        lines += ["", "NOT AS EXPECTED:"] + ["  " + x for x in bad]
    return "\n".join(lines)


def main():
    bench = Bench("call-memory", __doc__, report, ("kamailio", "kamcmd", "sipp", "pulseaudio", "pactl"))
    bench.add("--calls", type=int, default=500, help="calls after the warm-up")
    bench.add("--warmup", type=int, default=20)
    bench.add("--batch", type=int, default=100, help="calls between two snapshots")
    bench.add("--hold", type=int, default=300, help="ms each call is held before SIPp's BYE")
    bench.add("--poll", type=float, default=500,
              help="ms between two \"system.getState\" of the polling page (0: no page polls)")
    bench.add("--settle", type=float, default=3.0, help="seconds after a batch before its snapshot")
    bench.add("--heaptrack", metavar="FILE", help="record the program's allocations from the warm-up on "
                                                  "(heaptrack -p) and kill it at the end: heaptrack_print -l 1 FILE.zst lists "
                                                  "what it held then")
    bench.add("--trim", action="store_true",
              help="after each snapshot the RSS once more after malloc_trim(0) in the process (through gdb): what "
                   "the allocator kept of the memory freed; it changes the run that follows")
    bench.add("--goal", type=float, default=4.0, help="MiB of RSS growth allowed from the warm-up to the end")
    args = bench.parse()
    snaps, sipp = [], []
    with bench.peers() as (work, kam_port, pulse):
        phone = Phone(bench.exe, work, kam_port, pulse.env)
        poller = tracker = None
        try:
            phone.wait_ready()
            phone.wait_registered()
            page = WsProbe(phone.ws_port)
            _, msg = page.request("system.setAutoAnswer", {"enabled": True})
            if not msg.get("ok"):
                raise RuntimeError(f"system.setAutoAnswer failed: {msg}")
            poller = Poller(phone.ws_port, args.poll / 1000) if args.poll > 0 else None
            load = Load()
            done = 0
            for n in [args.warmup] + [args.batch] * (args.calls // args.batch) + \
                     ([args.calls % args.batch] if args.calls % args.batch else []):
                sipp.append(run_calls(kam_port, work, n, args.hold))
                done += n
                time.sleep(args.settle)
                with poller.lock if poller else contextlib.nullcontext():
                    snaps.append(snapshot(phone, work, done, args.trim))
                if args.heaptrack and len(snaps) == 1:
                    # From the warm-up on, until the program ends.
                    tracker = subprocess.Popen(["heaptrack", "-o", args.heaptrack, "-p", str(phone.pid)],
                                               stdout=open(Path(work) / "heaptrack.out", "w"),
                                               stderr=subprocess.STDOUT)
                    time.sleep(5)
                s = snaps[-1]
                print(f"{done} calls: RSS {mib(s['rss_kib']):.2f} MiB, heap "
                      f"{'-' if s['heap_bytes'] is None else round(s['heap_bytes'] / 2**20, 2)} MiB, SIPp {sipp[-1]}",
                      file=sys.stderr)
            polls = largest = reconnects = 0
            failures = []
            if poller:
                poller.stop()
                polls, largest, failures, reconnects = poller.count, poller.largest, poller.failed, poller.reconnects
                poller = None
            page.close()
            if tracker:
                # Killed, not stopped: what it holds now is what heaptrack_print -l lists as leaked.
                phone.kill()
                exit_code = None
                tracker.wait(300)
            else:
                exit_code = phone.terminate()
        finally:
            if poller:
                poller.stop()
            phone.kill()
    bench.finish({"meta": {"calls": args.calls, "warmup": args.warmup, "batch": args.batch, "hold_ms": args.hold,
                           "poll_ms": args.poll, "goal_mib": args.goal},
                  "snapshots": snaps, "sipp": sipp, "load": load.end(), "polls": polls,
                  "largest_state": largest, "poll_failures": failures, "poll_reconnects": reconnects,
                  "exit_code": exit_code})


if __name__ == "__main__":
    main()
