"""Hostile update servers against the real updater and watchdog. Each attack must end
through the normal failure path (the "更新流程失敗" record, the installed version started
anyway), change nothing outside the application directory, leave release 1.0.0 whole, and
the next run against a good server must install release 2.0.0."""
# ctest-labels: tsan

import subprocess
import time
import zlib

import pytest

from conftest import built
from kiosk import (ARCHIVE, GOOD_MEMBERS, Kiosk, Server, assert_failed_cleanly, assert_good_release_installed,
                   tar_gz)
from update_server import make_certificates, run_worker, worker_dir

DEEP = b"[" * 50_000 + b"]" * 50_000
FORGED = "1999-01-01 00:00:00,000 - ERROR - forged"


def json_answer(body):
    return lambda h: h.simple(200, body, {"Content-Type": "application/json"})


def lying_length(h):
    """Announces far more than any disk holds, then sends a little."""
    h.raw_head(b"HTTP/1.1 200 OK", [(b"Content-Length", str(1 << 50).encode())])
    h.wfile.write(b"\0" * 65536)
    h.close_connection = True


def endless(h):
    """A body without a length that never ends."""
    h.raw_head(b"HTTP/1.1 200 OK", [(b"Connection", b"close")])
    block = b"\0" * (1 << 20)
    while True:
        h.wfile.write(block)


def gzip_bomb(h):
    """A gzip-coded answer of a few hundred KiB that decodes to far more than the disk holds."""
    h.raw_head(b"HTTP/1.1 200 OK", [(b"Content-Encoding", b"gzip"), (b"Connection", b"close")])
    coder = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    while True:
        h.wfile.write(coder.compress(zeros) + coder.flush(zlib.Z_SYNC_FLUSH))


