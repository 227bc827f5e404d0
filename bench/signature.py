#!/usr/bin/python3
"""Signature benchmark: verifying a 1 GiB release archive with the updater's verification
(signature_verify_driver) against `minisign -V` of the same file and signature, in the same
run, for the prehashed form (what `minisign -S` makes) and the legacy form (`-l`).
The file is read from the page cache by both (one warm-up read first).

Then one whole signed update of that file (packed as a plain tar, served by a local nginx)
through the update worker driver: the verification's share of the update's time, from the
worker's own log records.

Prints the speed ratio (minisign time / our time; goal >= 1.0) for each form, and the share.
Usage: bench/signature.py [BUILD_DIR]  (built with -DTAVRO_TESTS=ON; the share needs nginx)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

from benchkit import timed
from download import start_nginx

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "updater" / "signature" / "signature_verify_driver"
DRIVER = BUILD / "updater" / "update_worker_driver"
ROUNDS = 5
SIZE = 1 << 30


def record_time(log_text, prefix):
    for line in log_text.splitlines():
        if line[26:].split(" - ", 1)[-1].startswith(prefix):
            return datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
    raise SystemExit(f"no record {prefix!r} in the worker's log")


def whole_update(work, pub, key, archive):
    """(update seconds, verification seconds) of one signed update of `archive`."""
    files, app = work / "served", work / "app"
    files.mkdir()
    app.mkdir()
    tar = files / "release.tar"
    subprocess.run(["tar", "-cf", tar, "-C", archive.parent, archive.name], check=True)
    archive.unlink()
    info = files / "version_info.json"
    info.write_text('{"version": "2.0", "files": ["release.tar"]}')
    for path, name in ((info, "version_info.json"), (tar, "release.tar")):
        subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", f"file:{name} version:2.0"],
                       check=True, stdout=subprocess.DEVNULL)
    nginx, port = start_nginx(work, files)
    try:
        shutil.copy2(DRIVER, app / DRIVER.name)
        key_line = pub.read_text().splitlines()[1]
        (app / "Tavro_config.json").write_text(
            f'{{"version_path": "http://127.0.0.1:{port}/", "update_settings": {{"public_key": "{key_line}"}}}}')
        start = time.monotonic()
        result = subprocess.run([app / DRIVER.name], env=dict(os.environ, no_proxy="127.0.0.1"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
    finally:
        nginx.terminate()
        nginx.wait()
    if "MSG UPDATE_COMPLETE" not in result.stderr:
        raise SystemExit("the signed update did not complete:\n" + result.stderr[-2000:])
    log = "".join(p.read_text() for p in (app / "logs").glob("*_updater.log"))
    verify = (record_time(log, "簽章驗證成功: release.tar") - record_time(log, "正在驗證簽章: ")).total_seconds()
    return seconds, verify


def main():
    if not TOOL.exists():
        raise SystemExit(f"{TOOL} is missing: build the target signature_verify_driver")
    if not shutil.which("minisign"):
        raise SystemExit("minisign is missing: run tools/install-deps")
    work = Path(tempfile.mkdtemp(prefix="bench-signature-"))
    try:
        pub, key, archive = work / "key.pub", work / "key.sec", work / "release.tar.gz"
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True, stdout=subprocess.DEVNULL)
        with open(archive, "wb") as f:
            for _ in range(SIZE >> 24):
                f.write(os.urandom(1 << 24))
        for form, flags in (("prehashed", []), ("legacy", ["-l"])):
            sig = work / f"release.{form}.minisig"
            subprocess.run(["minisign", "-S", *flags, "-s", key, "-m", archive, "-x", sig,
                            "-t", "file:release.tar.gz version:2.0"], check=True, stdout=subprocess.DEVNULL)
            timed(["cat", archive])  # into the page cache for both
            ours, theirs = [], []
            for _ in range(ROUNDS):
                theirs.append(timed(["minisign", "-V", "-q", "-p", pub, "-m", archive, "-x", sig]))
                ours.append(timed([TOOL, pub, archive, sig]))
            t_ours, t_theirs = statistics.median(ours), statistics.median(theirs)
            print(f"verify 1 GiB {form}: ours {t_ours:.3f} s, minisign -V {t_theirs:.3f} s (medians of {ROUNDS}); "
                  f"speed ratio (minisign time / our time) {t_theirs / t_ours:.2f}  (goal >= 1.0)")
        if shutil.which("nginx") and DRIVER.exists():
            total, verify = whole_update(work, pub, key, archive)
            print(f"whole signed update of 1 GiB (download, verification, unpacking): {total:.2f} s, "
                  f"of which verification {verify:.2f} s ({100 * verify / total:.0f} %)")
        else:
            print("whole update: skipped (needs nginx and update_worker_driver)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
