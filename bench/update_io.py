#!/usr/bin/python3
"""Bytes a whole update writes to the disk: the update worker (driver) against a local
HTTP server, downloading and installing a release of 384 MiB, against `curl -o` plus
`tar -x` of the same release from the same server, in the same run. Counted by the
kernel in /proc/<pid>/io (write_bytes: bytes sent towards the disk, the bytes of files
deleted before they reached it included; cancelled_write_bytes: those deleted ones) for
the process and the children it waited for. Once into an empty directory, once over the
installed release (every file overwritten: the worker also saves each file before it
overwrites it).

Prints the ratios (goal: at most 1.1 x theirs when no file is overwritten).
Usage: bench/update_io.py [BUILD_DIR]. The work directory must be on a disk, not a tmpfs
(BENCH_DIR, default the system's temporary directory)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
from extract import TOTAL, make_tree  # noqa: E402
from update_server import UpdateServer  # noqa: E402

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TAVRO_BUILD_DIR", HERE.parent / "build"))
DRIVER = BUILD / "updater" / "update_worker_driver"

# Runs its arguments as a child, waits for it, then prints its own I/O counters, which
# then hold the child's.
COUNTED = ("import subprocess, sys\n"
           "status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode\n"
           "print(open('/proc/self/io').read()); sys.exit(status)\n")


def counted(cmd, cwd=None, env=None):
    out = subprocess.run([sys.executable, "-c", COUNTED, *map(str, cmd)], cwd=cwd, env=env,
                         capture_output=True, text=True, check=True).stdout
    fields = dict(line.split(": ") for line in out.strip().splitlines())
    return int(fields["write_bytes"]), int(fields["cancelled_write_bytes"])


def mib(n):
    return f"{n / (1 << 20):7.1f} MiB"


def main():
    if not DRIVER.exists():
        raise SystemExit(f"{DRIVER} is missing: build with -DTAVRO_TESTS=ON")
    work = Path(tempfile.mkdtemp(prefix="bench-update-io-", dir=os.environ.get("BENCH_DIR")))
    server = UpdateServer()
    try:
        src = work / "src"
        count = make_tree(src)
        archive = work / "release.tar.gz"
        subprocess.run(["tar", "-czf", archive, "-C", src, "."], check=True)
        server.release("2.0", archive)
        url = server.url("release.tar.gz")
        env = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
        print(f"release: {count} files, {TOTAL >> 20} MiB, archive {archive.stat().st_size >> 20} MiB")

        def app_dir(name, installed):
            d = work / name
            shutil.rmtree(d, ignore_errors=True)
            d.mkdir()
            if installed:
                subprocess.run(["tar", "-xf", archive, "-C", d], check=True)
            subprocess.run(["sync"], check=True)
            return d

        for installed in (False, True):
            d = app_dir("worker", installed)
            shutil.copy2(DRIVER, d / DRIVER.name)
            (d / "Tavro_config.json").write_text(json.dumps({"version_path": server.url()}))
            (d / "version.txt").write_text("1.0")
            subprocess.run(["sync"], check=True)
            ours = counted([d / DRIVER.name], cwd=d, env=env)
            if (d / "version.txt").read_text() != "2.0":
                raise SystemExit("the update did not complete")
            p = app_dir("peer", installed)
            theirs = counted(["sh", "-c", f'curl -s -o "$0/release.tar.gz" "$1" && tar -xf "$0/release.tar.gz" -C "$0"',
                              p, url], env=env)
            what = "over the installed release" if installed else "into an empty directory"
            print(f"{what}: worker {mib(ours[0])} (of them deleted before written {mib(ours[1])}); "
                  f"curl + tar {mib(theirs[0])} (deleted {mib(theirs[1])}); "
                  f"ratio {ours[0] / theirs[0]:.2f}" + ("  (goal <= 1.1)" if not installed else ""))
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
