"""A full disk: the application directory on a small tmpfs that the test fills up."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import AppDir, built, wait_for


@pytest.fixture
def small_disk(tmp_path):
    mount = tmp_path / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    d = AppDir(mount / "app")
    d.path.mkdir()
    yield d
    d.kill_everything()
    time.sleep(0.1)
    subprocess.run(["umount", "-l", str(mount)])


def fill(path):
    """Fills the file system that holds `path`; returns the filler file."""
    filler = path / "filler"
    # Unbuffered: a buffered file would flush its rest once more on closing, and fail there.
    with open(filler, "wb", buffering=0) as f:
        block = b"\0" * 65536
        while True:
            try:
                if f.write(block) == 0:
                    break
            except OSError:
                # The disk may still take less than a block: fill that too.
                if len(block) == 1:
                    break
                block = block[: len(block) // 2]
    return filler


def test_watchdog_keeps_monitoring_when_its_log_cannot_be_written(small_disk):
    d = small_disk
    d.install("watchdog/watchdog", d.watchdog_name)
    d.install_app()
    d.write_config({"main_app_path": d.app_name, "watchdog_settings": {"health_check_interval_seconds": 0.1}})
    wd = d.start(d.watchdog_name)
    wait_for(lambda: len(d.starts()) == 1, message="first start")
    filler = fill(d.path)
    before = d.log_text()
    # Records can no longer be written; the program must not stop, and it still restarts.
    first = d.starts()[0]
    os.kill(first, signal.SIGKILL)
    wait_for(lambda: d.live_pids() and d.live_pids() != [first], message="a restart on a full disk")
    time.sleep(0.5)
    assert wd.poll() is None
    os.unlink(filler)  # space again: records are written again
    os.kill(d.live_pids()[0], signal.SIGKILL)
    wait_for(lambda: len(d.log_text()) > len(before), message="records once there is space again")
    assert wd.poll() is None
