#!/usr/bin/env python3
"""Command lines through the real program on the simulated board: the share of the
command-line fuzzing that checks what only a whole process shows.

Lines come from a libFuzzer corpus (entries separated by NUL bytes) and from a seeded
generator of the option grammar. Each runs in a fresh simulated system; the checks:

- the exit status is one the program documents: 0, 1, or an errno value of a board step;
- standard output and standard error consist of the program's own texts only (built from
  its format strings, with the system's error texts and numbers where they convert);
- a refused command line (usage text, invalid value, bad board identifier, output options,
  an unusable export path) reaches no board: the simulator's trace is empty, the device is
  not even opened;
- no sanitizer report, no crash, no hang.

Lines that select the daemon (-d) are left to the daemon tests.

Usage: cmdline_real.py --bin-dir DIR [--corpus DIR] [--generated N] [--seed S] [--jobs J]
"""

import argparse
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

KEYS = ["-fan=", "-i2c=", "-i2cAddr=", "-d", "-pwrd=", "-ipv1=", "-ippwr=", "-ipwf=", "-opwr=",
        "-opcf=", "-oppof=", "-pwrm=", "-r", "-save", "-v2=", "-v2min=", "-wdm=", "-wdr",
        "-wdt=", "-foreground", "-json", "-promfile=", "-prom", "-nutfile=", "-?", "-i2cBase=",
        "-FAN=", "-x", "-"]
# Export file paths, relative to the run's working directory (which holds the file "f"):
# a new file, a missing directory, a directory, a file as a directory, a name too long.
PATHS = ["out.prom", "out.nut", "", "d/x", ".", "f/x", "f", "n" * 300]
VALUES = ["0", "1", "-1", "2", "3", "4", "5", "6", "15", "16", "27", "28", "-27", "-28", "240",
          "241", "255", "256", "300", "2147483647", "2147483648", "4294967295", "4294967296",
          "nan", "inf", "-inf", "0x1p4", "11.5", "0.0", "-0", "1e-50", " 7", "+3", "x", "", "1x",
          "=1", "9999999999999999999999"]
PATH_KEYS = ("-promfile=", "-nutfile=")
POSITIONALS = ["0", "1", "3", "15", "16", "-1", "x", "3x", " 2", "", "echo hi", "5", "300",
               "4294967298"]

SANITIZER = re.compile(rb"(ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|"
                       rb"UndefinedBehaviorSanitizer)")


def printf_regex(fmt, strerrors):
    """A regular expression for everything fmt can print."""
    out = []
    pos = 0
    for m in re.finditer(r"%([-+ 0#]*)(\d*)(?:\.(\d+))?([sdufx%])", fmt):
        out.append(re.escape(fmt[pos:m.start()]))
        conv = m.group(4)
        if conv == "s":
            out.append("(?:%s)" % strerrors)
        elif conv in "du":
            out.append(r" *-?\d+")
        elif conv == "x":
            out.append(r"[0-9a-f]+")
        elif conv == "f":
            out.append(r" *(?:-?\d+\.\d+|-?nan|-?inf)")
        else:
            out.append("%")
        pos = m.end()
    out.append(re.escape(fmt[pos:]))
    return "".join(out)


# The machine-readable readings: a JSON line with its members in order, and the Prometheus
# text, whose lines are the golden exposition's with any values and label texts.
JSON_INT = r"-?\d+"
JSON_NUM = r"(?:-?\d+(?:\.\d+)?(?:e[-+]\d+)?|null)"
JSON_STR = r'"(?:[\x20\x21\x23-\x5b\x5d-\x7e]|\\["\\]|\\u00[0-9a-f]{2})*"'
JSON_BOOL = r"(?:true|false)"
JSON_MEMBERS = [("board", JSON_INT), ("bus", JSON_INT), ("address", JSON_INT), ("type", JSON_INT),
                ("revision", JSON_INT), ("serial", JSON_STR), ("version", JSON_INT),
                ("date", JSON_STR)] + [
    (name, JSON_NUM) for name in ("v1_volts", "v2_volts", "vplus_volts", "rail_5v_volts",
                                  "rail_5v_amperes", "temperature_celsius")] + [
    ("supply_status", JSON_INT), ("power_input_triggered", JSON_BOOL),
    ("watchdog_signalled", JSON_BOOL), ("power_cycles", JSON_INT),
    ("watchdog_power_cycles", JSON_INT), ("overtemp_power_cycles", JSON_INT),
    ("time", r'"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"')]


