#!/usr/bin/env python3
"""Board-fault fuzzing: the real program against a simulated board in chaos mode (a seeded
share of the transfers fails with a random errno, comes back short, carries random bytes or a
wrong calibration echo), over the one-shot readings, the refreshed readings, the settings
paths and the daemon's start and ticks.

Every run is checked against a model of the program's steps written from its documented
behaviour, fed only with the transfers the simulator recorded:

- the transfers are the documented ones, in order, with the documented payloads; the first
  one that fails ends the run: no transfer follows it;
- the failure is reported by the step that met it: its message (with the system's text for
  the code) on the documented stream and in the log, and its exit status;
- what is displayed (the readings line) or acted on (the daemon's events and commands) is what
  the bytes encode, decoded here independently;
- no sanitizer report (ASan/UBSan logs go to files), no hang.

Usage: fault_fuzz.py --bin-dir DIR [--runs N] [--seed S] [--jobs J] [--daemon-share F]
"""

import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tovikrel as rel  # noqa: E402

T = rel.program_texts()
# " *ERROR* Incorrect board" and " *ERROR* Failed to access target board" end with the failing
# code (ENODEV for a board of another type), so that a script or a service manager sees the
# failure; --setup-exit-zero checks for status 0 instead (the unmended behaviour).
SETUP_EXIT_ZERO = False
KINDS = ["errno", "short", "bytes", "echo"]
TICKS = 5  # readings a daemon run takes unless a failure ends it first
V2_MIN = 11.5


def setup_status(code):
    return 0 if SETUP_EXIT_ZERO else code


class Mismatch(Exception):
    """The run left the documented path; the text says where."""


# ---------------------------------------------------------------------------------------
# Expected behaviour


class Flow:
    """The transfers of one process, consumed step by step."""

    def __init__(self, xs):
        self.xs = xs
        self.i = 0

    def take(self, what, cmd, rw, length, payload=None):
        if self.i >= len(self.xs):
            raise Mismatch("%s: expected %s %d, the program made no further transfer"
                           % (what, rw, cmd))
        x = self.xs[self.i]
        self.i += 1
        if (x.cmd, x.rw, x.size) != (cmd, rw, "i2c_block"):
            raise Mismatch("%s: expected %s %d, got %s %s %s" % (what, rw, cmd, x.rw, x.cmd,
                                                                x.size))
        if rw == "W" and payload is not None and x.data != bytes(payload):
            raise Mismatch("%s: sent %s, expected %s" % (what, x.data.hex(" "),
                                                         bytes(payload).hex(" ")))
        if x.err != 0:
            return x, x.err
        if len(x.data) != length:
            return x, 5
        return x, 0

    def rest(self):
        return self.xs[self.i:]


class Outcome:
    def __init__(self):
        self.out = []  # regular-expression pieces
        self.err = ""
        self.log = []
        self.status = 0

    def text(self, s):
        self.out.append(re.escape(s))


def operation_report(o, fmt, code):
    o.text("\n")
    o.err += fmt % os.strerror(code)
    o.log.append(fmt % os.strerror(code))
    o.status = code


def fixed_report(o, msg, status):
    o.err += "\n%s\n" % msg
    o.log.append(msg)
    o.status = status


def identify(flow, o):
    """Identification and construction; False when the run ends there."""
    def board_info(what):
        x, code = flow.take(what, 16, "R", 32)
        if code:
            return None, code
        info = x.data
        _, code = flow.take(what, 7, "R", 2)
        return info, code

    info, code = board_info("identification")
    if code:
        if code not in (5, 6, 121):
            o.err += T["ApTovikStrErrGetInfo"] % os.strerror(code)
        fixed_report(o, T["ApTovikStrErrBoardNotFound"], code)
        return False
    if info[1] & 0x7F != 6:
        fixed_report(o, T["ApTovikStrErrIncorrectBrd"], setup_status(19))
        return False
    info, code = board_info("construction")
    if code or info[1] & 0x7F != 6:
        fixed_report(o, T["ApTovikStrErrTargetBoard"], setup_status(code or 19))
        return False
    return True


def gpio_byte(value, polarity):
    if polarity and value < 0:
        return 0x80 | -value
    return value & 0xFF


