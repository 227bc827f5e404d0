"""Signed releases: with `update_settings.public_key` set, the real updater verifies
version_info.json and the archive against their minisign signatures before it uses either.
Keys and signatures are made at test time by the real `minisign` tool, as a publisher would.
Every refused release leaves the installation as it was, and the old release is started."""

import base64
import io
import json
import os
import shutil
import subprocess
import tarfile
import time
import uuid
from pathlib import Path

import pytest

from conftest import AppDir, built, wait_for
from test_updater_startup import Updater, assert_in_order
from update_server import Route, server  # noqa: F401  (server: the fixture)

pytestmark = pytest.mark.skipif(shutil.which("minisign") is None, reason="minisign is not installed")

ARCHIVE = "release.tar.gz"


class Publisher:
    """A minisign key pair in a folder of its own."""

    def __init__(self, folder):
        folder.mkdir(parents=True)
        self.folder = folder
        self.pub, self.sec = folder / "key.pub", folder / "key.sec"
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       stdout=subprocess.DEVNULL)
        self.key_line = self.pub.read_text().splitlines()[1]

    def sign(self, data, comment, legacy=False):
        """The signature file's bytes for `data`, with this trusted comment."""
        path = self.folder / ("m" + uuid.uuid4().hex[:8])
        path.write_bytes(data)
        sig = Path(str(path) + ".minisig")
        subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", self.sec, "-m", path,
                        "-x", sig, "-t", comment], check=True, stdout=subprocess.DEVNULL)
        return sig.read_bytes()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    root = tmp_path_factory.mktemp("keys")
    return Publisher(root / "publisher"), Publisher(root / "stranger")


def version_info(version, name=ARCHIVE):
    return json.dumps({"version": version, "files": [name]}).encode()


def comment(name, version):
    return f"file:{name} version:{version}"


def release(app_name, version):
    """A release: the application's executable and a marker naming the release."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        tar.add(str(built("tests/testapp")), arcname=app_name)
        marker = f"release {version}\n".encode()
        info = tarfile.TarInfo("release.txt")
        info.size = len(marker)
        tar.addfile(info, io.BytesIO(marker))
    return data.getvalue()


def flip(data, index):
    out = bytearray(data)
    out[index] ^= 1
    return bytes(out)


def files_of(path):
    """The installation's files, without what every run adds (logs, the lock, start counts)."""
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())
            if p.is_file() and p.name != "Tavro.lock" and not p.name.endswith(".starts")}


def signed_release(keys, app, version="2.0.0", legacy=False):
    """The server's files for a correctly signed release `version`."""
    publisher, _ = keys
    info, archive = version_info(version), release(app, version)
    return {
        "version_info.json": info,
        "version_info.json.minisig": publisher.sign(info, comment("version_info.json", version), legacy),
        ARCHIVE: archive,
        ARCHIVE + ".minisig": publisher.sign(archive, comment(ARCHIVE, version), legacy),
    }


