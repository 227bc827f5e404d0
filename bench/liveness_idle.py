"""Idle CPU of the watchdog with every liveness probe on (an HTTP health URL, a heartbeat
file, the window ping under Xvfb with openbox), against the same watchdog without probes
in the same run, both keeping an X11 test application alive.

Two figures: the idle cost at the default 15 s interval over BENCH_SECONDS (default 60),
as a share of one core, and the cost of one round at a 0.5 s interval (what each probed
round adds). The goal is under 0.01 % of a core at 15 s."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import benchkit
from benchkit import cpu_seconds, start_xvfb

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-bench"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
ROUND_SECONDS = 10.0
SETTLE = 3.0


class Health(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def start_display():
    display, xvfb = start_xvfb("640x480x24")
    wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": display},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return display, [wm, xvfb]


def watchdog_dir(tmp, name, interval, liveness):
    d = tmp / name
    d.mkdir()
    shutil.copy2(BUILD / "watchdog" / "watchdog", d / "watchdog")
    shutil.copy2(BUILD / "tests" / "x11app", d / f"x11app_{name}")
    settings = {"health_check_interval_seconds": interval}
    if liveness:
        settings["liveness"] = liveness
    (d / "Tavro_config.json").write_text(json.dumps({"main_app_path": f"x11app_{name}",
                                                     "watchdog_settings": settings}))
    return d


def run_pair(tmp, env, interval, liveness, seconds, tag):
    """CPU seconds of (with probes, without) over `seconds`, and the records of the probed one."""
    procs = []
    dirs = [watchdog_dir(tmp, f"{tag}_probes", interval, liveness), watchdog_dir(tmp, f"{tag}_plain", interval, None)]
    try:
        for d in dirs:
            procs.append(subprocess.Popen([str(d / "watchdog")], cwd=d, env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(SETTLE)
        before = [cpu_seconds(p.pid) for p in procs]
        time.sleep(seconds)
        after = [cpu_seconds(p.pid) for p in procs]
        log = "".join(f.read_text() for f in (dirs[0] / "logs").glob("*_watchdog.log"))
        return [a - b for a, b in zip(after, before)], log
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        for d in dirs:
            for line in (d / f"x11app_{d.name}.starts").read_text().split() if (d / f"x11app_{d.name}.starts").exists() else []:
                try:
                    os.kill(int(line), 9)
                except OSError:
                    pass


def main():
    benchkit.require(tools=("Xvfb", "openbox"), built=(BUILD / "watchdog" / "watchdog", BUILD / "tests" / "x11app"))
    tmp = Path(tempfile.mkdtemp(prefix="liveness_idle_"))
    display, helpers = start_display()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Health)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    done = threading.Event()

    def beat():
        while not done.wait(1.0):
            for d in tmp.glob("*_probes"):
                (d / "beat").write_text("x")

    threading.Thread(target=beat, daemon=True).start()
    env = {**os.environ, "DISPLAY": display, "QT_QPA_PLATFORM": "offscreen"}
    liveness = {"http_url": f"http://127.0.0.1:{server.server_address[1]}/health", "heartbeat_file": "beat",
                "max_age_seconds": 30, "window_ping": True, "grace_seconds": 1}
    try:
        (probed, plain), log = run_pair(tmp, env, 15, liveness, SECONDS, "idle")
        print(f"idle at a 15 s interval over {SECONDS:.0f} s: with every probe {probed / SECONDS * 100:.5f} % of a core, "
              f"without probes {plain / SECONDS * 100:.5f} %  (ratio {probed / max(plain, 1e-9):.2f})")
        print(f"goal (< 0.01 % of a core with every probe): {'met' if probed / SECONDS * 100 < 0.01 else 'NOT met'}")
        if "存活檢查" in log:
            print("warning: a probe failed during the idle run")
        (probed, plain), log = run_pair(tmp, env, 0.5, liveness, ROUND_SECONDS, "round")
        rounds = ROUND_SECONDS / 0.5
        print(f"one round at a 0.5 s interval: with every probe {probed / rounds * 1e6:.0f} µs of CPU, "
              f"without probes {plain / rounds * 1e6:.0f} µs  (ratio {probed / max(plain, 1e-9):.2f})")
        if "存活檢查" in log:
            print("warning: a probe failed during the round run")
    finally:
        done.set()
        server.shutdown()
        benchkit.stop(helpers)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
