"""Shared pieces of the reliability tools: the simulator's record files, an independent
decoder of the board's bytes, the program's own texts, and a process runner.

The decoder is written from the board protocol, not from the product's code, so that what
the program displays or acts on can be checked against what the bytes on the bus encode.
"""

import errno
import math
import os
import re
import signal
import struct
import subprocess
import time
from dataclasses import dataclass, field

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------------------
# Simulator records (formats in TovikSim/README.md)


@dataclass
class Xfer:
    line: int
    pid: int
    addr: int
    rw: str
    size: str
    cmd: int
    err: int
    data: bytes


@dataclass
class TraceLine:
    line: int
    pid: int
    event: str
    fields: list
    xfer: Xfer = None


def read_trace(state_dir):
    path = os.path.join(state_dir, "trace")
    if not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="ascii", errors="replace") as f:
        for number, text in enumerate(f, 1):
            parts = text.split()
            if len(parts) < 2:
                continue
            rec = TraceLine(number, int(parts[0]), parts[1], parts[2:])
            if parts[1] == "xfer":
                n = int(parts[8])
                rec.xfer = Xfer(number, int(parts[0]), int(parts[3], 16), parts[4], parts[5],
                                -1 if parts[6] == "-" else int(parts[6]), int(parts[7]),
                                bytes(int(b, 16) for b in parts[9:9 + n]))
            out.append(rec)
    return out


def xfers(trace):
    return [t.xfer for t in trace if t.xfer is not None]


def _unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt == "n":
                out.append("\n")
                i += 2
                continue
            if nxt == "\\":
                out.append("\\")
                i += 2
                continue
            if nxt == "x" and i + 3 < len(text):
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
        out.append(c)
        i += 1
    return "".join(out)


@dataclass
class LogLine:
    pid: int
    kind: str
    facility: int = 0
    priority: int = 0
    text: str = ""


def read_log(state_dir):
    path = os.path.join(state_dir, "log")
    if not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="latin-1") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            parts = raw.split(" ", 4)
            if len(parts) < 2:
                continue
            pid, kind = int(parts[0]), parts[1]
            if kind == "syslog":
                out.append(LogLine(pid, kind, int(parts[2]), int(parts[3]),
                                   _unescape(parts[4] if len(parts) > 4 else "")))
            elif kind == "openlog":
                out.append(LogLine(pid, kind, int(parts[4]) if len(parts) > 4 else 0))
            else:
                out.append(LogLine(pid, kind))
    return out


def syslog_texts(log):
    return [r.text for r in log if r.kind == "syslog"]


def read_exits(state_dir):
    path = os.path.join(state_dir, "exits")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [tuple(int(x) for x in line.split()) for line in f if line.strip()]


# ---------------------------------------------------------------------------------------
# Independent decoding of the board's bytes

DEFAULT_CALIBS = [(0.0, 0.058), (0.0, 0.058), (0.0, 0.058), (0.0, 0.0055627907),
                  (-112.5, 0.005), (0.0, 1.0)]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def calib_from_reply(data):
    """(echo, zero, span) of a 13-byte reply to code 24, floats widened to double."""
    return data[0], struct.unpack("<f", data[5:9])[0], struct.unpack("<f", data[9:13])[0]


@dataclass
class Readings:
    status: int
    raw: list  # V1, V2, VP, 5V, 5I, TEMP in measurement order
    power_cycles: int
    cycles_wdog: int
    cycles_overtemp: int


def decode_readings(data):
    le = lambda o: data[o] | data[o + 1] << 8
    # Wire order: status, V1, V2, VP, TEMP, PC, PCW, PCOT, 5V, 5I.
    return Readings(data[0], [le(1), le(3), le(5), le(13), le(15), le(7)], le(9), data[11],
                    data[12])


def linear(raw, calib):
    zero, span = calib
    return span * (zero + float(raw))


