"""Idle cost of the watchdog with its tray icon shown, against supervisord supervising the
same application in the same run: resident memory and CPU time over a quiet minute.

Both supervisors run side by side on an Xvfb display with the trayer tray host; each keeps
one copy of the test application alive. Prints both figures and the ratios
(watchdog / supervisord). BENCH_SECONDS shortens the measured period."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import benchkit
from benchkit import cpu_seconds, start_xvfb

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-bench"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
SETTLE = 5.0


def memory_kib(pid):
    """(RSS, PSS) in KiB."""
    rss = pss = 0
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Rss:"):
            rss = int(line.split()[1])
        elif line.startswith("Pss:"):
            pss = int(line.split()[1])
    return rss, pss


def start_display(env):
    env["DISPLAY"], xvfb = start_xvfb()
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [tray, xvfb]


def main():
    watchdog_bin = BUILD / "watchdog" / "watchdog"
    testapp = BUILD / "tests" / "testapp"
    benchkit.require(tools=("Xvfb", "trayer", "supervisord"), built=(watchdog_bin, testapp))

    tmp = Path(tempfile.mkdtemp(prefix="tray_idle_"))
    runtime = tmp / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), QT_QPA_PLATFORM="xcb")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    procs, display = [], []
    try:
        display = start_display(env)
        time.sleep(1.0)

        app_dir = tmp / "app"
        app_dir.mkdir()
        shutil.copy2(watchdog_bin, app_dir / "watchdog")
        shutil.copy2(testapp, app_dir / "idle_app_wd.bin")
        (app_dir / "Tavro_config.json").write_text('{"main_app_path": "idle_app_wd.bin"}')
        watchdog = subprocess.Popen([str(app_dir / "watchdog")], cwd=app_dir, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(watchdog)

        sup_dir = tmp / "supervisor"
        sup_dir.mkdir()
        shutil.copy2(testapp, sup_dir / "idle_app_sup.bin")
        (sup_dir / "supervisord.conf").write_text(
            "[supervisord]\n"
            f"nodaemon=true\nlogfile={sup_dir}/supervisord.log\npidfile={sup_dir}/supervisord.pid\n"
            f"childlogdir={sup_dir}\n\n"
            "[program:app]\n"
            f"command={sup_dir}/idle_app_sup.bin\nautorestart=true\nstartsecs=1\n")
        supervisord = subprocess.Popen(["supervisord", "-c", str(sup_dir / "supervisord.conf")], cwd=sup_dir,
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(supervisord)

        time.sleep(SETTLE)
        for name, p in (("watchdog", watchdog), ("supervisord", supervisord)):
            if p.poll() is not None:
                raise SystemExit(f"{name} ended early with status {p.returncode}")
        started = {p.pid: cpu_seconds(p.pid) for p in (watchdog, supervisord)}
        peak = {p.pid: (0, 0) for p in (watchdog, supervisord)}
        t0 = time.monotonic()
        while time.monotonic() - t0 < SECONDS:
            time.sleep(1.0)
            for pid in peak:
                rss, pss = memory_kib(pid)
                peak[pid] = (max(peak[pid][0], rss), max(peak[pid][1], pss))
        elapsed = time.monotonic() - t0
        cpu = {pid: (cpu_seconds(pid) - started[pid]) / elapsed * 100 for pid in started}

        w, s = watchdog.pid, supervisord.pid
        print(f"idle for {elapsed:.0f} s, tray icon shown, one application each")
        print(f"{'':12} {'peak RSS':>10} {'peak PSS':>10} {'CPU % core':>11}")
        for name, pid in (("watchdog", w), ("supervisord", s)):
            print(f"{name:12} {peak[pid][0] / 1024:8.1f}MB {peak[pid][1] / 1024:8.1f}MB {cpu[pid]:10.4f}%")
        print(f"ratio RSS watchdog/supervisord: {peak[w][0] / peak[s][0]:.2f}")
        print(f"ratio PSS watchdog/supervisord: {peak[w][1] / peak[s][1]:.2f}")
        ratio_cpu = cpu[w] / cpu[s] if cpu[s] > 0 else float("inf")
        # CPU time of threads that ended during the minute (the opener's waiter, say) is not
        # counted; none end while the watchdog is idle.
        print(f"ratio CPU watchdog/supervisord: {ratio_cpu:.2f}")
    finally:
        benchkit.stop(procs)
        benchkit.stop(display)  # the X server after its clients
        # Applications the two supervisors left running, found by their paths of this run.
        benchkit.kill_programs(tmp)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
