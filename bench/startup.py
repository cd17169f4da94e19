#!/usr/bin/python3
"""Start-up of the headless program beside baresip's, run by hand.

Starts on 127.0.0.1 a kamailio registrar (the e2e fixture on ports of the
bench's own block) and a user-mode PulseAudio server with null devices (the
sound server an agent's desktop has; --no-sound-server leaves it out), and
taps kamailio's answers on the loopback interface. After one start of each
that is not counted (warm caches), RUNS times, in turn (the order swapping
each time), never at the same time:

  - the program as a user runs it (`sip-phone -headless`, a fresh home,
    default settings, a launch link for 1001):
      registered  spawn -> kamailio's 200 to its REGISTER, as sent on the
                  wire (the kernel's time of the packet)
      ready       spawn -> the headless ready line on standard output
      logged      spawn -> "注册成功" in its log
      rss, hwm    VmRSS and VmHWM after SETTLE seconds
      shutdown    SIGTERM -> exit (unregistering included)
  - baresip 1.0 as 1002 (its player ALSA's pulse device):
      registered  spawn -> kamailio's 200 to its REGISTER
      rss         VmRSS after SETTLE seconds

  bench/startup.py [build-dir] [--runs N] [--no-sound-server]
  bench/startup.py --report bench/results/startup-....json

Prints median, p90 (nearest rank), least and greatest, and the ratio of the
medians ours/baresip; writes everything as JSON (--out, by default
bench/results/startup-<commit>-<time>.json). The tap needs CAP_NET_RAW
(root).
"""

import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import Baresip, Bench, Load, Phone, Tap, load_range, require_tools, stats, status_kib, wait_for

REGISTERED = re.compile(rb"^SIP/2\.0 200 .*^CSeq:\s*\d+\s+REGISTER", re.S | re.M)


def registered_at(tap, user, since, limit=20):
    """The kernel's time of kamailio's first 200 to a REGISTER of USER that
    binds a contact, sent after SINCE."""
    def find():
        for t, _, _, data in list(tap.packets):
            if t >= since and REGISTERED.search(data) and re.search(rb"^(To|t):[^\r\n]*sip:" + user.encode() + b"@",
                                                                    data, re.M | re.I) \
                    and re.search(rb"^(Contact|m):", data, re.M | re.I):
                return t
        return None
    if not wait_for(lambda: find() is not None, limit, 0.005):
        raise RuntimeError(f"kamailio sent no 200 to a REGISTER of {user}")
    return find()


def run_phone(exe, kam_port, work, env, tap, settle):
    phone = Phone(exe, work, kam_port, env)
    r = {}
    try:
        phone.wait_ready()
        r["ready"] = time.monotonic() - phone.started
        phone.wait_registered()
        r["logged"] = time.monotonic() - phone.started
        r["registered"] = registered_at(tap, "1001", phone.started_wall) - phone.started_wall
        time.sleep(settle)
        r["rss"] = status_kib(phone.pid, "VmRSS") / 1024
        r["hwm"] = status_kib(phone.pid, "VmHWM") / 1024
        t1 = time.monotonic()
        r["exit_code"] = phone.terminate()
        r["shutdown"] = time.monotonic() - t1
    finally:
        phone.kill()
    return r


def run_baresip(work, kam_port, pulse, tap, settle):
    baresip = Baresip(work, kam_port, pulse, 1)
    r = {}
    try:
        r["registered"] = registered_at(tap, "1002", baresip.started_wall) - baresip.started_wall
        baresip.wait_registered()
        time.sleep(settle)
        r["rss"] = status_kib(baresip.pid, "VmRSS") / 1024
    finally:
        baresip.stop()
    return r


class NoSoundServer:
    """In place of Pulse: a server address that does not answer, so that
    libpulse never starts a daemon itself (baresip plays into ALSA's null
    device; it has no call here)."""

    ready = False

    def __init__(self, work):
        self.env = {"PULSE_SERVER": f"unix:{work}/no-sound-server"}



FIGURES = (("ours", "registered", "ms", 1000), ("baresip", "registered", "ms", 1000), ("ours", "ready", "ms", 1000),
           ("ours", "logged", "ms", 1000), ("ours", "shutdown", "ms", 1000), ("ours", "rss", "MiB", 1),
           ("ours", "hwm", "MiB", 1), ("baresip", "rss", "MiB", 1))


def summarise(runs):
    return {f"{who}.{key}": stats([r[who][key] * scale for r in runs]) for who, key, _, scale in FIGURES}


def report(doc):
    m, s = doc["meta"], doc["summary"]
    lines = [f"{m['commit']} (src {m['src_commit']}, {m['when']}), {m['cpus']} CPUs: {len(doc['runs'])} starts each, "
             f"sound server: {m['audio']}, {load_range([r['load'] for r in doc['runs']])}", ""]
    for who, key, unit, _ in FIGURES:
        v = s[f"{who}.{key}"]
        lines.append(f"{who + ' ' + key:>20}: median {v['median']:7.1f} {unit:<3}  p90 {v['p90']:7.1f}   "
                     f"min {v['min']:7.1f}   max {v['max']:7.1f}")
    a, b = s["ours.registered"], s["baresip.registered"]
    lines.append(f"\nspawn to registered, ours/baresip: median {a['median'] / b['median']:.1f}x, "
                 f"p90 {a['p90'] / b['p90']:.1f}x")
    bad = [r["ours"]["exit_code"] for r in doc["runs"] if r["ours"]["exit_code"] != 0]
    if bad:
        lines.append(f"NOT AS EXPECTED: exit codes {bad}")
    return "\n".join(lines)


def main():
    bench = Bench("startup", __doc__, report, ("kamailio", "kamcmd", "baresip"))
    bench.add("--runs", type=int, default=20)
    bench.add("--settle", type=float, default=1.0, help="seconds after registering before RSS is read")
    bench.add("--no-sound-server", action="store_true", help="no PulseAudio (the program has no audio devices)")
    args = bench.parse()
    if not args.no_sound_server:
        require_tools("pulseaudio", "pactl")
    try:
        Tap(0, 0).stop()
    except RuntimeError as e:
        sys.exit(str(e))
    runs = []
    with bench.peers(sound=not args.no_sound_server) as (work, kam_port, pulse):
        pulse = pulse or NoSoundServer(work)
        tap = Tap(kam_port, kam_port)
        try:
            run_phone(bench.exe, kam_port, work, pulse.env, tap, 0)  # warm caches, not counted
            run_baresip(work, kam_port, pulse, tap, 0)
            for i in range(args.runs):
                load = Load()
                if i % 2 == 0:
                    r = {"ours": run_phone(bench.exe, kam_port, work, pulse.env, tap, args.settle)}
                    r["baresip"] = run_baresip(work, kam_port, pulse, tap, args.settle)
                else:
                    r = {"baresip": run_baresip(work, kam_port, pulse, tap, args.settle)}
                    r["ours"] = run_phone(bench.exe, kam_port, work, pulse.env, tap, args.settle)
                r["load"] = load.end()
                runs.append(r)
        finally:
            tap.stop()
    bench.finish({"meta": {"audio": "none" if args.no_sound_server else "PulseAudio null devices",
                           "settle": args.settle}, "runs": runs, "summary": summarise(runs)})


if __name__ == "__main__":
    main()
