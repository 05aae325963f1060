#!/usr/bin/env python3
"""Runs every step of data_files_bench, and the construction of a NativeBaziContext over a 518 MB product, for two
or more builds in turn (A B A B ...), and prints their medians side by side as a Markdown table, with the time of
the last build over the first's.

    bench/data_files_bench.py BUILD_A BUILD_B [BUILD ...] [--rounds N] [--data DIR]

Each BUILD is a build directory holding data_files_bench and python/ (the modules). To measure an older checkout,
copy bench/data_files_bench.cpp and tests/support/{opm2_writer,vkc1_writer,process_io}.h into it and build the
target there. The data files are generated into DIR (default: a temporary directory, removed afterwards) by the
last build's program; the products are sparse, so they take almost no disk space whatever their size.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

STEPS = [
    ("configure with a 5 MB product", "configure", "product_5MB.opm2", None),
    ("configure with a 50 MB product", "configure", "product_50MB.opm2", None),
    ("configure with a 1 GiB product", "configure", "product_1GiB.opm2", None),
    ("its first query", "first", "product_1GiB.opm2", None),
    ("four threads, first queries of four blocks at once", "threads", "product_1GiB.opm2", None),
    ("4,000 one-segment blocks in order, 5 MB product", "order", "product_5MB.opm2", 4000),
    ("4,000 one-segment blocks in order, 1 GiB product", "order", "product_1GiB.opm2", 4000),
    ("4,000 blocks at random, 5 MB product", "random", "product_5MB.opm2", 4000),
    ("4,000 blocks at random, 1 GiB product", "random", "product_1GiB.opm2", 4000),
    ("4,000 blocks at random over twenty 5 MB products", "many", "products_20x5MB", 4000),
    ("cold blocks of a 1,000-object catalog", "catalog", "catalog_1000.vkc1", 1000),
    ("cold blocks of a 100,000-object catalog", "catalog", "catalog_100000.vkc1", 4000),
]

CONTEXT_SCRIPT = """
import sys, time
sys.path.insert(0, sys.argv[1])
import _velmor_time, _pillarkit
def rchar():
    return int(next(l for l in open('/proc/self/io') if l.startswith('rchar:')).split()[1])
def peak():
    return int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM:')).split()[1]) * 1024
r0 = rchar()
t0 = time.perf_counter()
_pillarkit.NativeBaziContext(source_paths=[sys.argv[2]], load_packaged_data=False)
print(f"context seconds={time.perf_counter() - t0} read_bytes={rchar() - r0} peak_bytes={peak()}")
"""


def run_step(build, step, path, count):
    if step == "context":
        cmd = [sys.executable, "-c", CONTEXT_SCRIPT, os.path.join(build, "python"), path]
    else:
        cmd = [os.path.join(build, "data_files_bench"), step, path] + ([str(count)] if count else [])
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
    fields = dict(item.split("=") for item in out[1:])
    return {k: float(v) for k, v in fields.items()}


def size_text(n):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n:.0f} B"


def time_text(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--data")
    args = parser.parse_args()
    data = args.data or tempfile.mkdtemp(prefix="data_files_bench_")
    try:
        os.makedirs(data, exist_ok=True)
        if len(args.builds) < 2:
            parser.error("give two builds or more")
        subprocess.run([os.path.join(args.builds[-1], "data_files_bench"), "generate", data], check=True)
        steps = STEPS + [("NativeBaziContext(source_paths=[a 518 MB product], load_packaged_data=False)", "context",
                          "product_518MB.opm2", None)]
        print("| measured | " + " | ".join(args.builds) + " | time last/first |")
        print("|---" * (len(args.builds) + 2) + "|")
        for name, step, file, count in steps:
            results = {build: [] for build in args.builds}
            for _ in range(args.rounds):
                for build in args.builds:
                    results[build].append(run_step(build, step, os.path.join(data, file), count))
            cells = []
            medians = []
            for build in args.builds:
                key = "per_block_seconds" if count else "seconds"
                t = statistics.median(r[key] for r in results[build])
                medians.append(t)
                read = statistics.median(r["read_bytes"] for r in results[build])
                peak = statistics.median(r["peak_bytes"] for r in results[build])
                cells.append(f"{time_text(t)}{' per block' if count else ''}, {size_text(read)} read, "
                             f"{size_text(peak)} peak")
            print(f"| {name} | " + " | ".join(cells) + f" | {medians[-1] / medians[0]:.2f} |", flush=True)
    finally:
        if not args.data:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
