"""Updating the programs themselves: a release that carries new `updater` and watchdog
executables installs while the updater runs from its own file, and the hand-off starts the
new watchdog. The old files (built binaries with a marker appended, which still run) must
be gone afterwards."""

import io
import json
import os
import tarfile

from conftest import built, wait_for
from test_updater_startup import Updater, assert_in_order
from update_server import Route, server  # noqa: F401

import pytest


@pytest.fixture
def updater(appdir, tmp_path):
    u = Updater(appdir, tmp_path)
    yield u
    u.close()


def release(files):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for name, payload in files.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(payload), 0o755
            tar.addfile(info, io.BytesIO(payload))
    return data.getvalue()


@pytest.mark.parametrize("rollback", [False, True], ids=["plain", "with probation"])
def test_a_release_that_replaces_both_programs_installs_and_the_new_watchdog_runs(updater, server, rollback):
    u = updater
    new_updater = built("updater/updater").read_bytes()
    new_watchdog = built("watchdog/watchdog").read_bytes()
    # The installed programs: the same code with a marker after the ELF image.
    for name in ("updater", u.wd):
        with open(u.path / name, "ab") as f:
            f.write(b"\0old build\0")
    (u.path / "version.txt").write_text("1.0.0")
    archive = release({"updater": new_updater, u.wd: new_watchdog, "release.txt": b"release 2.0.0\n"})
    server.add("version_info.json", Route(json.dumps({"version": "2.0.0", "files": ["r.tar.gz"]}).encode(),
                                          content_type="application/json"))
    server.add("r.tar.gz", Route(archive))
    extra = {"update_settings": {"rollback_after_failed_starts": 3, "probation_seconds": 60}} if rollback else {}
    u.appdir.write_config(u.config(server.url(), **extra))

    status, output = u.run()

    assert status == 0, output
    assert_in_order(u.messages(), ["解壓縮完成。", "本地版本檔案已更新為: 2.0.0", "Watchdog 啟動成功。"])
    assert (u.path / "updater").read_bytes() == new_updater
    assert (u.path / u.wd).read_bytes() == new_watchdog
    assert os.access(u.path / "updater", os.X_OK)
    # The running watchdog's executable is the new file (a moved or deleted file shows
    # another name in /proc).
    (pid,) = wait_for(u.watchdogs, message="the new watchdog")
    assert os.readlink(f"/proc/{pid}/exe") == str(u.path / u.wd)
    wait_for(u.apps, message="the application started by the new watchdog")
    assert not (u.path / "Tavro.install").exists()
    leftovers = [p.relative_to(u.path) for p in u.path.rglob("*")
                 if p.is_file() and p.read_bytes().endswith(b"\0old build\0")]
    if rollback:
        # The old programs wait in the backup, and the updater that a rollback starts is named
        # by its own name, not by its place in the backup.
        assert len(leftovers) == 2 and all(p.parts[:2] == ("Tavro.release", "backup") for p in leftovers)
        assert json.loads((u.path / "Tavro.release" / "probation.json").read_text())["updater"] == "updater"
    else:
        assert leftovers == []


POINTS = [("正在請求: ", 0.0), ("正在解壓縮", 0.0), ("正在解壓縮", 0.02), ("正在解壓縮", 0.05),
          ("正在解壓縮", 0.1), ("正在解壓縮", 0.2), ("正在解壓縮", 0.4), ("解壓縮完成。", 0.0),
          ("本地版本檔案已更新為", 0.0),
          # The new watchdog, killed as it starts after the hand-off (release 2 on probation).
          ("watchdog", 0.0), ("watchdog", 0.02), ("watchdog", 0.1), ("watchdog", 0.5)]