def setup(flow, o, settings):
    """The set-up actions after construction; False when a step failed."""
    steps = []
    if "fan" in settings:
        steps.append(("fan", 33, [settings["fan"]], "ApTmStrErrSetCpuFan"))
    if "pwrd" in settings:
        off, on = settings["pwrd"]
        steps.append(("on/off", 34, list(on.to_bytes(4, "little") + off.to_bytes(4, "little")),
                      "ApTmStrErrSetOnOffDelays"))
    for what, cmd, payload, msg in steps:
        _, code = flow.take(what, cmd, "W", len(payload), payload)
        if code:
            operation_report(o, T[msg], code)
            return False
    x, code = flow.take("GPIO read", 38, "R", 6)
    if code:
        operation_report(o, T["ApTmStrErrGetGpioPins"], code)
        return False
    record = list(x.data)
    for index, value in settings.get("gpio", {}).items():
        record[index] = gpio_byte(value, index != 5)
    _, code = flow.take("GPIO write", 38, "W", 6, record)
    if code:
        operation_report(o, T["ApTmStrErrSetGpioPins"], code)
        return False
    steps = []
    if "v2" in settings:
        v = settings["v2"] & 0xFFFFFFFF
        steps.append(("V2", 35, [(v & 1) | ((v >> 1) & 1) << 1], "ApTmStrErrSetV2"))
    if "wdt" in settings:
        t, s = settings["wdt"]
        steps.append(("watchdog", 36, [t & 0xFF, s & 0xFF], "ApTmStrErrSetWatchdog"))
    if settings.get("wdr"):
        steps.append(("watchdog reset", 37, [], "ApTmStrErrResetWatchdog"))
    if settings.get("save"):
        steps.append(("save", 39, [], "ApTmStrErrSavingToEEprom"))
    for what, cmd, payload, msg in steps:
        _, code = flow.take(what, cmd, "W", len(payload), payload)
        if code:
            operation_report(o, T[msg], code)
            return False
    return True


def calibrations(flow):
    """(calibrations, 0) or (None, code) as the board's replies give them."""
    calibs = []
    for number in range(6):
        _, code = flow.take("calibration select %d" % number, 22, "W", 1, [number])
        if code:
            return None, code
        x, code = flow.take("calibration %d" % number, 24, "R", 13)
        if code:
            return None, code
        echo, zero, span = rel.calib_from_reply(x.data)
        if echo != number:
            return None, 22
        calibs.append((zero, span))
    return calibs, 0


def readings_display(flow, o, refresh_until_failure):
    o.text("\n")
    calibs, code = calibrations(flow)
    if code:
        operation_report(o, T["ApTmStrErrReadCalibs"], code)
        return
    while True:
        x, code = flow.take("readings", 32, "R", 17)
        if code:
            operation_report(o, T["ApTmStrErrReadingVolts"], code)
            return
        r = rel.decode_readings(x.data)
        o.out.append(rel.readings_line_pattern(r, rel.engineering(r, calibs)))
        if not refresh_until_failure or flow.i >= len(flow.xs):
            break
    o.text("\n")


def daemon_model(flow, ticks_out):
    """The daemon's own steps: (expected log lines, expected exit status or None if it was
    stopped by us, expected command events)."""
    lines = ["Monitor started\n"]
    events = []

    def stop(status):
        lines.append("Monitor stopped\n")
        return lines, status, events

    def board_info():
        x, code = flow.take("daemon construction", 16, "R", 32)
        if code:
            return code
        info = x.data
        _, code = flow.take("daemon construction", 7, "R", 2)
        return code or (0 if info[1] & 0x7F == 6 else 19)

    code = board_info()
    if code:
        lines.append(T["ApTovikStrErrTargetBoard"])
        return stop(setup_status(code))
    calibs, code = calibrations(flow)
    if code:
        lines.append(T["ApTmStrErrReadCalibs"] % os.strerror(code))
        return stop(code)
    _, code = flow.take("daemon GPIO read", 38, "R", 6)
    if code:
        lines.append(T["ApTmStrErrGetGpioPins"] % os.strerror(code))
        return stop(code)
    pwr_act, below, wdog_act = 0, 0, 0
    minimum = rel.f32(V2_MIN)
    tick = 0
    while flow.i < len(flow.xs):
        x, code = flow.take("tick %d" % tick, 32, "R", 17)
        if code:
            lines.append(T["ApTmStrErrReadingVolts"] % os.strerror(code))
            return stop(code)
        r = rel.decode_readings(x.data)
        ticks_out.append(x.line)
        if pwr_act == 0 and r.status & 0x01:
            pwr_act = 1
            lines.append("Power on/off triggered")
            events.append((tick, "P"))
        else:
            pwr_act = 0
        v = rel.linear(r.raw[1], calibs[1])
        if below == 0 and v < minimum:
            below = 1
            lines.append("V2+ < minimum=%f" % v)
            events.append((tick, "B"))
        elif below == 1 and v >= minimum:
            below = 0
            lines.append("V2+ >= minumim=%f" % v)
            events.append((tick, "A"))
        if wdog_act == 0 and r.status & 0x10:
            wdog_act = 1
            lines.append("Watchdog signalled")
            events.append((tick, "W"))
        elif wdog_act == 1 and not r.status & 0x10:
            wdog_act = 0
        tick += 1
    return stop(None)


