"""Hostile files in the application directory against the real updater and watchdog: the
programs' own files replaced by FIFOs, by links to files inside and outside the directory,
or by JSON nested 50 000 levels deep. No run may block, crash, or write through a link;
nothing outside the application directory changes, and the kiosk ends up running."""

import os
import shutil
import time

import pytest

from conftest import wait_for
from kiosk import (ARCHIVE, OLD_FILES, Kiosk, Server, assert_failed_cleanly, assert_good_release_installed,
                   tar_gz, GOOD_MEMBERS)

DEEP = b"[" * 50_000 + b"]" * 50_000


def fifo(name):
    return lambda k: ((k.path / name).unlink(missing_ok=True), os.mkfifo(k.path / name))


def link(name, target):
    return lambda k: ((k.path / name).unlink(missing_ok=True), os.symlink(target, k.path / name))


def write(name, data):
    return lambda k: (k.path / name).write_bytes(data)


def both(*steps):
    return lambda k: [step(k) for step in steps]


def restore_version(k):
    os.unlink(k.path / "version.txt")
    (k.path / "version.txt").write_bytes(OLD_FILES["version.txt"])


def partial_archive(k):
    (k.path / ARCHIVE).write_bytes(tar_gz(GOOD_MEMBERS)[:100])


# The update goes through in the same run: what the hostile file held is replaced safely.
INSTALLS = {
    "lock_is_a_fifo": fifo("Tavro.lock"),
    "lock_links_to_the_configuration": link("Tavro.lock", "Tavro_config.json"),
    "lock_links_outside": link("Tavro.lock", "../outside/precious.txt"),
    "version_temp_links_outside": link("version.txt.tmp", "../outside/precious.txt"),
    "record_temp_links_outside": both(partial_archive, link(ARCHIVE + ".download.tmp", "../outside/precious.txt")),
    "record_nested_deep": both(partial_archive, write(ARCHIVE + ".download", DEEP)),
    "partial_archive_is_a_fifo": fifo(ARCHIVE),
    "partial_archive_links_outside": link(ARCHIVE, "../outside/precious.txt"),
}

# The update is refused and the installed version starts; once the file is mended by hand,
# the next run installs.
REFUSED = {
    "version_is_a_fifo": (fifo("version.txt"), restore_version),
    "version_links_outside": (link("version.txt", "../outside/version.txt"), restore_version),
}

# The configuration cannot be read: both programs end with status 1 instead of blocking or
# crashing.
CONFIGURATION = {
    "configuration_is_a_fifo": fifo("Tavro_config.json"),
    "configuration_nested_deep": write("Tavro_config.json", b'{"version_path": ' + DEEP + b"}"),
    "configuration_links_outside": lambda k: (shutil.move(k.path / "Tavro_config.json", k.outside / "config.json"),
                                              link("Tavro_config.json", "../outside/config.json")(k)),
}


@pytest.fixture
def kiosk(tmp_path):
    k = Kiosk(tmp_path)
    k.server = Server()
    k.server.good_release()
    k.config(k.server.url())
    yield k
    k.close()
    k.server.close()


@pytest.mark.parametrize("prepare", INSTALLS.values(), ids=INSTALLS.keys())
def test_a_hostile_own_file_is_replaced_and_the_update_installs(kiosk, prepare):
    config = (kiosk.path / "Tavro_config.json").read_bytes()
    prepare(kiosk)
    outside = kiosk.outside_tree()
    status, output = kiosk.run_updater()
    assert_good_release_installed(kiosk, status)
    assert (kiosk.path / "Tavro_config.json").read_bytes() == config
    assert kiosk.outside_tree() == outside
    for name in ("Tavro.lock", "version.txt"):
        assert not (kiosk.path / name).is_symlink()


@pytest.mark.parametrize("prepare, repair", REFUSED.values(), ids=REFUSED.keys())
def test_a_hostile_version_file_fails_the_update_cleanly(kiosk, prepare, repair):
    prepare(kiosk)
    installed, outside = kiosk.installation(), kiosk.outside_tree()
    status, output = kiosk.run_updater()
    assert status == 0, output
    assert_failed_cleanly(kiosk, "不是一般檔案")
    assert kiosk.installation() == installed
    assert kiosk.outside_tree() == outside
    repair(kiosk)
    status, output = kiosk.run_updater()
    assert_good_release_installed(kiosk, status)
    assert kiosk.outside_tree() == outside


@pytest.mark.parametrize("prepare", CONFIGURATION.values(), ids=CONFIGURATION.keys())
def test_a_hostile_configuration_ends_both_programs_with_status_1(kiosk, prepare):
    good = (kiosk.path / "Tavro_config.json").read_bytes()
    prepare(kiosk)
    installed, outside = kiosk.installation(), kiosk.outside_tree()
    status, output = kiosk.run_updater(timeout=30)
    assert status == 1, output
    assert any(level == "CRITICAL" and m.startswith("無法載入或解析設定檔") for level, m in kiosk.records())
    assert not kiosk.appdir.live_pids(kiosk.wd)
    status, out, err = kiosk.run_watchdog()
    assert status == 1, out + err
    assert kiosk.installation() == installed
    assert kiosk.outside_tree() == outside
    os.unlink(kiosk.path / "Tavro_config.json")
    (kiosk.path / "Tavro_config.json").write_bytes(good)
    status, output = kiosk.run_updater()
    assert_good_release_installed(kiosk, status)


def test_a_main_app_path_outside_the_directory_is_never_started(kiosk):
    evil = kiosk.outside / "evil"
    shutil.copy2(kiosk.path / kiosk.app, evil)
    kiosk.config(kiosk.server.url(), main_app_path="../outside/evil")
    status, output = kiosk.run_updater()
    assert status == 0, output
    wait_for(lambda: kiosk.appdir.live_pids(kiosk.wd), 10, message="the watchdog")
    wait_for(lambda: any("main_app_path" in m for m in kiosk.messages("_watchdog.log")), 10,
             message="the refused start")
    assert not (kiosk.outside / "evil.starts").exists()


def test_log_names_linked_outside_are_replaced_not_written_through(kiosk):
    # The log's name is the start time: links under every name of the next seconds.
    logs = kiosk.path / "logs"
    logs.mkdir()
    now = time.time()
    for second in range(-1, 15):
        stamp = time.strftime("%Y%m%d%H%M%S", time.localtime(now + second))
        for suffix in ("_updater.log", "_watchdog.log"):
            os.symlink("../../outside/precious.txt", logs / (stamp + suffix))
    outside = kiosk.outside_tree()
    status, output = kiosk.run_updater(fresh_logs=False)
    assert_good_release_installed(kiosk, status)
    wait_for(lambda: kiosk.messages("_watchdog.log"), 10, message="the watchdog's records")
    assert kiosk.outside_tree() == outside
    written = [p for p in logs.iterdir() if not p.is_symlink()]
    assert {p.name.split("_")[1] for p in written} == {"updater.log", "watchdog.log"}, written
