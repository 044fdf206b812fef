"""Targets, the Markdown report and the plot, from the result rows."""

from __future__ import annotations

import statistics
from collections import defaultdict

from bench_systems import FLOORS, OURS, SYSTEMS

PEERS = {op: [s for s in names if s != OURS and s != FLOORS[op]] for op, names in SYSTEMS.items()}
# Systems whose decoding result is an array of label objects, as brantel's is.
PEERS["decode"] = ["scikit-learn"]


def _ratio(row, name):
    s = row["systems"].get(name, {})
    return s.get("ratio_to_brantel") if s.get("available") else None


def _fastest_peer(row):
    best = None
    for name in PEERS[row["op"]]:
        r = _ratio(row, name)
        if r is not None and (best is None or r < best[1]):
            best = (name, r)
    return best


def _cfg(row):
    return f"{row['kind']}/{row['label_len']}B/{row['objects']} n={row['n']:.0e} V={row['vocab']:.0e}"


def _target(name, goal, rows, value_fn, ok_fn, by_vocab=False):
    vals = []
    for r in rows:
        v = value_fn(r)
        if v is not None:
            vals.append((v, r))
    if not vals:
        return {"target": name, "goal": goal, "configs": 0}
    met = [ok_fn(v) for v, _ in vals]
    out = {
        "target": name,
        "goal": goal,
        "configs": len(vals),
        "met": sum(met),
        "min": min(v for v, _ in vals),
        "median": statistics.median(v for v, _ in vals),
        "max": max(v for v, _ in vals),
    }
    if by_vocab:
        per = defaultdict(list)
        for v, r in vals:
            per[r["vocab"]].append(v)
        out["by_vocab"] = {str(k): {"min": min(x), "median": statistics.median(x), "max": max(x),
                                    "met": sum(ok_fn(y) for y in x), "configs": len(x)}
                           for k, x in sorted(per.items())}
    per_obj = defaultdict(list)
    for v, r in vals:
        per_obj[r["objects"]].append(v)
    out["by_objects"] = {k: {"min": min(x), "median": statistics.median(x), "max": max(x)}
                         for k, x in per_obj.items()}
    return out


def targets(rows):
    def sel(op, kind):
        return [r for r in rows if r["op"] == op and r["kind"] == kind]

    def inv(name):
        def f(r):
            x = _ratio(r, name)
            return None if x is None else 1.0 / x
        return f

    def fastest(r):
        b = _fastest_peer(r)
        return None if b is None else b[1]

    # RSS moves in pages (2 MiB ones with transparent huge pages) and freed
    # memory gets reused, so bytes per item are judged at the largest size.
    enc_rows = [r for r in rows if r["op"] == "encode"]
    n_max = max((r["n"] for r in enc_rows), default=0)

    def enc_mem(r):
        s = r["systems"][OURS]
        if r["n"] != n_max or s.get("rss_growth_bytes") is None:
            return None
        return s["rss_growth_bytes"] / r["n"]

    return [
        _target("str learning vs set(values)", "brantel/set <= 1.5", sel("learn", "str"), inv("set()"), lambda v: v <= 1.5),
        _target("str learning vs pandas.factorize", "pandas/brantel >= 2", sel("learn", "str"), lambda r: _ratio(r, "pandas"), lambda v: v >= 2),
        _target("str encoding vs fastest peer", "peer/brantel >= 2", sel("encode", "str"), fastest, lambda v: v >= 2),
        _target("str decoding vs numpy take", "brantel/take <= 1.2", sel("decode", "str"), inv("numpy take"), lambda v: v <= 1.2),
        _target("bytes learning vs fastest peer", "peer/brantel >= 2 at every V", sel("learn", "bytes"), fastest, lambda v: v >= 2, by_vocab=True),
        _target("bytes encoding vs fastest peer", "peer/brantel >= 2 at every V", sel("encode", "bytes"), fastest, lambda v: v >= 2, by_vocab=True),
        _target(f"encoding memory (brantel, n = {n_max:.0e})", "RSS growth <= 8.5 bytes/item", enc_rows, enc_mem,
                lambda v: v <= 8.5),
    ]


# ---------------------------------------------------------------- markdown


def _mem(b):
    if b is None:
        return "?"
    if b < 1024 * 1024:
        return f"{b / 1024:.0f}K"
    if b < 1024**3:
        return f"{b / 2**20:.1f}M"
    return f"{b / 2**30:.2f}G"


