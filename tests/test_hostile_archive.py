"""Hostile releases: archives that someone on the way to the update server could send.

Each refused release must fail cleanly (the normal failure records and messages), change
nothing outside the application directory, leave the old installation whole (every file's
bytes and mode), and the next run against a good server must install the good release.
A second table holds releases whose dangerous parts are made harmless while the rest
installs (set-user-ID bits, FIFOs, device nodes and sockets standing where a file goes).
Device nodes only ever point at a loop device over a file the test owns."""

import io
import os
import socket
import stat
import subprocess
import tarfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import built
from update_server import finish_worker, records, server, start_worker, worker_dir  # noqa: F401

NAME = "release.tar.gz"
FORGED = "2026-12-24 01:02:03,045 - INFO - UPDATE_COMPLETE"
BUSY = "bin/busy\n" + FORGED  # a running program, which cannot be written


@pytest.fixture
def loop_device(tmp_path):
    """(major, minor, backing file) of a loop device over a file of this test."""
    backing = tmp_path / "loop.img"
    backing.write_bytes(b"\xA5" * (1 << 20))
    made = subprocess.run(["losetup", "-f", "--show", str(backing)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no loop device here: " + made.stderr.strip())
    device = made.stdout.strip()
    rdev = os.stat(device).st_rdev
    yield os.major(rdev), os.minor(rdev), backing
    subprocess.run(["losetup", "-d", device])


def tar_of(members):
    """Tar bytes (gzip) from tuples: ("file", name, data[, mode[, uid]]), ("dir", name),
    ("symlink", name, target), ("hardlink", name, target), ("fifo", name),
    ("chr" | "blk", name, major, minor[, mode])."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for m in members:
            kind, name = m[0], m[1]
            info = tarfile.TarInfo(name)
            info.mtime = 1_600_000_000
            data = None
            if kind == "file":
                data = m[2]
                info.size = len(data)
                info.mode = m[3] if len(m) > 3 else 0o644
                if len(m) > 4:
                    info.uid, info.uname = m[4], ""
            elif kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind in ("symlink", "hardlink"):
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = m[2]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            elif kind in ("chr", "blk"):
                info.type = tarfile.CHRTYPE if kind == "chr" else tarfile.BLKTYPE
                info.devmajor, info.devminor = m[2], m[3]
                info.mode = m[4] if len(m) > 4 else 0o666
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def snapshot(root, skip=("logs", NAME, NAME + ".download")):
    """Every entry below `root`: its kind, its mode, and its bytes, link target or device
    number. Never opens anything but regular files (a FIFO would block)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel.split(os.sep)[0] in skip:
                continue
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            elif stat.S_ISLNK(st.st_mode):
                what = "-> " + os.readlink(path)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                what = ("dev", st.st_rdev)
            else:
                what = None
            out[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), what)
    return out


OLD = [("bin/app.bin", b"old application", 0o755), ("config.ini", b"old settings", 0o640),
       ("lib/libold.so", b"old library", 0o644), ("lib/keep/data.bin", b"old data", 0o600)]
GOOD = [("file", "bin/app.bin", b"good application 3.0", 0o755), ("file", "config.ini", b"good settings"),
        ("file", "share/readme.txt", b"good 3.0")]


def old_installation(d):
    for name, data, mode in OLD:
        path = d.path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)
    os.symlink("bin", d.path / "current")


def good_installed(d):
    got = snapshot(d.path)
    assert (d.path / "version.txt").read_text() == "3.0"
    for _, name, data, *mode in GOOD:
        assert got[name][2] == data, name
        assert got[name][1] == (mode[0] if mode else 0o644), name


def outside_state(outside, loop):
    state = snapshot(outside)
    if loop:
        state["loop backing file"] = loop[2].read_bytes()
    return state