def ntc_degc(raw):
    """Thermistor count to degrees Celsius with IEEE-754 results where Python would raise."""
    value = float(raw) * 0.002
    denominator = (3.3 - value) / 30000.0
    resistance = value / denominator if denominator != 0.0 else math.copysign(math.inf, value)
    if math.isnan(resistance) or resistance < 0.0:
        return math.nan
    if resistance == 0.0:
        ln = -math.inf
    elif math.isinf(resistance):
        ln = math.inf
    else:
        ln = math.log(resistance / 10000.0)
    t = ln / 3950.0 + 1.0 / 298.15
    return (1.0 / t if t != 0.0 else math.inf) - 273.15


def engineering(readings, calibs):
    eng = [linear(readings.raw[i], calibs[i]) for i in range(5)]
    eng.append(ntc_degc(readings.raw[5]))
    return eng


def c_float(fmt, value):
    """printf's %.Nf for a double, NaN and infinity spelled as glibc spells them."""
    if math.isnan(value):
        return None  # "nan" or "-nan": the sign of a NaN is not specified
    if math.isinf(value):
        text = "inf" if value > 0 else "-inf"
        width = int(fmt.split(".")[0] or 0)
        return text.rjust(width)
    return ("%" + fmt + "f") % value


def readings_line_pattern(readings, eng):
    """A regular expression that the readings line must match exactly."""
    parts = []
    for fmt, value in zip(["2.1", "2.1", "2.1", "2.2", "2.3", "2.1"], eng):
        text = c_float(fmt, value)
        parts.append(r"-?nan" if text is None else re.escape(text))
    labels = ["V1\\+", "V2\\+", " V\\+", "\\+5V", "\\+5I", "Temp"]
    body = ", ".join("%s: %s" % (l, v) for l, v in zip(labels, parts))
    tail = re.escape(", Status: 0x%02x, PC: %5u PCW: %3u PCOT: %3u" %
                     (readings.status, readings.power_cycles, readings.cycles_wdog,
                      readings.cycles_overtemp))
    return "\r Psu Levels " + body + tail + "\r"


# ---------------------------------------------------------------------------------------
# The program's own texts, taken from its string modules


def _string_constants(path):
    text = open(path, encoding="utf-8").read()
    consts = {}
    for m in re.finditer(r"inline constexpr char_t (\w+)\[\]\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+);",
                         text):
        literal = "".join(re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(2)))
        consts[m.group(1)] = literal.encode().decode("unicode_escape")
    # The usage lines: the first array, then the lines added after it, in the order printed.
    lines = []
    for usage in re.finditer(r"ApTmStrUsage\w* = [^{]*\{(.*?)\}\)?;", text, re.S):
        lines += [s.encode().decode("unicode_escape")
                  for s in re.findall(r"\"((?:[^\"\\]|\\.)*)\"", usage.group(1))]
    if lines:
        consts["__usage__"] = lines
    return consts


def program_texts():
    texts = _string_constants(os.path.join(SOURCE_DIR, "TovikPower", "ApTmStr.h"))
    texts.update(_string_constants(os.path.join(SOURCE_DIR, "TovikCommon", "Includes",
                                                "ApTovikStr.h")))
    return texts


def usage_text(texts):
    head = "%s\n%s\n%s%s\n\n" % (texts["ApTmStrTitle"], texts["ApTovikStrCopy"],
                                 texts["ApTmStrSoftVersion"], texts["ApTmStrCompileDate"])
    return head + "".join(texts["__usage__"]) + "\n"


def _format_regex(fmt):
    conv = {"s": r".*?", "d": r"-?\d+", "zu": r"\d+", ".3f": r"\d+\.\d{3}"}
    out, pos = [], 0
    for m in re.finditer(r"%(s|d|zu|\.3f)", fmt):
        out.append(re.escape(fmt[pos:m.start()]) + conv[m.group(1)])
        pos = m.end()
    return "".join(out) + re.escape(fmt[pos:]) + "\n?"


