#!/usr/bin/env python3
"""brantel.dask on 1, 2 and 4 worker processes against the in-process encoder, on one table.

The table has 4 pandas str columns of 8-character labels, Zipf-distributed
over 10^3, 10^4, 10^5 and 10^6 distinct labels, in partitions of equal size.
Its rows are chosen so that learning and encoding it in one process
(``brantel.sklearn.OrdinalEncoder(n_threads=1)``, ``fit`` then ``transform``)
takes about 10 s. Timed, for each system, the median of a few runs:

- one process: the in-process encoder on the whole frame, with one thread,
  and with its default of a thread per column;
- Dask: ``brantel.dask.OrdinalEncoder(n_threads=1)`` on a LocalCluster of 1,
  2 and 4 worker processes of one thread each, the partitions made on the
  workers and held there (``persist``) before timing; ``fit`` (computed), then
  ``transform`` persisted on the workers (the codes stay there, as a next
  step of a pipeline would use them);
- the 4 workers once more without the ``MALLOC_TRIM_THRESHOLD_=65536`` that
  Dask's nannies give their workers by default (glibc's own threshold then):
  with it, the C library hands freed memory back to the system at once, and
  the native encoders' allocations page-fault again.

Goal: 4 worker processes at least 2x faster than one process, taken as the
in-process encoder with one thread, and as the Dask encoder on one worker.
Every system's categories must equal the one-thread encoder's, and the sums
of each column's codes its sums (the full codes of the first and last
partitions are compared too).

    python benchmarks/bench_dask.py            # about 10 s a run, a few minutes in all
    python benchmarks/bench_dask.py --quick    # a small table, well under a minute

Writes results/dask.{json,md} (quick: results/quick.dask.*), and prints the
table. Exit status 1 if a system disagreed.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster, wait

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_harness as H  # noqa: E402

import brantel.dask  # noqa: E402
from brantel.sklearn import OrdinalEncoder  # noqa: E402

VOCABS = (10**3, 10**4, 10**5, 10**6)
PARTITIONS = 24  # a multiple of every worker count
WORKERS = (1, 2, 4)
FULL_ROWS = 30_000_000  # about 10 s in one process with one thread on the machine of the README
QUICK_ROWS = 480_000
ALPHABET = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", dtype=np.uint8)
OPTIONS = {"n_threads": 1, "dtype": np.int64}  # int64: the codes' sums are exact


def words(ranks: np.ndarray) -> pd.Series:
    """The 8-character label of each rank: a bijection of the rank spread over the alphabet's 62^8 words."""
    spread = (ranks.astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)) % np.uint64(62**8)  # odd, prime to 62
    digits = np.empty((len(ranks), 8), dtype=np.uint8)
    for place in range(8):
        digits[:, place] = ALPHABET[(spread % np.uint64(62)).astype(np.intp)]
        spread //= np.uint64(62)
    return pd.Series(digits.view("S8").ravel().astype("U8"), dtype="str")


def make_partition(number: int, rows: int, seed: int, vocabs: tuple[int, ...]) -> pd.DataFrame:
    """Partition `number` of the table: the same on a worker as in this process."""
    rng = np.random.default_rng([seed, number])
    columns = {}
    for vocab in vocabs:
        weights = 1.0 / np.arange(1, vocab + 1, dtype=np.float64)
        columns[f"v{vocab}"] = words(rng.choice(vocab, size=rows, p=weights / weights.sum()))
    frame = pd.DataFrame(columns)
    frame.index = pd.RangeIndex(number * rows, (number + 1) * rows)
    return frame


def median_of(runs: int, run: Callable[[], tuple[float, float]]) -> dict[str, Any]:
    times = [run() for _ in range(runs)]
    fit, transform = zip(*times)
    return {
        "fit_s": statistics.median(fit),
        "transform_s": statistics.median(transform),
        "total_s": statistics.median(f + t for f, t in times),
        "runs": [list(t) for t in times],
    }


def summary(categories: list[np.ndarray], sums: np.ndarray, ends: list[np.ndarray]) -> dict[str, Any]:
    """What the systems are checked on."""
    return {"categories": categories, "sums": sums, "ends": ends}


def agrees(ours: dict[str, Any], reference: dict[str, Any]) -> bool:
    return (
        all(np.array_equal(a, b) for a, b in zip(ours["categories"], reference["categories"], strict=True))
        and np.array_equal(ours["sums"], reference["sums"])
        and all(np.array_equal(a, b) for a, b in zip(ours["ends"], reference["ends"], strict=True))
    )


def in_process(frame: pd.DataFrame, part_rows: int, runs: int, threads: int | None) -> tuple[dict, dict]:
    options = {**OPTIONS, "n_threads": threads}
    result: dict[str, Any] = {}

    def run() -> tuple[float, float]:
        start = time.perf_counter()
        encoder = OrdinalEncoder(**options).fit(frame)
        learnt = time.perf_counter()
        codes = encoder.transform(frame)
        done = time.perf_counter()
        result.update(encoder=encoder, codes=codes)
        return learnt - start, done - learnt

    timing = median_of(runs, run)
    codes = result.pop("codes")
    check = summary(result["encoder"].categories_, codes.sum(axis=0), [codes[:part_rows], codes[-part_rows:]])
    return timing, check


