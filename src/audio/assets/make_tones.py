#!/usr/bin/env python3
"""Writes the five built-in tones (8 kHz, mono, 16-bit PCM WAV).

Run once when a tone changes; the WAV files are committed and compiled
into the program.
"""
import math
import struct
import sys

RATE = 8000


def wav(path, samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    hdr += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
    hdr += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(hdr + data)


def sine(freq, n, peak, fade=40):
    raw = []
    for i in range(n):
        e = 1.0
        if i < fade:
            e = i / fade
        elif i >= n - fade:
            e = (n - 1 - i) / fade
        raw.append(e * math.sin(2 * math.pi * freq * i / RATE))
    # scale so that the loudest sample actually reaches the peak
    top = max(abs(x) for x in raw)
    return [int(peak * x / top) for x in raw]


def ringtone():
    n = 23992
    out = [0] * n
    bursts = [(0.005, 0.500), (0.590, 1.090)]
    raw = []
    for i in range(n):
        t = i / RATE
        on = any(a <= t < b for a, b in bursts)
        if not on:
            raw.append(0.0)
            continue
        # A warbling ringer: the two main tones alternate at 16 Hz, each
        # with a little of its second harmonic.
        w = 0.5 + 0.5 * math.sin(2 * math.pi * 16 * t)
        s = w * (math.sin(2 * math.pi * 940 * t) + 0.25 * math.sin(2 * math.pi * 1880 * t))
        s += (1 - w) * (math.sin(2 * math.pi * 1180 * t) + 0.25 * math.sin(2 * math.pi * 2360 * t))
        # 5 ms fades at the burst edges
        for a, b in bursts:
            if a <= t < b:
                s *= min(1.0, (t - a) / 0.005, (b - t) / 0.005)
        raw.append(s)
    peak = max(abs(x) for x in raw)
    for i, x in enumerate(raw):
        out[i] = int(13500 * x / peak)
    return out


def main(folder):
    wav(folder + "/ringtone.wav", ringtone())
    wav(folder + "/ringback.wav", sine(425, 8000, 8200) + [0] * 32000)
    wav(folder + "/busy.wav", sine(425, 1600, 8200))
    wav(folder + "/hangup.wav", sine(1200, 1600, 4100))
    wav(folder + "/beep.wav", sine(800, 2400, 12500))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
