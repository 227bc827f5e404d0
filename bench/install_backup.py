#!/usr/bin/python3
"""What saving every overwritten file costs: a release that overwrites 384 MiB of files,
unpacked by the worker's own path with the rollback journal (every file copied into
Tavro.install/ before it is overwritten in place, then committed) and without it, in the
same run, over the same old tree; GNU `tar -x` of the same archive is the peer. Also the
same with no file overwritten (a fresh directory), where the journal must cost nothing,
and the time of a rollback.

Prints the ratios (goal: journal / no journal <= 1.3 with 384 MiB overwritten, about 1.0
with nothing overwritten). Usage: bench/install_backup.py [BUILD_DIR]
(built with -DTAVRO_BENCH=ON)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchkit import timed  # noqa: E402
from extract import TOTAL, make_tree  # noqa: E402  the same release-like tree

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "bench" / "extract_tool"
ROUNDS = 5


def synced_timed(cmd):
    subprocess.run(["sync"], check=True)
    return timed(cmd)


def main():
    if not TOOL.exists():
        raise SystemExit(f"{TOOL} is missing: configure with -DTAVRO_BENCH=ON and build extract_tool")
    work = Path(tempfile.mkdtemp(prefix="bench-backup-", dir=os.environ.get("BENCH_DIR")))
    try:
        src = work / "src"
        count = make_tree(src)
        archive = work / "release.tar.gz"
        subprocess.run(["tar", "-czf", archive, "-C", src, "."], check=True)
        print(f"tree: {count} files, {TOTAL >> 20} MiB; archive {archive.stat().st_size >> 20} MiB")
        dest = work / "dest"

        def fresh():
            shutil.rmtree(dest, ignore_errors=True)
            dest.mkdir()

        def old_tree():
            # The installed release: every file of the archive is there already.
            fresh()
            subprocess.run(["tar", "-xf", archive, "-C", dest], check=True)

        results = {k: [] for k in ("tar over", "plain over", "journal over", "rollback over",
                                   "plain fresh", "journal fresh")}
        for _ in range(ROUNDS):
            old_tree()
            results["tar over"].append(synced_timed(["tar", "-xf", archive, "-C", dest]))
            old_tree()
            results["plain over"].append(synced_timed([TOOL, archive, dest]))
            old_tree()
            results["journal over"].append(synced_timed([TOOL, "--journal", archive, dest]))
            old_tree()
            results["rollback over"].append(synced_timed([TOOL, "--journal-rollback", archive, dest]))
            fresh()
            results["plain fresh"].append(synced_timed([TOOL, archive, dest]))
            fresh()
            results["journal fresh"].append(synced_timed([TOOL, "--journal", archive, dest]))
        m = {k: statistics.median(v) for k, v in results.items()}
        spread = {k: (min(v), max(v)) for k, v in results.items()}
        for k in results:
            print(f"{k:14s} median {m[k]:.2f} s  (min {spread[k][0]:.2f}, max {spread[k][1]:.2f}; {ROUNDS} rounds)")
        print(f"overwriting {TOTAL >> 20} MiB: journal / no journal {m['journal over'] / m['plain over']:.2f} "
              f"(goal <= 1.3); journal / tar -x {m['journal over'] / m['tar over']:.2f}; "
              f"unpacking and rolling back / no journal {m['rollback over'] / m['plain over']:.2f}")
        print(f"nothing overwritten: journal / no journal {m['journal fresh'] / m['plain fresh']:.2f} (goal about 1.0)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
