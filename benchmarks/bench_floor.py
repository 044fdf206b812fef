#!/usr/bin/env python3
"""brantel's one pass over a pyarrow string column against the floor: the
minimal loop doing the same learn + encode on the same buffers.

The floor is benchmarks/floor_loop.cpp, compiled here into a small shared
library with the compiler and optimisation level of the extension's release
build (meson's `buildtype=release`: -O3, with NDEBUG; no -march), and called
through ctypes on the column's Arrow offsets and data: a fold-multiply hash,
an open-addressing table of 16-byte slots (hash, code, arena offset and
length), a byte compare, a new label copied into an arena, the code written,
the slot of the row 16 ahead prefetched; its memory from malloc, as the
extension's is. Its codes must equal brantel's. Beside it, the same loop
with its table and arena of 2 MB and more on huge pages (madvise).

Each case: Zipf-distributed draws (exponent 1) of V distinct labels, 8 ASCII
characters (8 bytes) or 8 CJK ideographs (24 bytes), as one pyarrow string
array. Timed, in rounds in a rotating order, best of the rounds:

- floor: the loop above, its int64 codes array allocated in the call;
- floor, huge pages: the same, its blocks of 2 MB and more on huge pages;
- brantel: `ColumnEncoder("str", dtype="int64").fit_transform(column)` of a
  fresh encoder, one thread;
- pyarrow: `pyarrow.compute.dictionary_encode(column)`.

    python benchmarks/bench_floor.py            # 10^7 rows, V = 10^3, 10^5, 10^6
    python benchmarks/bench_floor.py --quick    # 10^6 rows, V = 10^3, 10^5

Writes results/floor.{json,md} (quick: results/quick.floor.*). Exit status 1
if the floor's codes differ from brantel's.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import bench_harness as H  # noqa: E402
from bench_data import SCRIPTS, in_script, make_vocab_rows, zipf_draws  # noqa: E402

from brantel import ColumnEncoder  # noqa: E402

SOURCE = os.path.join(HERE, "floor_loop.cpp")
# meson's buildtype=release with b_ndebug=if-release, as meson.build sets them.
FLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-shared"]
LABEL_CHARS = 8
LABELS = {"ASCII": None, "CJK": SCRIPTS["CJK"]}  # 8 and 24 bytes of UTF-8
FLOOR, HUGE, OURS, PYARROW = "floor", "floor, huge pages", "brantel", "pyarrow dictionary_encode"


def build(directory: str) -> tuple[ctypes.CDLL, list[str]]:
    """Compiles the floor loop into a shared library in `directory`; the library and the command."""
    compiler = shlex.split(os.environ.get("CXX", "c++"))
    target = os.path.join(directory, "floor_loop.so")
    command = [*compiler, *FLAGS, SOURCE, "-o", target]
    subprocess.run(command, check=True)
    lib = ctypes.CDLL(target)
    lib.floor_encode.restype = ctypes.c_int64
    lib.floor_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int]
    return lib, command


def compiler_version(command: list[str]) -> str:
    try:
        return subprocess.run([command[0], "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "?"


def column(script: str, vocab: int, n: int, seed: int) -> pa.Array:
    """n Zipf draws of `vocab` distinct labels in a script, as one pyarrow string array."""
    rng = np.random.default_rng(seed)
    rows = make_vocab_rows(vocab, LABEL_CHARS, rng)
    first = LABELS[script]
    text = rows.view(f"S{LABEL_CHARS}").ravel().astype(f"U{LABEL_CHARS}") if first is None else in_script(rows, first)
    labels = pa.array(text, pa.string())
    if isinstance(labels, pa.ChunkedArray):
        labels = labels.combine_chunks()
    return labels.take(pa.array(zipf_draws(n, vocab, rng)))


def floor_call(lib: ctypes.CDLL, huge_pages: bool):
    def encode(array: pa.Array) -> np.ndarray:
        _, offsets, data = array.buffers()
        codes = np.empty(len(array), dtype=np.int64)
        got = lib.floor_encode(offsets.address + 4 * array.offset, data.address, len(array), codes.ctypes.data,
                                 int(huge_pages))
        if got < 0:
            raise MemoryError("the floor loop ran out of memory")
        return codes

    return encode


def systems(lib: ctypes.CDLL) -> dict:
    return {
        FLOOR: floor_call(lib, False),
        HUGE: floor_call(lib, True),
        OURS: lambda array: ColumnEncoder("str", dtype="int64").fit_transform(array),
        PYARROW: lambda array: pc.dictionary_encode(array).indices,
    }


def best_times(calls: dict, array: pa.Array, rounds: int) -> tuple[dict, dict]:
    """Each call's best time over `rounds` rounds in a rotating order, after a warm-up; and the warm-ups' results."""
    results = {name: call(array) for name, call in calls.items()}
    best = dict.fromkeys(calls, float("inf"))
    names = list(calls)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            gc.disable()
            t0 = time.perf_counter_ns()
            out = calls[name](array)
            elapsed = (time.perf_counter_ns() - t0) * 1e-9
            gc.enable()
            del out
            best[name] = min(best[name], elapsed)
    return best, results


def measure_case(calls: dict, script: str, vocab: int, n: int, seed: int, rounds: int, log) -> dict:
    array = column(script, vocab, n, seed)
    best, results = best_times(calls, array, rounds)
    codes = results[OURS]
    seen = int(codes.max()) + 1 if len(codes) else 0
    pyarrow_codes = results[PYARROW].to_numpy(zero_copy_only=False)
    row = {
        "script": script, "label_bytes": int(pc.max(pc.binary_length(array)).as_py()), "vocab": vocab, "n": n, "seen": seen, "rounds": rounds,
        "best_s": best, "ns_per_row": {name: t / n * 1e9 for name, t in best.items()},
        "floor_codes_equal": bool(np.array_equal(results[FLOOR], codes) and np.array_equal(results[HUGE], codes)),
        "pyarrow_codes_equal": bool(np.array_equal(pyarrow_codes, codes)),
    }
    row["brantel_over_floor"] = best[OURS] / best[FLOOR]
    per = row["ns_per_row"]
    log(f"  {script:5s} {row['label_bytes']:2d} B V={vocab:.0e} n={n:.0e} (seen {seen:,}): floor {per[FLOOR]:.2f} ns, "
        f"brantel {per[OURS]:.2f} ns ({row['brantel_over_floor']:.2f}x the floor), pyarrow {per[PYARROW]:.2f} ns, "
        f"floor on huge pages {per[HUGE]:.2f} ns"
        + ("" if row["floor_codes_equal"] else "  !! the floor's codes differ from brantel's"))
    return row


def markdown(result: dict) -> str:
    machine = result["machine"]
    lines = ["# The floor: one pass over a pyarrow string column", "",
             f"brantel {machine['versions'].get('brantel')}, commit {machine.get('git_commit')}; "
             f"{machine.get('cpu_model')}; floor built by `{' '.join(result['build'])}` "
             f"({result['compiler']})" + (f". Note: {result['note']}" if result.get("note") else "") + ".", "",
             "ns per row, best of the rounds; brantel is `ColumnEncoder(\"str\", dtype=\"int64\").fit_transform` "
             "of a fresh encoder (one thread), pyarrow is `dictionary_encode`. Zipf draws (exponent 1) of V labels.",
             "", "| labels | V | rows | seen | floor ns | brantel ns | brantel / floor | pyarrow ns | "
             "pyarrow / floor | floor on huge pages ns | codes equal |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in result["cases"]:
        per = row["ns_per_row"]
        lines.append(f"| {row['script']}, {row['label_bytes']} B | {row['vocab']:.0e} | {row['n']:.0e} | "
                     f"{row['seen']:,} | {per[FLOOR]:.2f} | {per[OURS]:.2f} | {row['brantel_over_floor']:.2f} | "
                     f"{per[PYARROW]:.2f} | {per[PYARROW] / per[FLOOR]:.2f} | {per.get(HUGE, float('nan')):.2f} | "
                     f"{'yes' if row['floor_codes_equal'] else '**no**'} |")
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds per case (default 7; quick 3)")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--note", default=None, help="free text recorded with the results (e.g. which build)")
    args = parser.parse_args(argv)
    n, vocabs = (10**6, (10**3, 10**5)) if args.quick else (10**7, (10**3, 10**5, 10**6))
    rounds = args.rounds or (3 if args.quick else 7)

    def log(text):
        print(text, flush=True)

    started = time.time()
    with tempfile.TemporaryDirectory() as directory:
        lib, command = build(directory)
        calls = systems(lib)
        log(f"floor grid: n={n:.0e}, {rounds} rounds per case")
        cases = [measure_case(calls, script, vocab, n, args.seed, rounds, log) for script in LABELS for vocab in vocabs]
    result = {"machine": H.machine_description(), "note": args.note, "build": command,
              "compiler": compiler_version(command), "cases": cases, "duration_s": round(time.time() - started, 1)}
    os.makedirs(args.out, exist_ok=True)
    base = os.path.join(args.out, "quick.floor" if args.quick else "floor")
    with open(base + ".json", "w") as f:
        json.dump(result, f, indent=1)
    with open(base + ".md", "w") as f:
        f.write(markdown(result))
    log(f"wrote {base}.json and {base}.md")
    return 0 if all(row["floor_codes_equal"] for row in cases) else 1


if __name__ == "__main__":
    sys.exit(main())