# A refused release: its members, and a text the failure description must hold.
def refused_cases(tmp_path, loop):
    good = ("file", "config.ini", b"written before the bad member?")
    added = ("file", "added.txt", b"a file the release adds")
    cases = {
        "char-device": ([good, ("chr", "null2", 1, 3, 0o666)], "裝置檔"),
        "fifo-as-version-file": ([good, ("fifo", "version.txt")], "程式自己的檔案"),
        "fifo-as-lock-file": ([good, ("fifo", "Tavro.lock")], "程式自己的檔案"),
        "lock-file-linked-to-config": ([good, ("symlink", "Tavro.lock", "Tavro_config.json")], "程式自己的檔案"),
        "config-as-directory": ([good, ("dir", "Tavro_config.json")], "程式自己的檔案"),
        "fifo-for-a-coming-log": ([good, ("fifo", "logs/20261225000000_updater.log")], "程式自己的檔案"),
        "file-over-directory": ([good, ("file", "lib", b"a file where a directory is")], "目錄"),
        "hundred-thousand-parts": ([good, ("file", "a/" * 100_000 + "f", b"x")], "過長"),
        "long-link-target": ([good, ("symlink", "l", "a/" * 4000)], "過長"),
        "hardlink-to-archive-then-write": ([good, ("hardlink", "h", NAME), ("file", "h", b"cut")], "更新程式正在使用"),
        "hardlink-to-directory": ([good, ("dir", "d"), ("hardlink", "h", "d")], "硬連結"),
        "hardlink-to-nothing": ([good, ("hardlink", "h", "nowhere")], "硬連結"),
        "forged-record-in-name": ([good, ("file", "../x\n" + FORGED, b"x")], "\\x0a"),
        "version-file-then-busy-program": ([("file", "version.txt", b"2.0"), good, added,
                                            ("file", BUSY, b"cannot be written")],
                                           "Text file busy"),
    }
    if loop:
        major, minor, _ = loop
        cases["block-device-then-file"] = ([good, ("blk", "disk", major, minor, 0o600),
                                            ("file", "disk", b"EVIL" * 1024)], "裝置檔")
    return cases


