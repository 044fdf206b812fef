#!/usr/bin/env python3
"""Benchmarks of brantel's encoders against the libraries users would pick instead.

Times, in one process and one run, learning a vocabulary, encoding and
decoding with this package and with pandas, scikit-learn, pyarrow, polars and
CPython's own set/dict floors, on the same input objects; measures each
call's peak RSS growth; checks once per configuration that every system
gives the same answer; and writes a JSON result file, a Markdown report and one
figure per operation.  See benchmarks/README.md.

    python benchmarks/run.py            # full run (tens of minutes)
    python benchmarks/run.py --quick    # well under a minute
"""

from __future__ import annotations

import os
import sys

# OpenBLAS overrides set on some machines slow a current numpy down; drop them
# for this process only (re-exec before numpy is imported). Only when run as a
# script: bench_columns.py imports the grid from here.
_OPENBLAS_VARS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
if (__name__ == "__main__" and any(v in os.environ for v in _OPENBLAS_VARS)
        and "_BRANTEL_BENCH_REEXEC" not in os.environ):
    _env = {k: v for k, v in os.environ.items() if k not in _OPENBLAS_VARS}
    _env["_BRANTEL_BENCH_REEXEC"] = ",".join(f"{v}={os.environ[v]}" for v in _OPENBLAS_VARS if v in os.environ)
    os.execve(sys.executable, [sys.executable, os.path.abspath(__file__), *sys.argv[1:]], _env)

import argparse  # noqa: E402
import datetime as _dt  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_harness as H  # noqa: E402
import bench_systems as S  # noqa: E402
from bench_data import ZIPF_EXPONENT, Dataset  # noqa: E402

GRIDS = {
    # Two sweeps through the grid instead of its full cross product: input
    # size at a fixed vocabulary, and vocabulary size at a fixed input size,
    # plus the largest corner; each for both label kinds, both label lengths
    # and both kinds of input objects.
    "full": {
        "kinds": ["str", "bytes"],
        "lengths": [8, 64],
        "objects": ["shared", "fresh"],
        "size_sweep": {"vocab": 1000, "sizes": [10**4, 10**5, 10**6, 10**7]},
        "vocab_sweep": {"size": 10**6, "vocabs": [10, 1000, 10**5, 10**6]},
        # The corner n=1e7, V=1e6 costs minutes per configuration (slow peers,
        # fresh lists of 1e7 objects): str labels of 8 bytes only.
        "extra": [[10**7, 10**6, "str", 8]],
        "budget_s": 0.6,
        "min_reps": 3,
        "max_reps": 15,
        "ref_min_reps": 7,
        "slow_s": 2.0,
    },
    "quick": {
        "kinds": ["str", "bytes"],
        "lengths": [8, 64],
        "objects": ["shared", "fresh"],
        "size_sweep": {"vocab": 1000, "sizes": [10**4, 10**5]},
        "vocab_sweep": {"size": 10**5, "vocabs": [10, 1000]},
        "extra": [],
        "budget_s": 0.02,
        "min_reps": 3,
        "max_reps": 5,
        "ref_min_reps": 3,
        "slow_s": 2.0,
    },
}


SEED = 20261218  # the first dataset's seed is SEED + 1


def grid_points(grid: dict) -> list[tuple[int, int]]:
    pts = [(n, grid["size_sweep"]["vocab"]) for n in grid["size_sweep"]["sizes"]]
    pts += [(grid["vocab_sweep"]["size"], v) for v in grid["vocab_sweep"]["vocabs"]]
    seen, out = set(), []
    for p in pts:
        if p not in seen:
            seen.add(p)
            out.append(p)
    return sorted(out)


def configurations(grid: dict, points: list[tuple[int, int]], seed: int, explicit: bool = False):
    """The (kind, label length, n, V, seed) of every dataset of a run, in run order; with explicit
    points, the grid's extra corners are left out. Each dataset has a seed of its own."""
    for kind in grid["kinds"]:
        for length in grid["lengths"]:
            extra = [(p[0], p[1]) for p in grid["extra"] if p[2] == kind and p[3] == length]
            for n, vocab in sorted(points if explicit else set(points) | set(extra)):
                seed += 1
                yield kind, length, n, vocab, seed


def fmt_ns(seconds: float, n: int) -> str:
    return f"{seconds / n * 1e9:7.1f}ns"