def on_cluster(workers: int, table: dict[str, Any], runs: int, scratch: str, trim: bool) -> tuple[dict, dict]:
    partitions = table["partitions"]
    made = {"rows": table["rows"] // partitions, "seed": table["seed"], "vocabs": table["vocabs"]}
    environment = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    if not trim:
        environment.pop("MALLOC_TRIM_THRESHOLD_", None)
    with (
        dask.config.set({"distributed.nanny.pre-spawn-environ": environment}),
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",  # any free port: the scheduler serves HTTP even without a dashboard
            local_directory=scratch,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster),
    ):
        meta = make_partition(0, **{**made, "rows": 0})
        frame = dd.from_map(make_partition, range(partitions), **made, meta=meta).persist()
        wait(frame)
        result: dict[str, Any] = {}

        def run() -> tuple[float, float]:
            result.pop("codes", None)
            start = time.perf_counter()
            encoder = brantel.dask.OrdinalEncoder(**OPTIONS).fit(frame)
            learnt = time.perf_counter()
            codes = encoder.transform(frame).persist()
            wait(codes)
            done = time.perf_counter()
            result.update(encoder=encoder, codes=codes)
            return learnt - start, done - learnt

        timing = median_of(runs, run)
        codes = result["codes"]
        first, last = dask.compute(codes.partitions[0], codes.partitions[partitions - 1])
        check = summary(
            result["encoder"].categories_, codes.sum().compute().to_numpy(), [first.to_numpy(), last.to_numpy()]
        )
        return timing, check


def report(results: dict[str, Any]) -> tuple[str, bool]:
    systems = results["systems"]
    one, single_worker = systems["one process, 1 thread"]["total_s"], systems["Dask, 1 worker"]["total_s"]
    lines = [
        "| system | fit (s) | transform (s) | total (s) | one process (1 thread) / system | Dask 1 worker / system |",
        "|---|---|---|---|---|---|",
    ]
    for name, timing in systems.items():
        total = timing["total_s"]
        lines.append(
            f"| {name} | {timing['fit_s']:.2f} | {timing['transform_s']:.2f} | {total:.2f} "
            f"| {one / total:.2f}x | {single_worker / total:.2f}x |"
        )
    lines.append("")
    four = systems.get("Dask, 4 workers", {}).get("total_s")
    for against, reference in (("the in-process encoder with one thread", one), ("Dask on 1 worker", single_worker)):
        if four is None:
            lines.append(f"Goal: 4 worker processes at least 2x {against}: not measured (no 4-worker cluster).")
            continue
        verdict = "a quick run's table is too small to judge it" if results["settings"]["quick"] else (
            "met" if reference / four >= 2 else "NOT met")
        lines.append(f"Goal: 4 worker processes at least 2x {against}: {reference / four:.2f}x, {verdict}.")
    disagreeing = [name for name, agreed in results["agree"].items() if not agreed]
    lines.append("Every system agreed with the one-thread encoder." if not disagreeing
                 else f"Disagreed with the one-thread encoder: {', '.join(disagreeing)}.")
    return "\n".join(lines), not disagreeing


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROWS} rows, one run each")
    parser.add_argument("--rows", type=int, help=f"rows of the table (default {FULL_ROWS})")
    parser.add_argument("--runs", type=int, help="timed runs of each system (default 3, quick 1)")
    parser.add_argument("--partitions", type=int, default=PARTITIONS, help=f"default {PARTITIONS}")
    parser.add_argument("--vocabs", default=",".join(map(str, VOCABS)), help="distinct labels of each column")
    parser.add_argument("--workers", default=",".join(map(str, WORKERS)),
                        help="worker counts of the clusters (the trim threshold's run uses the largest)")
    parser.add_argument("--skip-trim", action="store_true", help="no run without Dask's trim threshold")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    partitions = args.partitions
    rows = (args.rows or (QUICK_ROWS if args.quick else FULL_ROWS)) // partitions * partitions
    vocabs = tuple(int(float(v)) for v in args.vocabs.split(","))
    table = {"rows": rows, "partitions": partitions, "vocabs": vocabs, "seed": args.seed}
    runs = args.runs or (1 if args.quick else 3)
    part_rows = rows // partitions

    systems, checks = {}, {}
    frame = pd.concat([make_partition(number, part_rows, args.seed, vocabs) for number in range(partitions)])
    for name, threads in (("one process, 1 thread", 1), ("one process, a thread per column", None)):
        systems[name], checks[name] = in_process(frame, part_rows, runs, threads)
        print(f"{name}: {systems[name]['total_s']:.2f} s", flush=True)
    del frame
    with (
        tempfile.TemporaryDirectory(prefix="brantel-bench-dask-") as scratch,
        dask.config.set({"temporary-directory": scratch}),
    ):
        workers = sorted(int(w) for w in args.workers.split(","))
        clusters = [(f"Dask, {n} worker{'s' if n > 1 else ''}", n, True) for n in workers]
        if not args.skip_trim:
            clusters.append((f"Dask, {workers[-1]} workers, glibc's trim threshold", workers[-1], False))
        for name, workers, trim in clusters:
            systems[name], checks[name] = on_cluster(workers, table, runs, scratch, trim)
            print(f"{name}: {systems[name]['total_s']:.2f} s", flush=True)

    reference = checks["one process, 1 thread"]
    results = {
        "settings": {**table, "runs": runs, "quick": args.quick},
        "machine": H.machine_description(),
        "systems": systems,
        "agree": {name: agrees(check, reference) for name, check in checks.items()},
    }
    table, agree = report(results)
    stem = os.path.join(args.out, "quick.dask" if args.quick else "dask")
    os.makedirs(args.out, exist_ok=True)
    with open(stem + ".json", "w") as f:
        json.dump(results, f, indent=1, default=str)
    with open(stem + ".md", "w") as f:
        title = f"brantel.dask on worker processes ({rows} rows, {partitions} partitions, vocabularies {vocabs})"
        f.write(f"# {title}\n\n{table}\n")
    print(table)
    if not agree:
        print("a system disagreed with the one-thread encoder", file=sys.stderr)
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
