#!/usr/bin/python3
"""CPU of a video call in the whole program, beside baresip's, run by hand.

Starts on 127.0.0.1 a kamailio registrar (the e2e fixture with WITH_VIDEO,
on ports of the bench's own block: a dial to "sip:1002@...;vc=NAME" offers
only the video codec NAME) and a user-mode PulseAudio server with null
devices. Then, REPS times, for each video codec (VP8, H264; --codecs), a
640x480 25 fps call of 1024 kbit/s (--size, --fps, --kbps), PCMU audio:

  - ours to ours: two programs as a user runs them (`sip-phone -headless`,
    fresh homes, the PulseAudio backend, the built-in test pattern as
    camera at the call's size and rate), 1001 and 1002, each with a web
    page connected; 1001's page dials 1002 with video, 1002's page answers
    with video;
  - ours to baresip (the codecs baresip 1.0 has: VP8, VP9): the program as
    1001 dials baresip 1002 with video; baresip answers by itself, its
    camera and display fakevideo's at the same size, rate and bitrate;
  - after SETTLE seconds of the established call, both processes' CPU
    (utime + stime from /proc/PID/stat) over the same WINDOW seconds;
  - proof that video flowed both ways: each program's log names the
    encoder it made at the call's size and the size of the picture it
    decoded; baresip's names the size it receives.

  bench/video_call_bench.py [build-dir] [--reps N] [--window S] [--codecs VP8,H264]
  bench/video_call_bench.py --report bench/results/videocall-....json

Prints per codec the medians of the CPU figures (s of CPU per minute of
call) of both ends of each call and, beside baresip, the median of the
ratios ours/baresip (each measured in the same window), and the machine's
load; writes everything as JSON (--out, by default
bench/results/videocall-<commit>-<time>.json).
"""

import re
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import BARESIP_VIDEO_CODECS, Baresip, Bench, Load, Page, Phone, Tap, between, load_range, \
    read_text, snapshot
from video_quality import psnr

CODECS = ("VP8", "VP9", "H264", "H263-1998")


def video_settings(args):
    return {"video": {"cameraId": "builtin:test-pattern", "width": args.width, "height": args.height,
                      "fps": args.fps, "bitrateKbps": args.kbps}}


def our_video(phone, args):
    """What a program's log says of the call's video: its encoder's codec
    and size, and the size of the first picture it decoded."""
    log = read_text(phone.log)
    enc = re.search(r"msg=视频编码器已就绪 codec=(\S+) .*?编码=(\d+)x(\d+)", log)
    dec = re.search(r"msg=对端视频尺寸 w=(\d+) h=(\d+)", log)
    return {"encoder": f"{enc[1]} {enc[2]}x{enc[3]}" if enc else None,
            "decoded": f"{dec[1]}x{dec[2]}" if dec else None}


def video_ok(v, codec, args):
    size = f"{args.width}x{args.height}"
    return v["encoder"] == f"{codec} {size}" and v["decoded"] == size


def measure(pids, args):
    """Both processes' figures over the same window, after the settle time."""
    time.sleep(args.settle)
    load = Load()
    before = [snapshot(p) for p in pids]
    time.sleep(args.window)
    after = [snapshot(p) for p in pids]
    return [between(a, b) for a, b in zip(before, after)], load.end()


def target(kam_port, codec):
    return f"sip:1002@127.0.0.1:{kam_port};vc={codec}"


def ours_to_ours(exe, kam_port, work, pulse, codec, args):
    phones, pages = [], []
    try:
        for user in ("1001", "1002"):
            phone = Phone(exe, work, kam_port, pulse.env, settings=video_settings(args), user=user)
            phones.append(phone)
            phone.wait_ready()
            phone.wait_registered()
            page = Page(phone.ws_port, phone.home / "page.err")
            pages.append(page)
            page.connect()
        caller, callee = pages
        call_id = caller.request(1, "call.dial", {"target": target(kam_port, codec), "video": True})["callId"]
        incoming = callee.event("call.incoming")
        callee_id = (incoming.get("data") or incoming)["callId"]
        callee.request(1, "call.answer", {"callId": callee_id, "video": True})
        caller.event("call.established")
        (caller_fig, callee_fig), load = measure([p.pid for p in phones], args)
        caller.request(2, "call.hangup", {"callId": call_id})
        caller.event("call.terminated")
        callee.event("call.terminated")
        r = {"codec": codec, "pair": "ours-ours", "load": load, "caller": caller_fig, "callee": callee_fig,
             "video_caller": our_video(phones[0], args), "video_callee": our_video(phones[1], args)}
        for page in pages:
            page.close()
        pages = []
        r["exit_codes"] = [p.terminate() for p in phones]
        r["video_ok"] = video_ok(r["video_caller"], codec, args) and video_ok(r["video_callee"], codec, args)
        return r
    finally:
        for page in pages:
            page.close()
        for phone in phones:
            phone.kill()


