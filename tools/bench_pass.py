#!/usr/bin/python3
"""Whole-pass benchmark: one pass of the default test list, side by side with
memtester and stressapptest over the same amount of memory.

1. The all-core roofline of this machine (the best fill, read-and-compare,
   read-compare-write and copy kernels of drvk_bench), in the same run,
   measured before and after the passes with the better of the two kept.
2. One pass (pass 0) of the default tests through drvk_pass_sim (the whole
   program on the simulated PC, the test sources at the image's optimisation,
   the host's processor flags) over MEM MiB on every core. Each test is timed
   by the host's clock from its test_start to its test_end event-log line, and
   its memory traffic is reckoned from what the tests are defined to do on
   pass 0 (the lines they touch, in the roofline's units). The fraction is
   the time the traffic takes at the roofline divided by the time measured.
   Bit fade's waits and bus stress's pauses are timed waits, not bandwidth:
   they pass on the simulated clock in no real time, and are listed apart.
3. memtester (one loop over MEM MiB, one core: it has no threads) and
   stressapptest (MEM MiB, every core, for as long as the pass took), both
   run as black boxes.

Every row is the best of REPS runs (default 3): the machine may be shared,
and a slower run lost time to others. The table, with the machine's
description, also goes to docs/performance.md (--out).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Pass 0 runs a third of each test's iteration count (integer division).
# Traffic per test in units of the tested memory M, by roofline kind:
# fill (bytes written), rc (bytes read and compared), rcw (bytes read,
# compared and written back), copy (bytes copied).
def pass0_traffic(test):
    it = {2: 6, 3: 32, 4: 6, 5: 128, 6: 3, 7: 8, 8: 81, 9: 1, 10: 120}.get(test, 1) // 3
    if test == 0:   # walking ones: 60 words per segment, nothing in bulk
        return {}
    if test == 2:   # own address: write, then check
        return {"fill": 1, "rc": 1}
    if test == 3:   # per iteration each half written once and checked once
        n = it      # (the first iteration has nothing to check in phase 0)
        return {"fill": n, "rcw": n - 0.5}
    if test == 4:   # two calls: fill, then `it` times up and down
        return {"fill": 2, "rcw": 2 * 2 * it}
    if test == 5:   # `it` calls: fill, up, down
        return {"fill": it, "rcw": 2 * it}
    if test == 6:   # 16 calls of one iteration
        return {"fill": 16, "rcw": 16 * 2 * it}
    if test == 7:   # it x 20 offsets x 2 calls: marks (every 20th word: 4 lines
        calls = it * 40   # in 5), the background twice, the check of the marks
        return {"fill": calls * (0.8 + 2), "rc": calls * 0.8}
    if test == 8:   # fill, `it` repetitions of the moves (M bytes copied each), check
        return {"fill": 1, "copy": it, "rc": 1}
    if test == 9:   # 16 offsets (every second on pass 0) x 2 directions
        return {"fill": 32, "rcw": 64}
    if test == 10:  # four kinds: write, wait, check
        return {"fill": 4, "rc": 4}
    return {}


def run_roofline(bench, cpus):
    """Best kernel of each kind at `cpus` cores: {kind: (bytes/s, name)}."""
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
    out.close()
    subprocess.run([bench, "--benchmark_filter=^roof\\.", "--benchmark_out=" + out.name,
                    "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out.name) as f:
        data = json.load(f)
    os.unlink(out.name)
    best = {}
    for b in data["benchmarks"]:
        m = re.match(r"roof\.(\w+)\.(\w+)/(\d+)/", b["name"])
        if not m or int(m.group(3)) != cpus:
            continue
        kind = m.group(1)
        rate = b.get("MB/s", 0) * 1e6
        if kind and rate > best.get(kind, (0, ""))[0]:
            best[kind] = (rate, m.group(2))
    return best


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """Processor time (user + system) of a process and its descendants."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime, and cutime and cstime: a child that has ended
        # and been waited for counts there (the pass's child process ends
        # right after the last event-log lines, often before they are read).
        total = sum(int(x) for x in fields[11:15]) / TICK
        tasks = os.listdir("/proc/%d/task" % pid)
    except (OSError, IndexError, ValueError):
        return 0.0
    # A thread may end between the listing and the read: it is skipped alone,
    # not with the children of the threads after it (which once lost a whole
    # child process's time, and a test's own time came out negative).
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children = f.read().split()
        except OSError:
            continue
        for child in children:
            total += cpu_seconds(int(child))
    return total


