#!/usr/bin/python3
"""Start of the desktop GUI under an X server of its own, run by hand.

RUNS times, after one start that is not counted (warm caches): an Xvfb of
its own (the server picks the display and reports it, -displayfd), the tray
host trayer, then the program as a user starts it on a desktop (no
-headless, a fresh home, default settings, no account; the web control on a
port of ours):
  tray      spawn -> "系统托盘已就绪（单击图标唤出主界面）" in its log (the log line's own time)
  ready     spawn -> the GUI ready line on standard output
  rss, hwm  VmRSS and VmHWM after SETTLE seconds idle
  shutdown  SIGTERM -> exit

  bench/gui_start.py [build-dir] [--runs N] [--settle S]
  bench/gui_start.py --report bench/results/gui-start-....json

Prints median, p90 (nearest rank), least and greatest; writes everything as
JSON (--out, by default bench/results/gui-start-<commit>-<time>.json).
"""
import datetime
import json
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import benchpeers as bp

TRAY = "系统托盘已就绪（单击图标唤出主界面）"
READY = "已启动（GUI）"


def xserver(work):
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        num = f.readline().strip()
    if not num:
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + num


def tray_host(display, work):
    log = open(work / "trayer.log", "w")
    proc = subprocess.Popen(["trayer", "--edge", "top", "--align", "right"], env=dict(os.environ, DISPLAY=display),
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    # trayer owns the tray selection once its window is mapped; xprop sees
    # the window's name.
    bp.wait_for(lambda: "panel" in subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                                                   capture_output=True, text=True).stdout, 10, 0.02)
    return proc


def log_time(line):
    m = re.match(r"time=(\S+)", line)
    return datetime.datetime.fromisoformat(m.group(1)).timestamp() if m else None


def one_start(exe, work, display, settle):
    home = Path(tempfile.mkdtemp(dir=work, prefix="home-"))
    (home / "run").mkdir(mode=0o700)
    slot = home / "cfg" / "zuro-dad-eroza"
    slot.mkdir(parents=True)
    (slot / "config.json").write_text(json.dumps({"ws": {"port": bp.own_port()}}))
    log = slot / "logs" / "sip-phone.log"
    out = home / "p.out"
    env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "cfg"), "XDG_RUNTIME_DIR": str(home / "run"),
           "PATH": "/usr/bin:/bin", "DISPLAY": display}
    with open(out, "w") as o:
        t0, wall0 = time.monotonic(), time.time()
        proc = subprocess.Popen([str(exe)], env=env, stdout=o, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        if not bp.wait_for(lambda: READY in bp.read_text(out) or proc.poll() is not None, 20):
            raise RuntimeError(f"no ready line: {out}")
        ready = time.monotonic() - t0
        if not bp.wait_for(lambda: TRAY in bp.read_text(log) or proc.poll() is not None, 20):
            raise RuntimeError(f"no tray icon: {log}")
        line = next(l for l in bp.read_text(log).splitlines() if TRAY in l)
        tray = log_time(line) - wall0
        time.sleep(settle)
        rss, hwm = bp.status_kib(proc.pid, "VmRSS"), bp.status_kib(proc.pid, "VmHWM")
        t1 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(15)
        return {"tray_ms": tray * 1000, "ready_ms": ready * 1000, "rss_kib": rss, "hwm_kib": hwm,
                "shutdown_ms": (time.monotonic() - t1) * 1000, "exit": code}
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def report(doc):
    lines = [f"GUI start under Xvfb with trayer, {doc['runs']} runs (median / p90 / min / max)"]
    for key, unit in (("tray_ms", "ms"), ("ready_ms", "ms"), ("rss_kib", "KiB"), ("hwm_kib", "KiB"),
                      ("shutdown_ms", "ms")):
        s = doc["stats"][key]
        lines.append(f"  {key:12} {s['median']:9.1f} {s['p90']:9.1f} {s['min']:9.1f} {s['max']:9.1f} {unit}")
    return "\n".join(lines)


def main():
    b = bp.Bench("gui-start", __doc__, report, ["Xvfb", "trayer", "xwininfo"])
    b.add("--runs", type=int, default=10)
    b.add("--settle", type=float, default=3.0)
    args = b.parse()
    b.work = Path(tempfile.mkdtemp(prefix="phone-gui-start-bench-"))
    x, display = xserver(b.work)
    tray = tray_host(display, b.work)
    try:
        one_start(b.exe, b.work, display, 0.5)  # warm caches, not counted
        runs = [one_start(b.exe, b.work, display, args.settle) for _ in range(args.runs)]
    finally:
        bp.stop_group(tray)
        bp.stop_group(x)
    doc = {"runs": len(runs), "settle_s": args.settle, "samples": runs,
           "stats": {k: bp.stats([r[k] for r in runs]) for k in runs[0] if k != "exit"}}
    b.finish(doc)


if __name__ == "__main__":
    main()
