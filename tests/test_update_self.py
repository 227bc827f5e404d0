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
from update_server import Route, UpdateServer

import pytest


@pytest.fixture
def server():
    s = UpdateServer()
    yield s
    s.close()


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
