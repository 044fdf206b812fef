#!/usr/bin/env python3
"""Lists of shared str objects, this build against an earlier one (A/B).

A list repeating references to the vocabulary's own label objects (run.py's
"shared" input: 10^6 Zipf draws over V labels of 8 and 64 characters, V = 10,
10^3, 10^5 and 10^6) is learnt (``StringLabelEncoder().partial_fit``) and
encoded (``transform`` of an encoder fitted beforehand) by this interpreter's
brantel and by another build's, each in its own process, the builds taking
turns round by round (A B, B A, ...) on the same data (the same seed). A
figure is the best of every round's best of 3 calls (up to 30 where a
call is short: 0.1 s of calls a round); the ratio is the other
build's time over this one's, so above 1 this build is faster. Both builds'
codes must be equal.

    python benchmarks/bench_shared_ab.py --against-commit 0c4f865 [--rounds 3] [--quick]
    python benchmarks/bench_shared_ab.py --against /path/on/PYTHONPATH

Pin it to one core (taskset -c K). Writes results/shared-ab.{json,md}
(quick: results/quick.shared-ab.*) and prints the table.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

N, VOCABS, LENGTHS, SEED = 10**6, (10, 10**3, 10**5, 10**6), (8, 64), 7
CALLS = 3  # timed calls per case in each round, the best kept; more where a call is short
CALL_BUDGET_S = 0.1


def measure(n: int, vocabs: tuple, lengths: tuple) -> dict:
    """For one process: the best learning and encoding times of each case, and a digest of the codes."""
    import gc

    import numpy as np

    from bench_data import Dataset
    from brantel import StringLabelEncoder

    out = {}
    for length in lengths:
        for vocab in vocabs:
            data = Dataset("str", n, vocab, length, SEED)
            data.release_fresh()
            items = data.shared
            learn, encode = [], []
            calls = CALLS
            while len(learn) < calls:
                gc.collect()
                gc.disable()
                start = time.perf_counter()
                encoder = StringLabelEncoder()
                encoder.partial_fit(items)
                learn.append(time.perf_counter() - start)
                start = time.perf_counter()
                codes = encoder.transform(items)
                encode.append(time.perf_counter() - start)
                gc.enable()
                calls = max(calls, min(30, int(CALL_BUDGET_S / (learn[0] + encode[0]))))
            codes = np.asarray(codes, dtype=np.int64)
            digest = int((codes * np.arange(1, len(codes) + 1, dtype=np.int64)).sum())
            out[f"{length}:{vocab}"] = {"learn_s": min(learn), "encode_s": min(encode), "digest": digest}
    return out


def run_build(pythonpath: str | None, n: int, vocabs: tuple, lengths: tuple) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run(
        [sys.executable, __file__, "--measure", "--n", str(n), "--vocabs", ",".join(map(str, vocabs)),
         "--lengths", ",".join(map(str, lengths))],
        env=env, capture_output=True, text=True, check=True,
    )
    return json.loads(done.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="the other build's package directory (put on PYTHONPATH)")
    parser.add_argument("--against-commit", help="build this commit (build_commit.sh) and run against it")
    parser.add_argument("--rounds", type=int, default=None, help="rounds of each build (default 3, quick 2)")
    parser.add_argument("--quick", action="store_true", help="10^5 items, V = 10^3 and 10^5, 8 characters")
    parser.add_argument("--n", type=int, default=N)
    parser.add_argument("--vocabs", default=",".join(map(str, VOCABS)))
    parser.add_argument("--lengths", default=",".join(map(str, LENGTHS)))
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    if args.quick:
        n, vocabs, lengths = 10**5, (10**3, 10**5), (8,)
    else:
        n = args.n
        vocabs = tuple(int(float(v)) for v in args.vocabs.split(","))
        lengths = tuple(int(v) for v in args.lengths.split(","))
    if args.measure:
        print(json.dumps(measure(n, vocabs, lengths)))
        return 0

    import bench_harness as H

    against, against_name = args.against, args.against
    if args.against_commit:
        against = subprocess.run([os.path.join(HERE, "build_commit.sh"), args.against_commit],
                                 capture_output=True, text=True, check=True).stdout.strip()
        against_name = args.against_commit
    if not against:
        parser.error("--against or --against-commit is needed")
    rounds = args.rounds or (2 if args.quick else 3)
    runs: dict[str, list] = {"this": [], "against": []}
    for r in range(rounds):
        for build in (("this", "against") if r % 2 == 0 else ("against", "this")):
            runs[build].append(run_build(against if build == "against" else None, n, vocabs, lengths))
    cases, agreed = [], True
    for key in runs["this"][0]:
        length, vocab = map(int, key.split(":"))
        best = {b: {op: min(run[key][f"{op}_s"] for run in runs[b]) for op in ("learn", "encode")} for b in runs}
        same = len({run[key]["digest"] for b in runs for run in runs[b]}) == 1
        agreed &= same
        for op in ("learn", "encode"):
            cases.append({"length": length, "vocab": vocab, "n": n, "op": op, "this_s": best["this"][op],
                          "against_s": best["against"][op], "ratio": best["against"][op] / best["this"][op],
                          "codes_equal": same})
    machine = H.machine_description()
    lines = [f"Shared str lists of {n:,} items: this build (commit {machine.get('git_commit')}) against "
             f"{against_name}, best of {rounds} rounds each of {CALLS} calls or more, the builds taking turns", "",
             f"| op | length | V | this (ns/item) | {against_name} (ns/item) | {against_name} / this | codes equal |",
             "|---|---|---|---|---|---|---|"]
    lines += [f"| {c['op']} | {c['length']} | {c['vocab']:.0e} | {c['this_s'] / n * 1e9:.1f} | "
              f"{c['against_s'] / n * 1e9:.1f} | {c['ratio']:.2f} | {'yes' if c['codes_equal'] else 'NO'} |"
              for c in cases]
    text = "\n".join(lines)
    print(text)
    stem = os.path.join(args.out, "quick.shared-ab" if args.quick else "shared-ab")
    os.makedirs(args.out, exist_ok=True)
    with open(stem + ".json", "w") as f:
        json.dump({"machine": machine, "against": against_name, "rounds": rounds, "calls": CALLS, "cases": cases,
                   "agreed": agreed}, f, indent=1)
    with open(stem + ".md", "w") as f:
        f.write(text + "\n")
    if not agreed:
        print("the builds' codes differ", file=sys.stderr)
    return 0 if agreed else 1


if __name__ == "__main__":
    sys.exit(main())