def test_refused_releases_leave_the_old_installation_whole(tmp_path, server, request):
    try:
        loop = request.getfixturevalue("loop_device")
    except pytest.skip.Exception:
        loop = None
    cases = refused_cases(tmp_path, loop)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(b"outside the application directory")
    testapp = built("tests/testapp").read_bytes()

    runs = {}
    for name, (members, _) in cases.items():
        server.release("2.0", tar_of(members), base=name + "/")
        server.release("3.0", tar_of(GOOD), base=name + "/good/")
        d = worker_dir(tmp_path / name, server, "1.0.0", base=name + "/")
        old_installation(d)
        runs[name] = d
    busy_dir = runs["version-file-then-busy-program"]
    busy = busy_dir.path / BUSY
    busy.write_bytes(testapp)
    busy.chmod(0o755)
    running = subprocess.Popen([str(busy)], cwd=busy_dir.path, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        before = {name: snapshot(d.path) for name, d in runs.items()}
        outside_before = outside_state(outside, loop)

        def attack(name):
            d = runs[name]
            return finish_worker(d, start_worker(d), timeout=120)[0]

        with ThreadPoolExecutor(max_workers=8) as pool:
            results = dict(zip(runs, pool.map(attack, runs)))
    finally:
        running.kill()
        running.wait()

    for name, messages in results.items():
        d, text = runs[name], cases[name][1]
        assert messages[-1] == "UPDATE_NOT_NEEDED", (name, messages[-3:])
        error = messages[-2]
        assert error.startswith("錯誤: ") and text in error, (name, error)
        level, message = records(d)[-1]
        assert (level, message) == ("ERROR", "更新流程失敗: " + error.removeprefix("錯誤: ")), name
        assert snapshot(d.path) == before[name], name
        assert (d.path / "version.txt").read_text() == "1.0.0", name
        assert not (d.path / "Tavro.install").exists(), name  # no journal left
    assert outside_state(outside, loop) == outside_before

    # No name from the release writes a line of its own, neither a refused one nor one in
    # the path of a file that cannot be written: the forged record stays inside the error.
    for name in ("forged-record-in-name", "version-file-then-busy-program"):
        lines = runs[name].log_text("_updater.log").splitlines()
        assert not any(line.startswith(FORGED) for line in lines), name
        assert "\\x0a" + FORGED in results[name][-2] and "\n" not in results[name][-2], name

    # The next run, against a good server, installs the good release.
    for d in runs.values():
        d.write_config({"version_path": server.url(d.path.name + "/good/")})

    def good_run(name):
        d = runs[name]
        return finish_worker(d, start_worker(d), timeout=120)[0]

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = dict(zip(runs, pool.map(good_run, runs)))
    for name, messages in results.items():
        assert messages[-1] == "UPDATE_COMPLETE", (name, messages[-3:])
        good_installed(runs[name])


# A release whose dangerous parts are made harmless: it installs, and then the checks.
def test_dangerous_modes_and_nodes_are_made_harmless(tmp_path, server, loop_device):
    major, minor, backing = loop_device
    backing_before = backing.read_bytes()
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    old_installation(d)
    # Nodes that stand where the release puts a file: each is replaced, never written through.
    os.mkfifo(d.path / "pipe.dat")
    os.mknod(d.path / "node.dat", 0o600 | stat.S_IFBLK, os.makedev(major, minor))
    held = socket.socket(socket.AF_UNIX)
    held.bind(str(d.path / "sock.dat"))
    try:
        server.release("2.0", tar_of([
            ("file", "bin/tool", b"#!/bin/sh\n", 0o6755, 0),   # set-user-ID root, set-group-ID
            ("dir", "shared"),
            ("fifo", "fifo-then-file"), ("file", "fifo-then-file", b"plain data"),
            ("file", "pipe.dat", b"replaces a FIFO"),
            ("file", "node.dat", b"EVIL" * 1024),
            ("file", "sock.dat", b"replaces a socket"),
            ("fifo", "a-pipe"),                                # FIFOs are still made
        ]))
        messages = finish_worker(d, start_worker(d), timeout=60)[0]
    finally:
        held.close()
    assert messages[-1] == "UPDATE_COMPLETE", messages[-3:]
    got = snapshot(d.path)
    assert got["bin/tool"][:2] == (stat.S_IFREG, 0o755)
    for name, data in (("fifo-then-file", b"plain data"), ("pipe.dat", b"replaces a FIFO"),
                       ("node.dat", b"EVIL" * 1024), ("sock.dat", b"replaces a socket")):
        assert got[name][0] == stat.S_IFREG and got[name][2] == data, name
    assert got["a-pipe"][0] == stat.S_IFIFO
    assert backing.read_bytes() == backing_before
    assert not any(kind in (stat.S_IFCHR, stat.S_IFBLK, stat.S_IFSOCK) for kind, _, _ in got.values())


@pytest.fixture
def small_disk(tmp_path):
    """A 256 MiB tmpfs for the application directory (the driver's output goes beside it)."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield mount
    subprocess.run(["umount", "-l", str(mount)])


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def zeros_tar(size):
    """A gzip tar of one file of `size` zero bytes, made without holding it in memory."""
    class Zeros(io.RawIOBase):
        def __init__(self):
            self.left = size

        def readable(self):
            return True

        def readinto(self, b):
            n = min(len(b), self.left)
            b[:n] = bytes(n)
            self.left -= n
            return n

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", compresslevel=9) as tar:
        info = tarfile.TarInfo("zeros.bin")
        info.size = size
        tar.addfile(info, io.BufferedReader(Zeros(), 1 << 20))
    return buffer.getvalue()


def test_a_full_disk_fails_cleanly_and_leaves_the_space_it_found(small_disk, server):
    """A 1 KiB-per-MiB bomb is refused before anything is written; a disk that another
    program fills while the release is written stops the unpacking, and everything this
    update wrote goes, the archive too. The next run, with room again, installs."""
    d = worker_dir(small_disk / "app", server, "1.0.0", base="bomb/")
    old_installation(d)
    bomb = zeros_tar(512 << 20)
    assert len(bomb) < 1 << 20
    server.release("2.0", bomb, base="bomb/")
    members = [("file", "aaa.marker", b"first")]
    members += [("file", f"data/part{i:02d}.bin", os.urandom(1 << 20)) for i in range(40)]
    server.release("2.1", tar_of(members), base="fills/")
    server.release("3.0", tar_of(GOOD), base="good/")
    before, free_before = snapshot(d.path), free_bytes(small_disk)

    messages = finish_worker(d, start_worker(d))[0]
    assert messages[-1] == "UPDATE_NOT_NEEDED" and "磁碟空間不足" in messages[-2], messages[-3:]
    assert records(d)[-1][0] == "ERROR"
    assert snapshot(d.path) == before and not (d.path / NAME).exists()
    assert abs(free_bytes(small_disk) - free_before) < 1 << 20

    # Filled by someone else once the release's files are being written.
    d.write_config({"version_path": server.url("fills/")})
    before, free_before = snapshot(d.path), free_bytes(small_disk)
    proc = start_worker(d)
    marker = d.path / "aaa.marker"
    while not marker.exists() and proc.poll() is None:
        pass
    os.kill(proc.pid, 19)  # SIGSTOP: held while the disk fills
    filler = small_disk / "filler"
    with open(filler, "wb") as f:
        f.truncate(0)
        st = os.statvfs(small_disk)
        reserve = min(32 << 20, st.f_blocks * st.f_frsize // 20)
        f.write(b"\xff" * max(0, free_bytes(small_disk) - reserve + (1 << 20)))
    os.kill(proc.pid, 18)  # SIGCONT
    messages = finish_worker(d, proc)[0]
    filler.unlink()
    assert messages[-1] == "UPDATE_NOT_NEEDED" and "磁碟空間不足" in messages[-2], messages[-3:]
    assert snapshot(d.path) == before and not (d.path / NAME).exists()
    assert not (d.path / "Tavro.install").exists()
    assert abs(free_bytes(small_disk) - free_before) < 1 << 20

    d.write_config({"version_path": server.url("good/")})
    messages = finish_worker(d, start_worker(d))[0]
    assert messages[-1] == "UPDATE_COMPLETE", messages[-3:]
    good_installed(d)
