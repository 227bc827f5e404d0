"""Unpacking the release archive: every member checked before anything is written (hostile
names and links), the whole compressed stream verified (damaged gzip, bzip2 and xz data),
the four archive forms, files written in place, links, directories and their settings, and
a file that cannot be written stopping the unpacking and rolling it back."""

import os
import stat
import subprocess

import pytest

from conftest import built
from update_server import (finish_worker, listing, make_tar, records, run_worker,  # noqa: F401
                           server, start_worker, worker_dir)

NAME = "release.tar.gz"


def without(entries, *names):
    return {k: v for k, v in entries.items() if not k.startswith("logs") and k not in names}


def run_side_by_side(tmp_path, server, cases, prepare=None):
    """Starts one worker per case at once (each waits five seconds after its failure)."""
    runs = {}
    for name, archive in cases.items():
        base = name + "/"
        server.release("2.0", archive, base=base)
        root = tmp_path / name
        outside = root / "outside"
        outside.mkdir(parents=True)
        (outside / "victim").write_text("original")
        d = worker_dir(root / "app", server, "1.0.0", base=base)
        if prepare:
            prepare(name, d, outside)
        runs[name] = (d, outside, listing(d.path), listing(outside), start_worker(d))
    return {name: (d, outside, before, outside_before, finish_worker(d, proc)[0])
            for name, (d, outside, before, outside_before, proc) in runs.items()}


def hostile_cases(tmp_path):
    def outside(name):
        return str(tmp_path / name / "outside")

    good = ("file", "good.txt", b"written before the bad member?")
    return {
        "absolute": [good, ("file", outside("absolute") + "/evil", b"x")],
        "dotdot": [good, ("file", "../outside/evil", b"x")],
        "dotdot-inside": [good, ("file", "sub/../../outside/evil", b"x")],
        "symlink-absolute": [good, ("symlink", "out", outside("symlink-absolute"))],
        "symlink-relative": [good, ("symlink", "out", "../outside")],
        "symlink-chain": [good, ("symlink", "a", "."), ("symlink", "a/b", "..")],
        "link-through-link": [good, ("dir", "sub"), ("symlink", "sub/up", ".."), ("symlink", "sub/esc", "up/..")],
        "hardlink-relative": [good, ("hardlink", "h", "../outside/victim")],
        "hardlink-absolute": [good, ("hardlink", "h", outside("hardlink-absolute") + "/victim")],
        "hardlink-through-link": [good, ("symlink", "s", "."), ("hardlink", "h", "s/../outside/victim")],
        "overwrites-link-out": [good, ("file", "lnk", b"evil")],
        "writes-through-dir-link": [good, ("file", "data/evil", b"evil")],
        "dir-through-link": [good, ("dir", "data", 0o777)],
        "overwrites-the-archive": [good, ("file", NAME, b"evil")],
    }


def test_hostile_archives_fail_and_write_nothing(tmp_path, server):
    cases = {name: make_tar(members, "gz") for name, members in hostile_cases(tmp_path).items()}

    def prepare(name, d, outside):
        # Links an operator (or an earlier release) left in the application directory.
        if name == "overwrites-link-out":
            os.symlink(outside / "victim", d.path / "lnk")
        if name in ("writes-through-dir-link", "dir-through-link"):
            os.symlink(outside, d.path / "data")

    results = run_side_by_side(tmp_path, server, cases, prepare)
    for name, (d, outside, before, outside_before, messages) in results.items():
        assert messages[-1] == "UPDATE_NOT_NEEDED", name
        error = messages[-2]
        assert error.startswith("錯誤: 壓縮檔成員 '") and error.endswith("，拒絕解壓縮。"), (name, error)
        assert records(d)[-1] == ("ERROR", "更新流程失敗: " + error.removeprefix("錯誤: ")), name
        assert without(listing(d.path), NAME, NAME + ".download") == without(before), name
        assert listing(outside) == outside_before, name
        assert (d.path / NAME).read_bytes() == cases[name], name  # complete, kept
        assert (d.path / "version.txt").read_text() == "1.0.0"


def flip(data, index):
    out = bytearray(data)
    out[index] ^= 0x01
    return bytes(out)