# ---------------------------------------------------------------------------------------
# Runs


def chaos_key(rng, seed):
    kinds = [k for k in KINDS if rng.random() < 0.6] or [rng.choice(KINDS)]
    share = rng.choice([0.01, 0.03, 0.05, 0.1, 0.2, 0.35])
    return "seed:%d share:%g kinds:%s" % (seed, share, ",".join(kinds)), kinds


def random_settings(rng):
    s = {}
    args = ["0"]
    if rng.random() < 0.5:
        s["fan"] = rng.randint(0, 1)
        args.append("-fan=%d" % s["fan"])
    if rng.random() < 0.5:
        off, on = rng.randint(0, 4294967295), rng.randint(0, 100000)
        s["pwrd"] = (off, on)
        args += ["-pwrd=%d" % off, str(on)]
    gpio = {}
    for index, key in enumerate(["-ipv1=", "-ippwr=", "-ipwf=", "-opwr=", "-opcf=", "-oppof="]):
        if rng.random() < 0.3:
            gpio[index] = rng.randint(0 if index == 5 else -27, 27)
            args.append("%s%d" % (key, gpio[index]))
    if gpio:
        s["gpio"] = gpio
    if rng.random() < 0.5:
        s["v2"] = rng.randint(-2, 3)
        args.append("-v2=%d" % s["v2"])
    if rng.random() < 0.5:
        t, sig = rng.randint(0, 255), rng.randint(0, 255)
        s["wdt"] = (t, sig)
        args += ["-wdt=%d" % t, str(sig)]
    if rng.random() < 0.4:
        s["wdr"] = True
        args.append("-wdr")
    if rng.random() < 0.5 or len(args) == 1:
        s["save"] = True
        args.append("-save")
    return s, args


