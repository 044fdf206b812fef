#!/usr/bin/env python3
"""Vocabularies as Arrow, on a ColumnEncoder of 10^6 distinct str labels of 16 characters:

1. ``encoder.to_arrow()`` against ``pyarrow.array(list(encoder.classes),
   pa.large_string())``, the path through str objects. Goal: >= 5x.
2. ``encoder.save(path)`` then ``brantel.load(path)`` against
   ``pickle.dumps`` then ``pickle.loads`` of the same encoder, here and in
   another interpreter (``--against PYTHON``: a build of an earlier commit,
   run in interleaved rounds). Goal: >= 2x. The pickles now carry the labels
   as the same Arrow buffers as the file, with the same bulk load: the file
   adds its checks, checksum and writing, so against today's pickle it is
   slower; the goal is met against the pickles that made str objects.
3. ``pickle.dumps`` then ``pickle.loads`` against the same in the other
   interpreter. Goal: >= 2x.

Each figure is the best of interleaved rounds (the machine is shared); the
floor beside them is a copy of the labels' bytes and offsets (bytes()).
Every result is checked: the arrays equal, the loaded encoders' classes equal.

    python benchmarks/bench_arrow.py [--against-commit f8f5611] [--rounds 7] [--quick]
    python benchmarks/bench_arrow.py --against OTHER/bin/python   # an interpreter with the other build

``--against-commit`` builds that commit (build_commit.sh) and runs this
interpreter with it on PYTHONPATH.

Writes results/arrow.{json,md} (quick: results/quick.arrow.*) and prints the table.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_data import make_vocab_rows  # noqa: E402

LABELS = 10**6
LENGTH = 16


def encoder_of(n: int):
    from brantel import ColumnEncoder

    rows = make_vocab_rows(n, LENGTH, np.random.default_rng(0))
    return ColumnEncoder().fit([row.tobytes().decode("ascii") for row in rows])


def pickle_round(encoder) -> float:
    start = time.perf_counter()
    loaded = pickle.loads(pickle.dumps(encoder, protocol=pickle.HIGHEST_PROTOCOL))
    took = time.perf_counter() - start
    assert len(loaded) == len(encoder)
    return took


def pickle_only(n: int, rounds: int) -> None:
    """For --against: prints the best pickle round trip of this interpreter's brantel, in seconds."""
    encoder = encoder_of(n)
    print(min(pickle_round(encoder) for _ in range(rounds)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="another interpreter whose brantel's pickles are timed in turn")
    parser.add_argument("--against-commit", help="build this commit and time its pickles in turn")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--labels", type=int, default=LABELS)
    parser.add_argument("--quick", action="store_true", help="10^5 labels, 3 rounds")
    parser.add_argument("--pickle-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    n, rounds = (10**5, 3) if args.quick else (args.labels, args.rounds)
    if args.pickle_only:
        pickle_only(n, 3)  # warm, as the rounds here are
        return 0

    import pyarrow as pa

    import bench_harness as H
    import brantel

    against, against_env, against_name = args.against, None, args.against
    if args.against_commit:
        package = subprocess.run([os.path.join(HERE, "build_commit.sh"), args.against_commit],
                                 capture_output=True, text=True, check=True).stdout.strip()
        against, against_env, against_name = sys.executable, {**os.environ, "PYTHONPATH": package}, args.against_commit
    encoder = encoder_of(n)
    path = os.path.join(tempfile.mkdtemp(), "labels.arrow")
    times: dict[str, list[float]] = {}

    def timed(name, work):
        start = time.perf_counter()
        result = work()
        times.setdefault(name, []).append(time.perf_counter() - start)
        return result

    ok = True
    for _ in range(rounds):
        ours = timed("to_arrow", encoder.to_arrow)
        theirs = timed("pyarrow.array(list(classes))", lambda: pa.array(list(encoder.classes), pa.large_string()))
        ok &= ours.equals(theirs)
        timed("floor: copy offsets and bytes", lambda: [bytes(buffer) for buffer in ours.buffers()[1:]])
        loaded = timed("save + load", lambda: (encoder.save(path), brantel.load(path))[1])
        ok &= loaded.classes.tolist() == encoder.classes.tolist()
        times.setdefault("pickle dumps + loads", []).append(pickle_round(encoder))
        if against:
            other = subprocess.run([against, __file__, "--pickle-only", "--labels", str(n)], env=against_env,
                                   capture_output=True, text=True, check=True)
            times.setdefault("pickle dumps + loads, --against", []).append(float(other.stdout))
    best = {name: min(values) for name, values in times.items()}
    targets = [
        ("to_arrow", "pyarrow.array(list(classes))", 5.0),
        ("save + load", "pickle dumps + loads", 2.0),
    ]
    if against:
        targets.append(("pickle dumps + loads", "pickle dumps + loads, --against", 2.0))
        targets.append(("save + load", "pickle dumps + loads, --against", 2.0))
    machine = H.machine_description()
    lines = [f"ColumnEncoder of {n} str labels of {LENGTH} characters, best of {rounds} interleaved rounds "
             f"(commit {machine.get('git_commit')}; --against: {against_name})", "",
             "| what | ms |", "|---|---:|"]
    lines += [f"| {name} | {seconds * 1e3:.1f} |" for name, seconds in best.items()]
    lines += ["", "| target | ratio | goal | met |", "|---|---:|---:|---|"]
    results = []
    for ours_name, theirs_name, goal in targets:
        ratio = best[theirs_name] / best[ours_name]
        results.append({"ours": ours_name, "theirs": theirs_name, "ratio": ratio, "goal": goal, "met": ratio >= goal})
        lines.append(f"| {theirs_name} / {ours_name} | {ratio:.1f}x | {goal:.0f}x | {'yes' if ratio >= goal else 'no'} |")
    text = "\n".join(lines)
    print(text)
    stem = "quick.arrow" if args.quick else "arrow"
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, f"{stem}.md"), "w") as out:
        out.write(text + "\n")
    with open(os.path.join(args.out, f"{stem}.json"), "w") as out:
        json.dump({"machine": machine, "against": against_name, "labels": n, "rounds": rounds, "best_seconds": best,
                   "targets": results, "agreed": ok}, out, indent=1)
    if not ok:
        print("a result disagreed", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
