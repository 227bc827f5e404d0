"""restart_on_exit: the monitoring loop wakes when the monitored process ends, for a child it
started and for a copy it adopted, instead of at the next check 60 s later."""

# ctest-labels: tsan

import os
import signal
import subprocess

import pytest

from conftest import wait_for


def start(wd, **settings):
    wd.install_app()
    wd.write_config({"main_app_path": wd.app_name,
                     "watchdog_settings": {"health_check_interval_seconds": 60, **settings}})
    wd.start()
    return wait_for(wd.live_pids, timeout=30, message="the first start")[0]


def next_pid(wd, old):
    return wait_for(lambda: [p for p in wd.live_pids() if p != old], timeout=20,
                    message="a start after the end")[0]


@pytest.mark.parametrize("how", ["child", "adopted"])
def test_the_end_is_seen_at_once(wd, how):
    pid = start(wd, restart_on_exit=True)
    if how == "adopted":
        # A copy started by someone else is adopted when the child ends, then watched the same way.
        copy = subprocess.Popen([str(wd.path / wd.app_name)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: copy.pid in wd.live_pids(), message="the copy")
        os.kill(pid, signal.SIGKILL)
        wd.wait_record(f"程序 (PID: {copy.pid})，將其納入監控。", timeout=20)
        pid = copy.pid
        os.kill(pid, signal.SIGKILL)
        copy.wait()
    else:
        os.kill(pid, signal.SIGKILL)
    new = next_pid(wd, pid)
    messages = wd.messages()
    assert f"應用程式 '{wd.app_name}' 未執行，準備重新啟動..." in messages
    assert f"應用程式已啟動，PID: {new}" in "\n".join(messages)


def test_without_it_the_end_waits_for_the_next_check(wd):
    pid = start(wd, health_check_interval_seconds=1.5)
    os.kill(pid, signal.SIGKILL)
    new = next_pid(wd, pid)
    assert new != pid
