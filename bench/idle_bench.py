#!/usr/bin/python3
"""The whole program registered and idle, beside baresip, run by hand.

Starts on 127.0.0.1 a kamailio registrar (the e2e fixture on ports of the
bench's own block) and a user-mode PulseAudio server with null devices.
Then, REPS times: baresip 1.0 registered as 1002 (its player ALSA's pulse
device) and the program as a user runs it (`sip-phone -headless`, a fresh
home, the PulseAudio backend, default settings, a launch link for 1001;
with --page a web page connected; with --transport tcp registered over TCP,
so that the connection keepalive runs too), both registered at the same
kamailio;
after SETTLE seconds, over the same WINDOW seconds for both:

  CPU        the run time of its threads (the first field of
             /proc/PID/task/*/schedstat, ns), ms per minute
  ticks      utime + stime of the process (/proc/PID/stat, 10 ms ticks)
  wakeups/s  times its threads were scheduled in (the third field of
             /proc/PID/task/*/schedstat): every wake-up from a sleep, and
             every return after being preempted
  switches/s voluntary + involuntary context switches of its threads
  threads    at the window's end
  RSS        VmRSS at the window's end

and the program's wake-ups and CPU by thread name (where they go).

  bench/idle_bench.py [build-dir] [--reps N] [--window S] [--page] [--transport tcp]
  bench/idle_bench.py --report bench/results/idle-....json

Prints the medians over the repetitions side by side with the ratio
ours/baresip; writes everything as JSON (--out, by default
bench/results/idle-<commit>-<time>.json).
"""

import statistics
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import Baresip, Bench, Load, Page, Phone, between, load_range, snapshot

ROWS = (("threads_cpu_s_per_min", "CPU ms/min", 1000, "{:.2f}"), ("cpu_s_per_min", "ticks ms/min", 1000, "{:.0f}"),
        ("wakeups_per_s", "wakeups/s", 1, "{:.1f}"),
        ("switches_per_s", "switches/s", 1, "{:.1f}"), ("threads", "threads", 1, "{:.0f}"),
        ("rss_mib", "RSS MiB", 1, "{:.1f}"))


def one_run(exe, kam_port, work, pulse, phone_first, args):
    baresip = phone = page = None
    try:
        for who in (("phone", "baresip") if phone_first else ("baresip", "phone")):
            if who == "phone":
                phone = Phone(exe, work, kam_port, pulse.env, transport=args.transport)
                phone.wait_ready()
                phone.wait_registered()
            else:
                baresip = Baresip(work, kam_port, pulse, 1)
                baresip.wait_registered()
        if args.page:
            page = Page(phone.ws_port, phone.home / "page.err")
            page.connect()
        time.sleep(args.settle)  # the registrations' own work ends
        load = Load()
        ours0, theirs0 = snapshot(phone.pid), snapshot(baresip.pid)
        time.sleep(args.window)
        r = {"ours": between(ours0, snapshot(phone.pid)), "baresip": between(theirs0, snapshot(baresip.pid)),
             "load": load.end()}
        if page:
            page.close()
            page = None
        r["exit_code"] = phone.terminate()
        return r
    finally:
        if page:
            page.close()
        if phone:
            phone.kill()
        if baresip:
            baresip.stop()


def summarise(runs):
    out = {}
    for who in ("ours", "baresip"):
        out[who] = {k: statistics.median(r[who][k] for r in runs) for k, _, _, _ in ROWS}
    return out


def report(doc):
    m, s = doc["meta"], doc["summary"]
    lines = [f"{m['commit']} (src {m['src_commit']}, {m['when']}), {m['cpus']} CPUs: {len(doc['runs'])} windows of "
             f"{m['window']:.0f} s{', a page connected' if m['page'] else ''}"
             f"{', over ' + m['transport'] if m.get('transport', 'udp') != 'udp' else ''}, "
             f"{load_range([r['load'] for r in doc['runs']])}", "",
             f"{'':>12}{'ours':>10}{'baresip':>10}{'ours/baresip':>14}   each window (ours / baresip)"]
    for key, label, scale, fmt in ROWS:
        a, b = s["ours"][key] * scale, s["baresip"][key] * scale
        ratio = f"{a / b:.1f}x" if b else ("-" if not a else "(baresip 0)")
        each = ", ".join(f"{fmt.format(r['ours'][key] * scale)} / {fmt.format(r['baresip'][key] * scale)}"
                         for r in doc["runs"])
        lines.append(f"{label:>12}{fmt.format(a):>10}{fmt.format(b):>10}{ratio:>14}   {each}")
    lines += ["", "the program by thread name (median over the windows): wakeups/s, CPU ms/min"]
    names = {n for r in doc["runs"] for n in r["ours"]["by_thread"]}
    rows = []
    for n in names:
        got = [r["ours"]["by_thread"].get(n, {"threads": 0, "wakeups_per_s": 0, "cpu_s_per_min": 0})
               for r in doc["runs"]]
        rows.append((statistics.median(g["wakeups_per_s"] for g in got), statistics.median(g["cpu_s_per_min"] for g in got),
                     max(g["threads"] for g in got), n))
    for w, c, t, n in sorted(rows, reverse=True):
        lines.append(f"  {n:<16} x{t:<3}{w:>8.1f}{1000 * c:>8.2f}")
    bad = [r["exit_code"] for r in doc["runs"] if r["exit_code"] != 0]
    if bad:
        lines.append(f"NOT AS EXPECTED: exit codes {bad}")
    return "\n".join(lines)


def main():
    bench = Bench("idle", __doc__, report, ("kamailio", "kamcmd", "baresip", "pulseaudio", "pactl"))
    bench.add("--reps", type=int, default=2)
    bench.add("--window", type=float, default=60.0)
    bench.add("--settle", type=float, default=5.0, help="seconds after both registered before the window")
    bench.add("--page", action="store_true", help="a web page connected to the program")
    bench.add("--transport", default="udp", choices=("udp", "tcp"),
              help="the program's transport to the registrar (tcp: the connection keepalive besides the UDP one)")
    args = bench.parse()
    runs = []
    with bench.peers() as (work, kam_port, pulse):
        for rep in range(args.reps):
            runs.append(one_run(bench.exe, kam_port, work, pulse, rep % 2 == 0, args))
            print(f"window {rep + 1}/{args.reps} done", file=sys.stderr)
    bench.finish({"meta": {"window": args.window, "settle": args.settle, "page": args.page,
                           "transport": args.transport}, "runs": runs,
                  "summary": summarise(runs)})


if __name__ == "__main__":
    main()