def command_outcomes(texts):
    """Regular expressions of the lines logged after an event command: (a normal exit, any)."""
    # The warning about a too large environment is not one of them: no run here should see it.
    names = [k for k in texts if k.startswith("ApTmStrFmtCmd") and k != "ApTmStrFmtCmdEnvDropped"]
    exited = texts.get("ApTmStrFmtCmdExited")
    return (re.compile(_format_regex(exited)) if exited else None,
            [re.compile(_format_regex(texts[k])) for k in names])


def split_command_outcomes(lines, texts):
    """The log without the lines that report how each event command ended, and those lines."""
    _, patterns = command_outcomes(texts)
    outcomes = [l for l in lines if any(p.fullmatch(l) for p in patterns)]
    return [l for l in lines if l not in outcomes], outcomes


def check_command_outcomes(outcomes, commands, texts):
    """None, or what is wrong with the outcome lines of `commands` commands that exited 0."""
    exited, _ = command_outcomes(texts)
    if exited is None:
        return None if not outcomes else "outcome lines from a program without them"
    normal = [l for l in outcomes if exited.fullmatch(l) and " with status 0 " in l]
    if len(normal) != len(outcomes) or len(outcomes) != commands:
        return "%d command outcome lines (%d exited 0) for %d commands: %r" % (
            len(outcomes), len(normal), commands, outcomes[:3])
    return None


def strerror(code):
    return os.strerror(code)


# ---------------------------------------------------------------------------------------
# Processes


@dataclass
class Run:
    status: int  # exit status, or -signal
    out: bytes
    err: bytes
    timed_out: bool = False


def sim_env(bins, state_dir, extra=None):
    env = dict(os.environ)
    env["TOVIKSIM_STATE"] = state_dir
    env["LD_PRELOAD"] = bins.preload
    env.setdefault("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1:" + env["ASAN_OPTIONS"]
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    if extra:
        env.update(extra)
    return env


def run_program(argv, env, stdin=b"", timeout=20.0, cwd=None):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
        return Run(proc.returncode, out, err)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return Run(proc.returncode, out, err, True)


@dataclass
class Bins:
    bin_dir: str
    power: str = ""
    sim: str = ""
    preload: str = ""

    def __post_init__(self):
        self.bin_dir = os.path.abspath(self.bin_dir)
        self.power = self.power or os.path.join(self.bin_dir, "TovikPower")
        self.sim = self.sim or os.path.join(self.bin_dir, "TovikSim")
        self.preload = self.preload or os.path.join(os.path.dirname(self.bin_dir), "lib",
                                                    "libTovikSimPreload.so")
        for p in (self.power, self.sim, self.preload):
            if not os.path.exists(p):
                raise SystemExit("missing %s (build the tree first)" % p)


def sim_cmd(bins, *args, check=True):
    r = subprocess.run([bins.sim] + list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("TovikSim %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout


def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


ARENA_ALIGN = 64 << 20  # glibc's thread arenas start on this boundary


def proc_rss_outside_heap(pid):
    """Resident kB less the malloc heap and thread arenas. The program's own code allocates
    only its timer records (memcheck counts them); the rest of the heap on the simulated
    board is the simulator preload's parsing of its state, which would be measured here."""
    total = 0
    heap = False
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = re.match(r"([0-9a-f]+)-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(\S*)", line)
                if head:
                    start, name = int(head.group(1), 16), head.group(2)
                    heap = name == "[heap]" or (name == "" and start % ARENA_ALIGN == 0)
                elif line.startswith("Rss:") and not heap:
                    total += int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return total


def proc_fds(pid):
    try:
        return sorted(int(x) for x in os.listdir("/proc/%d/fd" % pid))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def proc_children(pid):
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append(int(name))
    return kids


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2] != "Z"
    except OSError:
        return False


def wait_until(cond, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def terminate(pid):
    """SIGTERM to a pid that this tool learnt from the simulator's log; never 0, -1 or 1."""
    if pid is None or pid <= 1:
        raise ValueError("refusing to signal pid %r" % pid)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def kill_hard(pid):
    if pid is None or pid <= 1:
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


ERRNO_NAMES = dict(errno.errorcode)  # number -> name