def test_kills_during_an_update_of_the_programs_leave_one_whole_release(tmp_path, server):
    """The updater SIGKILLed at points of installing a release that replaces it and the
    watchdog, or the new watchdog as the hand-off starts it: the updater's file is a whole
    program at every moment, and the restart (everything killed, the updater run) leaves
    release 2 whole with one watchdog running it."""
    import functools
    import signal
    import time
    from conftest import AppDir, all_at_once, pids_of_exe

    new_updater = built("updater/updater").read_bytes()
    new_watchdog = built("watchdog/watchdog").read_bytes()
    data_2 = os.urandom(48 << 20)

    def one(point, delay, u, base):
        old_updater = (u.path / "updater").read_bytes()
        files = {"updater": new_updater, u.wd: new_watchdog, "data.bin": data_2, "release.txt": b"release 2.0.0\n"}
        server.add(base + "version_info.json", Route(json.dumps({"version": "2.0.0", "files": ["r.tar.gz"]}).encode(),
                                                     content_type="application/json"))
        server.add(base + "r.tar.gz", Route(release(files)))
        proc = u.start()
        if point == "watchdog":
            wait_for(lambda: u.watchdogs() or proc.poll() is not None, 60, interval=0.001, message="the new watchdog")
            time.sleep(delay)
            for pid in u.watchdogs():
                os.kill(pid, signal.SIGKILL)
        else:
            wait_for(lambda: point in u.appdir.log_text("_updater.log") or proc.poll() is not None, 60,
                     interval=0.002, message=point)
            time.sleep(delay)
            proc.send_signal(signal.SIGKILL)
        proc.wait()
        assert (u.path / "updater").read_bytes() in (old_updater, new_updater), (point, delay)
        for name in ("updater", u.wd, u.app):
            for pid in pids_of_exe(u.path / name):
                os.kill(pid, signal.SIGKILL)
        status, output = u.run()  # the restart
        assert status == 0, output
        for name, payload in files.items():
            assert (u.path / name).read_bytes() == payload, (point, delay, name)
        assert (u.path / "version.txt").read_text() == "2.0.0"
        assert not (u.path / "Tavro.install").exists() and not (u.path / "updater.new").exists()
        (pid,) = wait_for(u.watchdogs, message="one watchdog")
        assert os.readlink(f"/proc/{pid}/exe") == str(u.path / u.wd)

    cases = []
    for i, (point, delay) in enumerate(POINTS):
        root = tmp_path / f"k{i}"
        appdir = AppDir(root / "app")
        appdir.path.mkdir(parents=True)
        u = Updater(appdir, root)
        for name in ("updater", u.wd):
            with open(u.path / name, "ab") as f:
                f.write(b"\0old build\0")
        (u.path / "version.txt").write_text("1.0.0")
        (u.path / "data.bin").write_bytes(b"release 1 data")
        probation = {"update_settings": {"rollback_after_failed_starts": 3}} if point == "watchdog" else {}
        u.appdir.write_config(u.config(server.url(f"k{i}/"), **probation))
        cases.append(((point, delay), functools.partial(one, point, delay, u, f"k{i}/"), u.close))
    all_at_once(cases)


def test_a_release_that_replaced_the_programs_and_does_not_start_is_rolled_back_to_the_old_programs(updater, server):
    """The new updater, running, puts the old updater back over its own file."""
    u = updater
    for name in ("updater", u.wd):
        with open(u.path / name, "ab") as f:
            f.write(b"\0old build\0")
    old = {name: (u.path / name).read_bytes() for name in ("updater", u.wd, u.app)}
    (u.path / "version.txt").write_text("1.0.0")
    archive = release({"updater": built("updater/updater").read_bytes(), u.wd: built("watchdog/watchdog").read_bytes(),
                       u.app: b"not a program\n"})
    server.add("version_info.json", Route(json.dumps({"version": "2.0.0", "files": ["r.tar.gz"]}).encode(),
                                          content_type="application/json"))
    server.add("r.tar.gz", Route(archive))
    u.appdir.write_config(u.config(server.url(), watchdog_settings={"watchdog_app_name": u.wd,
                                                                   "health_check_interval_seconds": 0.2},
                                   update_settings={"rollback_after_failed_starts": 2}))

    status, output = u.run()
    assert status == 0, output
    wait_for(lambda: "已回復到版本 1.0.0。" in u.messages() and u.apps(), 30, message="release 1 running again")
    for name, payload in old.items():
        assert (u.path / name).read_bytes() == payload, name
    assert (u.path / "version.txt").read_text() == "1.0.0"
    (pid,) = wait_for(u.watchdogs, message="one watchdog")
    assert os.readlink(f"/proc/{pid}/exe") == str(u.path / u.wd)