def case_files(name, keys, app):
    """What the server offers in each case: (files, what is refused or None for an install)."""
    publisher, stranger = keys
    files = signed_release(keys, app)
    info, archive = files["version_info.json"], files[ARCHIVE]
    if name in ("good prehashed", "good legacy"):
        return signed_release(keys, app, legacy=name == "good legacy"), None
    if name == "tampered archive":
        files[ARCHIVE] = flip(archive, len(archive) // 2)
        return files, (ARCHIVE, "簽章不符: 內容與簽章不一致")
    if name == "tampered version_info.json":
        files["version_info.json"] = info.replace(b'"2.0.0"', b'"2.0.1"')
        return files, ("version_info.json", "簽章不符: 內容與簽章不一致")
    if name == "archive of another release":
        # An older archive under the same name, with its own genuine signature.
        files[ARCHIVE] = release(app, "1.5.0")
        files[ARCHIVE + ".minisig"] = publisher.sign(files[ARCHIVE], comment(ARCHIVE, "1.5.0"))
        return files, (ARCHIVE, "屬於其他版本或檔案")
    if name == "signature of another file":
        files[ARCHIVE + ".minisig"] = publisher.sign(archive, comment("other.tar.gz", "2.0.0"))
        return files, (ARCHIVE, "屬於其他版本或檔案")
    if name == "version_info.json of another release":
        # The genuine signature of release 1.5.0's version information beside 2.0.0's.
        files["version_info.json.minisig"] = publisher.sign(version_info("1.5.0"),
                                                            comment("version_info.json", "1.5.0"))
        return files, ("version_info.json", "簽章不符")
    if name == "comment without the version":
        files["version_info.json.minisig"] = publisher.sign(info, "timestamp:1798109940\tfile:version_info.json")
        return files, ("version_info.json", "屬於其他版本或檔案")
    if name == "another key":
        files["version_info.json.minisig"] = stranger.sign(info, comment("version_info.json", "2.0.0"))
        return files, ("version_info.json", "與設定的公鑰")
    if name == "another key for the archive":
        files[ARCHIVE + ".minisig"] = stranger.sign(archive, comment(ARCHIVE, "2.0.0"))
        return files, (ARCHIVE, "與設定的公鑰")
    if name == "missing archive signature":
        del files[ARCHIVE + ".minisig"]
        return files, (ARCHIVE, "無法取得簽章檔: 404")
    if name == "missing version_info.json signature":
        del files["version_info.json.minisig"]
        return files, ("version_info.json", "無法取得簽章檔: 404")
    if name == "garbage signature":
        files[ARCHIVE + ".minisig"] = os.urandom(300)
        return files, (ARCHIVE, "簽章檔格式錯誤")
    if name == "signature of the legacy form relabelled":
        # A legacy signature marked as prehashed does not turn into a valid one.
        legacy = publisher.sign(archive, comment(ARCHIVE, "2.0.0"), legacy=True).split(b"\n")
        raw = bytearray(base64.b64decode(legacy[1]))
        raw[1] = ord("D")
        legacy[1] = base64.b64encode(bytes(raw))
        files[ARCHIVE + ".minisig"] = b"\n".join(legacy)
        return files, (ARCHIVE, "簽章不符")
    raise KeyError(name)


# The cases where the archive is downloaded: its signature is judged as far as it can be first.
ARCHIVE_FETCHED = {"good prehashed", "good legacy", "tampered archive", "signature of the legacy form relabelled"}
CASES = [
    "good prehashed", "good legacy", "tampered archive", "tampered version_info.json",
    "archive of another release", "signature of another file", "version_info.json of another release",
    "comment without the version", "another key", "another key for the archive",
    "missing archive signature", "missing version_info.json signature", "garbage signature",
    "signature of the legacy form relabelled",
]


def prepare(tmp_path, server, keys, name, version_txt="1.0.0", public_key=None, files=None):
    """An application directory with release 1.0.0 installed and the server's files of the case."""
    root = tmp_path / name.replace(" ", "_")
    appdir = AppDir(root / "app")
    appdir.path.mkdir(parents=True)
    u = Updater(appdir, root)
    (u.path / "version.txt").write_text(version_txt)
    (u.path / "release.txt").write_text("release 1.0.0\n")
    if files is None:
        files, refused = case_files(name, keys, u.app)
    else:
        refused = None
    base = root.name + "/"
    for file_name, data in files.items():
        server.add(base + file_name, Route(data, content_type="application/json" if file_name.endswith(".json") else
                                           "application/octet-stream"))
    key = keys[0].key_line if public_key is None else public_key
    appdir.write_config(u.config(server.url(base), update_settings={"public_key": key}))
    return u, base, refused


def run_all(updaters):
    """Runs every updater at once (a refused release is shown for five seconds)."""
    procs = [(u, u.start()) for u in updaters]
    for u, proc in procs:
        proc.wait(timeout=60)
        assert proc.returncode == 0


def test_only_releases_signed_by_the_key_install(tmp_path, server, keys):
    runs = []
    try:
        for name in CASES:
            u, base, refused = prepare(tmp_path, server, keys, name)
            runs.append((name, u, base, refused, files_of(u.path)))
        run_all([u for _, u, _, _, _ in runs])
        for name, u, base, refused, before in runs:
            assert bool(server.requests_for(base + ARCHIVE)) == (name in ARCHIVE_FETCHED), name
            wait_for(u.watchdogs, message=f"the watchdog ({name})")
            wait_for(u.apps, message=f"the application ({name})")
            messages = u.messages()
            if refused is None:
                assert (u.path / "version.txt").read_text() == "2.0.0", name
                assert (u.path / "release.txt").read_text() == "release 2.0.0\n", name
                assert not (u.path / ARCHIVE).exists(), name
                assert_in_order(messages, [
                    "簽章驗證成功: version_info.json (file:version_info.json version:2.0.0)",
                    f"簽章驗證成功: {ARCHIVE} (file:{ARCHIVE} version:2.0.0)",
                    "解壓縮完成。", "本地版本檔案已更新為: 2.0.0", "Watchdog 啟動成功。"])
                continue
            file_name, why = refused
            failure = [m for m in messages if m.startswith("更新流程失敗: ")]
            assert len(failure) == 1, (name, messages)
            assert failure[0].startswith(f"更新流程失敗: '{file_name}' 的簽章驗證失敗: "), (name, failure)
            assert why in failure[0], (name, failure)
            assert files_of(u.path) == before, name  # nothing written, the archive not kept
            assert not (u.path / (ARCHIVE + ".download")).exists(), name
            assert "解壓縮完成。" not in messages, name
            assert "Watchdog 啟動成功。" in messages, name
    finally:
        for _, u, _, _, _ in runs:
            u.close()


def test_signed_older_or_equal_releases_install_nothing(tmp_path, server, keys):
    runs = []
    try:
        for version in ("0.9.0", "1.0.0"):
            files = signed_release(keys, "unused", version)
            u, base, _ = prepare(tmp_path, server, keys, "old " + version, files=files)
            runs.append((version, u, base, files_of(u.path)))
        run_all([u for _, u, _, _ in runs])
        for version, u, base, before in runs:
            assert "本地已是最新版本。" in u.messages(), version
            assert f"簽章驗證成功: version_info.json (file:version_info.json version:{version})" in u.messages()
            assert not server.requests_for(base + ARCHIVE) and not server.requests_for(base + ARCHIVE + ".minisig")
            assert files_of(u.path) == before
            wait_for(u.apps, message="the old application")
    finally:
        for _, u, _, _ in runs:
            u.close()


@pytest.mark.parametrize("key, why", [
    ("RWQ-not-a-key", "設定 'update_settings.public_key' 無效: 公鑰格式錯誤"),
    (12345, "設定 'update_settings.public_key' 不是文字"),
])
def test_a_key_that_cannot_be_read_refuses_every_update(tmp_path, server, keys, key, why):
    u, base, _ = prepare(tmp_path, server, keys, "bad key", public_key=key,
                         files=signed_release(keys, "unused"))
    try:
        before = files_of(u.path)
        run_all([u])
        assert any(m.startswith("更新流程失敗: " + why) for m in u.messages()), u.messages()
        assert not server.requests_for(base + "version_info.json")
        assert files_of(u.path) == before
        wait_for(u.apps, message="the old application")
    finally:
        u.close()
