"""Downtime after `kill -9` of the monitored program: from the kill to the first instruction
of the new copy's main(), 100 kills each, for the watchdog with restart_on_exit and for
supervisord and monit watching their own copies of the same program in the same run.

Each supervisor keeps one copy of bench/restart_target_tool alive under a name of its own;
the copy writes its start time (CLOCK_MONOTONIC, the clock of Python's time.monotonic_ns)
as its first act. The three are measured side by side, one thread each, so the run takes
as long as the slowest peer (monit checks once a second). BENCH_KILLS changes the count."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import json
from pathlib import Path

import benchkit

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-bench"))
KILLS = int(os.environ.get("BENCH_KILLS", "100"))


def starts(program):
    path = Path(str(program) + ".started")
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        pid, ns = line.split()
        out.append((int(pid), int(ns)))
    return out


def wait_new_start(program, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = starts(program)
        if len(found) > count:
            return found[count]
        time.sleep(0.0005)
    raise RuntimeError(f"{program.name}: no new start within {timeout} s")


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def measure(program, kills, results, settle=0.3):
    """Kills the current copy `kills` times; each downtime in milliseconds."""
    downtimes = []
    pid, _ = wait_new_start(program, 0)
    count = 1
    for _ in range(kills):
        # Let the supervisor settle on its copy (monit and supervisord count a start once it
        # has run a moment), then kill it.
        time.sleep(settle)
        killed_at = time.monotonic_ns()
        os.kill(pid, signal.SIGKILL)
        pid, started_ns = wait_new_start(program, count)
        count += 1
        downtimes.append((started_ns - killed_at) / 1e6)
    results[program.name] = downtimes


def summary(name, values):
    q = statistics.quantiles(values, n=100)
    return (f"{name:12s} median {statistics.median(values):9.2f} ms   p90 {q[89]:9.2f} ms   "
            f"max {max(values):9.2f} ms   min {min(values):7.2f} ms")


def main():
    target = BUILD / "bench" / "restart_target_tool"
    watchdog = BUILD / "watchdog" / "watchdog"
    benchkit.require(built=(target, watchdog))
    tmp = Path(tempfile.mkdtemp(prefix="restart_downtime_"))
    procs = []
    peers = {}
    env = {**os.environ, "QT_QPA_PLATFORM": "offscreen"}
    try:
        # The watchdog with restart_on_exit and the default 15 s interval.
        app = tmp / "wd"
        app.mkdir()
        shutil.copy2(watchdog, app / "watchdog")
        shutil.copy2(target, app / "target_wd")
        (app / "Tavro_config.json").write_text(json.dumps({
            "main_app_path": "target_wd",
            "watchdog_settings": {"health_check_interval_seconds": 15, "restart_on_exit": True}}))
        procs.append(subprocess.Popen([str(app / "watchdog")], cwd=app, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        peers["watchdog"] = app / "target_wd"

        if shutil.which("supervisord"):
            sv = tmp / "sv"
            sv.mkdir()
            shutil.copy2(target, sv / "target_sv")
            (sv / "supervisord.conf").write_text(
                "[supervisord]\nnodaemon=true\nlogfile=%s\npidfile=%s\n\n"
                "[program:target]\ncommand=%s\nautorestart=true\nstartsecs=0\nstartretries=1000000\n"
                % (sv / "supervisord.log", sv / "supervisord.pid", sv / "target_sv"))
            procs.append(subprocess.Popen(["supervisord", "-c", str(sv / "supervisord.conf")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            peers["supervisord"] = sv / "target_sv"
        else:
            print("supervisord is not installed: left out")

        if shutil.which("monit"):
            mo = tmp / "mo"
            mo.mkdir()
            shutil.copy2(target, mo / "target_mo")
            rc = mo / "monitrc"
            # The shortest cycle monit has: one check a second. monit waits for its start
            # program to end, so the program is put in the background as a daemon would be.
            rc.write_text(
                f"set daemon 1\nset logfile {mo / 'monit.log'}\nset pidfile {mo / 'monit.pid'}\n"
                f"set idfile {mo / 'monit.id'}\nset statefile {mo / 'monit.state'}\n"
                f"check process target matching \"{mo / 'target_mo'}\"\n"
                f"    start program = \"/bin/sh -c '{mo / 'target_mo'} >/dev/null 2>&1 &'\"\n")
            rc.chmod(0o600)
            procs.append(subprocess.Popen(["monit", "-c", str(rc), "-I"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            peers["monit"] = mo / "target_mo"
        else:
            print("monit is not installed: left out")

        results = {}
        threads = [threading.Thread(target=measure, args=(program, KILLS, results)) for program in peers.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        load = os.getloadavg()[0]
        processes = sum(1 for e in Path("/proc").iterdir() if e.name.isdigit())
        print(f"downtime after kill -9, {KILLS} kills each (kill to the new copy's main); "
              f"load average {load:.1f}, {processes} processes (the watchdog's lookup by name reads each)")
        base = statistics.median(results[peers["watchdog"].name])
        for name, program in peers.items():
            values = results.get(program.name)
            if not values:
                print(f"{name}: failed")
                continue
            line = summary(name, values)
            if name != "watchdog":
                line += f"   watchdog median = {base / statistics.median(values):.4f} x this"
            print(line)
        wd = results[peers["watchdog"].name]
        goal = statistics.median(wd) < 5 and max(wd) < 50
        print(f"goal (median < 5 ms, max < 50 ms): {'met' if goal else 'NOT met'}")
    finally:
        benchkit.stop(procs)
        time.sleep(0.5)  # a copy started just before its supervisor ended writes its line
        for program in peers.values():
            for pid, _ in starts(program):
                if alive(pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass  # ended in between
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
