"""The archive download against the real test server: resuming with Range and If-Range,
servers that ignore or refuse ranges, leftovers of another release, bodies without length,
cut short, gzip-coded, behind redirects, stalled or trickling, and a worker killed in the
middle of a download several times."""

# ctest-labels: tsan

import json
import os
import re
import signal
import time

import pytest

from conftest import wait_for
from update_server import (Route, UpdateServer, finish_worker, log_messages, make_certificates, make_tar,  # noqa: F401
                           records, run_worker, server, start_worker, worker_dir)

PERCENT = re.compile(r"下載中\.\.\. (\d+\.\d)%")
NAME = "release.tar.gz"


@pytest.fixture(scope="module")
def archive():
    return make_tar([("file", "payload.bin", os.urandom(60000)), ("file", "notes.txt", b"v2")], "gz")


def percents(messages):
    return [float(m.group(1)) for m in map(PERCENT.fullmatch, messages) if m]


def write_record(d, server, version="1.2.0", validator=""):
    (d.path / (NAME + ".download")).write_text(json.dumps(
        {"version": version, "url": server.url(NAME), "validator": validator}))


def assert_installed(d, messages):
    assert messages[-1] == "UPDATE_COMPLETE", messages[-3:]
    assert (d.path / "payload.bin").stat().st_size == 60000
    assert (d.path / "version.txt").read_text() == "1.2.0"
    assert not (d.path / NAME).exists()


def test_resume_continues_a_leftover_with_a_range(tmp_path, server, archive):
    server.release("1.2.0", archive, etag='"v2"')
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    (d.path / NAME).write_bytes(archive[:300])
    messages, _ = run_worker(d)
    assert_installed(d, messages)
    headers = server.requests_for(NAME)[0]
    assert headers["range"] == "bytes=300-" and "if-range" not in headers
    logged = log_messages(d)
    assert f"偵測到部分下載的檔案 '{NAME}' (300 bytes)，嘗試續傳。" in logged
    assert "伺服器支援續傳 (206 Partial Content)。" in logged
    shown = percents(messages)
    assert shown[0] > 300 / len(archive) * 100 and shown[-1] == 100.0


@pytest.mark.parametrize("case", ["ignores-range", "other-release", "changed-copy", "same-copy"])
def test_leftovers_never_spoil_the_archive(tmp_path, server, archive, case):
    """A leftover that does not belong to the offered copy is replaced, not continued."""
    server.release("1.2.0", archive, etag='"v2"', ignore_range=case == "ignores-range")
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    leftover = archive[:300] if case == "same-copy" else os.urandom(300)
    (d.path / NAME).write_bytes(leftover)
    if case == "other-release":
        write_record(d, server, version="1.1.0", validator='"v1"')
    elif case == "changed-copy":
        write_record(d, server, validator='"v1"')
    elif case == "same-copy":
        write_record(d, server, validator='"v2"')
    messages, _ = run_worker(d)
    assert_installed(d, messages)
    headers = server.requests_for(NAME)[0]
    logged = log_messages(d)
    if case == "other-release":
        assert "range" not in headers
        assert f"部分下載的檔案 '{NAME}' 屬於其他版本 (v1.1.0)，將重新下載。" in logged
    else:
        assert headers["range"] == "bytes=300-"
    if case in ("changed-copy", "same-copy"):
        assert headers["if-range"] == '"v1"' if case == "changed-copy" else '"v2"'
    resumed = "伺服器支援續傳 (206 Partial Content)。" in logged
    assert resumed == (case == "same-copy")
    if not resumed:
        assert "伺服器不支援續傳 (200 OK)，將從頭開始下載。" in logged


def test_a_complete_leftover_answered_416_is_downloaded_afresh_once(tmp_path, server, archive):
    server.release("1.2.0", archive, etag='"v2"')
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    (d.path / NAME).write_bytes(archive)  # e.g. after an unpacking that failed
    write_record(d, server, validator='"v2"')
    messages, _ = run_worker(d)
    assert_installed(d, messages)
    first, second = server.requests_for(NAME)
    assert first["range"] == f"bytes={len(archive)}-" and "range" not in second
    assert "伺服器拒絕續傳範圍 (416 Range Not Satisfiable)，將重新下載完整檔案。" in log_messages(d)


