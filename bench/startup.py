#!/usr/bin/env python3
"""Start-up and idle memory of the headless program, run by hand.

Starts a kamailio registrar on 127.0.0.1 (the e2e fixture configuration on
ports of its own) and then, RUNS times, the program with a fresh data
directory and a launch link for account 1001:

  ready       spawn -> the headless ready line on standard output
  registered  spawn -> "注册成功" in the log (the registrar's 200)
  rss         VmRSS after registration has settled (SETTLE seconds)
  hwm         VmHWM (peak resident memory) at that moment
  shutdown    SIGTERM -> exit (unregistering included)

  bench/startup.py [build-dir] [--runs N] [--settle S]

The build directory defaults to build; the program is
<build-dir>/src/app/sip-phone. Nothing leaves 127.0.0.1.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import ROOT, Phone, start_kamailio, status_kib, stop_group


def one_run(exe, kam_port, work, settle):
    phone = Phone(exe, work, kam_port)
    r = {}
    try:
        phone.wait_ready()
        r["ready"] = time.monotonic() - phone.started
        phone.wait_registered()
        r["registered"] = time.monotonic() - phone.started
        time.sleep(settle)
        r["rss"] = status_kib(phone.pid, "VmRSS")
        r["hwm"] = status_kib(phone.pid, "VmHWM")
        t1 = time.monotonic()
        r["code"] = phone.terminate()
        r["shutdown"] = time.monotonic() - t1
    finally:
        phone.kill()
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--settle", type=float, default=2.0)
    args = ap.parse_args()
    exe = Path(args.build) / "src" / "app" / "sip-phone"
    if not exe.exists():
        sys.exit(f"{exe} not found; build the sip-phone target first")
    work = Path(tempfile.mkdtemp(prefix="phone-startup-bench-"))
    kam, kam_port = start_kamailio(work)
    runs = []
    try:
        for i in range(args.runs):
            runs.append(one_run(exe, kam_port, work, args.settle))
    finally:
        stop_group(kam)
    print(f"{len(runs)} runs, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    for key, unit, scale in (("ready", "ms", 1000), ("registered", "ms", 1000), ("shutdown", "ms", 1000),
                             ("rss", "MiB", 1 / 1024), ("hwm", "MiB", 1 / 1024)):
        v = sorted(r[key] * scale for r in runs)
        print(f"{key:>10}: median {statistics.median(v):8.1f} {unit}   min {v[0]:8.1f}   max {v[-1]:8.1f}")
    bad = [r["code"] for r in runs if r["code"] != 0]
    if bad:
        print("exit codes other than 0:", bad)
    subprocess.run(["rm", "-rf", str(work)], check=False)


if __name__ == "__main__":
    main()
