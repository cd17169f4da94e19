#!/usr/bin/env python3
"""Playout delay the program adds, click in RTP to click at the sound server.

baresip (1002, answering by itself) sends a click every second over G.711;
each call is dialled from the program's web page as in process_bench.py.
The time a click's RTP packet reaches the program's RTP port on lo (an
AF_PACKET socket, kernel timestamps; needs root) is set against the time the
click shows on the monitor of the user-mode PulseAudio null speaker (parec
at 5 ms latency; the chunk's arrival dates its samples, so a figure may be a
few ms late). Prints the median, min and max per call.

    bench/playout_delay.py build 5 8      # 5 calls of 8 s
"""
import array
import audioop  # noqa: deprecated in 3.13; Debian 12 has 3.11
import os
import re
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import benchpeers as pb  # noqa: E402  (the peers the benchmarks share)

RATE = 8000
LOUD = 12000

def clicks_wav(path, seconds):
    n = int(RATE * seconds)
    a = array.array('h', bytes(2 * n))
    for s in range(RATE, n, RATE):
        for k in range(40):
            a[s + k] = 30000 if k % 2 == 0 else -30000
    with wave.open(str(path), 'wb') as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE); w.writeframes(a.tobytes())

class Sniffer(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.s.bind(('lo', 0))
        self.s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
        self.s.settimeout(0.5)
        self.port = None
        self.onsets = []
        self.stop = False
        self.prev_loud = False
    def run(self):
        while not self.stop:
            try:
                data, anc, _, _ = self.s.recvmsg(4096, 1024)
            except socket.timeout:
                continue
            t = None
            for lvl, typ, d in anc:
                if lvl == socket.SOL_SOCKET and typ == 35:
                    sec, ns = struct.unpack('qq', d[:16]); t = sec + ns / 1e9
            if t is None or len(data) < 14 + 20 + 8 + 12:
                continue
            ip = data[14:]
            if ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            ihl = (ip[0] & 15) * 4
            udp = ip[ihl:]
            dport = struct.unpack('!H', udp[2:4])[0]
            if self.port is None or dport != self.port:
                continue
            rtp = udp[8:]
            if rtp[0] >> 6 != 2:
                continue
            pt = rtp[1] & 0x7f
            if pt not in (0, 8):
                continue
            pcm = (audioop.ulaw2lin if pt == 0 else audioop.alaw2lin)(bytes(rtp[12:]), 2)
            x = array.array('h', pcm)
            j = next((i for i, v in enumerate(x) if abs(v) > LOUD), None)
            if j is not None and not self.prev_loud:
                self.onsets.append(t + j / RATE)
            self.prev_loud = j is not None

class Monitor(threading.Thread):
    def __init__(self, env):
        super().__init__(daemon=True)
        self.p = subprocess.Popen(['parec', '-d', 'spk.monitor', '--rate=8000', '--channels=1', '--format=s16le',
                                   '--latency-msec=5', '--raw'], env=dict(os.environ, **env), stdout=subprocess.PIPE)
        self.onsets = []
        self.last_loud = -1e9
    def run(self):
        while True:
            chunk = self.p.stdout.read1(640) if hasattr(self.p.stdout, 'read1') else self.p.stdout.read(320)
            t = time.time()
            if not chunk:
                return
            x = array.array('h', chunk[:len(chunk) // 2 * 2])
            for i, v in enumerate(x):
                if abs(v) > LOUD:
                    ts = t - (len(x) - i) / RATE
                    if ts - self.last_loud > 0.5:
                        self.onsets.append(ts)
                    self.last_loud = ts
    def close(self):
        self.p.terminate()

def one_call(exe, kam_port, work, pulse, seconds):
    phone = pb.Phone(exe, work, kam_port, pulse.env)
    sn = Sniffer(); sn.start()
    mon = Monitor(pulse.env); mon.start()
    try:
        phone.wait_ready(); phone.wait_registered()
        page = pb.Page(phone.ws_port, phone.home / 'page.err'); page.connect()
        cid = page.request(1, 'call.dial', {'target': '1002'})['callId']
        page.event('call.established')
        out = subprocess.run(['ss', '-uanp'], capture_output=True, text=True).stdout
        mine = set()
        for line in out.splitlines():
            if f'pid={phone.pid},' in line:
                m = re.search(r':(\d+)\s', line.split()[3] + ' ')
                if m:
                    mine.add(int(m.group(1)))
        rtp = [p for p in mine if p % 2 == 0 and p + 1 in mine]
        sn.port = rtp[-1]
        time.sleep(seconds)
        page.request(2, 'call.hangup', {'callId': cid}); page.event('call.terminated')
        page.close()
        phone.terminate()
    finally:
        sn.stop = True; mon.close(); phone.kill()
    delays = []
    for tm in mon.onsets:
        before = [tr for tr in sn.onsets if tr <= tm]
        if before and tm - before[-1] < 0.9:
            delays.append((tm - before[-1]) * 1000)
    return delays

def main():
    exe_build, calls, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    exe = Path(exe_build) / 'src' / 'app' / 'sip-phone'
    work = Path(tempfile.mkdtemp(prefix='click-bench-'))
    kam, kam_port = pb.start_kamailio(work)
    pulse = baresip = None
    try:
        pulse = pb.Pulse(work)
        baresip = pb.Baresip(work, kam_port, pulse, calls * (seconds + 20) + 60)
        clicks_wav(baresip.dir / 'tone.wav', calls * (seconds + 20) + 60)
        if not pb.wait_for(lambda: 'AoR: 1002' in pb.locations(work), 15, 0.1):
            raise RuntimeError('baresip did not register')
        for i in range(calls):
            d = one_call(exe, kam_port, work, pulse, seconds)
            med = statistics.median(d) if d else float('nan')
            print(f'call {i + 1}: {len(d)} clicks, delay ms median {med:.1f} min {min(d, default=0):.1f} max {max(d, default=0):.1f}', flush=True)
    finally:
        for peer in (baresip, pulse):
            if peer:
                peer.stop()
        pb.stop_group(kam)
        subprocess.run(['rm', '-rf', str(work)])

if __name__ == '__main__':
    main()