@pytest.mark.parametrize("case", ["no-length", "gzip-coded", "redirects-30"])
def test_bodies_without_length_coded_or_redirected(tmp_path, server, archive, case):
    if case == "redirects-30":
        server.release("1.2.0", archive, base="real/")
        server.redirect_chain("version_info.json", 30, "real/version_info.json")
        server.redirect_chain(NAME, 30, "real/" + NAME)
    else:
        server.release("1.2.0", archive, no_length=case == "no-length", gzip=case == "gzip-coded")
        if case == "gzip-coded":
            server.routes["/version_info.json"].gzip = True
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    messages, _ = run_worker(d)
    assert_installed(d, messages)
    shown = percents(messages)
    if case == "no-length":
        assert shown == []  # no total: no percentages and no completeness check
    else:
        assert shown[-1] == 100.0 and shown == sorted(shown)
    if case == "redirects-30":
        assert len(server.requests_for("real/" + NAME)) == 1


def test_slow_but_steady_archive_is_not_timed_out(tmp_path, server, archive):
    """The limit applies to each wait for data, not to the whole download."""
    server.release("1.2.0", archive, trickle=(8192, 0.6))
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    started = time.monotonic()
    messages, _ = run_worker(d, env={"UPDATE_DRIVER_ARCHIVE_IDLE_SECONDS": "1.5"})
    assert time.monotonic() - started > 3
    assert_installed(d, messages)


def test_failed_downloads_keep_what_they_wrote(tmp_path, server, archive):
    """Every case waits five seconds after its error, so they run side by side."""
    runs = {}

    def case(name, route, leftover=None, env=None):
        base = name + "/"
        server.release("1.2.0", archive, base=base, **route)
        d = worker_dir(tmp_path / name / "app", server, "1.0.0", base=base)
        if leftover is not None:
            (d.path / NAME).write_bytes(leftover)
        runs[name] = (d, start_worker(d, env))

    half = len(archive) // 2
    case("cut-short", {"cut_at": half})
    case("206-without-length", {"no_length": True}, leftover=archive[:300])
    case("416-always", {"status": 416}, leftover=archive[:300])
    case("archive-stall", {"stall_at": 20000, "stall_seconds": 6},
         env={"UPDATE_DRIVER_ARCHIVE_IDLE_SECONDS": "2"})
    server.add("info-stall/version_info.json", Route(b'{"version": "1.2.0", "files": ["x"]}', stall_at=5,
                                                     stall_seconds=20))
    d = worker_dir(tmp_path / "info-stall" / "app", server, "1.0.0", base="info-stall/")
    runs["info-stall"] = (d, start_worker(d))

    results = {name: finish_worker(d, proc)[0] for name, (d, proc) in runs.items()}
    errors = {name: m[-2] for name, m in results.items()}
    for name, messages in results.items():
        assert messages[-1] == "UPDATE_NOT_NEEDED", name
        assert records(runs[name][0])[-1] == ("ERROR", "更新流程失敗: " + errors[name].removeprefix("錯誤: "))
        assert (runs[name][0].path / "version.txt").read_text() == "1.0.0"
    on_disk = {name: (d.path / NAME).read_bytes() if (d.path / NAME).exists() else None
               for name, (d, _) in runs.items()}

    assert errors["cut-short"] == f"錯誤: 下載不完整: 預期 {len(archive)} bytes, 實際下載 {half} bytes。"
    assert on_disk["cut-short"] == archive[:half]

    # The total is what was on disk; every block shows more than 100 %.
    assert errors["206-without-length"] == \
        f"錯誤: 下載不完整: 預期 300 bytes, 實際下載 {len(archive)} bytes。"
    assert all(p > 100 for p in percents(results["206-without-length"]))
    assert on_disk["206-without-length"] == archive

    assert errors["416-always"] == ("錯誤: 416 Client Error: Requested Range Not Satisfiable for url: "
                                    f"{server.url('416-always/' + NAME)}")
    assert len(server.requests_for("416-always/" + NAME)) == 2

    assert re.fullmatch(r"錯誤: Read timed out: no data for 2 seconds \(url: .*/archive-stall/release\.tar\.gz\)",
                        errors["archive-stall"])
    assert on_disk["archive-stall"] == archive[:20000]
    assert re.fullmatch(r"錯誤: Read timed out: no data for 15 seconds \(url: .*/info-stall/version_info\.json\)",
                        errors["info-stall"])

    # The next run continues the cut-short archive from where it stopped.
    d = runs["cut-short"][0]
    server.routes["/cut-short/" + NAME].cut_at = None
    messages, _ = run_worker(d)
    assert messages[-1] == "UPDATE_COMPLETE"
    assert server.requests_for("cut-short/" + NAME)[-1]["range"] == f"bytes={half}-"