def still_running(pid):
    """Whether the child has not ended yet; it is not reaped either way."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


def run_pass(sim, mem, cpus, timeout):
    """Runs one pass; returns (tested MiB, {test: seconds}, pass seconds, status)."""
    # --populate: the simulated RAM is allocated before the pass, not page by
    # page under the first test that writes it (that is the host's cost, not
    # the program's: it made test 2 look a hundred times slower than it is).
    # --large-pages: the simulated RAM in 2 MB pages, as the image maps memory
    # and as drvk_bench measures the roofline (with 4 KB pages the page walks
    # of a virtual machine cost a third of the fill rate, more or less from
    # run to run).
    cmd = [sim, "--host-cpu", "--populate", "--large-pages", "--mem", str(mem), "--cpus", str(cpus),
           # A PAUSE takes 1 ms of simulated time: timed waits pass at once.
           "--pause-ticks", "1000000", "--timeout", str(timeout),
           # Two passes, the second stopped as soon as the first has ended:
           # the process is then still running when the first pass's last
           # lines are read, so its processor time can be read with them.
           "--cmdline", "log=ttyS0 maxpasses=2"]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, errors="replace")
    mem_mb, starts, times, pass_t, status = None, {}, {}, [None, None], "?"
    for line in p.stdout:
        # Two clocks: the host's wall clock, and the processor time of the
        # simulated PC's threads divided by its CPUs, which is what the pass
        # takes when it has the cores to itself (the machine may be shared).
        # A reading taken after the process ended (its /proc entry then
        # shows nothing of its threads) is None, and the rows it touches
        # show no processor time: the process must still be running after
        # the reading, not only before it.
        cpu = cpu_seconds(p.pid) / cpus
        now = (time.monotonic(), cpu if still_running(p.pid) else None)
        ev = re.search(r"ev=(\w+)", line)
        if not ev:
            continue
        ev = ev.group(1)
        f = dict(re.findall(r"(\w+)=(\S+)", line))
        if ev == "info" and "mem_mb" in f:
            mem_mb = int(f["mem_mb"])
        elif ev == "pass_start":
            pass_t[0] = now
        elif ev == "test_start":
            starts[int(f["test"])] = now
        elif ev == "test_end":
            t = int(f["test"])
            times[t] = (now[0] - starts[t][0], starts[t][1], now[1])
            if f.get("errors", "0") != "0":
                status = "errors"
        elif ev == "pass_end":
            pass_t[1] = now
            status = f.get("status", status)
            p.kill()
            break
    rc = p.wait()
    if None in pass_t:
        sys.exit("bench-pass: drvk_pass_sim ended with status %d before the pass ended" % rc)

    def own(start, end):
        return None if start is None or end is None else end - start

    times = {t: (w, own(start, end)) for t, (w, start, end) in times.items()}
    return mem_mb, times, (pass_t[1][0] - pass_t[0][0], own(pass_t[0][1], pass_t[1][1])), status


def run_memtester(mem):
    """Wall seconds, processor seconds (one thread), exit status."""
    t0 = time.monotonic()
    p = subprocess.Popen(["memtester", "%dM" % mem, "1"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - t0, ru.ru_utime + ru.ru_stime, p.returncode


def run_stressapptest(mem, seconds, cpus):
    r = subprocess.run(["stressapptest", "-M", str(mem), "-s", str(seconds), "-m", str(cpus)],
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    m = re.search(r"Stats: Completed: ([\d.]+)M in ([\d.]+)s ([\d.]+)MB/s", r.stdout)
    status = re.search(r"Status: (\w+)", r.stdout)
    return (float(m.group(3)) if m else 0.0, float(m.group(2)) if m else 0.0,
            status.group(1) if status else "exit %d" % r.returncode)


NAMES = {0: "walking ones", 2: "own address + window", 3: "bus stress", 4: "moving inv 1s 0s",
         5: "moving inv random", 6: "moving inv 8 bit", 7: "modulo 20", 8: "block move",
         9: "moving inv 32 bit", 10: "bit fade", 11: "rowhammer"}


def shortest(a, b):
    """The shorter of two processor times, either of which may be unknown."""
    known = [x for x in (a, b) if x is not None]
    return min(known) if known else None


def seconds_text(x):
    return "%.2f" % x if x is not None else "-"


def best_pass(sim, mem, cpus, timeout, reps):
    """The best of `reps` passes: per test and for the whole pass, the
    shortest time on each clock."""
    best = None
    for _ in range(reps):
        mem_mb, times, pass_s, status = run_pass(sim, mem, cpus, timeout)
        if best is None:
            best = [mem_mb, dict(times), pass_s, status]
            continue
        for t, v in times.items():
            old = best[1].get(t, v)
            best[1][t] = (min(old[0], v[0]), shortest(old[1], v[1]))
        best[2] = (min(best[2][0], pass_s[0]), shortest(best[2][1], pass_s[1]))
        if status != "pass":
            best[3] = status
    return tuple(best)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/host")
    ap.add_argument("--mem", type=int, default=1024, help="MiB (default 1024)")
    ap.add_argument("--cpus", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--timeout", type=int, default=7200)
    ap.add_argument("--reps", type=int, default=3, help="runs per row, the best kept (default 3)")
    ap.add_argument("--out", default="docs/performance.md", help="the table as Markdown ('' for none)")
    a = ap.parse_args()
    reps = max(1, a.reps)
    lines = []

    def print(*args):   # noqa: A001 - every line also goes to the report file
        text = " ".join(str(x) for x in args)
        lines.append(text)
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    cpus = max(1, min(a.cpus, 8))
    bench = os.path.join(a.build, "bench", "drvk_bench")
    sim = os.path.join(a.build, "bench", "drvk_pass_sim")
    for tool in ("memtester", "stressapptest"):
        if not shutil.which(tool):
            sys.exit("bench-pass: %s is not installed (tools/install-deps.sh installs it)" % tool)

    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    print("machine: %s, %d cores, %s" % (model, os.cpu_count() or 0, os.uname().nodename))
    print("tested memory: %d MiB, %d cores; every row the best of %d runs\n" % (a.mem, cpus, reps))

    roof = run_roofline(bench, cpus)

    load0 = os.getloadavg()[0]
    mem_mb, times, pass_s, status = best_pass(sim, a.mem, cpus, a.timeout, reps)
    # The roofline again after the passes, the better of the two kept per
    # kind: one taken in a slow stretch of the machine would flatter every
    # ratio of the table.
    for k, v in run_roofline(bench, cpus).items():
        if v[0] > roof.get(k, (0, ""))[0]:
            roof[k] = v
    print("All-core roofline (best kernel of each kind, before and after the passes):")
    for k in ("fill", "rc", "rcw", "copy"):
        r, n = roof.get(k, (0, "-"))
        print("  %-5s %8.0f MB/s  %s" % (k, r / 1e6, n))
    M = (mem_mb or a.mem) * 2**20
    print("\nDravikscan, one pass (pass 0) of the default tests, %d MiB usable, %d cores: %s"
          % (mem_mb or 0, cpus, status))
    print("'wall' is the host's clock; 'own' is the processor time of the simulated PC's threads\n"
          "divided by its %d CPUs (the time on cores of its own; spinning at barriers counts)." % cpus)
    print("%-24s %8s %8s %10s %6s %6s  %s" % ("test", "wall s", "own s", "traffic GB", "/roof", "(own)",
                                            "traffic by kind (x memory)"))
    total_roof_s, total_gb = 0.0, 0.0
    for t in sorted(times):
        tr = pass0_traffic(t)
        roof_s = sum(x * M / roof[k][0] for k, x in tr.items() if k in roof)
        gb = sum(tr.values()) * M / 1e9
        total_roof_s += roof_s
        total_gb += gb
        frac = ["%.2f" % (roof_s / x) if x is not None and x > 0 and tr else "-" for x in times[t]]
        print("%-24s %8.2f %8s %10.1f %6s %6s  %s" % ("%d %s" % (t, NAMES.get(t, "")), times[t][0],
                                                      seconds_text(times[t][1]),
                                                      gb, frac[0], frac[1],
                                                      " ".join("%s %g" % kv for kv in tr.items()) or "-"))
    own_ok = pass_s[1] is not None and pass_s[1] > 0
    print("%-24s %8.2f %8s %10.1f %6.2f %6s" % ("whole pass", pass_s[0], seconds_text(pass_s[1]), total_gb,
                                                total_roof_s / pass_s[0],
                                                "%.2f" % (total_roof_s / pass_s[1]) if own_ok else "-"))
    print("timed waits, not included above (simulated clock): bit fade 4 x %d s, bus stress"
          " 1.5 ms pauses on odd iterations" % (120 // 3))

    mt = [run_memtester(a.mem) for _ in range(reps)]
    mt_wall, mt_cpu = min(x[0] for x in mt), min(x[1] for x in mt)
    mt_rc = max(x[2] for x in mt)
    seconds = max(1, int(round(pass_s[0])))
    sat = [run_stressapptest(a.mem, seconds, cpus) for _ in range(reps)]
    sat_rate, sat_s, sat_status = max(sat, key=lambda x: x[0])
    print("\nSide by side over %d MiB (load average %.1f before, %.1f after):" % (a.mem, load0, os.getloadavg()[0]))
    print("  %-40s %9.2f s wall %9s s own" % ("Dravikscan, one pass, %d cores" % cpus, pass_s[0],
                                              seconds_text(pass_s[1])))
    print("  %-40s %9.2f s wall %9.2f s own%s" % ("memtester, one loop (one thread)", mt_wall, mt_cpu,
                                                  "" if mt_rc == 0 else "  (exit status %d)" % mt_rc))
    print("  %-40s %9.0f MB/s over %.1f s wall (%s; %.2f of the copy roofline)"
          % ("stressapptest, %d copy threads" % cpus, sat_rate, sat_s, sat_status,
             sat_rate * 1e6 / roof["copy"][0] if "copy" in roof else 0))
    print("  %-40s %9.0f MB/s wall %9s MB/s own (traffic / time)" % ("Dravikscan over the same pass",
          total_gb * 1e3 / pass_s[0], "%.0f" % (total_gb * 1e3 / pass_s[1]) if own_ok else "-"))
    gib = a.mem / 1024
    print("  %-40s %9.2f s Dravikscan (wall) %9.2f s memtester (wall)" % ("seconds per GiB",
          pass_s[0] / gib, mt_wall / gib))

    if a.out:
        os.makedirs(os.path.dirname(a.out) or ".", exist_ok=True)
        with open(a.out, "w") as f:
            f.write("# Performance: one whole pass\n\n"
                    "Written by `make bench-pass` (tools/bench_pass.py) on %s UTC. One pass of the\n"
                    "default tests on the simulated PC (drvk_pass_sim, the test sources at the\n"
                    "image's optimisation, the host's processor flags and vector paths), next to\n"
                    "memtester and stressapptest run as black boxes over the same memory. Every\n"
                    "row is the best of %d runs. The figures depend on the machine and on what\n"
                    "else ran on it; the load average is printed with them.\n\n```\n"
                    % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), reps))
            f.write("\n".join(lines) + "\n```\n\n"
                    "How the benchmarks keep their figures steady, and the measurements behind\n"
                    "each of the tests' vector paths: docs/performance-notes.md.\n")


if __name__ == "__main__":
    main()
