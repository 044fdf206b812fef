#!/usr/bin/env python3
"""One column on many threads: learning, encoding and the one-pass kernel
on 1, 2, 4 and 8 threads, beside NumPy's take of the same size on the same
threads (the machine's own scaling).

The column: a pyarrow string array of 10^7 rows, Zipf-distributed draws of
8-byte labels from V = 10^3 and 10^5 distinct ones. brantel reads it on
`n_threads` threads through ColumnEncoder: `fit` (learning),
`transform` of an encoder fitted beforehand (encoding) and `fit_transform`
(the one-pass kernel). NumPy's take of the same draws into a table of V
codes (`np.take(table, draws, out=codes)`, `mode="clip"`: unbuffered), the
rows split in as many parts as threads, one thread each, holds no lock and
learns nothing: it shows how far memory-bound work of that size scales on
this machine.

Every system is timed round by round, in a rotating order, and its best
time kept: the machine is shared. Every thread count's codes must equal
pandas' first-seen codes, and its classes the one-thread encoder's.

Targets: encoding on 4 threads at least 3x one thread, or within 80% of
take's own scaling on 4 threads when that is lower; learning on 4 threads at
least 2x one thread at V = 10^3.

    python benchmarks/bench_threads.py            # 10^7 rows, 7 rounds: a few minutes
    python benchmarks/bench_threads.py --quick    # 2^20 rows, 3 rounds: seconds

Run it pinned to at least 8 cores (taskset -c ...). Writes
results/threads.{json,md} (quick: results/quick.threads.*) and prints the
table; exit status 1 if a thread count's result disagreed.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow as pa  # noqa: E402

import bench_harness as H  # noqa: E402
from bench_data import make_vocab_rows, zipf_draws  # noqa: E402

from brantel import ColumnEncoder  # noqa: E402

LENGTH = 8
THREADS = (1, 2, 4, 8)
VOCABS = (10**3, 10**5)
OPERATIONS = {
    "learn": "learning: ColumnEncoder(n_threads=t).fit(column)",
    "encode": "encoding: fitted ColumnEncoder(n_threads=t).transform(column)",
    "learn_encode": "the one-pass kernel: ColumnEncoder(n_threads=t).fit_transform(column)",
    "take": "NumPy take: np.take(table, draws[part], out=codes[part], mode='clip'), one part per thread",
}
ENCODING_TARGET, TAKE_SHARE, LEARNING_TARGET = 3.0, 0.8, 2.0


def column(n: int, vocab: int, seed: int) -> tuple[pa.Array, np.ndarray]:
    """A pyarrow string column of n Zipf draws over `vocab` labels, and the draws."""
    rng = np.random.default_rng(seed)
    rows = make_vocab_rows(vocab, LENGTH, rng)
    draws = zipf_draws(n, vocab, rng)
    arrow = pa.array(np.ascontiguousarray(rows[draws]).view(f"S{LENGTH}").ravel().astype(f"U{LENGTH}"), pa.string())
    if isinstance(arrow, pa.ChunkedArray):  # pyarrow converts large NumPy string arrays in chunks
        arrow = arrow.combine_chunks()
    return arrow, draws


def take_on(threads: int, table: np.ndarray, draws: np.ndarray) -> np.ndarray:
    """table[draws], the rows split in `threads` parts, one thread each."""
    codes = np.empty(len(draws), dtype=np.uint64)
    bounds = [len(draws) * k // threads for k in range(threads + 1)]
    workers = [threading.Thread(target=np.take, args=(table, draws[a:b]), kwargs={"out": codes[a:b], "mode": "clip"})
               for a, b in zip(bounds, bounds[1:])]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return codes


def systems(arrow: pa.Array, draws: np.ndarray, vocab: int) -> dict:
    """(operation, threads) -> a call doing it."""
    table = np.arange(vocab, dtype=np.uint64)
    out = {}
    for threads in THREADS:
        fitted = ColumnEncoder(n_threads=threads).fit(arrow)  # outside the timed region
        out["learn", threads] = lambda t=threads: ColumnEncoder(n_threads=t).fit(arrow)
        out["encode", threads] = lambda e=fitted: e.transform(arrow)
        out["learn_encode", threads] = lambda t=threads: ColumnEncoder(n_threads=t).fit_transform(arrow)
        out["take", threads] = lambda t=threads: take_on(t, table, draws)
    return out


def agrees(key, result, expected_codes, expected_classes, draws) -> bool:
    operation, _ = key
    if operation == "learn":
        return np.array_equal(result.classes, expected_classes)
    if operation == "take":
        return np.array_equal(result, draws)
    return np.array_equal(result, expected_codes)


def best_times(calls: dict, rounds: int) -> dict:
    """Each call's best time over `rounds` rounds, the calls interleaved in a rotating order."""
    names = list(calls)
    best = {name: float("inf") for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            t0 = time.perf_counter()
            calls[name]()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def measure(n: int, vocab: int, rounds: int, seed: int, log) -> dict:
    arrow, draws = column(n, vocab, seed)
    expected_codes = pd.factorize(arrow.to_numpy(zero_copy_only=False), sort=False)[0]
    expected_classes = ColumnEncoder().fit(arrow).classes
    calls = systems(arrow, draws, vocab)
    wrong = [f"{op} on {t} threads" for (op, t), call in calls.items()
             if not agrees((op, t), call(), expected_codes, expected_classes, draws)]  # also the warm-up
    best = best_times(calls, rounds)
    row = {"n": n, "vocab": vocab, "rounds": rounds, "check": "ok" if not wrong else f"MISMATCH: {', '.join(wrong)}",
           "seconds": {op: {str(t): best[op, t] for t in THREADS} for op in OPERATIONS}}
    row["speedup"] = {op: {str(t): best[op, 1] / best[op, t] for t in THREADS} for op in OPERATIONS}
    for op in OPERATIONS:
        log(f"  V={vocab:.0e} {op:12s} " + " | ".join(
            f"{t}: {best[op, t] * 1e3:7.1f} ms {row['speedup'][op][str(t)]:.2f}x" for t in THREADS))
    if wrong:
        log(f"  !! {row['check']}")
    return row


def targets(result) -> list:
    """(target, figure, holds) of each row."""
    out = []
    for row in result["rows"]:
        up, v = row["speedup"], f"V = {row['vocab']:.0e}"
        take4 = up["take"]["4"]
        goal = min(ENCODING_TARGET, TAKE_SHARE * take4)
        out.append((f"encoding, {v}: 4 threads / 1 thread >= min(3, 0.8 x take's {take4:.2f}) = {goal:.2f}",
                    up["encode"]["4"], up["encode"]["4"] >= goal))
        if row["vocab"] == 10**3:
            learning = up["learn"]["4"]
            out.append((f"learning, {v}: 4 threads / 1 thread >= 2", learning, learning >= LEARNING_TARGET))
    return out


def markdown(result) -> str:
    m = result["machine"]
    lines = ["# One column on many threads", "",
             f"brantel {m['versions'].get('brantel')}, commit {m.get('git_commit')}; {m.get('cpu_model')}, "
             f"{m.get('usable_cpus')} of {m.get('logical_cpus')} logical CPUs usable."
             + (f" Note: {result['note']}" if result.get("note") else ""), "",
             "A pyarrow string column of 8-byte labels (Zipf draws), read through ColumnEncoder on t threads; "
             f"best of {result['rows'][0]['rounds'] if result['rows'] else '?'} interleaved rounds. Speed-up: the "
             "one-thread time over the t-thread time.", ""]
    lines += [f"- {op}: {desc}" for op, desc in OPERATIONS.items()]
    lines += ["", "## Targets", "", "| target | figure | holds |", "|---|---|---|"]
    lines += [f"| {goal} | {figure:.2f} | {'yes' if ok else 'no'} |" for goal, figure, ok in targets(result)]
    lines += ["", "## Speed-ups", "",
              "| n | V | operation | " + " | ".join(f"{t} thread{'s' * (t > 1)}" for t in THREADS) + " |",
              "|---|---|---|" + "---|" * len(THREADS)]
    for row in result["rows"]:
        for op in OPERATIONS:
            cells = [f"{row['seconds'][op][str(t)] * 1e3:.1f} ms, {row['speedup'][op][str(t)]:.2f}×" for t in THREADS]
            lines.append(f"| {row['n']:.0e} | {row['vocab']:.0e} | {op} | " + " | ".join(cells) + " |")
    bad = [row["check"] for row in result["rows"] if row["check"] != "ok"]
    lines += ["", "Agreement: " + ("; ".join(bad) if bad else "every thread count gave the one-thread codes "
              "and classes (and take the draws).")]
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--seed", type=int, default=23)
    parser.add_argument("--note", default=None, help="free text recorded with the results (e.g. which build)")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args(argv)

    def log(text):
        print(text, flush=True)

    n, rounds = (1 << 20, 3) if args.quick else (10**7, 7)
    usable = len(os.sched_getaffinity(0))
    if usable < max(THREADS):
        log(f"warning: {usable} CPUs usable, fewer than the {max(THREADS)} threads measured")
    started = time.time()
    result = {"machine": H.machine_description(), "note": args.note, "rows": []}
    for vocab in VOCABS:
        result["rows"].append(measure(n, vocab, rounds, args.seed + vocab, log))
    result["duration_s"] = round(time.time() - started, 1)
    for goal, figure, ok in targets(result):
        log(f"  {goal}: {figure:.2f} ({'met' if ok else 'missed'})")
    os.makedirs(args.out, exist_ok=True)
    base = os.path.join(args.out, "quick.threads" if args.quick else "threads")
    with open(base + ".json", "w") as f:
        json.dump(result, f, indent=1)
    with open(base + ".md", "w") as f:
        f.write(markdown(result))
    log(f"wrote {base}.json and {base}.md in {result['duration_s']} s")
    return 0 if all(row["check"] == "ok" for row in result["rows"]) else 1


if __name__ == "__main__":
    sys.exit(main())