def cut_with_validator(name, value):
    """Half the good archive under a validator of raw bytes, then the connection ends."""
    def answer(h):
        body = tar_gz_good()
        h.raw_head(b"HTTP/1.1 200 OK", [(name, value), (b"Content-Length", str(len(body)).encode())])
        h.wfile.write(body[: len(body) // 2])
        h.close_connection = True
    return answer


_GOOD = []


def tar_gz_good():
    if not _GOOD:
        _GOOD.append(tar_gz(GOOD_MEMBERS))
    return _GOOD[0]


def ranged_release(name, value):
    """The good release, continuing a download when If-Range carries exactly `value`."""
    def answer(h):
        body = tar_gz_good()
        start = 0
        wanted = h.headers.get("Range")
        if wanted and h.headers.get("If-Range", "").encode("latin-1") == value:
            start = int(wanted.removeprefix("bytes=").split("-")[0])
        head = [(name, value), (b"Content-Length", str(len(body) - start).encode())]
        if start:
            head.append((b"Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}".encode()))
        h.raw_head(b"HTTP/1.1 206 Partial Content" if start else b"HTTP/1.1 200 OK", head)
        h.wfile.write(body[start:])
    return answer


def bad_reason(h):
    h.raw_head(b"HTTP/1.1 404 Not\x1b[2J\x1b]0;owned\x07Found", [(b"Content-Length", b"0")])


class Case:
    def __init__(self, name, serve, error, good=None, check=None, disk=False, record="更新流程失敗: ", resumed=None):
        self.name = name
        self.serve = serve      # (server, kiosk) -> None: the hostile answers
        self.error = error      # a text the failure's description holds
        self.good = good        # (server) -> None: the good server, when not the plain one
        self.check = check      # (kiosk, server, output) -> None: more to assert after the attack
        self.disk = disk        # the application directory on a small disk of its own
        self.record = record    # the record that reports the failure
        self.resumed = resumed  # the validator with which the good run continues the download


def serve_info_then(answer, files=(ARCHIVE,)):
    def serve(server, kiosk):
        server.info("2.0.0", files)
        server.answer(files[0], answer)
    return serve


def nothing_written(kiosk, server, output):
    assert not (kiosk.path / ARCHIVE).exists()
    assert not (kiosk.path / (ARCHIVE + ".download")).exists()


def no_forged_record(kiosk, server, output):
    lines = kiosk.log_lines() + output.splitlines()
    assert not any(line.startswith(FORGED[:10]) for line in lines), "a forged record stands on a line of its own"
    assert not any(c in "\n".join(lines) for c in "\x1b\x07\r")


def resumed_with_same_bytes(value):
    def check(server):
        asked = server.asked(ARCHIVE)
        assert asked[-1].get("if-range", "").encode("latin-1") == value, asked[-1]
        assert asked[-1]["range"] != "bytes=0-"
    return check


def own_name_never_asked(name):
    def check(kiosk, server, output):
        assert server.asked(name) == []
    return check


def https_downgrade(server, kiosk):
    kiosk.plain.good_release()
    server.info("2.0.0")
    server.answer(ARCHIVE, lambda h: h.simple(302, b"", {"Location": kiosk.plain.url(ARCHIVE)}))


def credentials(server, kiosk):
    kiosk.config(server.url().replace("://", "://kiosk:s3cr3t-pw@"))
    server.info("2.0.0")
    server.answer(ARCHIVE, lambda h: h.simple(404, b"gone"))


def no_password_shown(kiosk, server, output):
    shown = "\n".join(kiosk.log_lines()) + output
    assert "s3cr3t-pw" not in shown
    assert "kiosk:***@127.0.0.1" in shown
    assert server.asked("version_info.json")[0]["authorization"].startswith("Basic ")


CASES = [
    Case("deep_version_info", lambda s, k: s.answer("version_info.json", json_answer(DEEP)), "512"),
    Case("deep_version", lambda s, k: s.answer("version_info.json", json_answer(b'{"version": ' + DEEP + b"}")), "512"),
    Case("deep_files", lambda s, k: s.answer("version_info.json",
                                             json_answer(b'{"version": "2.0.0", "files": ' + DEEP + b"}")), "512"),
    Case("announced_length_beyond_the_disk", serve_info_then(lying_length), "磁碟空間不足", check=nothing_written),
    Case("endless_answer", serve_info_then(endless), "磁碟", check=nothing_written, disk=True),
    Case("gzip_coded_bomb", serve_info_then(gzip_bomb), "磁碟", check=nothing_written, disk=True),
] + [
    # Valid HTTP that must not break resuming: the validator's bytes come back unchanged.
    Case(f"{label}_with_high_bytes", serve_info_then(cut_with_validator(header, value)), "下載不完整",
         good=lambda s, h=header, v=value: (s.info("2.0.0"), s.answer(ARCHIVE, ranged_release(h, v))), resumed=value)
    for label, header, value in [("etag", b"ETag", b'"\xe9t\xe9-\xff"'),
                                 ("last_modified", b"Last-Modified", b"Thu, 24 D\xe9c 2026 10:00:00 GMT")]
] + [
    Case("https_redirect_to_http", https_downgrade, "HTTPS",
         check=lambda k, s, o: k.plain.asked(ARCHIVE) == [] or pytest.fail("the archive came over plain HTTP")),
    Case("credentials_in_the_url", credentials, "404 Client Error", check=no_password_shown),
    Case("version_forging_a_record", lambda s, k: s.info("2.0.0\n" + FORGED), "版本號格式錯誤",
         check=no_forged_record, record="版本號格式錯誤，無法比較: "),
    Case("file_name_forging_a_record", lambda s, k: s.info("2.0.0", ["r\r\n" + FORGED + ".tar.gz"]), "404",
         check=no_forged_record),
    Case("reason_phrase_with_terminal_controls", serve_info_then(bad_reason), "404", check=no_forged_record),
] + [
    Case(f"archive_named_{label}", lambda s, k, n=name: s.info("2.0.0", [n(k)]), "拒絕下載",
         check=lambda k, s, o, n=name: own_name_never_asked(n(k))(k, s, o))
    for label, name in [("config", lambda k: "Tavro_config.json"), ("version_file", lambda k: "version.txt"),
                        ("lock", lambda k: "Tavro.lock"), ("watchdog", lambda k: k.wd),
                        ("updater", lambda k: "updater"), ("a_log", lambda k: "logs/x_updater.log")]
]


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs with room for the programs and some 100 MiB more."""
    mount = tmp_path / "disk"
    mount.mkdir()
    programs = sum(built(p).stat().st_size for p in ("updater/updater", "watchdog/watchdog", "tests/testapp"))
    size = programs + (100 << 20)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield mount
    subprocess.run(["umount", "-l", str(mount)])


@pytest.fixture
def servers(tmp_path):
    made = []

    def make(tls=None):
        s = Server(tls)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_a_hostile_server_fails_cleanly_and_a_good_one_installs_next(case, tmp_path, servers, request):
    root = request.getfixturevalue("small_disk") if case.disk else tmp_path
    kiosk = Kiosk(tmp_path, root)
    try:
        env = {}
        if case.name.startswith("https"):
            ca, ip_pair, _ = make_certificates(tmp_path / "certs")
            server = servers(ip_pair)
            kiosk.plain = servers()
            env = {"SSL_CERT_FILE": ca}
        else:
            server = servers()
        kiosk.config(server.url())
        case.serve(server, kiosk)
        installed, outside = kiosk.installation(), kiosk.outside_tree()

        started = time.monotonic()
        status, output = kiosk.run_updater(env)
        assert status == 0, output
        if case.record == "更新流程失敗: ":
            assert_failed_cleanly(kiosk, case.error)
        else:
            assert any(m.startswith(case.record) for m in kiosk.messages()), kiosk.messages()
            kiosk.wait_application()
        assert time.monotonic() - started < 80  # the updater never waits on the attack
        assert kiosk.installation() == installed
        assert kiosk.outside_tree() == outside
        if case.check:
            case.check(kiosk, server, output)

        # The same server, well again: a download left by the attack may be continued.
        server.routes.clear()
        kiosk.config(server.url())
        (case.good or Server.good_release)(server)
        status, output = kiosk.run_updater(env)
        assert_good_release_installed(kiosk, status)
        assert kiosk.outside_tree() == outside
        if case.resumed:
            resumed_with_same_bytes(case.resumed)(server)
    finally:
        kiosk.close()


# --- drip feeds, through the worker driver with shortened limits ---------------------------

def drip(h):
    """One byte at a time, each well within the wait limit."""
    h.raw_head(b"HTTP/1.1 200 OK", [(b"Content-Length", b"100000"), (b"Content-Type", b"application/json")])
    for _ in range(100000):
        h.wfile.write(b" ")
        h.wfile.flush()
        time.sleep(0.05)


@pytest.mark.parametrize("path, env, error", [
    ("version_info.json", {"UPDATE_DRIVER_VERSION_INFO_TOTAL_SECONDS": "2"}, "2 seconds"),
    (ARCHIVE, {"UPDATE_DRIVER_ARCHIVE_STALL_SECONDS": "2"}, "stalled"),
], ids=["version_info_overall_limit", "archive_low_speed"])
def test_a_drip_feed_fails_as_a_stall(tmp_path, servers, path, env, error):
    server = servers()
    server.info("2.0.0")
    server.answer(path, drip)
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    started = time.monotonic()
    messages, _ = run_worker(d, env=env, timeout=60)
    assert time.monotonic() - started < 40
    assert messages[-1] == "UPDATE_NOT_NEEDED" and messages[-2].startswith("錯誤: ") and error in messages[-2]
    failures = [m for level, m in d.records("_updater.log") if level == "ERROR"]
    assert len(failures) == 1 and failures[0].startswith("更新流程失敗: ") and error in failures[0]
