#!/usr/bin/env python3
"""The encoder layer's targets, measured in one run:

1. brantel.sklearn.OrdinalEncoder (fit + transform) against scikit-learn's
   OrdinalEncoder and pandas.factorize column by column, on a pandas frame of
   4 str columns (10^6 rows; vocabularies of 10, 10^2, 10^3, 10^4 labels of 8
   characters, Zipf-distributed), once with pandas' default str columns and
   once with object columns. Goals: scikit-learn/brantel >= 10,
   factorize/brantel >= 1.
2. ColumnEncoder.transform with the unknown and missing policies, on a column
   of 10^6 str where 5% of the items are unseen labels or missing values,
   against the core's transform of the same column without them, once as a
   list of str and once as a pandas str column (read from its buffers).
   Goal: policy/plain <= 1.2.
3. pickle.dumps and pickle.loads of a ColumnEncoder (10^5 and 10^6 labels)
   and of a fitted transformer, against the core encoders with the same
   labels (never finalized: their smallest pickles). Goal: layer/core <= 1
   in time and size.

    python benchmarks/bench_layer.py            # about a minute
    python benchmarks/bench_layer.py --quick    # 10^5 rows, seconds

Writes results/layer.{json,md} (quick: results/quick.layer.*), and prints the
table. Exit status 1 if a system disagreed with brantel.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import sys

import numpy as np
import pandas as pd
from sklearn.preprocessing import OrdinalEncoder as SklearnOrdinalEncoder

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_harness as H  # noqa: E402
from bench_data import make_vocab_rows, zipf_draws  # noqa: E402

from brantel import ColumnEncoder, StringLabelEncoder, UnknownLabelError  # noqa: E402
from brantel.sklearn import OrdinalEncoder  # noqa: E402

VOCABS = (10, 100, 1000, 10_000)
LENGTH = 8
SHARE = 0.05  # of unseen labels or missing values in the policy column


def labels(vocab: int, n: int, rng: np.random.Generator) -> list[str]:
    words = [row.tobytes().decode("ascii") for row in make_vocab_rows(vocab, LENGTH, rng)]
    return list(map(words.__getitem__, zipf_draws(n, vocab, rng).tolist()))


def timed(systems, make_input, reference, quick, checker=None):
    budget = 0.3 if quick else 1.5
    res = H.time_systems(
        systems, make_input, reference, budget_s=budget, min_reps=3, max_reps=15, ref_min_reps=5, checker=checker
    )
    return {name: timing.summary() for name, timing in res.items()}


# -- 1. the transformer on a frame ------------------------------------------------


def same_grouping(a: np.ndarray, b: np.ndarray) -> bool:
    return bool((pd.factorize(a)[0] == pd.factorize(b)[0]).all())


def frame_targets(rows: int, quick: bool, rng: np.random.Generator) -> dict:
    columns = {f"c{v}": labels(v, rows, rng) for v in VOCABS}
    out = {}
    for flavour, dtype in (("str columns", None), ("object columns", object)):
        frame = pd.DataFrame(columns, dtype=dtype)
        systems = {
            "brantel": lambda df: OrdinalEncoder().fit(df).transform(df),
            "brantel fit_transform": lambda df: OrdinalEncoder().fit_transform(df),
            "scikit-learn": lambda df: SklearnOrdinalEncoder().fit(df).transform(df),
            "pandas.factorize": lambda df: [pd.factorize(df[c])[0] for c in df.columns],
        }
        expected = [pd.factorize(frame[c])[0] for c in frame.columns]

        def check(name, result, _frame, expected=expected):
            got = [result[:, j] for j in range(result.shape[1])] if name != "pandas.factorize" else result
            if name.startswith("brantel"):
                ok = all((g.astype(np.int64) == e).all() for g, e in zip(got, expected))
            else:
                ok = all(same_grouping(g, e) for g, e in zip(got, expected))
            return "ok" if ok else "DISAGREES"

        out[flavour] = {"dtype": str(frame.dtypes.iloc[0]), **timed(systems, lambda: frame, "brantel", quick, check)}
    return out


# -- 2. the policies ----------------------------------------------------------------


def policy_targets(rows: int, quick: bool, rng: np.random.Generator) -> dict:
    clean = labels(1000, rows, rng)
    hit = rng.random(rows) < SHARE
    # Unseen labels as shared objects too: the same hashing work as the clean column's.
    others = labels(997, rows, rng)
    unseen = [f"unseen {other}" if h else label for h, label, other in zip(hit.tolist(), clean, others)]
    unseen = list(map({label: label for label in unseen}.__getitem__, unseen))
    missing = [None if h else label for h, label in zip(hit.tolist(), clean)]
    nan = [float("nan") if h else label for h, label in zip(hit.tolist(), clean)]
    core = StringLabelEncoder()
    core.fit(clean)
    plain = ColumnEncoder().fit(clean)
    unknown_code = ColumnEncoder(unknown=2**40).fit(clean)
    missing_code = ColumnEncoder(missing=2**40).fit(clean)
    unknown_signed = ColumnEncoder(unknown=-1, missing=-2, dtype=np.int64).fit(clean)

    def refused(seq):
        try:
            plain.transform(seq)
        except UnknownLabelError:
            return "raised"
        return "did not raise"

    out = {}
    for flavour, form in (("list", list), ("pandas str column", lambda seq: pd.Series(seq, dtype="str"))):
        cases = {
            "core transform, clean column (plain)": (core.transform, form(clean)),
            "ColumnEncoder, clean column": (plain.transform, form(clean)),
            "unknown=code, 5% unseen": (unknown_code.transform, form(unseen)),
            "missing=code, 5% None": (missing_code.transform, form(missing)),
            "unknown=-1, missing=-2, int64 codes, 5% unseen": (unknown_signed.transform, form(unseen)),
            "unknown='error', 5% unseen (raises)": (refused, form(unseen)),
        }
        if flavour == "list":  # a str column holds no NaN apart from its missing values
            cases["missing=code, 5% NaN"] = (missing_code.transform, nan)
        systems = {name: (lambda _, fn=fn, seq=seq: fn(seq)) for name, (fn, seq) in cases.items()}
        out[flavour] = timed(systems, lambda: None, "core transform, clean column (plain)", quick)
    return out


# -- 3. pickling ------------------------------------------------------------------


def pickle_targets(rows: int, quick: bool, rng: np.random.Generator) -> dict:
    out = {}
    for vocab in (10**5, 10**6) if not quick else (10**4, 10**5):
        words = [row.tobytes().decode("ascii") for row in make_vocab_rows(vocab, LENGTH, rng)]
        core = StringLabelEncoder()
        core.fit(words)
        out[f"ColumnEncoder, {vocab} labels"] = pickling(core, ColumnEncoder().fit(words), quick)
    frame = pd.DataFrame({f"c{v}": labels(v, rows, rng) for v in VOCABS})
    cores = []
    for column in frame.columns:
        cores.append(StringLabelEncoder())
        cores[-1].fit(frame[column].to_numpy(dtype=object))
    out[f"OrdinalEncoder, {len(VOCABS)} columns"] = pickling(cores, OrdinalEncoder().fit(frame), quick)
    return out


def pickling(core, layer, quick: bool) -> dict:
    dumped = {"core": pickle.dumps(core), "layer": pickle.dumps(layer)}
    result = {"bytes": {name: len(blob) for name, blob in dumped.items()}}
    result["dumps"] = timed(
        {"layer": lambda _: pickle.dumps(layer), "core": lambda _: pickle.dumps(core)}, lambda: None, "layer", quick
    )
    result["loads"] = timed(
        {"layer": lambda _: pickle.loads(dumped["layer"]), "core": lambda _: pickle.loads(dumped["core"])},
        lambda: None,
        "layer",
        quick,
    )
    return result


# -- report -------------------------------------------------------------------------


def median(summary: dict) -> float:
    return summary["median_s"] if summary.get("available") else float("nan")


def report(results: dict) -> tuple[str, bool]:
    lines, agree = ["| target | measured | goal | met |", "|---|---|---|---|"], True

    def row(what, value, goal, met):
        lines.append(f"| {what} | {value:.2f} | {goal} | {'yes' if met else 'no'} |")

    for flavour, systems in results["frame"].items():
        agree &= all(s.get("check") == "ok" for k, s in systems.items() if k != "dtype")
        for ours_name in ("brantel", "brantel fit_transform"):
            ours = median(systems[ours_name])
            how = "fit + transform" if ours_name == "brantel" else "fit_transform"
            ratio = median(systems["scikit-learn"]) / ours
            row(f"scikit-learn OrdinalEncoder / brantel {how}, {flavour} ({systems['dtype']})", ratio, ">= 10", ratio >= 10)
            ratio = median(systems["pandas.factorize"]) / ours
            row(f"pandas.factorize by column / brantel {how}, {flavour}", ratio, ">= 1", ratio >= 1)
    for flavour, policies in results["policies"].items():
        plain = median(policies["core transform, clean column (plain)"])
        for name, summary in policies.items():
            if "(plain)" not in name:
                ratio = median(summary) / plain
                row(f"{flavour}: {name} / plain core transform", ratio, "<= 1.2", ratio <= 1.2)
    for what, measured in results["pickle"].items():
        sizes = measured["bytes"]
        row(f"{what}: pickle bytes, layer / core", sizes["layer"] / sizes["core"], "<= 1", sizes["layer"] <= sizes["core"])
        for step in ("dumps", "loads"):
            ratio = median(measured[step]["layer"]) / median(measured[step]["core"])
            row(f"{what}: pickle.{step} time, layer / core", ratio, "<= 1", ratio <= 1)
    lines.append("")
    lines.append("| operation | median ms |")
    lines.append("|---|---|")
    for flavour, systems in results["frame"].items():
        for name, summary in systems.items():
            if name != "dtype":
                lines.append(f"| {flavour}: {name} | {median(summary) * 1e3:.1f} |")
    for flavour, policies in results["policies"].items():
        for name, summary in policies.items():
            lines.append(f"| policy, {flavour}: {name} | {median(summary) * 1e3:.1f} |")
    for what, measured in results["pickle"].items():
        for step in ("dumps", "loads"):
            for name, summary in measured[step].items():
                lines.append(f"| {what}: {step} {name} | {median(summary) * 1e3:.1f} |")
    return "\n".join(lines), agree


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^5 rows, smaller vocabularies for pickling")
    parser.add_argument("--rows", type=int, help="rows of the frame and the policy column")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    rows = args.rows or (10**5 if args.quick else 10**6)
    rng = np.random.default_rng(args.seed)
    results = {
        "settings": {"rows": rows, "quick": args.quick, "seed": args.seed, "vocabs": VOCABS, "share": SHARE},
        "machine": H.machine_description(),
        "frame": frame_targets(rows, args.quick, rng),
        "policies": policy_targets(rows, args.quick, rng),
        "pickle": pickle_targets(rows, args.quick, rng),
    }
    table, agree = report(results)
    stem = os.path.join(args.out, "quick.layer" if args.quick else "layer")
    os.makedirs(args.out, exist_ok=True)
    with open(stem + ".json", "w") as f:
        json.dump(results, f, indent=1, default=str)
    with open(stem + ".md", "w") as f:
        f.write(f"# Encoder layer targets ({rows} rows)\n\n{table}\n")
    print(table)
    if not agree:
        print("a system disagreed with brantel", file=sys.stderr)
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