def test_killed_in_the_middle_and_resumed_gives_the_servers_archive(tmp_path, server):
    big = make_tar([("file", "payload.bin", os.urandom(3 << 20))], "gz")
    server.release("1.2.0", big, trickle=(65536, 0.02), etag='"big"')
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    # A plain file where the archive wants a directory makes the unpacking fail at the
    # end, so the complete archive stays on disk to be compared.
    (d.path / "payload.bin").mkdir()
    (d.path / "payload.bin" / "keep").write_text("x")
    sizes = []
    for threshold in (10.0, 35.0, 70.0):
        proc = start_worker(d)

        def reached():
            _, out = d.output(proc)
            shown = [float(m.group(1)) for m in PERCENT.finditer(out)]
            return shown and shown[-1] >= threshold

        wait_for(reached, timeout=30, message=f"{threshold}% downloaded")
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        partial = (d.path / NAME).read_bytes()
        assert big.startswith(partial)
        sizes.append(len(partial))
    assert sizes == sorted(sizes) and 0 < sizes[0] and sizes[-1] < len(big)
    messages, _ = run_worker(d)
    assert (d.path / NAME).read_bytes() == big
    ranges = [h.get("range") for h in server.requests_for(NAME)]
    assert ranges == [None] + [f"bytes={n}-" for n in sizes]
    assert messages[-1] == "UPDATE_NOT_NEEDED" and messages[-2].startswith("錯誤: ")


def test_https_verifies_the_certificate_and_the_host_name(tmp_path, archive):
    ca, good, other = make_certificates(tmp_path / "certs")
    empty = tmp_path / "no-certs"
    empty.mkdir()
    servers = {"trusted": UpdateServer(tls=good), "unknown-ca": UpdateServer(tls=good),
               "wrong-name": UpdateServer(tls=other)}
    try:
        runs = {}
        for name, s in servers.items():
            s.release("1.2.0", archive)
            d = worker_dir(tmp_path / name / "app", s, "1.0.0")
            env = {"SSL_CERT_DIR": str(empty)}
            if name != "unknown-ca":
                env["SSL_CERT_FILE"] = ca
            runs[name] = (d, start_worker(d, env))
        results = {name: finish_worker(d, proc)[0] for name, (d, proc) in runs.items()}
    finally:
        for s in servers.values():
            s.close()
    assert_installed(runs["trusted"][0], results["trusted"])
    assert results["unknown-ca"][-2].startswith("錯誤: SSL certificate problem: unable to get local issuer")
    assert results["wrong-name"][-2].startswith(
        "錯誤: SSL: no alternative certificate subject name matches target host name '127.0.0.1'")
    assert servers["unknown-ca"].requests == [] and servers["wrong-name"].requests == []


def test_names_are_percent_encoded_and_stored_as_listed(tmp_path, server, archive):
    name = "rel ease 版本%41.tar.gz"  # an existing escape (%41) stays as it is
    server.release("1.2.0", archive, name=name)
    server.routes["/rel%20ease%20%E7%89%88%E6%9C%AC%41.tar.gz"] = server.routes.pop("/" + name)
    d = worker_dir(tmp_path / "app", server, "1.0.0")
    (d.path / name).write_bytes(archive[:100])  # a leftover under the listed name
    messages, _ = run_worker(d)
    assert messages[-1] == "UPDATE_COMPLETE"
    assert server.requests_for("rel%20ease%20%E7%89%88%E6%9C%AC%41.tar.gz")[0]["range"] == "bytes=100-"
    assert f"準備下載新版本: {server.url()}{name}" in log_messages(d)
    assert not (d.path / name).exists()


def test_the_proxy_named_by_the_environment_is_used(tmp_path, server, archive):
    """The test server plays the proxy: it receives the absolute URLs."""
    base = "http://update.invalid/releases/"
    server.routes[base + "version_info.json"] = Route(json.dumps({"version": "1.2.0", "files": [NAME]}).encode())
    server.routes[base + NAME] = Route(archive)
    d = worker_dir(tmp_path / "app", server, "1.0.0", config={"version_path": base})
    env = {"http_proxy": server.url(), "no_proxy": "", "NO_PROXY": ""}
    messages, _ = run_worker(d, env=env)
    assert_installed(d, messages)
    assert [p for p, _ in server.requests] == [base + "version_info.json", base + NAME]