class Campaign:
    def __init__(self, bins, template):
        self.bins = bins
        self.template = template

    def fresh_state(self):
        state = tempfile.mkdtemp(prefix="tovik-ff-")
        shutil.copy(self.template, os.path.join(state, "state"))
        return state

    def env(self, state):
        env = rel.sim_env(self.bins, state)
        env["ASAN_OPTIONS"] += ":log_path=%s/sanitizer" % state
        env["UBSAN_OPTIONS"] += ":log_path=%s/sanitizer" % state
        return env

    @staticmethod
    def sanitizer_reports(state):
        return [n for n in os.listdir(state) if n.startswith("sanitizer")]

    def one_shot(self, scenario, seed, rng):
        state = self.fresh_state()
        try:
            key, kinds = chaos_key(rng, seed)
            settings, args = {}, ["0"]
            stdin = b"q"
            refresh = False
            if scenario == "settings":
                settings, args = random_settings(rng)
            elif scenario == "refresh":
                args = ["0", "-r"]
                stdin = b""
                refresh = True
                if not ({"errno", "short"} & set(kinds)):
                    key = key.replace("kinds:", "kinds:errno,")
                key = re.sub(r"share:[0-9.]+", "share:0.3", key)
            rel.sim_cmd(self.bins, "set", "--state", state, "chaos=" + key)
            r = rel.run_program([self.bins.power] + args, self.env(state), stdin=stdin,
                                timeout=30)
            xs = rel.xfers(rel.read_trace(state))
            o = Outcome()
            flow = Flow(xs)
            if identify(flow, o) and setup(flow, o, settings) and scenario != "settings":
                readings_display(flow, o, refresh)
            problems = []
            if flow.rest():
                x = flow.rest()[0]
                problems.append("transfer after the end of the documented path: %s %d" %
                                (x.rw, x.cmd))
            problems += self.compare(r, o, state)
            return scenario, key, args, problems, o.status
        except Mismatch as e:
            return scenario, key, args, [str(e)], None
        finally:
            shutil.rmtree(state, ignore_errors=True)

    def compare(self, r, o, state):
        problems = []
        if r.timed_out:
            problems.append("hung")
        if self.sanitizer_reports(state):
            problems.append("sanitizer report: %s" % open(os.path.join(
                state, self.sanitizer_reports(state)[0])).read()[:300])
        out = r.out.decode("latin-1")
        err = r.err.decode("latin-1")
        if not re.fullmatch("".join(o.out), out, re.S):
            problems.append("stdout %r" % out[:300])
        if err != o.err:
            problems.append("stderr %r, expected %r" % (err[:300], o.err))
        log = rel.syslog_texts(rel.read_log(state))
        if log != o.log:
            problems.append("log %r, expected %r" % (log, o.log))
        if r.status != o.status:
            problems.append("exit status %d, expected %d after %r" %
                            (r.status, o.status, o.log[-1] if o.log else "no report"))
        return problems

    def daemon(self, seed, rng):
        state = self.fresh_state()
        pid = None
        key = ""
        try:
            key, _ = chaos_key(rng, seed)
            status = rng.choice([0x00, 0x01, 0x10, 0x11])
            v2 = rng.choice([190, 198, 199, 207])
            rel.sim_cmd(self.bins, "set", "--state", state, "chaos=" + key,
                        "status=0x%02x" % status, "v2=%d" % v2)
            trace_file = os.path.join(state, "trace")
            events_file = os.path.join(state, "events")
            open(trace_file, "a").close()
            cmd = lambda tag: "echo %s $(wc -l < %s) >> %s" % (tag, trace_file, events_file)
            args = ["0", "-pwrm=1", cmd("P"), "-v2min=%g" % V2_MIN, cmd("B"), cmd("A"),
                    "-wdm=0", cmd("W"), "-d"]
            r = rel.run_program([self.bins.power] + args, self.env(state), timeout=30)
            problems = []
            xs_all = rel.xfers(rel.read_trace(state))
            fg = [x for x in xs_all if x.pid == r_pid(state, xs_all)]
            o = Outcome()
            flow = Flow(fg)
            started = identify(flow, o) and setup(flow, o, {})
            if flow.rest():
                problems.append("foreground transfer after its documented path")
            if not started:
                problems += self.compare(r, o, state)
                return "daemon", key, args, problems, o.status
            # The foreground's part ends with the first fork: status 0, nothing printed.
            if r.status != 0 or r.out or r.err:
                problems.append("foreground: status %d out %r err %r" % (r.status, r.out, r.err))
            if not rel.wait_until(lambda: daemon_pid(state) is not None, 10):
                problems.append("no 'Monitor started' logged")
                return "daemon", key, args, problems, None
            pid = daemon_pid(state)

            def settled():
                ended = any(p == pid for p, _ in rel.read_exits(state))
                ticks = sum(1 for x in rel.xfers(rel.read_trace(state))
                            if x.pid == pid and x.cmd == 32)
                return ended or ticks >= TICKS

            # The board changes under the daemon: edges of both status bits, V2 crossings.
            deadline = time.monotonic() + 30
            while not settled() and time.monotonic() < deadline:
                time.sleep(rng.uniform(0.3, 0.9))
                rel.sim_cmd(self.bins, "set", "--state", state,
                            "status=0x%02x" % rng.choice([0x00, 0x01, 0x10, 0x11]),
                            "v2=%d" % rng.choice([190, 198, 199, 207]))
            if not settled():
                problems.append("daemon neither ticked %d times nor ended" % TICKS)
            stopped_by_us = not any(p == pid for p, _ in rel.read_exits(state))
            if stopped_by_us:
                rel.terminate(pid)
            if not rel.wait_until(lambda: not rel.alive(pid) and
                                  any(p == pid for p, _ in rel.read_exits(state)), 10):
                problems.append("daemon did not end")
                rel.kill_hard(pid)
            xs = [x for x in rel.xfers(rel.read_trace(state)) if x.pid == pid]
            flow = Flow(xs)
            ticks = []
            want_log, want_status, want_events = daemon_model(flow, ticks)
            if flow.rest():
                x = flow.rest()[0]
                problems.append("daemon transfer after its failing step: %s %d" % (x.rw, x.cmd))
            got_log = [l.text for l in rel.read_log(state) if l.kind == "syslog" and l.pid == pid]
            others = [l.text for l in rel.read_log(state) if l.kind == "syslog" and l.pid != pid]
            if others:
                problems.append("logged outside the daemon: %r" % others)
            got_log, outcomes = rel.split_command_outcomes(got_log, T)
            if got_log != want_log:
                problems.append("daemon log %r, expected %r" % (got_log, want_log))
            exits = [s for p, s in rel.read_exits(state) if p == pid]
            expected_exit = 0 if want_status is None else want_status
            if want_status is None and not stopped_by_us:
                problems.append("daemon ended by itself without a failing step")
            if want_status is not None and stopped_by_us:
                problems.append("daemon kept running after a failing step")
            if exits != [expected_exit]:
                problems.append("daemon exit %s, expected [%d] after %r" %
                                (exits, expected_exit, want_log[-2] if len(want_log) > 1 else ""))
            ran = []
            if os.path.exists(events_file):
                for line in open(events_file):
                    tag, length = line.split()
                    before = [i for i, l in enumerate(ticks) if l <= int(length)]
                    ran.append((before[-1] if before else -1, tag))
            if ran != want_events:
                problems.append("commands %s, expected %s" % (ran, want_events))
            wrong = rel.check_command_outcomes(outcomes, len(ran), T)
            if wrong:
                problems.append(wrong)
            if self.sanitizer_reports(state):
                problems.append("sanitizer report")
            return "daemon", key, args, problems, expected_exit
        except Mismatch as e:
            return "daemon", key, [], [str(e)], None
        finally:
            if pid is not None and rel.alive(pid):
                rel.kill_hard(pid)
            shutil.rmtree(state, ignore_errors=True)


