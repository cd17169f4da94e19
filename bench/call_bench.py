#!/usr/bin/python3
"""CPU of a call in the whole program beside baresip's, run by hand.

Starts on 127.0.0.1 a kamailio registrar (the e2e fixture on ports of the
bench's own block) and a user-mode PulseAudio server with null devices: the
program's speaker, baresip's speaker, and a microphone that plays a 1 kHz
tone with a click every 2 s (an agent speaking; --silent-mic: silence).
Then, REPS times, for each case (sound-server set-up x codec x audio
processing on or off, in an order that turns with each repetition):

  - the set-up (--setups): "plain", the microphone's tone fed by pacat at
    its default latency (the source hands it over in large fragments) and
    the program's streams as it asks for them; "low", as a low-latency
    server runs a USB headset: the tone fed at --mic-latency ms (pacat
    --latency-msec) and the program's record and playback streams at
    --stream-latency ms whatever it asks (PULSE_LATENCY_MSEC, which
    libpulse puts in place of the stream's own buffer attributes);

  - baresip 1.0 registered as 1002, only the case's codec, answering by
    itself and sending a 440 Hz tone (with a click every 2 s on PCMU), its
    player ALSA's pulse device (paced by its null sink);
  - the program as a user runs it: `sip-phone -headless` with a fresh home,
    the PulseAudio backend, default settings but for "aec"/"ns"/"agc" when
    audio processing is off, a launch link for 1001 and a web page
    connected, which dials 1002;
  - after SETTLE seconds of the established call, both processes' CPU
    (utime + stime from /proc/PID/stat) over the same WINDOW seconds, and
    the program's wake-ups (times its threads were scheduled in) and CPU by
    thread name;
  - then, the call still up, RTT round trips of each control (--rtt,
    RTT_GAP ms apart, in turns of 50): the program's "system.getState" on a
    page's WebSocket of the script's own, baresip's "reginfo" on its
    ctrl_tcp socket;
  - proof that audio flowed: the RTP counts the program logs at the end of
    the call, and the share of each second that is the expected tone at the
    program's speaker (440 Hz) and at baresip's (1 kHz, through the
    program's audio processing);
  - on PCMU the playout delay the program adds: from each click's packet
    on the loopback interface (kernel time) to the click at the program's
    null speaker (parec of its monitor); and the same for baresip, from the
    clicks of the program's microphone tone. baresip's first click comes
    --first-click s into its audio: its delay is the call's start, reported
    apart from the steady delay of the clicks after it; the delay of the
    first click 2 s or more into the far end's audio, the delay 2 s into
    the call; and what the playout took out (the ring's trims, from the
    program's log);
  - with --slow-start MS, a sound server slow to start a stream (a USB or
    Bluetooth headset waking): as the call's streams open the server holds
    every stream for MS ms (SIGSTOP), so that the far end's first words
    wait in the program's playout.

  bench/call_bench.py [build-dir] [--reps N] [--window S] [--codecs PCMU,G722,opus] [--apm on,off]
                      [--setups plain,low] [--slow-start MS]
  bench/call_bench.py --report bench/results/call-....json

Prints per case the medians of the two CPU figures (s of CPU per minute of
call), the median of the ratios ours/baresip (each measured in the same
window), and the machine's load; writes everything as JSON (--out, by
default bench/results/call-<commit>-<time>.json). The packet tap needs
CAP_NET_RAW (root); without it the delay is left out.
"""

import re
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchpeers import CLICK_AMPLITUDE, TONE_AMPLITUDE, TONE_HZ, Baresip, BaresipCtrl, Bench, Load, Monitor, Page, Phone, Tap, \
    WsProbe, between, load_range, media_stats, percentile, playout_delays, read_text, round_trips, rtp_clicks, \
    start_lost_ms,     snapshot, tone_check, write_wav

MIC_TONE_HZ = 1000
APM_OFF = {"audio": {"aec": False, "ns": False, "agc": False}}
STREAMS_OPEN = "msg=音频设备已打开"


