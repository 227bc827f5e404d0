#!/usr/bin/python3
"""Signature benchmark: verifying a 1 GiB release archive with the updater's verification
(signature_verify_driver) against `minisign -V` of the same file and signature, in the same
run, for the prehashed form (what `minisign -S` makes) and the legacy form (`-l`).
The file is read from the page cache by both (one warm-up read first).

Prints the speed ratio (minisign time / our time; goal >= 1.0) for each form.
Usage: bench/signature.py [BUILD_DIR]  (built with -DTAVRO_TESTS=ON or -DTAVRO_BENCH=ON)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "updater" / "signature" / "signature_verify_driver"
ROUNDS = 5
SIZE = 1 << 30


def timed(cmd):
    start = time.monotonic()
    subprocess.run([str(x) for x in cmd], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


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
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
