"""Peers and process figures for the benchmarks that drive the real program.

Ports of the process's own (the scheme of tests/e2e/port_block.h), the e2e
kamailio fixture on them, the headless program started with a home and XDG
folders of its own, and figures of a running process from /proc. Only
127.0.0.1 is ever used.
"""

import fcntl
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "e2e" / "fixtures"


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


def own_ports(n=1, even=False):
    """The first of n consecutive ports of this process's block, each free for
    both UDP and TCP; the first one even when asked (an RTP/RTCP pair)."""
    while True:
        if even and _next_port[0] % 2:
            _next_port[0] += 1
        while _next_port[0] + n <= _next_port[1]:
            first = _next_port[0]
            bad = next((p for p in range(first, first + n) if not _bindable(p)), None)
            if bad is None:
                _next_port[0] = first + n
                return first
            _next_port[0] = bad + 1
            if even and _next_port[0] % 2:
                _next_port[0] += 1
        _claim_block()


def own_port():
    """A port of this process's block, free for both UDP and TCP."""
    return own_ports(1)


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


def fill(src, dst, values):
    """Copies a fixture template with its @NAME@ placeholders filled in."""
    text = Path(src).read_text()
    for key, value in values.items():
        text = text.replace(key, str(value))
    Path(dst).write_text(text)


def start_kamailio(work):
    """The e2e registrar (users 1001 and 1002) on ports of its own."""
    port, tls_port = own_port(), own_port()
    kam = FIXTURES / "kamailio"
    (work / "run").mkdir()
    (work / "tls").mkdir()
    for name in ("kamailio.cfg", "tls.cfg"):
        fill(kam / (name + ".in"), work / name, {"@RUNDIR@": work, "@TLS_PORT@": tls_port, "@PORT@": port})
    for name in ("cert.pem", "key.pem"):
        (work / "tls" / name).write_bytes((kam / "tls" / name).read_bytes())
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


def read_text(path):
    path = Path(path)
    return path.read_text(errors="replace") if path.exists() else ""


class Phone:
    """The headless program in a fresh home of its own (slot 0), with the web
    control on a port of ours and the account from a launch link."""

    READY = "已启动（headless）"
    REGISTERED = "注册成功"

    def __init__(self, exe, work, kam_port, extra_env=None):
        self.home = Path(tempfile.mkdtemp(dir=work, prefix="home-"))
        (self.home / "run").mkdir(mode=0o700)
        slot_dir = self.home / "cfg" / "zuro-dad-eroza"
        slot_dir.mkdir(parents=True)
        self.ws_port = own_port()
        (slot_dir / "config.json").write_text(json.dumps({"ws": {"port": self.ws_port}}))
        self.log = slot_dir / "logs" / "sip-phone.log"
        self.out = self.home / "p.out"
        env = {"HOME": str(self.home), "XDG_CONFIG_HOME": str(self.home / "cfg"),
               "XDG_RUNTIME_DIR": str(self.home / "run"), "PATH": "/usr/bin:/bin"}
        env.update(extra_env or {})
        with open(self.out, "w") as out:
            self.started = time.monotonic()
            self.proc = subprocess.Popen([str(exe), "-headless", f"sip://1001:pass1001@127.0.0.1:{kam_port}"],
                                         env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.proc.pid

    def wait_ready(self, limit=20):
        if not wait_for(lambda: self.READY in read_text(self.out) or self.proc.poll() is not None, limit):
            raise RuntimeError("no ready line; output: " + str(self.out))

    def wait_registered(self, limit=20):
        if not wait_for(lambda: self.REGISTERED in read_text(self.log) or self.proc.poll() is not None, limit):
            raise RuntimeError("not registered; log: " + str(self.log))
        if self.proc.poll() is not None:
            raise RuntimeError("the program left; log: " + str(self.log))

    def terminate(self, limit=15):
        """SIGTERM and the exit code (unregistering included)."""
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(limit)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0