def _spread(s):
    return (s["q3_s"] - s["q1_s"]) / 2 / s["median_s"] * 100 if s["median_s"] else 0.0


def _pow(n):
    e = len(str(n)) - 1
    return f"1e{e}" if n == 10**e else str(n)


def markdown(result, png_name):
    meta, rows = result["meta"], result["results"]
    m = meta["machine"]
    v = m.get("versions", {})
    lines = [
        f"# brantel benchmarks ({meta['mode']} run, {meta['started']})",
        "",
        f"Machine: {m.get('cpu_model')} (family {m.get('lscpu_cpu_family', '?')}, model {m.get('lscpu_model', '?')}, "
        f"L2 {m.get('lscpu_l2_cache', '?')}, L3 {m.get('lscpu_l3_cache', '?')}), "
        f"{m.get('usable_cpus')} of {m.get('logical_cpus')} logical CPUs usable, {m.get('memory_gib')} GiB, {m.get('os')}; "
        f"hypervisor {m.get('lscpu_hypervisor_vendor', 'none')}.",
        f"Python {m.get('python')}, numpy {v.get('numpy')}, pandas {v.get('pandas')}, scikit-learn {v.get('scikit-learn')}, "
        f"pyarrow {v.get('pyarrow')}, polars {v.get('polars')} ({m.get('polars_threads')} threads), brantel {v.get('brantel')} "
        f"(commit {m.get('git_commit')}, module {m.get('brantel_module')}).",
        (f"Note: {meta['note']}\n" if meta.get("note") else "") +
        f"Run took {meta.get('duration_s')} s. OpenBLAS overrides removed for the run: {meta.get('openblas_env_removed') or 'none set'}.",
        "",
        "How to read: each brantel cell is the median time per item with the half interquartile range "
        "in percent, then the peak RSS growth of one call. Each other cell is that system's median "
        "time divided by brantel's in the same configuration (above 1×: brantel is faster), its "
        "spread, and its RSS growth. `shared` input holds repeated references to the same label "
        "objects; `fresh` input holds equal-but-distinct objects with uncached hashes, as a file "
        "reader makes them (new for every call, built outside the timed region). Labels follow a "
        f"Zipf law (exponent {meta['zipf_exponent']}) over V labels; 'seen' is how many distinct "
        "labels the input holds. Inputs are Python lists.",
        "",
        f"Timing: {meta['timing']}",
        "",
        f"Memory: {meta['memory']}",
        "",
        "Systems:",
        "",
    ]
    for op, d in meta["systems"].items():
        for name, desc in d.items():
            lines.append(f"- {op}, {name}: `{desc}`")
    lines += ["", "## Targets", "", "| target | goal | configs meeting it | min | median | max | details |",
              "|---|---|---|---|---|---|---|"]
    for t in result["targets"]:
        if not t.get("configs"):
            lines.append(f"| {t['target']} | {t['goal']} | 0 | | | | |")
            continue
        det = []
        if "by_vocab" in t:
            det.append("by V: " + ", ".join(f"{_pow(int(k))}: {x['min']:.2f}–{x['max']:.2f}" for k, x in t["by_vocab"].items()))
        if len(t["by_objects"]) > 1:
            det.append("by input: " + ", ".join(f"{k} {x['min']:.2f}–{x['max']:.2f}" for k, x in t["by_objects"].items()))
        lines.append(f"| {t['target']} | {t['goal']} | {t['met']}/{t['configs']} | {t['min']:.2f} | "
                     f"{t['median']:.2f} | {t['max']:.2f} | {'; '.join(det)} |")
    lines += ["", f"![time per item]({png_name})", ""]
    titles = {"learn": "Learning a vocabulary", "encode": "Encoding", "decode": "Decoding"}
    for op in ("learn", "encode", "decode"):
        names = SYSTEMS[op]
        lines += [f"## {titles[op]}", "",
                  "| labels | input | n | V (seen) | " + " | ".join(names) + " |",
                  "|---|---|---|---|" + "---|" * len(names)]
        for r in [r for r in rows if r["op"] == op]:
            cells = []
            for name in names:
                s = r["systems"].get(name)
                if not s or not s.get("available"):
                    cells.append("n/a")
                    continue
                chk = "" if "MISMATCH" not in str(s.get("check")) else " **≠**"
                if name == OURS:
                    cells.append(f"{s['ns_per_item']:.1f} ns ±{_spread(s):.0f}% · {_mem(s.get('rss_growth_bytes'))}")
                else:
                    cells.append(f"{s['ratio_to_brantel']:.2f}× ±{_spread(s):.0f}% · {_mem(s.get('rss_growth_bytes'))}{chk}")
            lines.append(f"| {r['kind']} {r['label_len']}B | {r['objects']} | {_pow(r['n'])} | "
                         f"{_pow(r['vocab'])} ({r['distinct']}) | " + " | ".join(cells) + " |")
        lines.append("")
    bad = [(r, k, s["check"]) for r in rows for k, s in r["systems"].items() if "MISMATCH" in str(s.get("check"))]
    lines += ["## Agreement", ""]
    if bad:
        lines += [f"- {r['op']} {_cfg(r)}: {k}: {c}" for r, k, c in bad]
    else:
        lines.append("Every system's result was checked once per configuration (outside timing) against "
                     "brantel's: identical codes to pandas.factorize, pyarrow and the dict floor, "
                     "the same labels from every decoder, the same grouping as polars' codes and the "
                     "same classes as scikit-learn (which sorts them). No disagreement.")
    lines.append("")
    return "\n".join(lines)


