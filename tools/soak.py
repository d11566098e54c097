#!/usr/bin/env python3
"""Daemon soak: a seeded schedule of status-bit edges and V2 crossings is driven into the
simulated board while the daemon runs with all three monitors. At the end:

- the states the daemon read (the trace) pass through every state of the schedule, so every
  watchdog rising edge and every V2 crossing of the schedule is one command run;
- an independent model of the monitors, fed with the readings the daemon took, predicts for
  each tick which commands run; every command must have run in exactly the predicted tick
  (each records the trace length at its start) and the log must hold the predicted lines;
- descriptors, resident memory outside the heap, threads and child processes are what they
  were after start-up (VmRSS is reported too; the heap is the simulator's, see
  tovikrel.proc_rss_outside_heap).

Usage: soak.py --bin-dir build-rel/bin --seconds 180 [--seed N] [--report FILE]
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tovikrel as rel  # noqa: E402

V2_MIN = 11.5
STATUS_PWR = 0x01
STATUS_WDOG = 0x10


def v2_volts(raw, calib):
    return rel.linear(raw, calib)


def schedule(rng, seconds):
    """(status, v2 raw, hold seconds) steps; each state is held for more than a tick."""
    steps = []
    total = 0.0
    while total < seconds:
        status = rng.choice([0x00, STATUS_PWR, STATUS_WDOG, STATUS_PWR | STATUS_WDOG])
        status |= rng.choice([0, 0, 0, 0x02, 0x04, 0x08, 0x20, 0x40, 0x80])  # other bits
        # Near the threshold (198 = 11.48 V, 199 = 11.54 V) most of the time.
        v2 = rng.choice([198, 199, rng.randint(150, 198), rng.randint(199, 260)])
        hold = rng.uniform(2.0, 3.5)
        steps.append((status, v2, hold))
        total += hold
    return steps


def model(readings, calib_v2, v2_min):
    """Expected (tick index, tag, log text) per event, from the readings the daemon took."""
    events = []
    pwr_flag, pwr_act, below, wdog_act = 1, 0, 0, 0
    minimum = rel.f32(v2_min)
    for tick, r in enumerate(readings):
        if pwr_flag == 1:
            if pwr_act == 0 and (r.status & STATUS_PWR):
                pwr_act = 1
                events.append((tick, "P", "Power on/off triggered"))
            else:
                pwr_act = 0
        v = v2_volts(r.raw[1], calib_v2)
        if below == 0 and v < minimum:
            below = 1
            events.append((tick, "B", "V2+ < minimum=%f" % v))
        elif below == 1 and v >= minimum:
            below = 0
            events.append((tick, "A", "V2+ >= minumim=%f" % v))
        if wdog_act == 0 and (r.status & STATUS_WDOG):
            wdog_act = 1
            events.append((tick, "W", "Watchdog signalled"))
        elif wdog_act == 1 and not (r.status & STATUS_WDOG):
            wdog_act = 0
    return events


def collapse(states):
    out = []
    for s in states:
        if not out or out[-1] != s:
            out.append(s)
    return out


def snapshot(pid):
    return {"fds": rel.proc_fds(pid), "vmrss_kb": rel.proc_status(pid, "VmRSS"),
            "threads": rel.proc_status(pid, "Threads"),
            "children": rel.proc_children(pid), "rss_outside_heap_kb": rel.proc_rss_outside_heap(pid)}


def set_board(bins, state, **keys):
    rel.sim_cmd(bins, "set", "--state", state, *["%s=%s" % kv for kv in keys.items()])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--report")
    ap.add_argument("--keep", action="store_true", help="keep the state directory")
    ap.add_argument("--rss-slack-kb", type=int, default=0)
    args = ap.parse_args()
    bins = rel.Bins(args.bin_dir)
    rng = random.Random(args.seed)
    state = tempfile.mkdtemp(prefix="tovik-soak-")
    events_file = os.path.join(state, "events")
    trace_file = os.path.join(state, "trace")
    failures = []
    pid = None
    try:
        rel.sim_cmd(bins, "init", "--state", state, "--force")
        set_board(bins, state, status="0x00", v2="207")
        open(trace_file, "a").close()
        cmd = lambda tag: "echo %s $(wc -l < %s) >> %s" % (tag, trace_file, events_file)
        argv = [bins.power, "0", "-pwrm=1", cmd("P"), "-v2min=%g" % V2_MIN, cmd("B"), cmd("A"),
                "-wdm=0", cmd("W"), "-d"]
        start = rel.run_program([bins.sim, "run", "--state", state, "--"] + argv,
                                dict(os.environ), timeout=20)
        if start.status != 0:
            raise SystemExit("daemon start failed: %r %r" % (start.status, start.err))
        found = rel.wait_until(lambda: any(r.text == "Monitor started\n"
                                           for r in rel.read_log(state)), 10)
        if not found:
            raise SystemExit("no 'Monitor started' in the log")
        pid = next(r.pid for r in rel.read_log(state) if r.text == "Monitor started\n")
        # Start-up is over once the first tick has read the board.
        rel.wait_until(lambda: any(x.cmd == 32 for x in rel.xfers(rel.read_trace(state))), 5)
        # Every event and every command once before the baseline, so that what the first
        # use of a path maps in (a page of the C library, say) is not counted as growth.
        warmup = [(0x11, 190, 2.5), (0x00, 207, 2.5), (0x11, 190, 2.5), (0x00, 207, 2.5)]
        steps = warmup + schedule(rng, args.seconds)
        samples = []
        base = None
        t0 = time.monotonic()
        next_sample = t0
        for index, (status, v2, hold) in enumerate(steps):
            if index == len(warmup):
                base = snapshot(pid)
                t0 = time.monotonic()
                next_sample = t0
            set_board(bins, state, status="0x%02x" % status, v2=str(v2))
            end = time.monotonic() + hold
            while time.monotonic() < end:
                if time.monotonic() >= next_sample:
                    samples.append((round(time.monotonic() - t0), rel.proc_status(pid, "VmRSS"),
                                    rel.proc_rss_outside_heap(pid)))
                    next_sample += 60
                time.sleep(min(0.2, max(0.0, end - time.monotonic())))
            if not rel.alive(pid):
                failures.append("daemon died during the soak")
                break
        set_board(bins, state, status="0x00", v2="207")
        time.sleep(2.5)  # the last state seen, no command left running
        final = snapshot(pid)
        elapsed = time.monotonic() - t0
        rel.terminate(pid)
        if not rel.wait_until(lambda: not rel.alive(pid), 10):
            failures.append("daemon still running 10 s after SIGTERM")
            rel.kill_hard(pid)

        # Resources: the same as after start-up.
        for key in ("fds", "threads", "children"):
            if base[key] != final[key]:
                failures.append("%s after start-up %s, at the end %s" % (key, base[key], final[key]))
        rss = "rss_outside_heap_kb"
        if final[rss] is None or base[rss] is None or final[rss] - base[rss] > args.rss_slack_kb:
            failures.append("resident memory outside the heap grew from %s to %s kB" %
                            (base[rss], final[rss]))

        # What the daemon read, tick by tick.
        trace = rel.read_trace(state)
        daemon_x = [x for x in rel.xfers(trace) if x.pid == pid]
        reads = [x for x in daemon_x if x.cmd == 32 and x.rw == "R"]
        bad = [x for x in daemon_x if x.err != 0]
        if bad:
            failures.append("failed transfers: %s" % bad[:3])
        calib_reply = [x for x in daemon_x if x.cmd == 24 and x.rw == "R"]
        if len(calib_reply) != 6:
            failures.append("daemon read %d calibrations, not 6" % len(calib_reply))
        _, zero, span = rel.calib_from_reply(calib_reply[1].data)
        readings = [rel.decode_readings(x.data) for x in reads]
        tick_lines = [x.line for x in reads]

        # Every scheduled edge was seen: each signal (bit 0, bit 4, V2 below the minimum) went
        # through the schedule's values in order. The two keys of a step are set one after
        # the other, so a tick may see a step's new status with the previous V2; each signal
        # taken alone has no such intermediate.
        minimum = rel.f32(V2_MIN)
        seen = [(r.status & 0x01, r.status & 0x10, v2_volts(r.raw[1], (zero, span)) < minimum)
                for r in readings]
        plan = [(0, 0, False)] + [(s & 0x01, s & 0x10, v2_volts(v, (zero, span)) < minimum)
                                  for s, v, _ in steps] + [(0, 0, False)]
        for index, name in enumerate(("power on/off bit", "watchdog bit", "V2 below")):
            observed = collapse([state[index] for state in seen])
            planned = collapse([state[index] for state in plan])
            if observed != planned:
                failures.append("the daemon did not see every change of the %s (%d seen, %d "
                                "planned)" % (name, len(observed), len(planned)))

        # Commands: in the predicted tick, in order, and as often as the schedule's edges say.
        expected = model(readings, (zero, span), V2_MIN)
        ran = []
        if os.path.exists(events_file):
            with open(events_file) as f:
                for line in f:
                    tag, length = line.split()
                    before = [i for i, l in enumerate(tick_lines) if l <= int(length)]
                    ran.append((before[-1] if before else -1, tag))
        if [(t, g) for t, g, _ in expected] != ran:
            diff = next((i for i, (a, b) in enumerate(zip(expected, ran)) if a[:2] != b), None)
            failures.append("commands differ from the model: %d expected, %d ran, first at %s"
                            % (len(expected), len(ran), diff))
        daemon_log = [r.text for r in rel.read_log(state) if r.kind == "syslog" and r.pid == pid]
        daemon_log, outcomes = rel.split_command_outcomes(daemon_log, rel.program_texts())
        wrong = rel.check_command_outcomes(outcomes, len(ran), rel.program_texts())
        if wrong:
            failures.append(wrong)
        want_log = ["Monitor started\n"] + [text for _, _, text in expected] + ["Monitor stopped\n"]
        if daemon_log != want_log:
            failures.append("log differs from the model (%d lines, %d expected)"
                            % (len(daemon_log), len(want_log)))
        exits = [s for p, s in rel.read_exits(state) if p == pid]
        if exits != [0]:
            failures.append("daemon exits %s, expected [0]" % exits)

        wdog = collapse([state[1] for state in plan])
        below_plan = collapse([state[2] for state in plan])
        wd_edges = sum(1 for a, b in zip(wdog, wdog[1:]) if not a and b)
        falls = sum(1 for a, b in zip(below_plan, below_plan[1:]) if not a and b)
        rises = sum(1 for a, b in zip(below_plan, below_plan[1:]) if a and not b)
        count = lambda tag: sum(1 for _, g in ran if g == tag)
        if (count("W"), count("B"), count("A")) != (wd_edges, falls, rises):
            failures.append("edges of the schedule %s, commands %s" %
                            ((wd_edges, falls, rises), (count("W"), count("B"), count("A"))))
        report = {
            "seed": args.seed, "seconds": round(elapsed, 1), "steps": len(steps),
            "ticks": len(readings), "commands": {t: count(t) for t in "PBAW"},
            "schedule_edges": {"watchdog_rising": wd_edges, "v2_falls": falls, "v2_rises": rises},
            "after_startup": {"fds": len(base["fds"] or []), "vmrss_kb": base["vmrss_kb"],
                              "threads": base["threads"], "children": len(base["children"]),
                              rss: base[rss]},
            "at_end": {"fds": len(final["fds"] or []), "vmrss_kb": final["vmrss_kb"],
                       "threads": final["threads"], "children": len(final["children"]),
                       rss: final[rss]},
            "vmrss_samples": samples, "failures": failures,
        }
    finally:
        if pid is not None and rel.alive(pid):
            rel.kill_hard(pid)
        if not args.keep:
            shutil.rmtree(state, ignore_errors=True)
    text = json.dumps(report, indent=1)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text + "\n")
    print("soak: %s" % ("FAILED" if failures else "passed"), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