def run_op(op, ctx, ds, objects, grid, log) -> dict:
    systems = S.SYSTEM_BUILDERS[op](ctx)
    make_input = (lambda: None) if op == "decode" else ds.input_factory(objects)
    checker = S.make_checker(op, ctx, ds.shared)

    def safe_checker(name, res, inp):
        try:
            return checker(name, res, inp)
        except Exception as exc:
            return f"MISMATCH (check raised {type(exc).__name__}: {exc})"

    timings = H.time_systems(
        systems, make_input, S.OURS,
        budget_s=grid["budget_s"], min_reps=grid["min_reps"],
        max_reps=grid["max_reps"], ref_min_reps=grid["ref_min_reps"],
        slow_s=grid["slow_s"], checker=safe_checker,
    )
    checks = {name: t.check or "n/a" for name, t in timings.items()}
    row = {
        "op": op, "kind": ds.kind, "label_len": ds.length, "objects": objects,
        "n": ds.n, "vocab": ds.vocab, "distinct": ctx.distinct, "systems": {},
    }
    ours = timings[S.OURS].summary()
    for name in systems:
        summ = timings[name].summary()
        if summ["available"]:
            summ["ns_per_item"] = summ["median_s"] / ds.n * 1e9
            if ours["available"]:
                summ["ratio_to_brantel"] = summ["median_s"] / ours["median_s"]
        row["systems"][name] = summ
    bad = {k: v for k, v in checks.items() if "MISMATCH" in v}
    parts = []
    for name in systems:
        s = row["systems"][name]
        if name == S.OURS:
            parts.append(f"{name} {fmt_ns(s['median_s'], ds.n)}")
        elif s["available"]:
            parts.append(f"{name} {s['ratio_to_brantel']:.2f}x")
        else:
            parts.append(f"{name} n/a")
    log(f"  {op:6s} {objects:6s} " + " | ".join(parts) + (f"  !! {bad}" if bad else ""))
    return row


def write_outputs(result: dict, base: str) -> None:
    import bench_report as R

    with open(base + ".json", "w") as f:  # one result row per line
        f.write("{\n")
        for i, (key, value) in enumerate(result.items()):
            f.write(f"{json.dumps(key)}: ")
            if isinstance(value, list):
                f.write("[\n" + ",\n".join(json.dumps(v, separators=(",", ":")) for v in value) + "\n]")
            else:
                f.write(json.dumps(value, indent=1))
            f.write(",\n" if i + 1 < len(result) else "\n")
        f.write("}\n")
    figures = R.plot(result, base)
    with open(base + ".md", "w") as f:
        f.write(R.markdown(result, figures))


