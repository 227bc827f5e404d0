#!/usr/bin/python3
"""Extraction benchmark: the update worker's unpacking (extract_tool: the whole compressed
stream verified, every member checked, then extracted) against GNU `tar -x` of the same
.tar.gz and .tar.xz, in the same run, into fresh directories.

Prints the speed ratio (tar time / worker time; goal >= 0.9) for each form.
Usage: bench/extract.py [BUILD_DIR]  (built with -DTAVRO_BENCH=ON)."""

import os
import random
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

from benchkit import scratch, timed

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "bench" / "extract_tool"
ROUNDS = 3
TOTAL = 384 << 20


def make_tree(root):
    """A release-like tree: many small and some large files, part text, part binary."""
    rng = random.Random(7)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(5000)]
    text = " ".join(rng.choice(words) for _ in range(3_000_000)).encode()
    written, n = 0, 0
    while written < TOTAL:
        size = int(min(8 << 20, max(4096, rng.lognormvariate(11, 1.6))))
        folder = root / f"dir{n % 40:02d}" / f"sub{n % 7}"
        folder.mkdir(parents=True, exist_ok=True)
        if n % 5 < 2:
            data = os.urandom(size)
        else:
            start = rng.randrange(0, len(text) - size) if size < len(text) else 0
            data = text[start:start + size]
        (folder / f"file{n:05d}.dat").write_bytes(data)
        written += len(data)
        n += 1
    return n


def main():
    if not TOOL.exists():
        raise SystemExit(f"{TOOL} is missing: configure with -DTAVRO_BENCH=ON and build extract_tool")
    with scratch("bench-extract-") as work:
        src = work / "src"
        count = make_tree(src)
        archives = {"tar.gz": work / "data.tar.gz", "tar.xz": work / "data.tar.xz"}
        subprocess.run(["tar", "-czf", archives["tar.gz"], "-C", src, "."], check=True)
        subprocess.run(["tar", "-cJf", archives["tar.xz"], "-C", src, "."], check=True,
                       env=dict(os.environ, XZ_OPT="-3"))
        print(f"tree: {count} files, {TOTAL >> 20} MiB; "
              + ", ".join(f"{k} {p.stat().st_size >> 20} MiB" for k, p in archives.items()))
        for form, archive in archives.items():
            ours, theirs = [], []
            for _ in range(ROUNDS):
                for runs, cmd in ((theirs, lambda d: ["tar", "-xf", archive, "-C", d]),
                                  (ours, lambda d: [TOOL, archive, d])):
                    dest = work / "dest"
                    shutil.rmtree(dest, ignore_errors=True)
                    dest.mkdir()
                    subprocess.run(["sync"], check=True)
                    runs.append(timed(cmd(dest)))
            t_ours, t_tar = statistics.median(ours), statistics.median(theirs)
            print(f"extract {form}: worker {t_ours:.2f} s, tar -x {t_tar:.2f} s (medians of {ROUNDS}); "
                  f"speed ratio (tar time / worker time) {t_tar / t_ours:.2f}  (goal >= 0.9)")


if __name__ == "__main__":
    main()
