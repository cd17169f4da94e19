"""Peers and process figures for the benchmarks that drive the real program.

Ports of the process's own (the scheme of tests/e2e/port_block.h), the e2e
kamailio fixture on them, a user-mode PulseAudio server with null devices,
baresip as the far end, the headless program started with a home and XDG
folders of its own, a web page of the agent's, figures of a running process
from /proc, a packet tap on the loopback interface and the sound at a null
sink's monitor. Only 127.0.0.1 is ever used.
"""

import argparse
import array
import base64
import contextlib
import ctypes
import datetime
import fcntl
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave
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


def start_kamailio(work, defines=()):
    """The e2e registrar (users 1001 and 1002) on ports of its own, with the
    fixture's DEFINES (e.g. "WITH_VIDEO")."""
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
         "-w", str(work), "-DD", "-E", "-m", "64", "-M", "8", *(x for d in defines for x in ("-A", d))],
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

    def __init__(self, exe, work, kam_port, extra_env=None, settings=None, transport="udp", user="1001"):
        self.home = Path(tempfile.mkdtemp(dir=work, prefix="home-"))
        (self.home / "run").mkdir(mode=0o700)
        slot_dir = self.home / "cfg" / "zuro-dad-eroza"
        slot_dir.mkdir(parents=True)
        self.ws_port = own_port()
        # The settings document: the web control's port, and the sections
        # given (e.g. {"audio": {"aec": False}}); the rest keeps its defaults.
        doc = dict(settings or {})
        doc["ws"] = dict(doc.get("ws", {}), port=self.ws_port)
        (slot_dir / "config.json").write_text(json.dumps(doc))
        self.log = slot_dir / "logs" / "sip-phone.log"
        self.out = self.home / "p.out"
        env = {"HOME": str(self.home), "XDG_CONFIG_HOME": str(self.home / "cfg"),
               "XDG_RUNTIME_DIR": str(self.home / "run"), "PATH": "/usr/bin:/bin",
               # The build's program runs where it is (no copy into the home and restart,
               # which would leave this pid behind).
               "SIP_PHONE_NO_RELOCATE": "1"}
        env.update(extra_env or {})
        with open(self.out, "w") as out:
            self.started = time.monotonic()
            self.started_wall = time.time()
            link = f"sip://{user}:pass{user}@127.0.0.1:{kam_port}"
            if transport != "udp":
                link += f"?transport={transport}"
            self.proc = subprocess.Popen([str(exe), "-headless", link],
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


def stats(values):
    """Median, 90th percentile (nearest rank), least and greatest."""
    v = sorted(values)
    if not v:
        return None
    return {"median": statistics.median(v), "p90": percentile(v, 90), "min": v[0], "max": v[-1],
            "n": len(v)}


def require_tools(*names):
    """Exits with the list of the peers that are not installed."""
    missing = [n for n in names if not shutil.which(n)]
    if "baresip" in names and not any(Path(d, "alsa-lib", "libasound_module_pcm_pulse.so").exists()
                                      for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib")):
        missing.append("ALSA's pulse device (libasound2-plugins)")
    if missing:
        sys.exit("missing: " + ", ".join(missing) + " (see scripts/install-deps.sh)")


def program(build):
    exe = Path(build) / "src" / "app" / "sip-phone"
    if not exe.exists():
        sys.exit(f"{exe} not found; build the sip-phone target first")
    return exe


def git(*args):
    r = subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)
    return r.stdout.strip()


def git_commit():
    """The checkout's commit, and the last one that changed the program's
    sources (src/), marked when they have uncommitted changes."""
    src = git("log", "-1", "--format=%h", "--", "src") or "unknown"
    if git("status", "--porcelain", "--", "src"):
        src += "-dirty"
    return git("describe", "--always", "--dirty") or "unknown", src


def write_result(doc, kind, out=None, commits=None):
    """Writes a benchmark's JSON into bench/results/ (or OUT) and returns
    its path. COMMITS: git_commit() as it was when the run began."""
    now = datetime.datetime.now(datetime.timezone.utc)
    commit, src_commit = commits or git_commit()
    doc.setdefault("meta", {}).update({"commit": commit, "src_commit": src_commit,
                                      "when": now.strftime("%Y-%m-%dT%H:%M:%SZ"), "cpus": os.cpu_count()})
    path = Path(out) if out else ROOT / "bench" / "results" / f"{kind}-{commit}-{now.strftime('%Y%m%dT%H%M%SZ')}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=1) + "\n")
    return path


class Bench:
    """What the whole-program benchmarks share: their arguments (the build
    directory, --out, --report), the peers kamailio and PulseAudio in a
    folder of their own, and the JSON with the printed report at the end."""

    def __init__(self, kind, doc, report, tools):
        self.kind, self.report, self.tools = kind, report, tools
        self.ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
        self.ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
        self.add = self.ap.add_argument

    def parse(self):
        """The arguments; with --report prints that file and exits."""
        self.add("--out", help=f"JSON file (default bench/results/{self.kind}-<commit>-<time>.json)")
        self.add("--keep", action="store_true", help="keep the peers' and the program's folders and logs")
        self.add("--report", metavar="FILE.json", help="print a file; no run")
        self.args = self.ap.parse_args()
        if self.args.report:
            print(self.report(json.loads(Path(self.args.report).read_text())))
            sys.exit(0)
        self.exe = program(self.args.build)
        require_tools(*self.tools)
        self.commits = git_commit()  # of what is measured, before any edits meanwhile
        return self.args

    @contextlib.contextmanager
    def peers(self, sound=True, defines=()):
        """(folder, kamailio's port, Pulse or None) while the block runs;
        DEFINES: the kamailio fixture's."""
        self.work = Path(tempfile.mkdtemp(prefix=f"phone-{self.kind}-bench-"))
        kam, kam_port = start_kamailio(self.work, defines)
        pulse = None
        try:
            if sound:
                pulse = Pulse(self.work)
                pulse.require()
            yield self.work, kam_port, pulse
        except BaseException:
            print(f"failed; the peers' logs stay in {self.work}", file=sys.stderr)
            self.args.keep = True
            raise
        finally:
            if pulse:
                pulse.stop()
            stop_group(kam)

    def finish(self, doc):
        doc.setdefault("meta", {}).update(exe=str(self.exe), command=" ".join([f"bench/{Path(sys.argv[0]).name}"] +
                                                                               sys.argv[1:]))
        out = write_result(doc, self.kind, self.args.out, self.commits)
        print(self.report(doc))
        print(f"\nwritten: {out}")
        if self.args.keep:
            print(f"logs kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


# ---------------------------------------------------------------------------
# Figures of a process from /proc.

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the whole process (exited threads included)."""
    s = Path(f"/proc/{pid}/stat").read_text()
    fields = s[s.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def voluntary_switches(pid):
    """tid -> voluntary context switches (the times it blocked and was woken)
    of every thread alive now."""
    return {tid: t["voluntary"] for tid, t in threads_now(pid).items()}


def threads_now(pid):
    """tid -> name, CPU seconds (schedstat's first field, in ns), times
    scheduled in (schedstat's third field: every wake-up, and every return
    after preemption), voluntary and involuntary context switches, of every
    thread alive now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        d = f"/proc/{pid}/task/{tid}"
        try:
            name = Path(d, "comm").read_text().strip()
            sched = Path(d, "schedstat").read_text().split()
            status = Path(d, "status").read_text()
        except OSError:
            continue  # the thread ended meanwhile
        t = {"name": name, "cpu": int(sched[0]) / 1e9,
             "slices": int(sched[2]), "voluntary": 0, "involuntary": 0}
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                t["voluntary"] = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                t["involuntary"] = int(line.split()[1])
        out[tid] = t
    return out


def snapshot(pid):
    """The process's figures now, for `between`."""
    return {"t": time.monotonic(), "cpu": cpu_seconds(pid), "threads": threads_now(pid),
            "rss_kib": status_kib(pid, "VmRSS")}


def between(a, b):
    """CPU (utime + stime of the process, in clock ticks), wake-ups and
    context switches of a process from snapshot a to snapshot b, its
    threads and memory at b, and per thread name its share. A thread that
    ended in between took its counts with it."""
    wall = b["t"] - a["t"]
    per_name = {}
    for tid, t in b["threads"].items():
        t0 = a["threads"].get(tid, {"cpu": 0, "slices": 0, "voluntary": 0, "involuntary": 0})
        n = per_name.setdefault(t["name"], {"threads": 0, "cpu_s": 0.0, "wakeups": 0, "switches": 0})
        n["threads"] += 1
        n["cpu_s"] += t["cpu"] - t0["cpu"]
        n["wakeups"] += t["slices"] - t0["slices"]
        n["switches"] += t["voluntary"] + t["involuntary"] - t0["voluntary"] - t0["involuntary"]
    cpu = b["cpu"] - a["cpu"]
    threads_cpu = sum(n["cpu_s"] for n in per_name.values())
    return {
        "seconds": round(wall, 3),
        "cpu_s": round(cpu, 3),
        "cpu_s_per_min": round(cpu / wall * 60, 4),
        # The same from the threads' run times in ns (exact where /proc/PID/stat
        # counts 10 ms ticks; without threads that ended in the window).
        "threads_cpu_s_per_min": round(threads_cpu / wall * 60, 5),
        "wakeups_per_s": round(sum(n["wakeups"] for n in per_name.values()) / wall, 1),
        "switches_per_s": round(sum(n["switches"] for n in per_name.values()) / wall, 1),
        "threads": len(b["threads"]),
        "rss_mib": round(b["rss_kib"] / 1024, 2),
        "by_thread": {k: {"threads": v["threads"], "cpu_s_per_min": round(v["cpu_s"] / wall * 60, 4),
                          "wakeups_per_s": round(v["wakeups"] / wall, 1)}
                      for k, v in sorted(per_name.items(), key=lambda kv: -kv[1]["cpu_s"])},
    }


def machine_busy():
    """(busy, total) jiffies of all CPUs, from /proc/stat."""
    v = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


class Load:
    """The machine's load over a window: load average at its edges, busy
    share of all CPUs."""

    def __init__(self):
        self.avg0, self.busy0 = os.getloadavg()[0], machine_busy()

    def end(self):
        busy1 = machine_busy()
        return {"loadavg_start": round(self.avg0, 2), "loadavg_end": round(os.getloadavg()[0], 2),
                "machine_busy_pct": round(100 * (busy1[0] - self.busy0[0]) / max(1, busy1[1] - self.busy0[1]), 1)}


def load_range(loads):
    return (f"load average {min(x['loadavg_start'] for x in loads):.1f}-{max(x['loadavg_end'] for x in loads):.1f}, "
            f"all CPUs {min(x['machine_busy_pct'] for x in loads):.0f}-{max(x['machine_busy_pct'] for x in loads):.0f} % busy")


# ---------------------------------------------------------------------------
# Peers.

class Pulse:
    """A user-mode PulseAudio server reached through PULSE_SERVER (anonymous
    access: clients have homes of their own), with null devices: the
    program's speaker "spk" (the default sink), baresip's "bsink", and the
    default microphone "mic", the monitor of the sink "micsrc": silence, or
    what `feed` plays there."""

    def __init__(self, work):
        self.dir = work / "pulse"
        (self.dir / "run").mkdir(parents=True, mode=0o700)
        (self.dir / "home").mkdir()
        self.socket = self.dir / "native"
        self.env = {"PULSE_SERVER": f"unix:{self.socket}"}
        self.client_env = dict(os.environ, HOME=str(self.dir / "home"), XDG_RUNTIME_DIR=str(self.dir / "run"),
                               **self.env)
        self.proc = None
        self.ready = False
        try:
            self.proc = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--realtime=no",
                 "--high-priority=no", "--use-pid-file=no", "--log-target=file:" + str(self.dir / "pa.log"),
                 "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
                 "-L", "module-null-sink sink_name=spk sink_properties=device.description=NullSpeaker",
                 "-L", "module-null-sink sink_name=bsink sink_properties=device.description=FarEnd",
                 "-L", "module-null-sink sink_name=micsrc sink_properties=device.description=MicFeed",
                 "-L", "module-remap-source source_name=mic master=micsrc.monitor "
                       "source_properties=device.description=NullMic"],
                env=self.client_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        except FileNotFoundError:
            return
        self.ready = wait_for(lambda: self.pactl("info") or self.proc.poll() is not None, 15, 0.05) and \
            self.pactl("info")
        if self.ready:
            self.pactl("set-default-source", "mic")
            self.pactl("set-default-sink", "spk")
        self.feeds = []

    def pactl(self, *a):
        return subprocess.run(["pactl", *a], env=self.client_env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def require(self):
        if not self.ready:
            raise RuntimeError("PulseAudio did not start; see " + str(self.dir / "pa.log"))

    def feed(self, sink, hz, clicks=False, latency_ms=None):
        """Plays a tone into a sink (pacat, paced by the sink) until stop or
        stop_feed, with tone_samples' clicks when asked. LATENCY_MS: pacat's
        --latency-msec (the sink then renders in blocks of about half that,
        as a USB headset's under PipeWire); by default pacat's own, about
        2 s, which the sink takes in large fragments."""
        rate = 8000
        block = tone_samples(rate, CLICK_PERIOD, clicks, hz)
        latency = [f"--latency-msec={latency_ms}"] if latency_ms else []
        proc = subprocess.Popen(["pacat", "--playback", "--raw", f"--device={sink}", f"--rate={rate}", "--channels=1",
                                 "--format=s16le", *latency], env=self.client_env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def run():
            try:
                while True:
                    proc.stdin.write(block.tobytes())  # blocks while the sink has enough
            except (OSError, ValueError):
                pass  # stopped

        threading.Thread(target=run, daemon=True).start()
        self.feeds.append(proc)
        return proc

    def sink_latency_ms(self, sink):
        """How far ahead of the clock the sink has rendered (pactl's "Latency"), in ms, or None."""
        out = subprocess.run(["pactl", "list", "sinks"], env=self.client_env, capture_output=True,
                             text=True).stdout
        for block in out.split("Sink #")[1:]:
            if re.search(rf"^\s*Name: {re.escape(sink)}$", block, re.M):
                m = re.search(r"Latency: (\d+) usec", block)
                return int(m[1]) / 1000 if m else None
        return None

    def wait_sink_settled(self, sink, below_ms=50, limit=5.0):
        """Waits until the sink renders no more than BELOW_MS ahead. An idle
        null sink renders 2 s at a time and cannot take those back: a
        stream that starts then is heard only once they have passed, so a
        measurement would take the sink's wait for the stream's delay. A
        client that asks for low latency (a monitor's parec) brings it down
        once the block rendered has passed. The latency found last."""
        end = time.monotonic() + limit
        while True:
            ms = self.sink_latency_ms(sink)
            if ms is not None and ms <= below_ms or time.monotonic() > end:
                return ms
            time.sleep(0.05)

    def stall_when(self, pred, ms, limit=30.0):
        """Stops the server for MS ms once PRED holds (polled every 5 ms, up to
        LIMIT s), as a sound server that is slow to start a stream (a USB or
        Bluetooth headset waking) holds every stream; on a thread. The thread,
        joined by the caller, or None without a stall."""
        if ms <= 0 or not self.proc:
            return None

        def run():
            end = time.monotonic() + limit
            while not pred():
                if time.monotonic() > end:
                    return
                time.sleep(0.005)
            os.kill(self.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(ms / 1000)
            finally:
                os.kill(self.proc.pid, signal.SIGCONT)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def stop_feed(self, proc):
        if proc in self.feeds:
            self.feeds.remove(proc)
            proc.terminate()
            proc.wait()

    def stop(self):
        for proc in list(self.feeds):
            self.stop_feed(proc)
        if self.proc:
            stop_group(self.proc)


def locations(kam_dir):
    r = subprocess.run(["kamcmd", "-s", f"unix:{kam_dir}/run/kamailio_ctl", "ul.dump"], capture_output=True,
                       text=True)
    return r.stdout


def drop_binding(kam_dir, user):
    """Removes what kamailio still binds to a user (a peer that left without
    unregistering), so that the next call reaches only the live one."""
    subprocess.run(["kamcmd", "-s", f"unix:{kam_dir}/run/kamailio_ctl", "ul.rm", "location", user],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# baresip's codec module and the rate of the WAV its file source needs.
BARESIP_CODECS = {"PCMU": ("g711.so", 8000), "PCMA": ("g711.so", 8000), "G722": ("g722.so", 16000),
                  "opus": ("opus.so", None)}
CLICK_PERIOD = 2.0  # seconds between the clicks of baresip's tone
CLICK_AMPLITUDE = 24000
TONE_AMPLITUDE = 4000
TONE_HZ = 440


# baresip's video codec modules (Debian's baresip 1.0 has no H.264: no avcodec).
BARESIP_VIDEO_CODECS = {"VP8": "vp8.so", "VP9": "vp9.so"}


class Baresip:
    """baresip 1.0 registered as 1002 at kamailio, answering by itself and
    sending a 440 Hz tone in CODEC only, through ALSA's pulse device into
    PulseAudio's "bsink" (a paced player; without PulseAudio into ALSA's
    null device, which spins a core). With clicks (PCMU only), the tone has
    a loud click of 1.5 ms every CLICK_PERIOD seconds. The tone comes from a
    WAV file (aufile, which ends the call where the file ends) or, for Opus,
    from ausine. With VIDEO (a dict: codec, width, height, fps, kbps) its
    calls carry video in that codec only, fakevideo's moving picture as
    camera and fakevideo as display."""

    def __init__(self, work, kam_port, pulse, seconds, codec="PCMU", clicks=False, video=None, first_click=1.0):
        module, rate = BARESIP_CODECS[codec]
        self.dir = Path(tempfile.mkdtemp(dir=work, prefix="baresip-"))
        self.kam_dir = work
        sip_port = own_ports(3)  # its TLS and websocket ports follow the SIP one
        self.ctrl_port = own_port()
        self.rtp_ports = (own_ports(16, even=True),)
        self.rtp_ports += (self.rtp_ports[0] + 15,)
        source = f"ausine,{TONE_HZ}" if rate is None else "aufile," + str(self.dir / "tone.wav")
        fill(FIXTURES / "baresip" / "config.in", self.dir / "config", {
            "@RUNDIR@": self.dir, "@SIP_PORT@": sip_port, "@CTRL_PORT@": self.ctrl_port,
            "@RTP_PORTS@": f"{self.rtp_ports[0]}-{self.rtp_ports[1]}",
            "@PLAYER@": "alsa,pulse" if pulse.ready else "alsa,null",
            "@SNDFILE@": "#module sndfile.so", "@SRTP@": "#module srtp.so",
            "@CODEC_MODULES@": f"module\t\t\t{module}", "@SOURCE@": source,
            "@VIDEO@": self._video_config(video)})
        account = f"<sip:1002@127.0.0.1:{kam_port}>;auth_pass=pass1002;regint=300;answermode=auto;audio_codecs={codec}"
        if video:
            account += f";video_codecs={video['codec']}"
        (self.dir / "accounts").write_text(account + "\n")
        (self.dir / "contacts").write_text("")
        if rate:
            write_wav(self.dir / "tone.wav", rate, tone_samples(rate, seconds, clicks and codec == "PCMU",
                                                                   first=first_click))
        env = dict(os.environ, HOME=str(self.dir), **(pulse.env if pulse.ready else {}), PULSE_SINK="bsink")
        self.log = self.dir / "baresip.log"
        self.started_wall = time.time()
        self.proc = subprocess.Popen(["baresip", "-f", str(self.dir), "-v"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_for(lambda: tcp_ready(self.ctrl_port) or self.proc.poll() is not None, 10, 0.05) \
                or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("baresip did not start; see " + str(self.log))

    @staticmethod
    def _video_config(video):
        if not video:
            return ""
        return (f"module\t\t\t{BARESIP_VIDEO_CODECS[video['codec']]}\nmodule\t\t\tfakevideo.so\n"
                f"video_source\t\tfakevideo,nil\nvideo_display\t\tfakevideo,nil\n"
                f"video_size\t\t{video['width']}x{video['height']}\nvideo_fps\t\t{video['fps']}\n"
                f"video_bitrate\t\t{video['kbps'] * 1000}\n")

    @property
    def pid(self):
        return self.proc.pid

    def wait_registered(self, limit=15):
        if not wait_for(lambda: "AoR: 1002" in locations(self.kam_dir), limit, 0.1):
            raise RuntimeError("baresip did not register; see " + str(self.log))

    def stop(self):
        """SIGTERM (baresip unregisters and leaves), and what kamailio may
        still bind to 1002 removed."""
        stop_group(self.proc)
        drop_binding(self.kam_dir, "1002")


def write_wav(path, rate, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def tone_samples(rate, seconds, clicks, hz=TONE_HZ, first=1.0):
    """A tone at TONE_AMPLITUDE, with a click every CLICK_PERIOD seconds
    (the first one FIRST seconds in) when asked."""
    n = int(rate * seconds)
    x = array.array("h", (int(TONE_AMPLITUDE * math.sin(2 * math.pi * hz * i / rate)) for i in range(n)))
    if clicks:
        width = int(rate * 0.0015)
        start = int(rate * first)
        while start + width < n:
            for i in range(start, start + width):
                x[i] = CLICK_AMPLITUDE if (i - start) % 4 < 2 else -CLICK_AMPLITUDE
            start += int(rate * CLICK_PERIOD)
    return x


WS_CLIENT = ROOT / "tests" / "e2e" / "ws_client.py"


class Page:
    """A web page of the agent's, through tests/e2e/ws_client.py (Python
    websockets): one JSON command a line in, one answer a line out."""

    def __init__(self, port, err):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(WS_CLIENT)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(err, "w"), text=True)
        self.port = port

    def do(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the web page client left")
        return json.loads(line)

    def connect(self):
        r = self.do({"op": "connect", "name": "p", "url": f"ws://127.0.0.1:{self.port}/ws"})
        if not r.get("ok"):
            raise RuntimeError(f"web page did not connect: {r}")
        for event in ("system.state", "cti.agent", "call.panel"):
            self.event(event)

    def request(self, rid, method, params):
        self.do({"op": "send", "name": "p", "text": json.dumps({"id": rid, "method": method, "params": params})})
        r = self.do({"op": "next", "name": "p", "id": rid, "timeout": 10})
        if not r.get("ok") or not r["msg"].get("ok"):
            raise RuntimeError(f"{method} failed: {r}")
        return r["msg"].get("data")

    def event(self, name, timeout=15):
        r = self.do({"op": "next", "name": "p", "event": name, "timeout": timeout})
        if not r.get("ok"):
            raise RuntimeError(f"no {name} event: {r}")
        return r["msg"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op":"quit"}\n')
                self.proc.stdin.flush()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class WsProbe:
    """A bare WebSocket client of the program's web control on a blocking
    socket of the script's own (TCP_NODELAY, no event loop between), so that
    a request's round trip is the program's and the kernel's, not a client
    library's: "/ws" with the handshake a page makes, text frames masked,
    pings answered, events skipped."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           ).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"web control refused the probe: {head[:80]!r}")
        self.next_id = 0

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise RuntimeError("the web control closed the probe's connection")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n) if n < 65536 else \
            bytes([0x80 | 127]) + struct.pack("!Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _frame(self):
        """(opcode, payload) of the next message, its fragments joined
        (frames from the server are not masked); pings answered."""
        opcode, payload = None, b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7f
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            data = self._take(n)
            if b0 & 0x0f == 0x9:
                self._send(0xA, data)  # a ping, also between fragments
                continue
            if b0 & 0x0f >= 0x8:
                return b0 & 0x0f, data
            if opcode is None:
                opcode = b0 & 0x0f
            payload += data
            if b0 & 0x80:
                return opcode, payload

    def request(self, method, params=None):
        """One request: (seconds from the send to its answer, the answer)."""
        self.next_id += 1
        rid = f"rtt-{self.next_id}"
        text = json.dumps({"id": rid, "method": method, "params": params or {}}).encode()
        t0 = time.perf_counter()
        self._send(0x1, text)
        while True:
            opcode, payload = self._frame()
            if opcode == 0x8:
                raise RuntimeError("the web control closed the probe's connection")
            elif opcode == 0x1 and rid.encode() in payload:
                msg = json.loads(payload)
                if msg.get("id") == rid:
                    return time.perf_counter() - t0, msg

    def close(self):
        self.sock.close()


class BaresipCtrl:
    """baresip's control socket (ctrl_tcp: JSON in netstrings), the like of
    the program's web control: one command, one answer; events skipped."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.next_id = 0

    def _netstring(self):
        while True:
            colon = self.buf.find(b":")
            if colon > 0:
                n = int(self.buf[:colon])
                if len(self.buf) >= colon + n + 2:
                    out, self.buf = self.buf[colon + 1:colon + 1 + n], self.buf[colon + n + 2:]
                    return out
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("baresip closed its control connection")
            self.buf += chunk

    def request(self, command, params=""):
        self.next_id += 1
        token = f"rtt-{self.next_id}"
        text = json.dumps({"command": command, "params": params, "token": token}).encode()
        t0 = time.perf_counter()
        self.sock.sendall(b"%d:%s," % (len(text), text))
        while True:
            msg = json.loads(self._netstring())
            if msg.get("response") and msg.get("token") == token:
                return time.perf_counter() - t0, msg

    def close(self):
        self.sock.close()


def round_trips(ours, theirs, count, gap, batch=50):
    """COUNT round trips on each of two probes (request -> (seconds,
    answer)), GAP seconds apart (a page asks now and then, not back to back),
    in batches that take turns so that the machine's load weighs on both
    alike: (ours, theirs) in ms."""
    a, b = [], []
    while len(a) < count:
        for probe, out in ((ours, a), (theirs, b)):
            for _ in range(min(batch, count - len(out))):
                out.append(round(probe()[0] * 1000, 4))
                time.sleep(gap)
    return a, b


def percentile(values, p):
    """The nearest-rank percentile P (0-100) of VALUES."""
    v = sorted(values)
    return v[max(0, math.ceil(p / 100 * len(v)) - 1)] if v else None


def media_stats(log):
    """The call's RTP packet counts from the program's log line at its end;
    the proof that packets went both ways."""
    m = re.search(r"msg=通话媒体统计 .*? rx=(\d+) lost=(\d+) tx=(\d+)", log)
    return {"rx": int(m[1]), "lost": int(m[2]), "tx": int(m[3])} if m else None


# ---------------------------------------------------------------------------
# What goes over the loopback interface, and what a sink plays.

SO_TIMESTAMPNS = 35
SO_ATTACH_FILTER = 26
PACKET_OUTGOING = 4


class Tap:
    """UDP datagrams on the loopback interface whose source port (with TO,
    destination port) is in [first, last], each with the kernel's receive time (CLOCK_REALTIME, as
    time.time()), kept by a thread of the script's own: (time, source port,
    destination port, payload). A packet filter in the kernel passes only
    those, so other traffic costs the script nothing. Needs CAP_NET_RAW."""

    def __init__(self, first, last, to=False):
        # ldh [12]; jeq IPv4; ldb [23]; jeq UDP; ldxb 4*([14]&0xf); ldh [x+14] (source port; with TO
        # [x+16], the destination port); jge first; jgt last -> drop; accept.
        prog = [(0x28, 0, 0, 12), (0x15, 0, 7, 0x0800), (0x30, 0, 0, 23), (0x15, 0, 5, 17),
                (0xb1, 0, 0, 14), (0x48, 0, 0, 16 if to else 14), (0x35, 0, 2, first), (0x25, 1, 0, last),
                (0x06, 0, 0, 0x40000), (0x06, 0, 0, 0)]
        self._filter = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in prog))
        fprog = struct.pack("HL", len(prog), ctypes.addressof(self._filter))
        try:
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        except PermissionError:
            raise RuntimeError("the packet tap needs CAP_NET_RAW (run the benchmark as root)") from None
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        self.sock.bind(("lo", 0x0800))
        self.sock.settimeout(0.1)
        self.packets = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, anc, _, addr = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            if addr[2] == PACKET_OUTGOING:
                continue
            t = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    t = sec + nsec / 1e9
            ip = data[14:]
            udp = ip[(ip[0] & 0x0f) * 4:]
            sport, dport = struct.unpack("!HH", udp[:4])
            self.packets.append((t, sport, dport, bytes(udp[8:])))

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()
        return self.packets


def rtp_payload(packet):
    """(payload type, payload) of an RTP packet, or None."""
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None
    at = 12 + 4 * (packet[0] & 0x0f)
    if packet[0] & 0x10 and len(packet) >= at + 4:
        at += 4 + 4 * struct.unpack("!H", packet[at + 2:at + 4])[0]
    end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
    return packet[1] & 0x7f, packet[at:end]


def _ulaw(b):
    b = ~b & 0xff
    x = (((b & 0x0f) << 3) + 0x84) << ((b >> 4) & 7)
    return 0x84 - x if b & 0x80 == 0 else x - 0x84


ULAW = [_ulaw(b) for b in range(256)]


class Monitor:
    """What a PulseAudio source records (a null sink's monitor: what has
    been played into the sink), 8 kHz mono through parec, with the time each
    chunk arrived. The sink renders in blocks, so sample n was played at
    about clock(n) = n / 8000 + the least (arrival - samples so far / 8000)
    of the chunks around it; the error is about one block of the sink."""

    RATE = 8000

    def __init__(self, pulse, source, latency_ms=10):
        self.proc = subprocess.Popen(
            ["parec", "--raw", f"--device={source}", f"--rate={self.RATE}", "--channels=1", "--format=s16le",
             f"--latency-msec={latency_ms}"],
            env=pulse.client_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.data = bytearray()
        self.reads = []  # (arrival, samples so far)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            t = time.time()
            self.data += chunk
            self.reads.append((t, len(self.data) // 2))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self._thread.join()
        self.samples = array.array("h", bytes(self.data[:len(self.data) // 2 * 2]))
        return self.samples

    def clock(self, n, span=3.0):
        """The time sample n was played (time.time())."""
        t_n = None
        for t, c in self.reads:
            if c >= n:
                t_n = t
                break
        if t_n is None:
            return None
        return n / self.RATE + min(t - c / self.RATE for t, c in self.reads if abs(t - t_n) <= span)


def tone_share(samples, rate, hz, seconds=0.1):
    """Per segment of SECONDS, the share of the segment's energy at HZ
    (Goertzel): near 1 for a clean tone, lower where the tone has a gap or
    a jump, near 0 for silence or another sound."""
    n = int(rate * seconds)
    k = 2 * math.cos(2 * math.pi * hz / rate)
    out = []
    for start in range(0, len(samples) - n + 1, n):
        s1 = s2 = 0.0
        energy = 0.0
        for x in samples[start:start + n]:
            s1, s2 = x + k * s1 - s2, s1
            energy += x * x
        power = s1 * s1 + s2 * s2 - k * s1 * s2  # |X(hz)|^2
        out.append(round(min(1.0, 2 * power / n / energy), 3) if energy > n * 100 else 0.0)
    return out


def tone_check(samples, rate, hz, skip=1.0):
    """How much of a recording is the tone: the share of its 100 ms
    segments (but the first and last SKIP seconds) that are mostly the tone
    (at least half their energy) and clean (at least 90 %), and the gaps of
    silence in it per minute."""
    t = tone_share(samples, rate, hz)
    t = t[int(skip * 10):len(t) - int(skip * 10)]
    if not t:
        return {"segments": 0, "mostly": 0.0, "clean": 0.0, "gaps_per_min": None}
    # Gaps: 5 ms or more of silence inside the tone (an underrun, a lost frame).
    inner = samples[int(skip * rate):len(samples) - int(skip * rate)]
    gaps = quiet = 0
    for x in inner:
        if -50 < x < 50:
            quiet += 1
            if quiet == rate // 200:
                gaps += 1
        else:
            quiet = 0
    return {"segments": len(t), "mostly": round(sum(1 for x in t if x >= 0.5) / len(t), 3),
            "clean": round(sum(1 for x in t if x >= 0.9) / len(t), 3),
            "gaps_per_min": round(gaps / (len(inner) / rate) * 60, 1)}


def click_onsets(samples, rate, threshold, gap=1.0):
    """Sample indexes where |x| first passes the threshold, at least GAP
    seconds after the previous one."""
    out = []
    last = -10 * rate
    for i, x in enumerate(samples):
        if (x > threshold or x < -threshold) and i - last >= gap * rate:
            out.append(i)
            last = i
    return out


def rtp_clicks(packets, threshold):
    """The clicks in PCMU packets: for each, the time its packet arrived plus
    the click's place in the packet (when it could have been played at the
    earliest)."""
    out = []
    last = -1e9
    for t, _, _, data in packets:
        r = rtp_payload(data)
        if not r or r[0] != 0:
            continue
        for k, b in enumerate(r[1]):
            x = ULAW[b]
            if (x > threshold or x < -threshold) and t + k / 8000 - last >= 1.0:
                last = t + k / 8000
                out.append(last)
                break
    return out


def start_lost_ms(sent, samples, click_threshold, block=40):
    """Of the far end's audio from its first sound up to its first click
    (PCMU packets SENT in arrival order), the milliseconds the speaker's
    recording SAMPLES never played: that stretch's length in the packets
    less the speaker's 5 ms blocks with sound from its first sound up to
    the click (a gap inside counts as lost). None when either has no first
    sound or click."""
    stream = [ULAW[b] for _, _, _, data in sent for r in [rtp_payload(data)] if r and r[0] == 0 for b in r[1]]

    def first(xs, threshold, start=0):
        return next((i for i in range(start, len(xs)) if abs(xs[i]) > threshold), None)

    i0 = first(stream, TONE_AMPLITUDE // 2)
    ic = None if i0 is None else first(stream, CLICK_AMPLITUDE // 2, i0)
    j0 = first(samples, TONE_AMPLITUDE // 2)
    jc = None if j0 is None else first(samples, click_threshold, j0)
    if None in (i0, ic, j0, jc):
        return None
    heard = sum(block for k in range(j0, jc, block)
                if max(abs(x) for x in samples[k:min(k + block, jc)]) > TONE_AMPLITUDE // 4)
    return round((ic - i0 - min(heard, jc - j0)) * 1000 / Monitor.RATE, 1)


def playout_delays(sent, monitor, threshold, limit=1.5):
    """For each click sent, the time until it was played into the sink
    (seconds), or None when no click was played within LIMIT."""
    played = [monitor.clock(n) for n in click_onsets(monitor.samples, Monitor.RATE, threshold)]
    played = [t for t in played if t is not None]
    out = []
    for t in sent:
        d = next((p - t for p in played if t - 0.005 <= p < t + limit), None)
        out.append(None if d is None else round(d, 4))
    return out