def test_damaged_archives_fail_before_anything_is_written(tmp_path, server):
    members = [("file", "good.txt", b"good"), ("file", "payload.bin", os.urandom(50000)),
               ("file", "last.txt", b"last")]
    gz, bz2, xz, plain = (make_tar(members, c) for c in ("gz", "bz2", "xz", ""))
    cases = {
        # Incompressible data is stored as is: a flipped bit changes one byte of a member
        # and leaves the tar intact, so only the trailer's CRC tells.
        "gz-bit-in-data": flip(gz, len(gz) // 2),
        "gz-crc": flip(gz, len(gz) - 6),
        "gz-length": flip(gz, len(gz) - 2),
        "gz-cut-trailer": gz[:-4],
        "gz-garbage-after": gz + b"garbage!",
        "bz2-bit-in-data": flip(bz2, len(bz2) // 2),
        "bz2-cut": bz2[:-10],
        "xz-bit-in-data": flip(xz, len(xz) // 2),
        "xz-cut": xz[:-10],
        "not-an-archive": os.urandom(4000),
        "empty": b"",
        "tar-cut-in-data": plain[:30000],
    }
    results = run_side_by_side(tmp_path, server, cases)
    for name, (d, outside, before, outside_before, messages) in results.items():
        assert messages[-1] == "UPDATE_NOT_NEEDED", name
        assert messages[-2].startswith("錯誤: "), name
        assert messages[-3] == "下載完成，正在解壓縮...", name
        assert without(listing(d.path), NAME, NAME + ".download") == without(before), (name, messages[-2])
        assert (d.path / NAME).read_bytes() == cases[name], name
    assert "CRC" in results["gz-crc"][4][-2] or "check" in results["gz-crc"][4][-2]


@pytest.mark.parametrize("compression", ["", "gz", "bz2", "xz"])
def test_the_four_archive_forms_are_recognised_from_their_content(tmp_path, server, compression):
    payload = os.urandom(30000)
    server.release("2.0", make_tar([("file", "bin/payload", payload)], compression))  # always named .tar.gz
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    messages, _ = run_worker(d)
    assert messages[-1] == "UPDATE_COMPLETE"
    assert (d.path / "bin/payload").read_bytes() == payload
    assert sorted(p.name for p in d.path.iterdir()) == [
        "Tavro_config.json", "bin", "logs", "update_worker_driver", "version.txt"]


def test_files_in_place_links_directories_and_settings(tmp_path, server):
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    (d.path / "config.ini").write_text("old")
    os.link(d.path / "config.ini", tmp_path / "config.backup")  # sees what is written in place
    inode = (d.path / "config.ini").stat().st_ino
    (d.path / "was_file").write_text("replaced by a link")
    (d.path / "old_dir").mkdir()
    server.release("2.0", make_tar([
        ("file", "config.ini", b"new"),
        ("symlink", "was_file", "config.ini"),
        ("symlink", "old_dir", "config.ini"),          # an empty directory gives way too
        ("hardlink", "config.hard", "config.ini"),
        ("dir", "ro", 0o555),                          # settings applied after its content
        ("file", "ro/inside.txt", b"inside", 0o600),
        ("dir", "ro/deeper", 0o500),
        ("file", "ro/deeper/f", b"f"),
        ("symlink", "ro/up", "../config.ini"),
        ("fifo", "pipe"),
        ("file", "資料/說明.txt", "內容".encode()),      # names in UTF-8, whatever the locale
        ("symlink", "連結", "資料/說明.txt"),
    ], "xz"))
    messages, _ = run_worker(d, env={"LANG": "", "LC_ALL": ""})
    assert messages[-1] == "UPDATE_COMPLETE", messages[-3:]
    assert (d.path / "連結").read_text() == "內容"
    assert (d.path / "config.ini").stat().st_ino == inode
    assert (tmp_path / "config.backup").read_text() == "new"
    assert os.readlink(d.path / "was_file") == "config.ini" and os.readlink(d.path / "old_dir") == "config.ini"
    assert (d.path / "config.hard").stat().st_ino == inode
    ro = (d.path / "ro").stat()
    assert stat.S_IMODE(ro.st_mode) == 0o555 and ro.st_mtime == 1_600_000_000
    assert stat.S_IMODE((d.path / "ro/deeper").stat().st_mode) == 0o500
    assert stat.S_IMODE((d.path / "ro/inside.txt").stat().st_mode) == 0o600
    assert (d.path / "ro/up").read_text() == "new"
    assert stat.S_ISFIFO((d.path / "pipe").stat().st_mode)
    os.chmod(d.path / "ro/deeper", 0o700)
    os.chmod(d.path / "ro", 0o700)


def test_a_running_executable_stops_the_unpacking(tmp_path, server):
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    app = d.path / "app.bin"
    app.write_bytes(built("tests/testapp").read_bytes())
    app.chmod(0o755)
    running = subprocess.Popen([str(app)], cwd=d.path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        archive = make_tar([("file", "first.txt", b"1"), ("file", "app.bin", b"new build"),
                            ("file", "last.txt", b"3")], "gz")
        server.release("2.0", archive)
        messages, _ = run_worker(d)
    finally:
        running.kill()
        running.wait()
    assert messages[-2] == f"錯誤: 無法開啟檔案以寫入 '{d.path.resolve()}/app.bin': Text file busy"
    # What was extracted before is rolled back: the old installation is whole.
    assert not (d.path / "first.txt").exists() and not (d.path / "last.txt").exists()
    assert not (d.path / "Tavro.install").exists()
    assert (d.path / "version.txt").read_text() == "1.0.0"
    assert (d.path / NAME).read_bytes() == archive
