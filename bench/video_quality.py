"""The picture a far end decodes from the program's VP8 RTP, against the
built-in test pattern the program sent: PSNR through FFmpeg's own decoder
and psnr filter.

The packets come from a Tap (benchpeers) on the far end's RTP ports; the
VP8 payload (RFC 7741) of the largest stream of dynamic payload type is put
back into frames, written as IVF and decoded by ffmpeg. The reference is
the pattern as src/video/test_pattern.cpp draws it: colour bars over a dark
band in which a white marker moves; each decoded frame is compared with the
pattern whose marker stands where that frame shows it (the marker's place
tells the frame's time, which is not what is measured here)."""

import struct
import subprocess
import threading
from pathlib import Path

# BT.601 limited-range Y, Cb, Cr of the bars, left to right (as the program draws them).
BARS = ((235, 128, 128), (210, 16, 146), (170, 166, 16), (145, 54, 34), (106, 202, 222), (81, 90, 240),
        (41, 240, 110), (16, 128, 128))
BAND_Y = 32
MARKER_Y = 235


class Pattern:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.band_h = min(max(h // 16, 4), h // 4)
        self.mark_w = max(w // 16, 4)
        bars_y = bytes(BARS[8 * x // w][0] for x in range(w))
        band = bytes([BAND_Y]) * w
        self.y = bytearray(bars_y * (h - self.band_h) + band * self.band_h)
        cw = w // 2
        rows_u, rows_v = bytearray(), bytearray()
        for r in range(h // 2):
            bars = 2 * r < h - self.band_h
            rows_u += bytes(BARS[16 * c // w][1] if bars else 128 for c in range(cw))
            rows_v += bytes(BARS[16 * c // w][2] if bars else 128 for c in range(cw))
        self.uv = bytes(rows_u + rows_v)

    def frame(self, x0):
        """The pattern's planes (yuv420p) with the marker at X0."""
        y = bytearray(self.y)
        x1 = min(x0 + self.mark_w, self.w)
        for row in range(self.h - self.band_h, self.h):
            y[row * self.w + x0:row * self.w + x1] = bytes([MARKER_Y]) * (x1 - x0)
        return bytes(y) + self.uv

    def marker_at(self, row):
        """Where the marker stands in a decoded band ROW (Y): the window of
        its width with the most light."""
        n = self.mark_w
        best = s = sum(row[:n])
        at = 0
        for x in range(1, self.w - n + 1):
            s += row[x + n - 1] - row[x - 1]
            if s > best:
                best, at = s, x
        return at


def vp8_frames(packets):
    """The VP8 frames (RTP timestamp, bytes) of the largest RTP stream of
    dynamic payload type among PACKETS (UDP payloads), in order; a frame
    with a missing packet is left out. Also the count of those."""
    streams = {}
    for p in packets:
        if len(p) < 12 or p[0] >> 6 != 2 or (p[1] & 0x7f) < 96:
            continue  # not RTP, or audio / RTCP
        ssrc = struct.unpack("!I", p[8:12])[0]
        streams.setdefault((ssrc, p[1] & 0x7f), []).append(p)
    if not streams:
        return [], 0
    rtp = max(streams.values(), key=len)
    by_ts = {}
    for p in rtp:
        seq, ts = struct.unpack("!HI", p[2:8])
        at = 12 + 4 * (p[0] & 0x0f)
        if p[0] & 0x10:
            at += 4 + 4 * struct.unpack("!H", p[at + 2:at + 4])[0]
        end = len(p) - (p[-1] if p[0] & 0x20 else 0)
        d = p[at:end]
        if not d:
            continue  # padding alone
        # The payload descriptor: X, then I (picture id of 7 or 15 bits), L, T/K.
        i = 1
        if d[0] & 0x80:
            ext = d[1]
            i = 2
            if ext & 0x80:
                i += 2 if d[i] & 0x80 else 1
            if ext & 0x40:
                i += 1
            if ext & 0x30:
                i += 1
        start = bool(d[0] & 0x10) and d[0] & 0x07 == 0
        by_ts.setdefault(ts, []).append((seq, start, bool(p[1] & 0x80), d[i:]))
    frames, broken = [], 0
    first = min(by_ts)
    for ts in sorted(by_ts, key=lambda t: (t - first) & 0xffffffff):
        parts = sorted(by_ts[ts], key=lambda x: (x[0] - by_ts[ts][0][0] + 0x8000) & 0xffff)
        whole = parts[0][1] and parts[-1][2] and all(
            (b[0] - a[0]) & 0xffff == 1 for a, b in zip(parts, parts[1:]))
        if whole:
            frames.append(((ts - first) & 0xffffffff, b"".join(x[3] for x in parts)))
        else:
            broken += 1
    return frames, broken


def write_ivf(path, frames, w, h):
    with open(path, "wb") as f:
        f.write(b"DKIF" + struct.pack("<HH4sHHIIII", 0, 32, b"VP80", w, h, 90000, 1, len(frames), 0))
        for ts, data in frames:
            f.write(struct.pack("<IQ", len(data), ts) + data)


def psnr(packets, w, h, fps, work):
    """PSNR (dB: y, u, v, all; and the least of a frame's) of the decoded
    picture against the pattern, the frames whole and decoded, or None
    without a VP8 frame."""
    frames, broken = vp8_frames(packets)
    if not frames:
        return None
    ivf = Path(work) / "received.ivf"
    write_ivf(ivf, frames, w, h)
    pat = Pattern(w, h)
    band_row = h - pat.band_h // 2
    rows = subprocess.run(["ffmpeg", "-v", "error", "-i", str(ivf), "-fps_mode", "passthrough",
                           "-vf", f"format=gray,crop={w}:1:0:{band_row}", "-f", "rawvideo", "-"],
                          capture_output=True, check=True).stdout
    decoded = len(rows) // w
    size = w * h * 3 // 2
    # The decoded frames against the pattern, both numbered at the call's rate.
    ff = subprocess.Popen(["ffmpeg", "-v", "info", "-nostats", "-i", str(ivf), "-f", "rawvideo",
                           "-pix_fmt", "yuv420p", "-s", f"{w}x{h}", "-r", str(fps), "-i", "pipe:0",
                           "-lavfi", f"[0:v]setpts=N/({fps}*TB)[a];[1:v]setpts=N/({fps}*TB)[b];[a][b]psnr=stats_file="
                           + str(Path(work) / "psnr.log"), "-f", "null", "-"],
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def feed():
        try:
            for n in range(decoded):
                ff.stdin.write(pat.frame(pat.marker_at(rows[n * w:(n + 1) * w])))
        except BrokenPipeError:
            pass
        ff.stdin.close()

    writer = threading.Thread(target=feed)
    writer.start()
    err = ff.stderr.read().decode(errors="replace")
    writer.join()
    ff.wait()
    per_frame = []
    for line in (Path(work) / "psnr.log").read_text().splitlines():
        fields = dict(kv.split(":", 1) for kv in line.split() if ":" in kv)
        if "psnr_avg" in fields:
            per_frame.append(float(fields["psnr_avg"]))
    summary = next((line for line in err.splitlines() if "PSNR y:" in line), "")
    fig = dict(kv.split(":", 1) for kv in summary[summary.find("PSNR ") + 5:].split() if ":" in kv)

    def db(key):
        v = fig.get(key)
        return None if v is None else (float("inf") if v == "inf" else float(v))

    return {"y": db("y"), "u": db("u"), "v": db("v"), "all": db("average"),
            "least_frame": min(per_frame) if per_frame else None,
            "frames": len(frames) + broken, "frames_whole": len(frames), "frames_decoded": decoded,
            "frames_compared": len(per_frame)}