def daemon_pid(state):
    for l in rel.read_log(state):
        if l.kind == "syslog" and l.text == "Monitor started\n":
            return l.pid
    return None


def r_pid(state, xs):
    """The foreground process: the one that made the first transfer."""
    return xs[0].pid if xs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--runs", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--daemon-share", type=float, default=0.1)
    ap.add_argument("--refresh-share", type=float, default=0.03)
    ap.add_argument("--show", type=int, default=10)
    ap.add_argument("--setup-exit-zero", action="store_true")
    args = ap.parse_args()
    global SETUP_EXIT_ZERO
    SETUP_EXIT_ZERO = args.setup_exit_zero
    bins = rel.Bins(args.bin_dir)
    work = tempfile.mkdtemp(prefix="tovik-ff-tmpl-")
    rel.sim_cmd(bins, "init", "--state", work, "--force")
    campaign = Campaign(bins, os.path.join(work, "state"))
    master = random.Random(args.seed)
    plan = []
    for i in range(args.runs):
        u = master.random()
        kind = ("daemon" if u < args.daemon_share else
                "refresh" if u < args.daemon_share + args.refresh_share else
                master.choice(["readings", "settings"]))
        plan.append((kind, master.randrange(1 << 32), master.randrange(1 << 32)))

    def execute(item):
        kind, chaos_seed, run_seed = item
        rng = random.Random(run_seed)
        if kind == "daemon":
            return campaign.daemon(chaos_seed, rng)
        return campaign.one_shot(kind, chaos_seed, rng)

    t0 = time.monotonic()
    counts = collections.Counter()
    statuses = collections.Counter()
    faults = collections.defaultdict(list)
    daemons = [p for p in plan if p[0] == "daemon"]
    others = [p for p in plan if p[0] != "daemon"]
    with concurrent.futures.ThreadPoolExecutor(max(args.jobs * 4, 8)) as slow, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as fast:
        futures = [slow.submit(execute, p) for p in daemons] + \
                  [fast.submit(execute, p) for p in others]
        for f in concurrent.futures.as_completed(futures):
            scenario, key, argv, problems, status = f.result()
            counts[scenario] += 1
            statuses[status] += 1
            for p in problems:
                signature = re.sub(r"(?<![A-Za-z])\d+", "#", p)[:110]
                faults[signature].append((scenario, key, argv, p))
    shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - t0
    total = sum(counts.values())
    print("fault fuzz: %d runs in %.1f s (seed %d): %s; exit statuses %s" %
          (total, elapsed, args.seed, dict(counts),
           dict(sorted(statuses.items(), key=lambda kv: (kv[0] is None, kv[0] or 0)))))
    for signature, items in sorted(faults.items(), key=lambda kv: -len(kv[1])):
        print("FAULT x%d: %s" % (len(items), signature))
        for scenario, key, argv, p in items[:2]:
            shown = [a if len(a) < 24 else a[:20] + "..." for a in argv[:14]]
            print("    %s chaos=%r args=%r\n      %s" % (scenario, key, shown, p[:400]))
    failed = sum(len(v) for v in faults.values())
    print("fault fuzz: %s (%d faults in %d kinds)" % ("FAILED" if failed else "passed", failed,
                                                      len(faults)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
