"""The updater killed while it unpacks a release that overwrites and adds files: whatever
the moment, the next start leaves either the old installation or the new one whole, every
file's bytes and mode, never a mix; and the run after that installs the release."""

import os
import random
import time
from concurrent.futures import ThreadPoolExecutor

from test_hostile_archive import snapshot, tar_of
from update_server import UpdateServer, finish_worker, start_worker, worker_dir

import pytest

NAME = "release.tar.gz"
UNPACKING = "MSG 下載完成，正在解壓縮..."
SKIP = ("logs", NAME, NAME + ".download", "Tavro_config.json")


@pytest.fixture(scope="module")
def server():
    s = UpdateServer()
    yield s
    s.close()


def old_files(rng):
    files = [(f"bin/part{i:02d}.dat", rng.randbytes(rng.randint(200_000, 900_000)), 0o644) for i in range(24)]
    files += [("bin/app.bin", rng.randbytes(300_000), 0o755), ("config.ini", b"old settings", 0o600),
              ("lib/keep.so", rng.randbytes(50_000), 0o644)]
    return files


def release_members(rng):
    members = [("file", f"bin/part{i:02d}.dat", rng.randbytes(rng.randint(200_000, 900_000))) for i in range(24)]
    members += [("file", "bin/app.bin", rng.randbytes(350_000), 0o750), ("file", "config.ini", b"new", 0o640),
                ("dir", "data"), ("symlink", "current", "data"), ("file", "version.txt", b"2.0.0")]
    members += [("file", f"data/new{i:02d}.bin", rng.randbytes(rng.randint(100_000, 600_000))) for i in range(24)]
    return members


def installation(d, files):
    for name, data, mode in files:
        path = d.path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)
    os.symlink("bin", d.path / "current")


def unpacking_started(proc):
    return UNPACKING in proc.err_path.read_text(encoding="utf-8", errors="replace")


def test_killed_at_twenty_points_of_the_unpacking_leaves_old_or_new_whole(tmp_path, server):
    rng = random.Random(2412)
    files = old_files(rng)
    server.release("2.0.0", tar_of(release_members(rng)), base="good/")
    server.release("1.0.0", tar_of([]), base="none/")  # nothing newer: the start only recovers

    # One run to the end gives the new installation and how long its unpacking takes.
    first = worker_dir(tmp_path / "first", server, "1.0.0", base="good/")
    installation(first, files)
    old = snapshot(first.path, SKIP)
    proc = start_worker(first)
    deadline = time.monotonic() + 60
    while not unpacking_started(proc) and time.monotonic() < deadline:
        time.sleep(0.001)
    began = time.monotonic()
    messages, _ = finish_worker(first, proc)
    took = time.monotonic() - began
    assert messages[-1] == "UPDATE_COMPLETE", messages[-3:]
    new = snapshot(first.path, SKIP)
    assert new != old

    moments = [rng.uniform(0, took) for _ in range(20)]

    def one(i):
        d = worker_dir(tmp_path / f"app{i}", server, "1.0.0", base="good/")
        installation(d, files)
        proc = start_worker(d)
        while not unpacking_started(proc):
            if proc.poll() is not None:
                return "ended before unpacking", None, None
            time.sleep(0.001)
        time.sleep(moments[i])
        proc.kill()
        proc.wait()
        d.write_config({"version_path": server.url("none/")})
        after_kill, _ = finish_worker(d, start_worker(d))
        state = snapshot(d.path, SKIP)
        d.write_config({"version_path": server.url("good/")})
        last, _ = finish_worker(d, start_worker(d))
        return after_kill[-1], state, (last[-1], snapshot(d.path, SKIP))

    with ThreadPoolExecutor(max_workers=5) as pool:
        results = list(pool.map(one, range(20)))
    seen = {"old": 0, "new": 0}
    for i, (after_kill, state, (last, final)) in enumerate(results):
        assert after_kill == "UPDATE_NOT_NEEDED", (i, moments[i])
        assert state in (old, new), f"killed {moments[i]:.3f} s into the unpacking: a mix"
        seen["old" if state == old else "new"] += 1
        assert last in ("UPDATE_COMPLETE", "UPDATE_NOT_NEEDED") and final == new, i
    assert seen["old"] > 0, seen  # most kills land before the update is complete