def json_line_regex():
    return (r"\{" + ",".join(re.escape('"%s":' % n) + v for n, v in JSON_MEMBERS) + r"\}\n")


def prom_text_regex():
    golden = open(os.path.join(rel.SOURCE_DIR, "tests", "golden", "readings.prom")).read()
    out = []
    for line in golden.splitlines():
        if line.startswith("#"):
            out.append(re.escape(line + "\n"))
            continue
        name, labels = re.match(r"(\w+)\{(.*)\} ", line).groups()
        label_names = re.findall(r'(\w+)="', labels)
        out.append(re.escape(name) + r"\{" + ",".join(
            re.escape(l) + r'="(?:[^"\\\n]|\\[\\"n])*"' for l in label_names) +
            r"\} (?:-?\d+(?:\.\d+)?(?:e[-+]\d+)?|NaN|\+Inf|-Inf)\n")
    return "".join(out)


def path_regex(fmt, strerrors):
    """An export-file message: the path as given (any text), then the system's error text."""
    head, tail = fmt.split("%s", 1)
    return re.escape(head) + r".*?" + printf_regex(tail, strerrors)


def allowed_streams(texts):
    strerrors = "|".join(re.escape(os.strerror(i)) for i in range(1, 256))
    readings = texts["ApTmStrFmtPsuLevel"]
    labels = [texts[k] for k in ("ApTmStrLabelV1", "ApTmStrLabelV2", "ApTmStrLabelVp",
                                 "ApTmStrLabel5V", "ApTmStrLabel5I", "ApTmStrLabelTemp")]
    label_re = "|".join(re.escape(l) for l in labels)
    readings_re = printf_regex(readings, label_re)
    bad_id = texts["ApTovikStrErrBadBoardId"].replace("%u", "15")
    out_pieces = [re.escape(rel.usage_text(texts)), re.escape("\n"), re.escape(bad_id),
                  readings_re, json_line_regex(), prom_text_regex()]
    operation = ["ApTmStrErrSetCpuFan", "ApTmStrErrSetOnOffDelays", "ApTmStrErrGetGpioPins",
                 "ApTmStrErrSetGpioPins", "ApTmStrErrSetV2", "ApTmStrErrSetWatchdog",
                 "ApTmStrErrResetWatchdog", "ApTmStrErrSavingToEEprom", "ApTmStrErrReadCalibs",
                 "ApTmStrErrReadingVolts", "ApTovikStrErrGetInfo"]
    err_pieces = [printf_regex(texts[k], strerrors) for k in operation]
    err_pieces += [re.escape("\n%s\n" % texts[k]) for k in
                   ("ApTovikStrErrBoardNotFound", "ApTovikStrErrIncorrectBrd",
                    "ApTovikStrErrTargetBoard")]
    err_pieces += [re.escape(texts[k] + "\n") for k in ("ApTmStrErrInvalidValue",
                                                         "ApTmStrErrGpioRange",
                                                         "ApTmStrErrOutputOptions")]
    err_pieces += [path_regex(texts[k], strerrors) for k in ("ApTmStrErrExportPath",
                                                             "ApTmStrErrExportWrite")]
    whole = lambda pieces: re.compile("(?:%s)*" % "|".join("(?:%s)" % p for p in pieces), re.S)
    return whole(out_pieces), whole(err_pieces)


def refused(texts, out, err):
    return (out == rel.usage_text(texts) or
            out == "\n" + texts["ApTovikStrErrBadBoardId"].replace("%u", "15") + "\n" or
            err in (texts["ApTmStrErrInvalidValue"] + "\n", texts["ApTmStrErrGpioRange"] + "\n",
                    texts["ApTmStrErrOutputOptions"] + "\n"))


def path_refused(texts, out, err):
    """An unusable export path, refused before the board: status errno, nothing on the bus."""
    return out == "" and re.fullmatch(path_regex(texts["ApTmStrErrExportPath"], ".*?"), err,
                                      re.S) is not None


def confine(entry, cwd):
    """Keeps an export path of a corpus line inside the run's directory."""
    for key in PATH_KEYS:
        if entry.startswith(key):
            value = entry[len(key):]
            value = value[1:] if value.startswith("=") else value
            value = value.replace("..", "__")
            if value.startswith("/"):
                value = cwd + value
            return key + value
    return entry


