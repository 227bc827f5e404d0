"""Fault tests of the watchdog: an application killed over and over at random moments, and
many watchdogs started at the same moment."""

# ctest-labels: tsan

import os
import random
import signal
import socket
import time
from pathlib import Path

import pytest

from conftest import process_state, wait_for


def children_of(pid):
    kids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == pid:
                kids.append((int(entry.name), fields[0]))
    return kids


def resources(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def test_two_hundred_random_kills_each_get_exactly_one_restart(appdir):
    appdir.install("watchdog/watchdog", appdir.watchdog_name)
    appdir.install_app()
    appdir.write_config({"main_app_path": appdir.app_name,
                         "watchdog_settings": {"health_check_interval_seconds": 0.02}})
    wd = appdir.start(appdir.watchdog_name)
    wait_for(lambda: len(appdir.starts()) == 1 and appdir.live_pids(), message="first start")
    time.sleep(0.2)
    baseline = resources(wd.pid)
    rng = random.Random(20261224)
    kills = 200
    for n in range(kills):
        current = appdir.starts()[-1]
        time.sleep(rng.uniform(0, 0.03))  # sometimes before the watchdog has even looked
        os.kill(current, signal.SIGKILL)
        wait_for(lambda: len(appdir.starts()) == n + 2, timeout=5, interval=0.002,
                 message=f"restart after kill {n + 1}")
        live = appdir.live_pids()
        assert len(live) <= 1, f"two copies after kill {n + 1}: {live}"
    time.sleep(0.3)
    starts = appdir.starts()
    assert len(starts) == kills + 1  # (PIDs may repeat: the machine reuses them)
    assert appdir.live_pids() == [starts[-1]]
    assert [k for k, state in children_of(wd.pid) if state == "Z"] == []
    fds, threads = resources(wd.pid)
    assert fds <= baseline[0] and threads <= baseline[1], (baseline, (fds, threads))
    assert wd.poll() is None


def test_twenty_watchdogs_at_once_leave_exactly_one(appdir):
    appdir.install("watchdog/watchdog", appdir.watchdog_name)
    appdir.install_app()
    appdir.write_config({"main_app_path": appdir.app_name,
                         "watchdog_settings": {"health_check_interval_seconds": 0.2}})
    procs = [appdir.start(appdir.watchdog_name) for _ in range(20)]
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and sum(p.poll() is None for p in procs) > 1:
        time.sleep(0.05)
    running = [p for p in procs if p.poll() is None]
    assert len(running) == 1
    assert all(p.returncode == 0 for p in procs if p is not running[0])
    refusals = [m for lvl, m in appdir.records() if lvl == "WARNING" and "已有實例在執行" in m]
    assert len(refusals) == 19
    wait_for(appdir.live_pids, message="the application")
    time.sleep(0.5)
    assert len(appdir.live_pids()) == 1 and len(appdir.starts()) == 1
    assert process_state(running[0].pid) not in (None, "Z")


@pytest.mark.parametrize("closed", [(1,), (1, 2), (0, 1, 2)])
def test_started_with_standard_descriptors_closed(appdir, closed):
    """A closed standard descriptor is filled with the null device before anything is
    opened: otherwise the log takes descriptor 1 (every record lands twice, and after a
    rotation the next client socket gets it), or standard error lands in the lock file."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    appdir.install("watchdog/watchdog", appdir.watchdog_name)
    appdir.install_app()
    appdir.write_config({"main_app_path": appdir.app_name,
                         "watchdog_settings": {"health_check_interval_seconds": 0.2},
                         "api_settings": {"enabled": True, "port": port}})

    def close_them():
        for fd in closed:
            os.close(fd)

    wd = appdir.start(appdir.watchdog_name, preexec_fn=close_them)
    appdir.wait_record("應用程式已啟動，PID:")
    appdir.wait_record(f"HTTP API 伺服器已在 http://0.0.0.0:{port} 啟動。")
    for _ in range(20):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(b"GET /status HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := c.recv(65536):
                answer += chunk
        assert answer.startswith(b"HTTP/1.0 200 "), answer[:200]
    # Request records may repeat within a millisecond; no other record does.
    lines = [line for line in appdir.log_text().splitlines() if " - HTTP - " not in line]
    assert len([line for line in lines if "Watchdog 啟動於" in line]) == 1
    assert len(lines) == len(set(lines)), "records written twice"
    assert (appdir.path / "Tavro.lock").read_text().strip() == str(wd.pid)
    targets = {os.readlink(f"/proc/{wd.pid}/fd/{fd}") for fd in closed}
    assert targets == {"/dev/null"}