def merged(paths: list) -> dict:
    """Result files of runs of parts of the grid (--kinds, --objects), as one: the first file's machine and
    engine measure, every file's rows (a row measured twice, as decoding is by each run of a kind, from the
    first file holding it)."""
    results = []
    for path in paths:
        with open(path) as f:
            results.append(json.load(f))
    out = dict(results[0])
    meta = out["meta"] = json.loads(json.dumps(out["meta"]))
    for key in ("kinds", "objects", "lengths"):
        meta["grid"][key] = list(dict.fromkeys(x for r in results for x in r["meta"]["grid"][key]))
    seen, rows = set(), []
    for result in results:
        for row in result["results"]:
            key = (row["op"], row["kind"], row["label_len"], row["objects"], row["n"], row["vocab"])
            if key not in seen:
                seen.add(key)
                rows.append(row)
    out["results"] = rows
    if len(results) > 1:
        commits = sorted({str(r["meta"]["machine"].get("git_commit")) for r in results})
        meta["note"] = "; ".join(filter(None, [meta.get("note"), f"merged from runs at {', '.join(commits)}"]))
        meta["duration_s"] = sum(r["meta"].get("duration_s") or 0 for r in results)
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small grid, few repetitions (well under a minute)")
    ap.add_argument("--out", default=os.path.join(HERE, "results"), help="output directory")
    ap.add_argument("--name", default=None, help="output file stem (default: latest, or quick with --quick)")
    ap.add_argument("--kinds", default=None, help="comma-separated subset of str,bytes")
    ap.add_argument("--objects", default=None, help="comma-separated subset of shared,fresh")
    ap.add_argument("--max-n", type=int, default=None, help="skip configurations with more items")
    ap.add_argument("--points", default=None, help="explicit n:V pairs, e.g. 1e6:1e3,1e7:1e6 (replaces the grid's)")
    ap.add_argument("--lengths", default=None, help="comma-separated label lengths in bytes (default 8,64)")
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--note", default=None, help="free text recorded with the results (e.g. which build)")
    ap.add_argument("--from-json", default=None, nargs="+", metavar="PATH",
                    help="measure nothing: rebuild the summary, tables and figures from a result file "
                         "(several: merged, written to --out/--name)")
    args = ap.parse_args(argv)
    if args.from_json:
        import bench_report as R

        result = merged(args.from_json)
        result.pop("targets", None)  # what older runs stored in place of the summary
        result["summary"] = R.summary(result)
        if len(args.from_json) == 1:
            base = os.path.splitext(args.from_json[0])[0]
        else:
            os.makedirs(args.out, exist_ok=True)
            base = os.path.join(args.out, args.name or "latest")
        write_outputs(result, base)
        return 0

    mode = "quick" if args.quick else "full"
    grid = json.loads(json.dumps(GRIDS[mode]))
    if args.kinds:
        grid["kinds"] = [k for k in args.kinds.split(",") if k]
    if args.objects:
        grid["objects"] = [k for k in args.objects.split(",") if k]
    stem = args.name or ("quick" if args.quick else "latest")
    if args.lengths:
        grid["lengths"] = [int(x) for x in args.lengths.split(",") if x]
    points = grid_points(grid)
    if args.points:
        points = [tuple(int(float(x)) for x in p.split(":")) for p in args.points.split(",") if p]
    if args.max_n:
        points = [p for p in points if p[0] <= args.max_n]

    t_start = time.time()

    def log(msg: str) -> None:
        print(f"[{time.time() - t_start:7.1f}s] {msg}", file=sys.stderr, flush=True)

    H.add_release_hook(S.pool_release)
    meta = {
        "mode": mode,
        "started": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
        "machine": H.machine_description(),
        "openblas_env_removed": os.environ.get("_BRANTEL_BENCH_REEXEC", "") or None,
        "grid": grid,
        "points": points,
        "seed": args.seed,
        "note": args.note,
        "zipf_exponent": ZIPF_EXPONENT,
        "timing": (
            "time.perf_counter_ns around one call, gc disabled during it; one warm-up call per "
            "system, then timed calls interleaved round by round in rotating order; each system "
            "gets as many calls as fit its budget (budget_s per system and configuration, between "
            "min_reps and max_reps; brantel at least ref_min_reps; a peer whose warm-up took over "
            "slow_s gets 2 calls, over 4*slow_s 1). Figures are medians with the "
            "interquartile range; ratio = peer median / brantel median in the same configuration "
            "(above 1: brantel is faster)."
        ),
        "memory": H.MEMORY_METHOD,
        "systems": S.DESCRIPTIONS,
    }
    # Nothing made so far needs collecting: keep the collector from scanning
    # the imported libraries' objects on every gc.collect() of the run.
    gc.collect()
    gc.freeze()
    log(f"mode={mode} points={points} kinds={grid['kinds']} lengths={grid['lengths']}")
    rows = []
    for kind, length, n, vocab, seed in configurations(grid, points, args.seed, bool(args.points)):
        t0 = time.time()
        ds = Dataset(kind, n, vocab, length, seed)
        ctx = S.Context(kind, ds.shared)
        log(f"{kind} len={length} n={n:.0e} vocab={vocab:.0e} distinct={ctx.distinct} "
            f"(data {time.time() - t0:.1f}s)")
        for objects in grid["objects"]:
            for op in ("learn", "encode"):
                rows.append(run_op(op, ctx, ds, objects, grid, log))
        rows.append(run_op("decode", ctx, ds, "-", grid, log))
        del ds, ctx
        gc.collect()
    import bench_engine

    log("memory kept per label and pickling")
    engine = bench_engine.measure(n=10**5 if args.quick else 10**6, reps=2 if args.quick else 5)
    meta["duration_s"] = round(time.time() - t_start, 1)
    result = {"meta": meta, "results": rows, "engine": engine}

    import bench_report as R

    result["summary"] = R.summary(result)
    os.makedirs(args.out, exist_ok=True)
    base = os.path.join(args.out, stem)
    write_outputs(result, base)
    log(f"wrote {base}.json, {base}.md and {base}.*.png in {time.time() - t_start:.0f}s")
    mism = [(r["op"], r["kind"], r["label_len"], r["objects"], r["n"], r["vocab"], k, s["check"])
            for r in rows for k, s in r["systems"].items() if "MISMATCH" in str(s.get("check"))]
    for m in mism:
        log(f"disagreement: {m}")
    return 1 if mism else 0


if __name__ == "__main__":
    sys.exit(main())