# ---------------------------------------------------------------- plot

COLORS = {
    OURS: "#d62728", "set()": "#7f7f7f", "dict itemgetter": "#7f7f7f", "numpy take": "#7f7f7f",
    "pandas": "#1f77b4", "scikit-learn": "#ff7f0e", "pyarrow": "#2ca02c", "polars": "#9467bd",
}


FLOOR_LABEL = "floor: set() / dict itemgetter / numpy take"


def plot(result, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    meta, rows = result["meta"], result["results"]
    grid = meta["grid"]
    sv, vn = grid["size_sweep"]["vocab"], grid["vocab_sweep"]["size"]
    lengths = grid["lengths"]
    kinds = grid["kinds"]
    ops = ("learn", "encode", "decode")
    nrows, ncols = len(ops) * len(lengths), 2 * len(kinds)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.0 * ncols, 2.9 * nrows), squeeze=False)
    handles = {}
    for i, (op, length) in enumerate((o, l) for o in ops for l in lengths):
        for j, (kind, sweep) in enumerate((k, s) for k in kinds for s in ("n", "vocab")):
            ax = axes[i][j]
            sel = [r for r in rows if r["op"] == op and r["kind"] == kind and r["label_len"] == length
                   and ((sweep == "n" and r["vocab"] == sv) or (sweep == "vocab" and r["n"] == vn))]
            for objects, style in (("shared", "-"), ("fresh", "--"), ("-", "-")):
                sub = [r for r in sel if r["objects"] == objects]
                if not sub:
                    continue
                for name in SYSTEMS[op]:
                    pts = sorted((r[sweep], r["systems"][name]["ns_per_item"]) for r in sub
                                 if r["systems"].get(name, {}).get("available"))
                    if not pts:
                        continue
                    (h,) = ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o", ms=3,
                                   color=COLORS.get(name, "k"), lw=2.2 if name == OURS else 1.2,
                                   label=FLOOR_LABEL if name in FLOORS.values() else name)
                    handles.setdefault(FLOOR_LABEL if name in FLOORS.values() else name, h)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.grid(True, which="major", alpha=0.3)
            fixed = f"V={sv:.0e}" if sweep == "n" else f"n={vn:.0e}"
            ax.set_title(f"{op} · {kind} {length}B · {fixed}", fontsize=9)
            ax.set_xlabel("input size n" if sweep == "n" else "vocabulary size V", fontsize=8)
            if j == 0:
                ax.set_ylabel("ns per item", fontsize=8)
            ax.tick_params(labelsize=7)
    from matplotlib.lines import Line2D

    extra = [Line2D([], [], color="k", ls="-", label="shared objects"),
             Line2D([], [], color="k", ls="--", label="fresh objects")]
    fig.legend(handles=list(handles.values()) + extra, loc="upper center", ncol=len(handles) + 2, fontsize=9,
               frameon=False, bbox_to_anchor=(0.5, 0.985))
    m = meta["machine"]
    fig.suptitle(f"brantel vs peers, time per item (median; lower is better) — {m.get('cpu_model')}, "
                 f"{m.get('usable_cpus')} CPUs, Python {m.get('python')}", y=0.998, fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=60)
    plt.close(fig)
