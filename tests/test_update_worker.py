"""The update worker end to end against a real HTTP server on 127.0.0.1: the messages it
posts, its log records, version.txt and the archive left on disk, for a complete update,
an update not needed, a cancel, and the failures that end with the 5-second pause."""

# ctest-labels: tsan

import os
import re
import time

import pytest

from update_server import (Route, finish_worker, listing, log_messages, make_tar,  # noqa: F401
                           records, run_worker, server, start_worker, worker_dir)

START = ["讀取本地版本...", "正在從伺服器獲取版本資訊..."]
PERCENT = re.compile(r"下載中\.\.\. (\d+\.\d)%")


def release_tar(compression="gz"):
    return make_tar([
        ("dir", "bin"),
        ("file", "bin/app.bin", os.urandom(40000), 0o755),
        ("symlink", "bin/current", "app.bin"),
        ("hardlink", "bin/same.bin", "bin/app.bin"),
        ("file", "bin/tool", b"#!/bin/sh\n", 0o750),
        ("file", "share/doc/readme.txt", "版本 1.2.0\n".encode()),  # parents not listed
    ], compression)


def percents(messages):
    return [float(m.group(1)) for m in map(PERCENT.fullmatch, messages) if m]


@pytest.mark.parametrize("version_txt", [" 1.0.0\n", None], ids=["installed", "no-version-txt"])
def test_complete_update(tmp_path, server, version_txt):
    archive = release_tar()
    server.release("1.2.0", archive)
    d = worker_dir(tmp_path / "app", server, version_txt)
    messages, out = run_worker(d)
    app = d.path.resolve()

    assert messages[:3] == START + ["發現新版 v1.2.0，下載中..."]
    assert messages[-2:] == ["下載完成，正在解壓縮...", "UPDATE_COMPLETE"]
    shown = percents(messages)
    assert len(shown) == len(messages) - 5 >= -(-len(archive) // 8192)
    assert shown == sorted(shown) and shown[-1] == 100.0
    assert out.rstrip().endswith("END")

    local = [("INFO", "本地版本: 1.0.0")] if version_txt else []
    assert records(d) == local + [
        ("INFO", f"正在請求: {server.url()}version_info.json"),
        ("INFO", "遠端版本: 1.2.0"),
        ("INFO", f"準備下載新版本: {server.url()}release.tar.gz"),
        ("WARNING", "伺服器不支援續傳 (200 OK)，將從頭開始下載。"),
        ("INFO", "檔案 'release.tar.gz' 下載完成。"),
        ("INFO", f"正在解壓縮 '{app}/release.tar.gz' 到 '{app}'"),
        ("INFO", "解壓縮完成。"),
        ("INFO", "本地版本檔案已更新為: 1.2.0"),
        ("INFO", f"已刪除暫存壓縮檔: {app}/release.tar.gz"),
    ]
    assert (d.path / "version.txt").read_bytes() == b"1.2.0"
    assert not (d.path / "release.tar.gz").exists()
    assert not (d.path / "release.tar.gz.download").exists()
    binary = d.path / "bin/app.bin"
    tool = (d.path / "bin/tool").stat()
    assert oct(tool.st_mode & 0o777) == "0o750" and tool.st_mtime == 1_600_000_000
    assert os.readlink(d.path / "bin/current") == "app.bin"
    assert (d.path / "bin/same.bin").stat().st_ino == binary.stat().st_ino
    assert (d.path / "share/doc/readme.txt").read_text() == "版本 1.2.0\n"
    headers = server.requests_for("release.tar.gz")[0]
    assert "range" not in headers and headers["accept-encoding"] == "gzip, deflate"
    assert headers["connection"] == "keep-alive"


@pytest.mark.parametrize("remote, version_txt, warning", [
    ("1.2.0", "1.2.0", False),
    ("1.0", "1.0.0", False),          # shorter is smaller
    ("1.0.9", "1.0.10", False),       # numbers, not text
    ("1.a", "1.0", True),             # not a version: WARNING, then not needed
    ("2.0", "", True),                # an empty version.txt is not a version
    ("2.0", " \n\t", True),
    ("2.0", "\ufeff1.0", True),       # nor one that begins with a byte-order mark
])
def test_update_not_needed(tmp_path, server, remote, version_txt, warning):
    server.release(remote, release_tar())
    d = worker_dir(tmp_path / "app", server, version_txt)
    before = listing(d.path)
    messages, _ = run_worker(d)
    assert messages == START + ["UPDATE_NOT_NEEDED"]
    expected = [("INFO", f"本地版本: {version_txt.strip()}"),
                ("INFO", f"正在請求: {server.url()}version_info.json"),
                ("INFO", f"遠端版本: {remote}")]
    if warning:
        expected.append(("WARNING", f"版本號格式錯誤，無法比較: remote='{remote}', local='{version_txt.strip()}'"))
    assert records(d) == expected + [("INFO", "本地已是最新版本。")]
    assert server.requests_for("release.tar.gz") == []
    after = listing(d.path)
    assert {k: v for k, v in after.items() if not k.startswith("logs")} == \
           {k: v for k, v in before.items() if not k.startswith("logs")}


def test_cancel_during_download_keeps_the_partial_archive(tmp_path, server):
    archive = release_tar()
    # The first block arrives, then the server stalls: the cancel must not wait for it.
    server.release("1.2.0", archive, stall_at=8192, stall_seconds=20)
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    started = time.monotonic()
    messages, out = run_worker(d, env={"UPDATE_DRIVER_CANCEL_AFTER": "4"})
    assert time.monotonic() - started < 10
    assert messages[:3] == START + ["發現新版 v1.2.0，下載中..."]
    assert all(PERCENT.fullmatch(m) for m in messages[3:])
    assert "CANCEL" in out and out.rstrip().endswith("END")
    assert log_messages(d)[-1] == "更新流程被使用者中斷: 使用者取消下載"
    assert records(d)[-1][0] == "WARNING"
    partial = (d.path / "release.tar.gz").read_bytes()
    assert 0 < len(partial) < len(archive) and archive.startswith(partial)
    assert (d.path / "version.txt").read_text() == "1.0.0"


# --- failures: "錯誤: {error}", five seconds, "UPDATE_NOT_NEEDED" ---------------------------

def _info(server, base, body, **route):
    server.add(base + "version_info.json", Route(body, **route))


FAILURES = {
    # name: (set-up(server, base), the error text or a pattern, the messages before it)
    "info-404": (lambda s, b: None,
                 lambda s, b: f"404 Client Error: Not Found for url: {s.url(b)}version_info.json", 2),
    "info-500": (lambda s, b: _info(s, b, b"oops", status=500),
                 lambda s, b: f"500 Server Error: Internal Server Error for url: {s.url(b)}version_info.json", 2),
    "not-json": (lambda s, b: _info(s, b, b"<html>"), None, 2),
    "not-an-object": (lambda s, b: _info(s, b, b'["1.2.0"]'),
                      lambda s, b: "遠端版本資訊不是 JSON 物件 (而是 array)。", 2),
    "no-version": (lambda s, b: _info(s, b, b'{"files": ["a.tar"]}'),
                   lambda s, b: "遠端版本資訊中缺少 'version'。", 2),
    "version-number": (lambda s, b: _info(s, b, b'{"version": 2, "files": ["a.tar"]}'),
                       lambda s, b: "遠端版本資訊的 'version' 不是文字: 2", 2),
    "files-empty": (lambda s, b: _info(s, b, b'{"version": "2.0", "files": []}'),
                    lambda s, b: "遠端版本資訊中未指定任何檔案。", 2),
    "files-absent": (lambda s, b: _info(s, b, b'{"version": "2.0"}'),
                     lambda s, b: "遠端版本資訊中未指定任何檔案。", 2),
    "files-text": (lambda s, b: _info(s, b, b'{"version": "2.0", "files": "a.tar"}'),
                   lambda s, b: "遠端版本資訊的 'files' 不是陣列 (而是 string)。", 2),
    "files-number": (lambda s, b: _info(s, b, b'{"version": "2.0", "files": [7]}'),
                     lambda s, b: "遠端版本資訊的 'files' 第一項不是文字: 7", 2),
    "name-absolute": (lambda s, b: _info(s, b, b'{"version": "2.0", "files": ["/tmp/x.tar"]}'),
                      lambda s, b: "壓縮檔名稱 '/tmp/x.tar' 使用絕對路徑或含有 '..'，拒絕下載。", 2),
    "name-climbs": (lambda s, b: _info(s, b, b'{"version": "2.0", "files": ["sub/../../x.tar"]}'),
                    lambda s, b: "壓縮檔名稱 'sub/../../x.tar' 使用絕對路徑或含有 '..'，拒絕下載。", 2),
    "archive-304": (lambda s, b: s.release("2.0", b"", base=b, status=304),
                    lambda s, b: "預期狀態碼為 200 或 206，但收到 304", 3),
    "archive-204": (lambda s, b: s.release("2.0", b"", base=b, status=204),
                    lambda s, b: "預期狀態碼為 200 或 206，但收到 204", 3),
    "archive-404": (lambda s, b: s.add(b + "version_info.json", Route(b'{"version": "2.0", "files": ["gone.tar"]}')),
                    lambda s, b: f"404 Client Error: Not Found for url: {s.url(b)}gone.tar", 3),
    "redirects-31": (lambda s, b: (s.release("2.0", b"x", base=b + "real/"),
                                   s.redirect_chain(b + "version_info.json", 31, b + "real/version_info.json")),
                     re.compile(r"Maximum \(30\) redirects followed.*"), 2),
}


def test_failures_end_after_five_seconds_with_nothing_written(tmp_path, server):
    runs = []
    for name, (setup, error, before_count) in FAILURES.items():
        base = name + "/"
        setup(server, base)
        d = worker_dir(tmp_path / name / "app", server, "1.0.0", base=base)
        runs.append((name, d, error(server, base) if callable(error) else error, before_count,
                     listing(d.path)))
    # No trailing "/": version_info.json is glued to the last path segment.
    d = worker_dir(tmp_path / "glued" / "app", server, "1.0.0", config={"version_path": server.url("glued")})
    server.release("2.0", b"x", base="glued/")
    runs.append(("glued", d, f"404 Client Error: Not Found for url: {server.url('glued')}version_info.json", 2,
                 listing(d.path)))
    # No server at all, and no version_path.
    d = worker_dir(tmp_path / "refused" / "app", server, "1.0.0", config={"version_path": "http://127.0.0.1:9/"})
    runs.append(("refused", d, re.compile(r".*(Couldn't connect|Failed to connect).*\(url: http://127\.0\.0\.1:9/"
                                          r"version_info\.json\)"), 2, listing(d.path)))
    d = worker_dir(tmp_path / "no-path" / "app", server, "1.0.0", config={"main_app_path": "app.bin"})
    runs.append(("no-path", d, "設定檔中找不到文字型態的 'version_path' 設定。", 2, listing(d.path)))

    started = time.monotonic()
    procs = [start_worker(d) for _, d, *_ in runs]
    for (name, d, error, before_count, before), proc in zip(runs, procs):
        messages, _ = finish_worker(d, proc)
        assert messages[:2] == START, name
        if before_count == 3:
            assert messages[2] == "發現新版 v2.0，下載中...", name
        assert messages[-1] == "UPDATE_NOT_NEEDED", name
        assert len(messages) == before_count + 2, (name, messages)
        text = messages[-2]
        assert text.startswith("錯誤: "), (name, text)
        description = text.removeprefix("錯誤: ")
        if isinstance(error, re.Pattern):
            assert error.fullmatch(description), (name, description)
        elif error is not None:
            assert description == error, name
        level, record = records(d)[-1]
        assert (level, record) == ("ERROR", f"更新流程失敗: {description}"), name
        # Logged with details: further lines after the record.
        log = d.log_text("_updater.log")
        assert log.rstrip().splitlines()[-1].startswith(("Failure", "HTTPError", "ConfigError", "JsonError",
                                                         "tavro::JsonError")) or \
            len(log.split("更新流程失敗: ")[-1].splitlines()) > 1, name
        after = listing(d.path)
        assert {k: v for k, v in after.items() if not k.startswith("logs")} == \
               {k: v for k, v in before.items() if not k.startswith("logs")}, name
    assert time.monotonic() - started >= 5