def generate(rng, count):
    lines = []
    for _ in range(count):
        entries = []
        for _ in range(rng.choice([0, 1, 2, 3, 4, 6, 8, 12, 20, 38, 39, 40])):
            r = rng.random()
            if r < 0.55:
                key = rng.choice(KEYS)
                if key in PATH_KEYS:
                    entries.append(key + rng.choice(PATHS))
                else:
                    entries.append(key + (rng.choice(VALUES) if key.endswith("=") else
                                          rng.choice(["", "", "x", "aemon", "=1", "l"])))
            else:
                entries.append(rng.choice(POSITIONALS))
        lines.append(entries)
    return lines


def from_corpus(directory):
    lines = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        if data:
            lines.append([e.decode("latin-1") for e in data.split(b"\0")][:63])
    return lines


def daemon_line(entries):
    return any(e.startswith("-d") for e in entries)


class Checker:
    def __init__(self, bins, template, texts):
        self.bins, self.template, self.texts = bins, template, texts
        self.out_re, self.err_re = allowed_streams(texts)

    def run(self, entries):
        state = tempfile.mkdtemp(prefix="tovik-cl-")
        try:
            shutil.copy(self.template, os.path.join(state, "state"))
            cwd = os.path.join(state, "cwd")
            os.mkdir(cwd)
            open(os.path.join(cwd, "f"), "w").close()
            argv = [self.bins.power] + [confine(e.replace("\0", ""), cwd) for e in entries]
            env = rel.sim_env(self.bins, state)
            r = rel.run_program(argv, env, stdin=b"q", timeout=20, cwd=cwd)
            problems = []
            out = r.out.decode("latin-1")
            err = r.err.decode("latin-1")
            if r.timed_out:
                problems.append("hung")
            if SANITIZER.search(r.err):
                problems.append("sanitizer report")
            if r.status < 0:
                problems.append("killed by signal %d" % -r.status)
            elif r.status not in rel.ERRNO_NAMES and r.status not in (0, 1):
                problems.append("undocumented exit status %d" % r.status)
            if not self.out_re.fullmatch(out):
                problems.append("foreign text on stdout: %r" % out[:200])
            if not problems and not self.err_re.fullmatch(err):
                problems.append("foreign text on stderr: %r" % err[:200])
            is_refused = refused(self.texts, out, err)
            if is_refused:
                if r.status != 1:
                    problems.append("refused with status %d" % r.status)
                if rel.read_trace(state):
                    problems.append("a refused command line reached the bus")
            elif path_refused(self.texts, out, err):
                is_refused = True
                if r.status not in rel.ERRNO_NAMES:
                    problems.append("export path refused with status %d" % r.status)
                if rel.read_trace(state):
                    problems.append("a refused export path reached the bus")
            return entries, r.status, is_refused, problems
        finally:
            shutil.rmtree(state, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--corpus", action="append", default=[])
    ap.add_argument("--generated", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--max-lines", type=int, default=0)
    args = ap.parse_args()
    bins = rel.Bins(args.bin_dir)
    texts = rel.program_texts()
    rng = random.Random(args.seed)
    lines = []
    for c in args.corpus:
        lines += from_corpus(c)
    lines += generate(rng, args.generated)
    skipped = sum(1 for l in lines if daemon_line(l))
    lines = [l for l in lines if not daemon_line(l)]
    if args.max_lines:
        rng.shuffle(lines)
        lines = lines[:args.max_lines]
    work = tempfile.mkdtemp(prefix="tovik-cl-tmpl-")
    rel.sim_cmd(bins, "init", "--state", work, "--force")
    checker = Checker(bins, os.path.join(work, "state"), texts)
    t0 = time.monotonic()
    failures = []
    statuses = {}
    refusals = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for entries, status, is_refused, problems in pool.map(checker.run, lines):
            statuses[status] = statuses.get(status, 0) + 1
            refusals += is_refused
            if problems:
                failures.append((entries, problems))
    shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - t0
    print("cmdline real binary: %d lines in %.1f s (seed %d; %d daemon lines left out), "
          "%d refused, exit statuses %s" % (len(lines), elapsed, args.seed, skipped, refusals,
                                            dict(sorted(statuses.items()))))
    for entries, problems in failures[:20]:
        print("FAULT %r: %s" % (entries, "; ".join(problems)))
    print("cmdline real binary: %s (%d faults)" % ("FAILED" if failures else "passed",
                                                    len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
