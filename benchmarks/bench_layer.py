#!/usr/bin/env python3
"""The encoder layer's targets, measured in one run:

1. brantel.sklearn's OrdinalEncoder and OneHotEncoder (fit + transform)
   against scikit-learn's, and pandas.factorize column by column, on a pandas
   frame of 4 str columns (10^6 rows; vocabularies of 10, 10^2, 10^3, 10^4
   labels of 8 characters, Zipf-distributed), once with pandas' default str
   columns and once with object columns; OrdinalEncoder with its defaults
   (float64 codes) and with int64 codes, OneHotEncoder with its defaults
   (sparse output); brantel's columns in threads (its default) and in one
   thread (n_threads=1, as scikit-learn and pandas.factorize run), and
   fit_transform (one pass over each text column). Goals:
   scikit-learn/brantel >= 10 in one thread, factorize/brantel >= 1 for
   OrdinalEncoder. LabelEncoder (fit + transform) on 2*10^6 str targets (a
   pandas str Series, 10^3 classes) against scikit-learn's: >= 10.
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
table. Every system's result is checked against the others' (the transformers'
output against scikit-learn's, the policies' codes against the core's, the
pickles loaded against what was pickled); exit status 1 if one disagreed.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import sys

import numpy as np
import pandas as pd
from sklearn import preprocessing as scikit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_harness as H  # noqa: E402
from bench_data import make_vocab_rows, zipf_draws  # noqa: E402

from brantel import ColumnEncoder, StringLabelEncoder, UnknownLabelError  # noqa: E402
from brantel.sklearn import LabelEncoder, OneHotEncoder, OrdinalEncoder  # noqa: E402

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


def same_output(ours, theirs) -> bool:
    """The same codes: arrays (NaN where NaN), sparse matrices, or lists of codes by column."""
    if hasattr(theirs, "tocsr"):
        return ours.dtype == theirs.dtype and (ours != theirs).nnz == 0
    if isinstance(theirs, list):
        return all((np.asarray(o) == t).all() for o, t in zip(ours, theirs))
    return ours.dtype == theirs.dtype and np.array_equal(ours, theirs, equal_nan=True)


# The systems timed on the frame: (name, how it encodes a frame). "one thread" names brantel with n_threads=1;
# the others run as they do by default (brantel: a thread per column). Each brantel system's output is held
# against the scikit-learn system named beside it.
TRANSFORMERS = {
    "brantel OrdinalEncoder": lambda df: OrdinalEncoder().fit(df).transform(df),
    "brantel OrdinalEncoder, one thread": lambda df: OrdinalEncoder(n_threads=1).fit(df).transform(df),
    "brantel OrdinalEncoder int64": lambda df: OrdinalEncoder(dtype=np.int64).fit(df).transform(df),
    "brantel OrdinalEncoder int64, one thread": lambda df: OrdinalEncoder(dtype=np.int64, n_threads=1).fit(df).transform(df),
    "brantel OneHotEncoder": lambda df: OneHotEncoder().fit(df).transform(df),
    "brantel OneHotEncoder, one thread": lambda df: OneHotEncoder(n_threads=1).fit(df).transform(df),
    "brantel OrdinalEncoder fit_transform": lambda df: OrdinalEncoder().fit_transform(df),
    "brantel OrdinalEncoder fit_transform, one thread": lambda df: OrdinalEncoder(n_threads=1).fit_transform(df),
    "brantel OneHotEncoder fit_transform": lambda df: OneHotEncoder().fit_transform(df),
    "brantel OneHotEncoder fit_transform, one thread": lambda df: OneHotEncoder(n_threads=1).fit_transform(df),
    "scikit-learn OrdinalEncoder": lambda df: scikit.OrdinalEncoder().fit(df).transform(df),
    "scikit-learn OrdinalEncoder int64": lambda df: scikit.OrdinalEncoder(dtype=np.int64).fit(df).transform(df),
    "scikit-learn OneHotEncoder": lambda df: scikit.OneHotEncoder().fit(df).transform(df),
    "pandas.factorize": lambda df: [pd.factorize(df[c], sort=True)[0] for c in df.columns],
}
PEERS = {  # brantel system -> the scikit-learn system it is held against and compared with
    "brantel OrdinalEncoder": "scikit-learn OrdinalEncoder",
    "brantel OrdinalEncoder int64": "scikit-learn OrdinalEncoder int64",
    "brantel OneHotEncoder": "scikit-learn OneHotEncoder",
    "brantel OrdinalEncoder fit_transform": "scikit-learn OrdinalEncoder",
    "brantel OneHotEncoder fit_transform": "scikit-learn OneHotEncoder",
}


def peer_of(name: str) -> str:
    return PEERS[name.removesuffix(", one thread")]


def frame_targets(rows: int, quick: bool, rng: np.random.Generator) -> dict:
    columns = {f"c{v}": labels(v, rows, rng) for v in VOCABS}
    out = {}
    for flavour, dtype in (("str columns", None), ("object columns", object)):
        frame = pd.DataFrame(columns, dtype=dtype)
        expected = {name: TRANSFORMERS[name](frame) for name in set(PEERS.values())}
        expected["pandas.factorize"] = expected["scikit-learn OrdinalEncoder int64"].T.tolist()

        def check(name, result, _frame, expected=expected):
            reference = expected["pandas.factorize"] if name == "pandas.factorize" else expected.get(
                name, expected.get(peer_of(name)) if name.startswith("brantel") else None)
            return "ok" if same_output(result, reference) else "DISAGREES"

        out[flavour] = {
            "dtype": str(frame.dtypes.iloc[0]),
            **timed(TRANSFORMERS, lambda: frame, "brantel OrdinalEncoder, one thread", quick, check),
        }
    targets = pd.Series(labels(1000, 2 * rows, rng), dtype="str")
    expected_targets = scikit.LabelEncoder().fit(targets).transform(targets)
    label_systems = {
        "brantel LabelEncoder": lambda y: LabelEncoder().fit(y).transform(y),
        "brantel LabelEncoder, one thread": lambda y: LabelEncoder(n_threads=1).fit(y).transform(y),
        "scikit-learn LabelEncoder": lambda y: scikit.LabelEncoder().fit(y).transform(y),
    }
    out["targets"] = {
        "dtype": f"{2 * rows} str targets",
        **timed(label_systems, lambda: targets, "brantel LabelEncoder, one thread", quick,
                lambda name, result, _y: "ok" if np.array_equal(result, expected_targets) else "DISAGREES"),
    }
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

    # What each case must give, from the core's codes of the clean column.
    clean_codes = core.transform(clean).astype(np.int64)
    expected = {
        "core transform, clean column (plain)": clean_codes,
        "ColumnEncoder, clean column": clean_codes,
        "unknown=code, 5% unseen": np.where(hit, 2**40, clean_codes),
        "missing=code, 5% None": np.where(hit, 2**40, clean_codes),
        "unknown=-1, missing=-2, int64 codes, 5% unseen": np.where(hit, -1, clean_codes),
        "unknown='error', 5% unseen (raises)": "raised",
        "missing=code, 5% NaN": np.where(hit, 2**40, clean_codes),
    }

    def check(name, result, _input):
        want = expected[name]
        ok = result == want if isinstance(want, str) else np.array_equal(np.asarray(result).astype(np.int64), want)
        return "ok" if ok else "DISAGREES"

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
        out[flavour] = timed(systems, lambda: None, "core transform, clean column (plain)", quick, check)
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


def vocabulary(obj) -> list:
    """The labels in code order of a core encoder, a ColumnEncoder, an OrdinalEncoder, or a list of them."""
    if isinstance(obj, list):
        return [vocabulary(item) for item in obj]
    if isinstance(obj, OrdinalEncoder):
        return [c.tolist() for c in obj.categories_]
    if isinstance(obj, ColumnEncoder):
        return obj.classes.tolist()
    return sorted(obj.labels, key=obj.labels.get)


def pickling(core, layer, quick: bool) -> dict:
    dumped = {"core": pickle.dumps(core), "layer": pickle.dumps(layer)}
    result = {"bytes": {name: len(blob) for name, blob in dumped.items()}}
    pickled = {"core": vocabulary(core), "layer": vocabulary(layer)}

    def check(name, got, _input):  # a pickle, or the object loaded from one: what was pickled
        loaded = pickle.loads(got) if isinstance(got, bytes) else got
        return "ok" if vocabulary(loaded) == pickled[name] else "DISAGREES"

    result["dumps"] = timed(
        {"layer": lambda _: pickle.dumps(layer), "core": lambda _: pickle.dumps(core)}, lambda: None, "layer", quick,
        check,
    )
    result["loads"] = timed(
        {"layer": lambda _: pickle.loads(dumped["layer"]), "core": lambda _: pickle.loads(dumped["core"])},
        lambda: None,
        "layer",
        quick,
        check,
    )
    return result


# -- report -------------------------------------------------------------------------


def median(summary: dict) -> float:
    return summary["median_s"] if summary.get("available") else float("nan")


def report(results: dict) -> tuple[str, bool]:
    lines = ["| target | measured | one thread | goal | met |", "|---|---|---|---|---|"]

    def row(what, value, goal, met, one_thread=None):
        alone = "—" if one_thread is None else f"{one_thread:.2f}"
        lines.append(f"| {what} | {value:.2f} | {alone} | {goal} | {'yes' if met else 'no'} |")

    checks = [s.get("check") for systems in results["frame"].values() for k, s in systems.items() if k != "dtype"]
    checks += [s.get("check") for policies in results["policies"].values() for s in policies.values()]
    checks += [s.get("check") for m in results["pickle"].values() for step in ("dumps", "loads") for s in m[step].values()]
    agree = all(check == "ok" for check in checks)
    for flavour, systems in results["frame"].items():
        for name in [n for n in systems if n.startswith("brantel") and not n.endswith("one thread")]:
            peer = peer_of(name) if name in PEERS else name.replace("brantel", "scikit-learn")
            theirs = median(systems[peer])
            ours, alone = median(systems[name]), median(systems[f"{name}, one thread"])
            what = name if "fit_transform" in name else f"{name} fit + transform"
            row(f"{peer} / {what}, {flavour} ({systems['dtype']})", theirs / ours,
                ">= 10 in one thread", theirs / alone >= 10, theirs / alone)
        if "pandas.factorize" in systems:
            factorize = median(systems["pandas.factorize"])
            for name in ("brantel OrdinalEncoder", "brantel OrdinalEncoder fit_transform"):
                ours, alone = median(systems[name]), median(systems[f"{name}, one thread"])
                what = name if "fit_transform" in name else f"{name} fit + transform"
                row(f"pandas.factorize by column / {what}, {flavour}", factorize / ours, ">= 1",
                    factorize / ours >= 1, factorize / alone)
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
    lines.append("brantel's columns are encoded in threads (a thread per column, its default) unless the name")
    lines.append("says one thread; pandas.factorize (sorted, as scikit-learn's codes) and scikit-learn run in one thread.")
    lines.append("")
    lines.append("| operation | median ms | check |")
    lines.append("|---|---|---|")
    for flavour, systems in results["frame"].items():
        for name, summary in systems.items():
            if name != "dtype":
                lines.append(f"| {flavour}: {name} | {median(summary) * 1e3:.1f} | {summary.get('check')} |")
    for flavour, policies in results["policies"].items():
        for name, summary in policies.items():
            lines.append(f"| policy, {flavour}: {name} | {median(summary) * 1e3:.1f} | {summary.get('check')} |")
    for what, measured in results["pickle"].items():
        for step in ("dumps", "loads"):
            for name, summary in measured[step].items():
                lines.append(f"| {what}: {step} {name} | {median(summary) * 1e3:.1f} | {summary.get('check')} |")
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