def ours_to_baresip(exe, kam_port, work, pulse, codec, args):
    video = {"codec": codec, "width": args.width, "height": args.height, "fps": args.fps, "kbps": args.kbps}
    baresip = Baresip(work, kam_port, pulse, args.settle + args.window + 60, "PCMU", video=video)
    phone = page = tap = None
    try:
        baresip.wait_registered()
        phone = Phone(exe, work, kam_port, pulse.env, settings=video_settings(args))
        phone.wait_ready()
        phone.wait_registered()
        page = Page(phone.ws_port, phone.home / "page.err")
        page.connect()
        # The program's packets to baresip, from the call's first (its first frame is a key frame).
        tap = Tap(*baresip.rtp_ports, to=True) if args.psnr else None
        call_id = page.request(1, "call.dial", {"target": target(kam_port, codec), "video": True})["callId"]
        page.event("call.established")
        (ours, theirs), load = measure([phone.pid, baresip.pid], args)
        page.request(2, "call.hangup", {"callId": call_id})
        page.event("call.terminated")
        page.close()
        page = None
        packets = tap.stop() if tap else []
        tap = None
        r = {"codec": codec, "pair": "ours-baresip", "load": load, "ours": ours, "baresip": theirs,
             "video_ours": our_video(phone, args)}
        r["exit_codes"] = [phone.terminate()]
        size = f"receiving with resolution {args.width} x {args.height}"
        r["video_baresip"] = size in read_text(baresip.log)
        r["video_ok"] = video_ok(r["video_ours"], codec, args) and r["video_baresip"]
        r["ratio"] = round(ours["cpu_s"] / theirs["cpu_s"], 3) if theirs["cpu_s"] > 0 else None
        if codec == "VP8" and args.psnr:
            # After the window: what baresip's decoder makes of the program's frames.
            r["picture"] = psnr([p[3] for p in packets], args.width, args.height, args.fps, baresip.dir)
        return r
    finally:
        if tap:
            tap.stop()
        if page:
            page.close()
        if phone:
            phone.kill()
        baresip.stop()


def summarise(calls):
    out = {}
    for r in calls:
        out.setdefault(r["codec"], {}).setdefault(r["pair"], []).append(r)
    summary = {}
    for codec, pairs in out.items():
        s = {}
        if "ours-ours" in pairs:
            rs = pairs["ours-ours"]
            s["ours_ours"] = {
                "caller_cpu_s_per_min": statistics.median(r["caller"]["cpu_s_per_min"] for r in rs),
                "callee_cpu_s_per_min": statistics.median(r["callee"]["cpu_s_per_min"] for r in rs),
                "video_ok": sum(1 for r in rs if r["video_ok"]), "calls": len(rs)}
        if "ours-baresip" in pairs:
            rs = pairs["ours-baresip"]
            s["ours_baresip"] = {
                "ours_cpu_s_per_min": statistics.median(r["ours"]["cpu_s_per_min"] for r in rs),
                "baresip_cpu_s_per_min": statistics.median(r["baresip"]["cpu_s_per_min"] for r in rs),
                "ratio": statistics.median(r["ratio"] for r in rs if r["ratio"] is not None),
                "ratios": [r["ratio"] for r in rs],
                "psnr_db": [r["picture"]["all"] for r in rs if r.get("picture")],
                "psnr_y_db": [r["picture"]["y"] for r in rs if r.get("picture")],
                "video_ok": sum(1 for r in rs if r["video_ok"]), "calls": len(rs)}
        summary[codec] = s
    return summary


