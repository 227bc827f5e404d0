"""Fault tests of the updater: killed at random points of a download and an extraction, a
server that cuts its answers or sends garbage, a full disk, and ten updaters at once."""

import os
import random
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BUILD, pids_of_exe, wait_for
from update_server import Route, listing, make_tar, run_worker, server, start_worker, worker_dir  # noqa: F401  (server: the fixture)

NAME = "release.tar.gz"


@pytest.fixture(scope="module")
def release():
    rng = random.Random(8)
    files = [("file", f"bin/part{i}.dat", rng.randbytes(400_000)) for i in range(12)]
    files += [("dir", "data"), ("file", "data/notes.txt", b"release 2.0.0\n"), ("symlink", "current", "bin")]
    return make_tar(files, "gz"), files


def installed(d, files):
    got = listing(d.path)
    for member in files:
        kind, name = member[0], member[1]
        if kind == "file" and got.get(name) != member[2]:
            return False
        if kind == "symlink" and got.get(name) != "-> " + member[2]:
            return False
    return (d.path / "version.txt").read_text() == "2.0.0"


def test_killed_at_thirty_random_points_the_next_run_completes(tmp_path, server, release):
    archive, files = release
    # About 0.6 s of download, then the stream check and the unpacking.
    server.release("2.0.0", archive, trickle=(65536, 0.005), etag='"r2"')
    rng = random.Random(1224)
    moments = [rng.uniform(0.02, 1.2) for _ in range(30)]

    def one(i):
        d = worker_dir(tmp_path / f"app{i}", server, "1.0.0")
        proc = start_worker(d)
        time.sleep(moments[i])
        proc.kill()
        proc.wait()
        messages, _ = run_worker(d)  # the next run
        return messages[-1], installed(d, files), (d.path / NAME).exists()

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(one, range(30)))
    complete = [r for r in results if r[0] == "UPDATE_COMPLETE" or (r[0] == "UPDATE_NOT_NEEDED" and r[1])]
    assert len(complete) == 30, results
    assert all(r[1] for r in results), "installed files or version.txt differ from the release"


def test_cut_answers_and_garbage_end_in_time_and_leave_a_resumable_archive(tmp_path, server, release):
    archive, files = release
    half = len(archive) // 2
    server.release("2.0.0", archive, cut_at=half, etag='"r2"')
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    start = time.monotonic()
    messages, _ = run_worker(d)
    assert messages[-1] == "UPDATE_NOT_NEEDED" and messages[-2].startswith("錯誤: ")
    assert time.monotonic() - start < 30
    assert archive.startswith((d.path / NAME).read_bytes())
    assert (d.path / "version.txt").read_text() == "1.0.0"

    server.release("2.0.0", archive, etag='"r2"')  # the server is well again
    messages, _ = run_worker(d)
    assert messages[-1] == "UPDATE_COMPLETE" and installed(d, files)
    assert server.requests_for(NAME)[-1]["range"] == f"bytes={half}-"

    g = worker_dir(tmp_path / "garbage", server, "1.0.0")
    server.add("version_info.json", Route(os.urandom(4000), content_type="application/json"))
    start = time.monotonic()
    messages, _ = run_worker(g)
    assert messages[-1] == "UPDATE_NOT_NEEDED" and messages[-2].startswith("錯誤: ")
    assert time.monotonic() - start < 30
    assert sorted(p.name for p in g.path.iterdir()) == sorted(["logs", "update_worker_driver",
                                                               "Tavro_config.json", "version.txt"])


def test_full_disk_fails_the_update_and_keeps_the_installed_version(tmp_path, server):
    mount = tmp_path / "disk"
    mount.mkdir()
    size_mb = (BUILD / "updater/update_worker_driver").stat().st_size // (1 << 20) + 6
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mb}m", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        big = make_tar([("file", "big.bin", os.urandom(12 << 20))], "gz")
        server.release("2.0.0", big)
        # The tmpfs is the application directory; the driver's output goes beside it.
        d = worker_dir(mount, server, "1.0.0")
        messages, _ = run_worker(d)
        assert messages[-1] == "UPDATE_NOT_NEEDED" and messages[-2].startswith("錯誤: ")
        assert (d.path / "version.txt").read_text() == "1.0.0"
        # An archive that fits but whose unpacking does not.
        (d.path / NAME).unlink(missing_ok=True)  # a download that did not fit is removed
        fits = make_tar([("file", "zeros.bin", bytes(12 << 20))], "gz")
        server.release("2.0.0", fits)
        messages, _ = run_worker(d)
        assert messages[-1] == "UPDATE_NOT_NEEDED" and messages[-2].startswith("錯誤: ")
        assert (d.path / "version.txt").read_text() == "1.0.0"
    finally:
        subprocess.run(["umount", "-l", str(mount)])


def test_ten_updaters_at_once_leave_exactly_one_watchdog(appdir):
    appdir.install("updater/updater")
    appdir.install("watchdog/watchdog", appdir.watchdog_name)
    appdir.install_app()
    appdir.write_config({"main_app_path": appdir.app_name,
                         "watchdog_settings": {"watchdog_app_name": appdir.watchdog_name,
                                               "health_check_interval_seconds": 0.2},
                         "version_path": "http://127.0.0.1:9/"})
    procs = [appdir.start("updater") for _ in range(10)]
    for p in procs:
        p.wait(timeout=60)
    assert [p.returncode for p in procs] == [0] * 10
    wait_for(lambda: pids_of_exe(appdir.path / appdir.watchdog_name), message="a watchdog")
    time.sleep(2.5)  # past the watchdogs' own lock retries
    assert len(pids_of_exe(appdir.path / appdir.watchdog_name)) == 1
    wait_for(appdir.live_pids, message="the application")
    assert len(appdir.live_pids()) == 1
