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
import fcntl
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "e2e" / "fixtures" / "kamailio"


# Ports of this process's own, the way the tests take theirs
# (tests/e2e/port_block.h): an exclusive lock on a block's lock file, held
# while the process lives, and the block's ports handed out in turn.
PORT_FIRST, PORT_BLOCK, PORT_BLOCKS = 10000, 100, 100
PORT_LOCK_DIR = "/tmp/zuro-dad-eroza-test-ports"
_port_locks = []
_next_port = [0, 0]  # next, end


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def _claim_block():
    os.makedirs(PORT_LOCK_DIR, mode=0o1777, exist_ok=True)
    for i in range(PORT_BLOCKS):
        f = open(os.path.join(PORT_LOCK_DIR, f"block-{i}.lock"), "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        _port_locks.append(f)
        _next_port[:] = [PORT_FIRST + i * PORT_BLOCK, PORT_FIRST + (i + 1) * PORT_BLOCK]
        return
    raise RuntimeError("all port blocks are held")


def own_port():
    """A port of this process's block, free for both UDP and TCP."""
    while True:
        while _next_port[0] < _next_port[1]:
            port = _next_port[0]
            _next_port[0] += 1
            if _bindable(port):
                return port
        _claim_block()


def tcp_ready(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_for(pred, limit, step=0.002):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def start_kamailio(work):
    port, tls_port = own_port(), own_port()
    (work / "run").mkdir()
    (work / "tls").mkdir()
    for name in ("kamailio.cfg", "tls.cfg"):
        text = (FIXTURES / (name + ".in")).read_text()
        text = text.replace("@RUNDIR@", str(work)).replace("@TLS_PORT@", str(tls_port)).replace("@PORT@", str(port))
        (work / name).write_text(text)
    for name in ("cert.pem", "key.pem"):
        (work / "tls" / name).write_bytes((FIXTURES / "tls" / name).read_bytes())
    log = open(work / "kamailio.log", "w")
    proc = subprocess.Popen(
        ["kamailio", "-f", str(work / "kamailio.cfg"), "-Y", str(work / "run"), "-P", str(work / "kamailio.pid"),
         "-w", str(work), "-DD", "-E", "-m", "64", "-M", "8"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    if not wait_for(lambda: tcp_ready(port), 15, 0.05):
        stop_group(proc)
        raise RuntimeError("kamailio did not start; see " + str(work / "kamailio.log"))
    return proc, port


def stop_group(proc):
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def one_run(exe, kam_port, work, settle):
    home = Path(tempfile.mkdtemp(dir=work, prefix="home-"))
    (home / "run").mkdir(mode=0o700)
    slot_dir = home / "cfg" / "zuro-dad-eroza"
    slot_dir.mkdir(parents=True)
    (slot_dir / "config.json").write_text(json.dumps({"ws": {"port": own_port()}}))
    log = slot_dir / "logs" / "sip-phone.log"
    env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "cfg"), "XDG_RUNTIME_DIR": str(home / "run"),
           "PATH": "/usr/bin:/bin"}
    out_path = home / "p.out"
    with open(out_path, "w") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen([str(exe), "-headless", f"sip://1001:pass1001@127.0.0.1:{kam_port}"], env=env,
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    read = lambda p: p.read_text(errors="replace") if p.exists() else ""
    r = {}
    try:
        if not wait_for(lambda: "已启动（headless）" in read(out_path) or proc.poll() is not None, 20):
            raise RuntimeError("no ready line")
        r["ready"] = time.monotonic() - t0
        if not wait_for(lambda: "注册成功" in read(log) or proc.poll() is not None, 20):
            raise RuntimeError("not registered; log: " + str(log))
        if proc.poll() is not None:
            raise RuntimeError("the program left; log: " + str(log))
        r["registered"] = time.monotonic() - t0
        time.sleep(settle)
        r["rss"] = status_kib(proc.pid, "VmRSS")
        r["hwm"] = status_kib(proc.pid, "VmHWM")
        t1 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(15)
        r["shutdown"] = time.monotonic() - t1
        r["code"] = proc.returncode
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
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
