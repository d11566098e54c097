#!/usr/bin/env python3
"""Memory checks of the real program on the simulated board:

- valgrind memcheck on a one-shot readings run, a settings run and a short daemon run (the
  daemon's forks are followed; the shell of its commands is not): no error, nothing lost
  (definitely, indirectly or possibly), no descriptor left open beyond the standard ones;
- heap allocations: valgrind's total per process (the C library's and the simulator's
  included), and those of the program's own code, counted by a preload that looks at each
  allocation's caller: only the daemon's one timer record is expected;
- which product objects can allocate at all: the undefined symbols of the product libraries.

Usage: memcheck.py --build-dir build-rel [--report FILE]
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tovikrel as rel  # noqa: E402

SETTINGS = ["0", "-fan=1", "-pwrd=30", "5", "-ipv1=-5", "-oppof=27", "-v2=3", "-wdt=60", "2",
            "-wdr", "-save"]
ALLOCATORS = re.compile(r"^(malloc|calloc|realloc|reallocarray|free|strdup|strndup|asprintf|"
                        r"vasprintf|getline|getdelim|open_memstream|aligned_alloc|"
                        r"posix_memalign|memalign|_Znw\w*|_Zna\w*|_Zdl\w*|_Zda\w*)$")


def valgrind_report(path):
    text = open(path, errors="replace").read()
    num = lambda pattern: int(re.search(pattern, text).group(1).replace(",", "")) \
        if re.search(pattern, text) else None
    heap = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes", text)
    # Descriptors the process opened itself and left open (inherited ones are its parent's).
    opened = ["%s %s %s" % (m.group(1), m.group(2).strip(), m.group(3).strip())
              for m in re.finditer(r"Open (?:file descriptor|AF_UNIX socket) (\d+):([^\n]*)\n"
                                   r"==\d+==    (?!<inherited)([^\n]*)", text)]
    # Where each block still reachable at exit was allocated: the first source frame, else
    # the object of the first caller (a library's own start-up, without line information).
    sites = []
    for record in re.findall(r"still reachable in loss record.*?(?=\n==\d+== \n)", text, re.S):
        frame = re.search(r"\((\w+\.cpp):\d+\)", record)
        caller = re.search(r"by 0x[0-9A-F]+: .*? \(in \S*/([^/\s]+)\)", record)
        sites.append(frame.group(1) if frame else caller.group(1) if caller else "?")
    return {
        "exec": "ERROR SUMMARY" not in text,  # became another program (the shell of a command)
        "errors": num(r"ERROR SUMMARY: ([\d,]+) errors"),
        "definitely_lost": num(r"definitely lost: ([\d,]+) bytes") or 0,
        "indirectly_lost": num(r"indirectly lost: ([\d,]+) bytes") or 0,
        "possibly_lost": num(r"possibly lost: ([\d,]+) bytes") or 0,
        "still_reachable": num(r"still reachable: ([\d,]+) bytes") or 0,
        "allocs": int(heap.group(1).replace(",", "")) if heap else None,
        "frees": int(heap.group(2).replace(",", "")) if heap else None,
        "fds_left_open": opened,
        "reachable_from": sorted(set(sites)),
        "file": os.path.basename(path),
    }


def run_case(bins, lib_dir, name, argv, daemon, use_valgrind, work):
    state = os.path.join(work, name + ("-vg" if use_valgrind else "-count"))
    rel.sim_cmd(bins, "init", "--state", state, "--force")
    env = rel.sim_env(bins, state)
    prefix = []
    if use_valgrind:
        prefix = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
                  "--errors-for-leak-kinds=definite,indirect,possible", "--track-fds=yes",
                  "--child-silent-after-fork=no", "--trace-children=no",
                  "--log-file=%s/vg.%%p" % state]
    else:
        env["LD_PRELOAD"] = os.path.join(lib_dir, "libTovikRelAllocCount.so") + ":" + \
            env["LD_PRELOAD"]
        env["TOVIKREL_ALLOC_LOG"] = os.path.join(state, "alloc")
    if daemon:
        rel.sim_cmd(bins, "set", "--state", state, "status=0x11", "v2=190")
    r = rel.run_program(prefix + [bins.power] + argv, env, stdin=b"", timeout=120)
    pid = None
    if daemon:
        rel.wait_until(lambda: any(l.text == "Monitor started\n" for l in rel.read_log(state)),
                       30)
        pid = next((l.pid for l in rel.read_log(state) if l.text == "Monitor started\n"), None)
        # A few ticks with events, a change of state, then the stop.
        rel.wait_until(lambda: sum(1 for x in rel.xfers(rel.read_trace(state))
                                   if x.pid == pid and x.cmd == 32) >= 3, 30)
        rel.sim_cmd(bins, "set", "--state", state, "status=0x00", "v2=207")
        rel.wait_until(lambda: sum(1 for x in rel.xfers(rel.read_trace(state))
                                   if x.pid == pid and x.cmd == 32) >= 5, 30)
        rel.terminate(pid)
        if not rel.wait_until(lambda: not rel.alive(pid), 30):
            rel.kill_hard(pid)
        time.sleep(0.5)
    result = {"status": r.status, "daemon_pid": pid}
    if use_valgrind:
        result["processes"] = [valgrind_report(p) for p in sorted(glob.glob(state + "/vg.*"))]
    else:
        counts = []
        if os.path.exists(os.path.join(state, "alloc")):
            for line in open(os.path.join(state, "alloc")):
                p, n, b = (int(x) for x in line.split())
                counts.append({"pid": p, "allocs": n, "bytes": b, "daemon": p == pid})
        result["product_allocations"] = counts
    return result


def static_allocators(build_dir):
    found = {}
    libs = [os.path.join(build_dir, "lib", n) for n in
            ("libTovikLibC.a", "libTovikCommon.a", "libTovikPowerApp.a")]
    mains = glob.glob(os.path.join(build_dir, "TovikPower", "CMakeFiles", "TovikPower.dir",
                                   "*.o"))
    out = subprocess.run(["nm", "-A", "-u"] + libs + mains, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        symbol = parts[-1]
        if ALLOCATORS.match(symbol):
            where = parts[0].rstrip(":").split(":")[-1]
            found.setdefault(os.path.basename(where), []).append(symbol)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--report")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed")
    bins = rel.Bins(os.path.join(args.build_dir, "bin"))
    lib_dir = os.path.join(os.path.abspath(args.build_dir), "lib")
    work = tempfile.mkdtemp(prefix="tovik-mem-")
    cases = [("oneshot", ["0"], False), ("settings", SETTINGS, False),
             ("daemon", ["0", "-pwrm=1", "true", "-v2min=11.5", "true", "true", "-wdm=0", "true",
                         "-d"], True)]
    report = {"static": static_allocators(args.build_dir), "cases": {}}
    failures = []
    try:
        for name, argv, daemon in cases:
            vg = run_case(bins, lib_dir, name, argv, daemon, True, work)
            counted = run_case(bins, lib_dir, name, argv, daemon, False, work)
            report["cases"][name] = {"valgrind": vg, "counted": counted}
            if vg["status"] != 0:
                failures.append("%s: exit status %s under valgrind" % (name, vg["status"]))
            vg["processes"] = [p for p in vg["processes"] if not p["exec"]]
            for p in vg["processes"]:
                for key in ("errors", "definitely_lost", "indirectly_lost", "possibly_lost"):
                    if p[key]:
                        failures.append("%s %s: %s %s" % (name, p["file"], key, p[key]))
                # The daemon's timer descriptor stays open with its record until the exit.
                left = [fd for fd in p["fds_left_open"] if int(fd.split()[0]) > 2 and
                        not (daemon and "timerfd_create" in fd)]
                if left:
                    failures.append("%s %s: descriptors left open at exit: %s" %
                                    (name, p["file"], left))
                # The simulator's own tables (and the C++ runtime linked into it), and the
                # daemon's timer record, which is kept.
                allowed = {"TovikSimPreload.cpp", "libTovikSimPreload.so", "TovikTime.cpp"}
                if set(p["reachable_from"]) - allowed:
                    failures.append("%s %s: still reachable from %s" %
                                    (name, p["file"], p["reachable_from"]))
            for c in counted["product_allocations"]:
                want = 1 if c["daemon"] else 0
                if c["allocs"] != want:
                    failures.append("%s pid %d: %d product allocations, expected %d" %
                                    (name, c["pid"], c["allocs"], want))
            if daemon and not any(c["daemon"] for c in counted["product_allocations"]):
                failures.append("%s: the daemon's allocations were not counted" % name)
        # The timer service is the one module that allocates: its timer records.
        for obj, symbols in report["static"].items():
            if obj != "TovikTime.cpp.o":
                failures.append("%s references %s" % (obj, sorted(symbols)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report["failures"] = failures
    text = json.dumps(report, indent=1)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text + "\n")
    for name, c in report["cases"].items():
        for p in c["valgrind"]["processes"]:
            print("memcheck %-8s %-10s errors %s, lost %d/%d/%d, reachable %d B (%s), "
                  "heap %s allocs / %s frees, left open %s" %
                  (name, p["file"], p["errors"], p["definitely_lost"], p["indirectly_lost"],
                   p["possibly_lost"], p["still_reachable"], ",".join(p["reachable_from"]) or "-",
                   p["allocs"], p["frees"], p["fds_left_open"]))
        print("memcheck %-8s product allocations per process: %s" %
              (name, [(x["allocs"], x["bytes"]) for x in c["counted"]["product_allocations"]]))
    print("memcheck static: objects referencing allocation functions: %s" % report["static"])
    for f in failures:
        print("FAULT " + f)
    print("memcheck: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