def report(doc):
    m = doc["meta"]
    lines = [f"{m['commit']} (src {m['src_commit']}, {m['when']}), {m['cpus']} CPUs: {m['width']}x{m['height']} "
             f"{m['fps']} fps {m['kbps']} kbit/s, {m['reps']} repetitions of {m['window']:.0f} s, "
             f"{load_range([r['load'] for r in doc['calls']])}",
             "", "CPU s per minute of call (median):",
             f"{'codec':<11}{'ours->ours caller':>18}{'callee':>8}{'video':>7}   {'ours->baresip ours':>18}"
             f"{'baresip':>9}{'ours/baresip':>14}  {'ratios':<18}{'video':>6}"]
    for codec, s in doc["summary"].items():
        line = f"{codec:<11}"
        if "ours_ours" in s:
            o = s["ours_ours"]
            line += f"{o['caller_cpu_s_per_min']:>18.2f}{o['callee_cpu_s_per_min']:>8.2f}{o['video_ok']:>4}/{o['calls']:<2}"
        else:
            line += f"{'-':>18}{'-':>8}{'':>7}"
        if "ours_baresip" in s:
            b = s["ours_baresip"]
            ratios = ", ".join(f"{x:.2f}" for x in b["ratios"] if x is not None)
            line += (f"   {b['ours_cpu_s_per_min']:>18.2f}{b['baresip_cpu_s_per_min']:>9.2f}{b['ratio']:>13.2f}x"
                     f"  {ratios:<18}{b['video_ok']:>3}/{b['calls']}")
        else:
            line += f"   {'-':>18}{'-':>9}{'-':>14}  (baresip 1.0 has no {codec})"
        lines.append(line)
    lines += ["", "the program's CPU by thread name (s/min, median over the calls of each case; the top 5):"]
    cases = {}
    for r in doc["calls"]:
        for who in ("caller", "callee", "ours"):
            if who in r:
                cases.setdefault(f"{r['codec']} {r['pair']} {who}", []).append(r[who]["by_thread"])
    for case, runs in cases.items():
        names = {n for b in runs for n in b}
        med = {n: statistics.median(b.get(n, {"cpu_s_per_min": 0})["cpu_s_per_min"] for b in runs) for n in names}
        top = sorted(med.items(), key=lambda kv: -kv[1])[:5]
        lines.append(f"  {case:<28}" + ", ".join(f"{n} {v:.2f}" for n, v in top))
    pictures = [(r["codec"], r["picture"]) for r in doc["calls"] if r.get("picture")]
    if pictures:
        lines += ["", "the picture baresip receives, decoded, against the test pattern sent (PSNR dB, each call):"]
        for codec, p in pictures:
            lines.append(f"  {codec:<9} all {p['all']:.2f}, y {p['y']:.2f}, u {p['u']:.2f}, v {p['v']:.2f}, "
                         f"least frame {p['least_frame']:.2f}; frames {p['frames_compared']} compared, "
                         f"{p['frames_decoded']} decoded, {p['frames_whole']} of {p['frames']} whole")
    bad = [f"{r['codec']} {r['pair']}: exit {r['exit_codes']}" for r in doc["calls"] if any(r["exit_codes"])]
    bad += [f"{r['codec']} {r['pair']}: tried twice ({r['retried']})" for r in doc["calls"] if "retried" in r]
    bad += [f"{r['codec']} {r['pair']}: video check failed ({ {k: v for k, v in r.items() if k.startswith('video_')} })"
            for r in doc["calls"] if not r["video_ok"]]
    if bad:
        lines += ["", "NOT AS EXPECTED:"] + ["  " + b for b in bad]
    return "\n".join(lines)


def main():
    bench = Bench("videocall", __doc__, report, ("kamailio", "kamcmd", "baresip", "pulseaudio", "pactl"))
    bench.add("--reps", type=int, default=1)
    bench.add("--window", type=float, default=20.0, help="seconds of call measured")
    bench.add("--settle", type=float, default=3.0, help="seconds of call before the window")
    bench.add("--codecs", default="VP8,H264")
    bench.add("--size", default="640x480")
    bench.add("--fps", type=int, default=25)
    bench.add("--kbps", type=int, default=1024)
    bench.add("--no-baresip", action="store_true", help="only ours to ours")
    bench.add("--no-psnr", dest="psnr", action="store_false",
              help="no picture quality at baresip (it reads packets on the loopback interface: root)")
    args = bench.parse()
    args.width, args.height = (int(x) for x in args.size.split("x"))
    codecs = args.codecs.split(",")
    for c in codecs:
        if c not in CODECS:
            sys.exit(f"unknown codec {c} ({', '.join(CODECS)})")
    cases = [(c, "ours-ours") for c in codecs]
    cases += [(c, "ours-baresip") for c in codecs if c in BARESIP_VIDEO_CODECS and not args.no_baresip]
    run = {"ours-ours": ours_to_ours, "ours-baresip": ours_to_baresip}
    calls = []
    with bench.peers(defines=("WITH_VIDEO",)) as (work, kam_port, pulse):
        for rep in range(args.reps):
            turn = rep % len(cases)
            for codec, pair in cases[turn:] + cases[:turn]:
                try:
                    r = run[pair](bench.exe, kam_port, work, pulse, codec, args)
                except RuntimeError as e:
                    # One more try on a call that failed (the report counts it); a second failure stops.
                    print(f"rep {rep + 1} {codec} {pair}: {e}; once more", file=sys.stderr)
                    r = run[pair](bench.exe, kam_port, work, pulse, codec, args)
                    r["retried"] = str(e)
                calls.append(r)
                figures = (f"caller {r['caller']['cpu_s_per_min']:.2f}, callee {r['callee']['cpu_s_per_min']:.2f}"
                           if pair == "ours-ours" else
                           f"ours {r['ours']['cpu_s_per_min']:.2f}, baresip {r['baresip']['cpu_s_per_min']:.2f}, "
                           f"ratio {r['ratio']}")
                print(f"rep {rep + 1}/{args.reps} {codec} {pair}: {figures} s/min, video "
                      f"{'ok' if r['video_ok'] else 'NOT ok'}, machine {r['load']['machine_busy_pct']:.0f} % busy",
                      file=sys.stderr)
    bench.finish({"meta": {"reps": args.reps, "window": args.window, "settle": args.settle, "width": args.width,
                           "height": args.height, "fps": args.fps, "kbps": args.kbps},
                  "calls": calls, "summary": summarise(calls)})


if __name__ == "__main__":
    main()