def one_call(exe, kam_port, work, pulse, setup, codec, apm, args):
    low = setup == "low"
    feed = None if args.silent_mic else pulse.feed("micsrc", MIC_TONE_HZ, clicks=True,
                                                   latency_ms=args.mic_latency if low else None)
    baresip = Baresip(work, kam_port, pulse, args.settle + args.window + 60, codec, clicks=codec == "PCMU",
                      first_click=args.first_click)
    phone = page = None
    taps = []
    monitors = []
    try:
        baresip.wait_registered()
        env = dict(pulse.env, **({"PULSE_LATENCY_MSEC": str(args.stream_latency)} if low else {}))
        phone = Phone(exe, work, kam_port, env, settings=None if apm else APM_OFF)
        phone.wait_ready()
        phone.wait_registered()
        page = Page(phone.ws_port, phone.home / "page.err")
        page.connect()
        if codec == "PCMU" and not args.no_delay:
            # baresip's packets to the program, and the program's to baresip.
            taps = [Tap(*baresip.rtp_ports), Tap(*baresip.rtp_ports, to=True)]
        monitors = [Monitor(pulse, sink + ".monitor", args.monitor_latency) for sink in ("spk", "bsink")]
        # The speakers' null sinks keep time with the monitors before the call starts.
        settled = {sink: pulse.wait_sink_settled(sink) for sink in ("spk", "bsink")}
        # A slow stream start: the server holds every stream as the call's open.
        opened = read_text(phone.log).count(STREAMS_OPEN)
        stall = pulse.stall_when(lambda: read_text(phone.log).count(STREAMS_OPEN) > opened, args.slow_start)
        call_id = page.request(1, "call.dial", {"target": "1002"})["callId"]
        page.event("call.established")
        if stall:
            stall.join()
        time.sleep(args.settle)

        load = Load()
        ours0, theirs0 = snapshot(phone.pid), snapshot(baresip.pid)
        time.sleep(args.window)
        ours, theirs = between(ours0, snapshot(phone.pid)), between(theirs0, snapshot(baresip.pid))
        r = {"setup": setup, "codec": codec, "apm": apm, "load": load.end(), "sink_latency_at_dial_ms": settled,
             "slow_start_ms": args.slow_start}
        if args.rtt:
            # After the CPU window, so that the requests' own cost stays out of it.
            r["rtt_ms"] = control_round_trips(phone, baresip, args)

        page.request(2, "call.hangup", {"callId": call_id})
        page.event("call.terminated")
        packets = [t.stop() for t in taps]
        taps = []
        spk, far = (m.stop() for m in monitors)
        if args.keep:
            for name, samples in (("speaker", spk), ("far-end", far)):
                write_wav(phone.home / f"{name}.wav", Monitor.RATE, samples)
        page.close()
        page = None
        r["exit_code"] = phone.terminate()
        r["ours"], r["baresip"] = ours, theirs
        r["ratio"] = round(ours["cpu_s"] / theirs["cpu_s"], 3) if theirs["cpu_s"] > 0 else None
        log = read_text(phone.log)
        r["media"] = media_stats(log)
        r["streams"] = stream_buffers(log)
        r["cuts"] = playout_cuts(log)
        # The tones through the call (the recordings began before the dial).
        r["tone_ours"] = tone_check(spk, Monitor.RATE, TONE_HZ, skip=2.0)
        r["tone_baresip"] = tone_check(far, Monitor.RATE, MIC_TONE_HZ, skip=2.0)
        if packets:
            # Each side's playout delay: from a click's packet to the click at that side's speaker.
            for key, sent, monitor, samples in (("delay_s", packets[0], monitors[0], spk),
                                                ("delay_baresip_s", packets[1], monitors[1], far)):
                peak = max((abs(x) for x in samples), default=0)
                clicks = rtp_clicks(sent, CLICK_AMPLITUDE // 2)
                threshold = max(peak // 2, 3 * CLICK_AMPLITUDE // 8)
                r[key] = playout_delays(clicks, monitor, threshold)
                if key == "delay_s" and sent and clicks:
                    # Where the first click came in the far end's audio (from its first packet).
                    r["first_click_at_s"] = round(clicks[0] - sent[0][0], 4)
                    # The delay 2 s into the call: of the first click from then on.
                    late = [d for c, d in zip(clicks, r[key]) if c - sent[0][0] >= 2.0]
                    r["delay_at_2s_ms"] = None if not late or late[0] is None else round(1000 * late[0], 1)
                    if r[key] and r[key][0] is not None:
                        # What the speaker left out of the far end's audio before that click.
                        r["start_lost_ms"] = start_lost_ms(sent, samples, threshold)
                if key == "delay_s" and sent:
                    # From the far end's first packet to the first sound at the speaker.
                    first = next((i for i, x in enumerate(samples) if abs(x) > TONE_AMPLITUDE // 2), None)
                    at = None if first is None else monitor.clock(first)
                    r["first_audio_s"] = None if at is None else round(at - sent[0][0], 4)
        return r
    finally:
        for t in taps:
            t.stop()
        for m in monitors:
            if m.proc.poll() is None:
                m.stop()
        if page:
            page.close()
        if phone:
            phone.kill()
        baresip.stop()
        if feed:
            pulse.stop_feed(feed)


def control_round_trips(phone, baresip, args):
    """While the call is up: the program's web control answering
    "system.getState" to a page of its own, and baresip's control socket
    answering "reginfo", taking turns; each round trip in ms."""
    probe, ctrl = WsProbe(phone.ws_port), BaresipCtrl(baresip.ctrl_port)
    try:
        def ours():
            took, msg = probe.request("system.getState")
            if not msg.get("ok"):
                raise RuntimeError(f"system.getState failed: {msg}")
            return took, msg

        def theirs():
            took, msg = ctrl.request("reginfo")
            if not msg.get("ok"):
                raise RuntimeError(f"baresip's reginfo failed: {msg}")
            return took, msg

        a, b = round_trips(ours, theirs, args.rtt, args.rtt_gap / 1000)
        return {"ours": a, "baresip": b}
    finally:
        probe.close()
        ctrl.close()


def rtt_summary(rs, who):
    got = [x for r in rs for x in r.get("rtt_ms", {}).get(who, [])]
    return {"n": len(got), "p50": percentile(got, 50), "p99": percentile(got, 99), "max": max(got, default=None)}


def audio_ok(r):
    """Packets came and went, and the tone played at the program's speaker
    for most of the call."""
    return bool(r["media"]) and r["media"]["rx"] > 0 and r["media"]["tx"] > 0 and r["tone_ours"]["mostly"] >= 0.5


def case_name(r):
    return f"{r.get('setup', 'plain')} {r['codec']} apm {'on' if r['apm'] else 'off'}"


def stream_buffers(log):
    """How the sound server handed the call's streams over, from the
    program's log: the buffer attributes it gave them (bytes, at the
    stream's start) and, at the stream's end, the counts of 20 ms periods,
    record callbacks, record fragments with their bytes, and playback
    requests."""
    out = {}
    for line in ("音频流缓冲", "音频流回调统计"):
        m = re.search(f"msg={line} (.*)", log)
        if m:
            out.update({k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m[1])})
    if out.get("fragments"):
        out["fragment_avg_bytes"] = round(out["fragmentBytes"] / out["fragments"])
    return out or None


def playout_cuts(log):
    """What the playout took out, from the program's log: the ring's trims
    (a warning, at most one each 10 s, with the samples that write dropped)
    and the device reads' runs that took a backlog back (debug lines, when
    the log has them)."""
    trims = [int(x) for x in re.findall(r"msg=播放缓冲超深已截断\S* 丢弃样本=(\d+)", log)]
    runs = [int(x) for x in re.findall(r"msg=播放积压已排空 丢弃样本=(\d+)", log)]
    return {"trims": len(trims), "trim_samples": sum(trims), "backlog_runs": len(runs), "backlog_samples": sum(runs)}


def summarise(calls):
    out = {}
    for r in calls:
        out.setdefault(case_name(r), []).append(r)
    return {case: {
        "ours_cpu_s_per_min": statistics.median(r["ours"]["cpu_s_per_min"] for r in rs),
        "baresip_cpu_s_per_min": statistics.median(r["baresip"]["cpu_s_per_min"] for r in rs),
        "ratio": statistics.median(r["ratio"] for r in rs if r["ratio"] is not None),
        "ratios": [r["ratio"] for r in rs],
        "ours_wakeups_per_s": statistics.median(r["ours"]["wakeups_per_s"] for r in rs),
        "baresip_wakeups_per_s": statistics.median(r["baresip"]["wakeups_per_s"] for r in rs),
        "ours_threads": statistics.median(r["ours"]["threads"] for r in rs),
        "baresip_threads": statistics.median(r["baresip"]["threads"] for r in rs),
        "audio_ok": sum(1 for r in rs if audio_ok(r)), "calls": len(rs),
        "tone_clean_ours": statistics.median(r["tone_ours"]["clean"] for r in rs),
        "tone_clean_baresip": statistics.median(r["tone_baresip"]["clean"] for r in rs),
        "gaps_per_min_ours": statistics.median(r["tone_ours"].get("gaps_per_min") or 0 for r in rs),
        "gaps_per_min_baresip": statistics.median(r["tone_baresip"].get("gaps_per_min") or 0 for r in rs),
        # The first click (the call's start) apart from the rest (steady).
        "delay_ms_by_call": [median_ms(r["delay_s"][1:] if "first_click_at_s" in r else r["delay_s"])
                             for r in rs if r.get("delay_s") is not None],
        "first_delay_ms_by_call": [first_ms(r) for r in rs if r.get("delay_s") is not None and "first_click_at_s" in r],
        "start_lost_ms_by_call": [r.get("start_lost_ms") for r in rs
                                  if r.get("delay_s") is not None and "first_click_at_s" in r],
        "delay_at_2s_ms_by_call": [r.get("delay_at_2s_ms") for r in rs if r.get("delay_s") is not None],
        "cuts_by_call": [(r.get("cuts") or {}).get("trims", 0) for r in rs],
        "baresip_delay_ms_by_call": [median_ms(r.get("delay_baresip_s")) for r in rs
                                     if r.get("delay_baresip_s") is not None],
        "rtt_ms_ours": rtt_summary(rs, "ours"),
        "rtt_ms_baresip": rtt_summary(rs, "baresip"),
    } for case, rs in out.items()}


def first_ms(r):
    """The first click's delay in ms, when it came in the call's first second."""
    d = r["delay_s"][0] if r["delay_s"] else None
    return None if d is None or r.get("first_click_at_s", 9) > 1.0 else round(1000 * d, 1)


def median_ms(delays):
    got = [d for d in delays if d is not None]
    return round(1000 * statistics.median(got), 1) if got else None


def report(doc):
    m = doc["meta"]
    lines = [f"{m['commit']} (src {m['src_commit']}, {m['when']}), {m['cpus']} CPUs: {m['reps']} repetitions of "
             f"{m['window']:.0f} s, {load_range([r['load'] for r in doc['calls']])}",
             "", f"{'case':<22}{'ours s/min':>11}{'baresip s/min':>14}{'ours/baresip':>13}  {'ratios':<22}"
             f"{'wakeups/s ours/bs':>18}{'audio ok':>10}{'clean at ours/bs':>18}{'gaps/min':>12}  playout delay ms (median per call) [the first click's; ms lost before it] {{2 s in}} cuts"]
    for case, s in doc["summary"].items():
        ratios = ", ".join(f"{x:.2f}" for x in s["ratios"] if x is not None)
        delay = ", ".join("-" if d is None else f"{d:.0f}" for d in s["delay_ms_by_call"]) or "-"
        if s.get("first_delay_ms_by_call"):
            delay += " [start " + ", ".join("-" if d is None else f"{d:.0f}" for d in s["first_delay_ms_by_call"])
            if any(x is not None for x in s.get("start_lost_ms_by_call", [])):
                delay += "; lost before it " + ", ".join("-" if x is None else f"{x:.0f}"
                                                        for x in s["start_lost_ms_by_call"])
            delay += "]"
        if any(d is not None for d in s.get("delay_at_2s_ms_by_call", [])):
            delay += " {2 s in " + ", ".join("-" if d is None else f"{d:.0f}" for d in s["delay_at_2s_ms_by_call"]) + "}"
        if any(s.get("cuts_by_call", [])):
            delay += " cuts " + ", ".join(str(c) for c in s["cuts_by_call"])
        if s.get("baresip_delay_ms_by_call"):
            delay += " (baresip " + ", ".join("-" if d is None else f"{d:.0f}"
                                              for d in s["baresip_delay_ms_by_call"]) + ")"
        lines.append(f"{case:<22}{s['ours_cpu_s_per_min']:>11.3f}{s['baresip_cpu_s_per_min']:>14.3f}"
                     f"{s['ratio']:>12.2f}x  {ratios:<22}{s['ours_wakeups_per_s']:>10.0f} / {s['baresip_wakeups_per_s']:<5.0f}"
                     f"{s['audio_ok']:>4}/{s['calls']:<5}{100 * s['tone_clean_ours']:>8.0f} / {100 * s['tone_clean_baresip']:<3.0f} %"
                     f"{s.get('gaps_per_min_ours', 0):>6.0f} / {s.get('gaps_per_min_baresip', 0):<4.0f}  {delay}")
    summary = doc["summary"]
    for setup, codec in dict.fromkeys((r.get("setup", "plain"), r["codec"]) for r in doc["calls"]):
        on, off = summary.get(f"{setup} {codec} apm on"), summary.get(f"{setup} {codec} apm off")
        if on and off:
            # In units of baresip's call measured beside each, which weighs the load out.
            share = on["ratio"] - off["ratio"]
            bs = statistics.median([on["baresip_cpu_s_per_min"], off["baresip_cpu_s_per_min"]])
            lines.append(f"audio processing's own cost, {setup} {codec} (ratio on - off): {share:.2f}x baresip's "
                         f"call (which runs none), about {share * bs:.3f} s/min")
    streams = {}
    for r in doc["calls"]:
        if r.get("streams"):
            streams.setdefault(r.get("setup", "plain"), r["streams"])
    if streams:
        lines += ["", "the buffer attributes the server gave the program's streams (bytes; the first call of each set-up):"]
        for setup, attrs in streams.items():
            lines.append(f"  {setup:<6}" + ", ".join(f"{k} {v}" for k, v in attrs.items()))
    rtt = [(case, s["rtt_ms_ours"], s["rtt_ms_baresip"]) for case, s in summary.items()
           if s.get("rtt_ms_ours", {}).get("n")]
    if rtt:
        lines += ["", "control round trip during the call, ms (the program's \"system.getState\" over its web control / "
                      "baresip's \"reginfo\" over ctrl_tcp; all the case's calls together):"]
        for case, a, b in rtt:
            lines.append(f"  {case:<22}p50 {a['p50']:.3f} / {b['p50']:.3f} ({a['p50'] / b['p50']:.2f}x), "
                         f"p99 {a['p99']:.3f} / {b['p99']:.3f} ({a['p99'] / b['p99']:.2f}x), "
                         f"max {a['max']:.3f} / {b['max']:.3f}, {a['n']} each")
    lines += ["", "the program's CPU by thread name (s/min, median over the calls of each case; the top 5):"]
    cases = {}
    for r in doc["calls"]:
        cases.setdefault(case_name(r), []).append(r["ours"]["by_thread"])
    for case, runs in cases.items():
        names = {n for b in runs for n in b}
        med = {n: statistics.median(b.get(n, {"cpu_s_per_min": 0})["cpu_s_per_min"] for b in runs) for n in names}
        top = sorted(med.items(), key=lambda kv: -kv[1])[:5]
        lines.append(f"  {case:<22}" + ", ".join(f"{n} {v:.3f}" for n, v in top))
    bad = [f"{case_name(r)}: exit {r['exit_code']}" for r in doc["calls"] if r["exit_code"] != 0]
    bad += [f"{case_name(r)}: tried twice ({r['retried']})" for r in doc["calls"] if "retried" in r]
    bad += [f"{case_name(r)}: audio check failed (tone {r['tone_ours']}, RTP {r['media']})"
            for r in doc["calls"] if not audio_ok(r)]
    if bad:
        lines += ["", "NOT AS EXPECTED:"] + ["  " + b for b in bad]
    return "\n".join(lines)


def main():
    bench = Bench("call", __doc__, report, ("kamailio", "kamcmd", "baresip", "pulseaudio", "pactl", "parec", "pacat"))
    bench.add("--reps", type=int, default=3)
    bench.add("--window", type=float, default=30.0, help="seconds of call measured")
    bench.add("--settle", type=float, default=3.0, help="seconds of call before the window")
    bench.add("--codecs", default="PCMU,G722,opus")
    bench.add("--apm", default="on,off", help="audio processing: on (the default settings), off, or both")
    bench.add("--no-delay", action="store_true", help="no packet tap, no playout delay")
    bench.add("--first-click", type=float, default=0.1,
              help="seconds into baresip's audio of its first click (the call's start)")
    bench.add("--monitor-latency", type=int, default=10,
              help="ms of latency parec asks of the monitors (the null sinks then render in blocks that long)")
    bench.add("--rtt", type=int, default=300,
              help="control round trips of each side after the CPU window (0: none)")
    bench.add("--rtt-gap", type=float, default=5.0, help="ms between two round trips (a page asks now and then)")
    bench.add("--silent-mic", action="store_true", help="the program's microphone silent (no 1 kHz tone)")
    bench.add("--slow-start", type=int, default=0,
              help="ms the sound server holds every stream as the call's streams open (a slow stream start, "
                   "a headset waking); 0: none")
    bench.add("--setups", default="plain,low",
              help="sound-server set-ups: plain (the microphone fed in large fragments), low (low latency)")
    bench.add("--mic-latency", type=int, default=20, help="low set-up: ms of latency of the microphone's feed")
    bench.add("--stream-latency", type=int, default=20,
              help="low set-up: ms of latency the program's streams get (PULSE_LATENCY_MSEC)")
    args = bench.parse()
    codecs = args.codecs.split(",")
    for c in codecs:
        if c not in ("PCMU", "PCMA", "G722", "opus"):
            sys.exit(f"unknown codec {c} (PCMU, PCMA, G722, opus)")
    setups = args.setups.split(",")
    for x in setups:
        if x not in ("plain", "low"):
            sys.exit(f"unknown set-up {x} (plain, low)")
    cases = [(x, c, a == "on") for x in setups for c in codecs for a in args.apm.split(",")]
    if not args.no_delay:
        try:
            Tap(0, 0).stop()
        except RuntimeError as e:
            print(f"no playout delay: {e}", file=sys.stderr)
            args.no_delay = True
    calls = []
    with bench.peers() as (work, kam_port, pulse):
        for rep in range(args.reps):
            turn = rep % len(cases)
            for setup, codec, apm in cases[turn:] + cases[:turn]:
                try:
                    r = one_call(bench.exe, kam_port, work, pulse, setup, codec, apm, args)
                except RuntimeError as e:
                    # One more try on a call that failed (the report counts it); a second failure stops.
                    print(f"rep {rep + 1} {setup} {codec}: {e}; once more", file=sys.stderr)
                    r = one_call(bench.exe, kam_port, work, pulse, setup, codec, apm, args)
                    r["retried"] = str(e)
                calls.append(r)
                print(f"rep {rep + 1}/{args.reps} {case_name(r)}: ours "
                      f"{r['ours']['cpu_s_per_min']:.3f} s/min, baresip {r['baresip']['cpu_s_per_min']:.3f} s/min, "
                      f"ratio {r['ratio']}, machine {r['load']['machine_busy_pct']:.0f} % busy", file=sys.stderr)
    bench.finish({"meta": {"reps": args.reps, "window": args.window, "settle": args.settle,
                           "silent_mic": args.silent_mic, "rtt": args.rtt, "rtt_gap_ms": args.rtt_gap,
                           "setups": setups, "mic_latency_ms": args.mic_latency,
                           "stream_latency_ms": args.stream_latency, "first_click_s": args.first_click,
                           "slow_start_ms": args.slow_start}, "calls": calls, "summary": summarise(calls)})


if __name__ == "__main__":
    main()
