#!/usr/bin/python3
"""The updater's own cost on the way to a running watchdog when no update is needed.

Measured: the time from starting `updater` until the monitored application has been
started (by the watchdog that the updater hands over to), less the 1 s that the window
waits on "UPDATE_NOT_NEEDED"; the peer, measured in the same run, is starting the watchdog
directly until it has started the application. The difference is the updater's overhead
(goal: under 100 ms). The first poll of the window's queue comes 100 ms after the start
by design; the figure without it is printed as well.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from benchkit import kill_programs  # noqa: E402
from update_server import UpdateServer  # noqa: E402

BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", HERE.parent / "build"))
RUNS = int(os.environ.get("UPDATER_START_RUNS", "10"))
WINDOW_WAIT = 1.0
FIRST_POLL = 0.1


def until_started(starts_file, before, start_time, proc=None):
    while True:
        if starts_file.exists() and len(starts_file.read_text().split()) > before:
            return time.monotonic() - start_time
        if time.monotonic() - start_time > 20:
            raise RuntimeError("the application was not started within 20 s")
        time.sleep(0.001)


def main():
    for binary in ("updater/updater", "watchdog/watchdog", "tests/testapp"):
        if not (BUILD / binary).exists():
            print(f"updater_start: {BUILD / binary} is not built; skipped")
            return 0

    root = Path(tempfile.mkdtemp(prefix="updater_start_"))
    app_dir = root / "app"
    app_dir.mkdir()
    runtime = root / "runtime"
    runtime.mkdir(mode=0o700)
    wd, app = "wd_" + uuid.uuid4().hex[:8], "ap_" + uuid.uuid4().hex[:8]
    shutil.copy2(BUILD / "updater/updater", app_dir / "updater")
    shutil.copy2(BUILD / "watchdog/watchdog", app_dir / wd)
    shutil.copy2(BUILD / "tests/testapp", app_dir / app)
    (app_dir / "version.txt").write_text("1.0.0")

    server = UpdateServer()
    server.add("version_info.json", json.dumps({"version": "1.0.0", "files": ["r.tar.gz"]}).encode())
    (app_dir / "Tavro_config.json").write_text(json.dumps({
        "main_app_path": app,
        "watchdog_settings": {"watchdog_app_name": wd},
        "version_path": server.url(),
    }))
    env = {**os.environ, "QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(runtime)}
    starts = app_dir / (app + ".starts")

    def one(program):
        kill_programs(app_dir / wd, app_dir / app)
        before = len(starts.read_text().split()) if starts.exists() else 0
        t0 = time.monotonic()
        proc = subprocess.Popen([str(app_dir / program)], cwd=app_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = until_started(starts, before, t0)
        if program == "updater":
            proc.wait(timeout=10)
        return elapsed

    try:
        one("updater")  # warm the caches (fonts, page cache) before measuring
        direct, via_updater = [], []
        for _ in range(RUNS):
            direct.append(one(wd))
            via_updater.append(one("updater"))
    finally:
        kill_programs(app_dir / wd, app_dir / app)
        server.close()
        shutil.rmtree(root, ignore_errors=True)

    d, u = statistics.median(direct), statistics.median(via_updater)
    overhead = u - WINDOW_WAIT - d
    print(f"updater_start: {RUNS} runs, medians")
    print(f"  watchdog started directly, to application started: {d * 1000:8.1f} ms")
    print(f"  updater started, to application started:          {u * 1000:8.1f} ms")
    print(f"  updater overhead (less the 1 s window wait):       {overhead * 1000:8.1f} ms"
          f"  (ratio to the direct start: {(u - WINDOW_WAIT) / d:.2f})")
    print(f"  of which beyond the 100 ms first poll:             {(overhead - FIRST_POLL) * 1000:8.1f} ms")
    print(f"  goal: overhead under 100 ms: {'met' if overhead < 0.1 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
