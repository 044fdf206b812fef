"""The summary, the Markdown report and the figures, from the result rows.

Everything is said as brantel's speed-up over an alternative: the
alternative's median time divided by brantel's in the same configuration,
so above 1x brantel is faster and below 1x the alternative is.
"""

from __future__ import annotations

from collections import defaultdict

from bench_systems import OURS, SYSTEMS

# What a user would call instead, per operation. For decoding, NumPy's take on
# an object array of the classes is what one writes by hand; pandas'
# Categorical.from_codes makes no array of labels and is left out.
ALTERNATIVES = {
    "learn": ["pandas", "scikit-learn", "pyarrow", "polars"],
    "encode": ["pandas", "scikit-learn", "pyarrow", "polars"],
    "decode": ["numpy take", "pyarrow take", "scikit-learn"],
}
OPERATIONS = {"learn": "Learning a vocabulary", "encode": "Encoding", "decode": "Decoding"}
INPUTS = {"shared": "shared objects", "fresh": "fresh objects", "-": "a code array"}
INPUT_FORM = (
    "Input: a Python list of n labels, drawn with a Zipf law over V distinct labels. "
    "Shared objects: the list repeats references to the same label objects, whose hashes are "
    "cached after the first probe. Fresh objects: equal but distinct objects with no hash "
    "cached yet, as a file reader makes them (a new list for every call, built outside the "
    "timed region). Decoding reads a uint64 code array."
)


def _ratio(row, name):
    s = row["systems"].get(name, {})
    return s.get("ratio_to_brantel") if s.get("available") else None


def speedup(row):
    """brantel's speed-up over the fastest alternative in a result row, or None."""
    values = [v for v in (_ratio(row, name) for name in ALTERNATIVES[row["op"]]) if v is not None]
    return min(values) if values else None


def _sweeps(meta):
    grid = meta["grid"]
    return grid["vocab_sweep"]["size"], grid["size_sweep"]["vocab"]


def _in_sweep(row, sweep, meta):
    """Whether a row lies on the vocabulary sweep ("vocab") or the input-size sweep ("n")."""
    at_n, at_vocab = _sweeps(meta)
    return row["n"] == at_n if sweep == "vocab" else row["vocab"] == at_vocab


def _sup(n):
    e = len(str(n)) - 1
    if n != 10**e:
        return str(n)
    return "10" if e == 1 else "10" + str(e).translate(str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹"))


def _times(x):
    return f"{x:.1f}×" if x >= 0.995 else f"{x:.2f}×"


def _verdict(by_vocab):
    """Where brantel is faster, from the speed-ups at each vocabulary size."""
    values = [x for xs in by_vocab.values() for x in xs]
    if min(values) >= 1:
        return f"faster at every size measured ({_times(min(values))} or more)"
    if max(values) < 1:
        return f"slower at every size measured (the fastest alternative is {1 / max(values):.1f}–{1 / min(values):.1f}× faster)"
    parts = []
    for word, test in (("faster", lambda xs: min(xs) >= 1), ("mixed", lambda xs: min(xs) < 1 <= max(xs)),
                       ("slower", lambda xs: max(xs) < 1)):
        vs = [v for v, xs in sorted(by_vocab.items()) if test(xs)]
        if vs:
            parts.append(f"{word} at V = {', '.join(_sup(v) for v in vs)}")
    return "; ".join(parts)


def summary(result):
    """Per operation, label kind and input form: speed-ups over the fastest
    alternative by vocabulary size (n fixed) and across input sizes (V fixed),
    each for every label length, and what that means for a user."""
    meta, rows = result["meta"], result["results"]
    at_n, at_vocab = _sweeps(meta)
    groups = defaultdict(list)
    for r in rows:
        groups[(r["op"], r["kind"], r["objects"])].append(r)
    out = []
    for (op, kind, objects), sel in groups.items():
        vocab_sweep = defaultdict(dict)
        size_sweep = defaultdict(list)
        by_vocab = defaultdict(list)
        for r in sel:
            x = speedup(r)
            if x is None:
                continue
            if r["n"] == at_n:
                vocab_sweep[str(r["vocab"])][str(r["label_len"])] = x
            if r["vocab"] == at_vocab:
                size_sweep[str(r["label_len"])].append(x)
            if _in_sweep(r, "vocab", meta) or _in_sweep(r, "n", meta):
                by_vocab[r["vocab"]].append(x)
        if not by_vocab:
            continue
        out.append({
            "op": op, "kind": kind, "objects": objects,
            "by_vocab": dict(vocab_sweep),
            "by_size": {k: {"min": min(v), "max": max(v)} for k, v in size_sweep.items()},
            "verdict": _verdict(by_vocab),
        })
    return out


def encoding_memory(rows):
    """brantel's RSS growth per item when encoding, at the largest input size
    (RSS moves in pages, so smaller inputs say little)."""
    enc = [r for r in rows if r["op"] == "encode" and r["systems"][OURS].get("rss_growth_bytes") is not None]
    if not enc:
        return None
    n = max(r["n"] for r in enc)
    per_item = [r["systems"][OURS]["rss_growth_bytes"] / r["n"] for r in enc if r["n"] == n]
    return {"n": n, "min": min(per_item), "max": max(per_item)}


def _median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2


def engine_targets(result):
    """The engine's goals, each with its measured figures: a list of
    (goal, min, median, max, configurations meeting it / all)."""
    rows, out = result["results"], []

    def add(goal, values, ok):
        if values:
            out.append((goal, min(values), _median(values), max(values), sum(map(ok, values)), len(values)))

    vs_set = [1 / r["systems"]["set()"]["ratio_to_brantel"] for r in rows
              if r["op"] == "learn" and r["kind"] == "str" and _ratio(r, "set()")]
    add("str learning: time / set(values) ≤ 0.7", vs_set, lambda x: x <= 0.7)
    for op in ("learn", "encode"):
        for kind in ("str", "bytes"):
            ups = [x for r in rows if r["op"] == op and r["kind"] == kind for x in [speedup(r)] if x is not None]
            if ups:
                add(f"{OPERATIONS[op].lower()}, {kind}: speed-up over the fastest peer ≥ 2 (median ≥ 3: "
                    f"{'met' if _median(ups) >= 3 else 'missed'})", ups, lambda x: x >= 2)
    for kind, floor in (("str", "numpy take"), ("bytes", "pyarrow take")):
        dec = [1 / _ratio(r, floor) for r in rows if r["op"] == "decode" and r["kind"] == kind and _ratio(r, floor)]
        add(f"decoding, {kind}: time / {floor} ≤ 1.2", dec, lambda x: x <= 1.2)
    engine = result.get("engine")
    if engine:
        for kind in ("str", "bytes"):
            e = engine.get(kind)
            if not e:
                continue
            add(f"memory kept per {kind} label at {engine['labels']:,} labels, finalize included ≤ 32 bytes",
                [e["bytes_per_label"]], lambda x: x <= 32)
            add(f"pickle.dumps of a {kind} encoder / pickle.dumps of its labels dict ≤ 1.5",
                [e["dumps_ratio"]], lambda x: x <= 1.5)
            add(f"pickle.loads of a {kind} encoder / pickle.loads of its labels dict ≤ 1.2",
                [e["loads_ratio"]], lambda x: x <= 1.2)
    return out


def engine_targets_table(result):
    lines = ["| goal | min | median | max | configurations meeting it |", "|---|---|---|---|---|"]
    for goal, lo, mid, hi, met, total in engine_targets(result):
        lines.append(f"| {goal} | {lo:.2f} | {mid:.2f} | {hi:.2f} | {met} of {total} |")
    return "\n".join(lines)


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


def _cfg(row):
    return f"{row['kind']}/{row['label_len']}B/{row['objects']} n={row['n']:.0e} V={row['vocab']:.0e}"


def machine_line(meta):
    m = meta["machine"]
    return (f"{m.get('cpu_model')}, {m.get('usable_cpus')} of {m.get('logical_cpus')} logical CPUs usable, "
            f"{m.get('memory_gib')} GiB, Python {m.get('python')}")


def summary_table(result):
    """The user's table: where brantel is faster than the fastest alternative."""
    meta = result["meta"]
    at_n, at_vocab = _sweeps(meta)
    vocabs = meta["grid"]["vocab_sweep"]["vocabs"]
    sizes = meta["grid"]["size_sweep"]["sizes"]
    lengths = [str(x) for x in meta["grid"]["lengths"]]
    per = " · ".join(f"{x}-byte" for x in lengths)
    lines = [
        f"brantel's speed-up over the fastest alternative (above 1×: brantel is faster), for {per} labels; "
        f"by vocabulary size V at n = {_sup(at_n)} items, and the range over n = {_sup(sizes[0])} … "
        f"{_sup(sizes[-1])} at V = {_sup(at_vocab)}. The alternatives: "
        + "; ".join(f"{OPERATIONS[op].lower()}: {', '.join(names)}" for op, names in ALTERNATIVES.items()) + ".",
        "",
        "| operation | labels | input | " + " | ".join(f"V = {_sup(v)}" for v in vocabs)
        + f" | n = {_sup(sizes[0])} … {_sup(sizes[-1])} at V = {_sup(at_vocab)} | in short |",
        "|---|---|---|" + "---|" * (len(vocabs) + 2),
    ]
    order = {op: i for i, op in enumerate(OPERATIONS)}
    for s in sorted(summary(result), key=lambda s: (order[s["op"]], s["kind"] != "str", s["objects"] != "shared")):
        cells = []
        for v in vocabs:
            got = s["by_vocab"].get(str(v), {})
            cells.append(" · ".join(_times(got[k]) if k in got else "–" for k in lengths))
        size = " · ".join(f"{_times(s['by_size'][k]['min'])}–{_times(s['by_size'][k]['max'])}"
                          if k in s["by_size"] else "–" for k in lengths)
        lines.append(f"| {OPERATIONS[s['op']].lower()} | {s['kind']} | {INPUTS[s['objects']]} | "
                     + " | ".join(cells) + f" | {size} | {s['verdict']} |")
    mem = encoding_memory(result["results"])
    if mem:
        per_item = f"{mem['min']:.1f}" if f"{mem['min']:.1f}" == f"{mem['max']:.1f}" else f"{mem['min']:.1f}–{mem['max']:.1f}"
        lines += ["", f"Memory: encoding n = {_sup(mem['n'])} labels grows brantel's resident memory by "
                      f"{per_item} bytes per item: the uint64 result itself. 'Mixed' means faster for one "
                      "label length or input size and slower for another."]
    return "\n".join(lines)


def markdown(result, figures):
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
        INPUT_FORM,
        "",
        "## Where brantel is faster",
        "",
        summary_table(result),
        "",
        "## The engine's targets",
        "",
        engine_targets_table(result),
        "",
    ]
    for op, name in figures.items():
        lines += [f"![{OPERATIONS[op]}: brantel's speed-up over each alternative]({name})", ""]
    lines += [
        "## How it was measured",
        "",
        "How to read the tables below: each brantel cell is the median time per item with the half "
        "interquartile range in percent, then the peak RSS growth of one call. Each other cell is that "
        "system's median time divided by brantel's in the same configuration (above 1×: brantel is "
        f"faster), its spread, and its RSS growth. Labels follow a Zipf law (exponent {meta['zipf_exponent']}) "
        "over V labels; 'seen' is how many distinct labels the input holds.",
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
    lines.append("")
    for op in OPERATIONS:
        names = SYSTEMS[op]
        given = "a uint64 code array of n codes" if op == "decode" else "a Python list of n labels, shared or fresh objects"
        lines += [f"## {OPERATIONS[op]}", "",
                  f"Input: {given}; machine: {machine_line(meta)}.", "",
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
            lines.append(f"| {r['kind']} {r['label_len']}B | {INPUTS[r['objects']]} | {_pow(r['n'])} | "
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


# ---------------------------------------------------------------- figures

COLORS = {"pandas": "#1f77b4", "scikit-learn": "#ff7f0e", "pyarrow": "#2ca02c", "polars": "#9467bd",
          "numpy take": "#17becf", "pyarrow take": "#bcbd22"}
FASTEST = "the fastest of them"
TICKS = [0.03, 0.1, 0.3, 1, 3, 10, 30, 100, 300]


def _power_label(x, _=None):
    e = round(__import__("math").log10(x))
    return f"$10^{{{e}}}$" if 10**e == x else f"{x:g}"


def plot(result, base):
    """One figure per operation, written to BASE.OP.png; returns {op: file name}."""
    import os

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    meta, rows = result["meta"], result["results"]
    at_n, at_vocab = _sweeps(meta)
    kinds, lengths = meta["grid"]["kinds"], meta["grid"]["lengths"]
    sweeps = {"vocab": f"against vocabulary size V (n = {_sup(at_n)})",
              "n": f"against input size n (V = {_sup(at_vocab)})"}
    names = {}
    for op in OPERATIONS:
        objects = ["-"] if op == "decode" else meta["grid"]["objects"]
        panels = [(kind, o) for kind in kinds for o in objects]
        sel = [r for r in rows if r["op"] == op]
        values = [x for r in sel for x in [speedup(r)] + [_ratio(r, a) for a in ALTERNATIVES[op]] if x]
        if not values:
            continue
        low, high = min(values) / 1.4, max(values) * 1.4
        columns = [(sweep, length) for sweep in sweeps for length in lengths]
        height = 2.5 * len(panels) + 2.3
        fig, grid = plt.subplots(len(panels), len(columns) + 1, figsize=(3.2 * len(columns) + 1.0, height),
                                 squeeze=False, gridspec_kw={"width_ratios": [1] * len(lengths) + [0.12] + [1] * len(lengths)})
        for row in grid:
            row[len(lengths)].set_axis_off()  # a gap between the two sweeps
        axes = [[row[k] for k in range(len(row)) if k != len(lengths)] for row in grid]
        for i, (kind, o) in enumerate(panels):
            for j, (sweep, length) in enumerate(columns):
                ax = axes[i][j]
                pts = sorted((r for r in sel if r["kind"] == kind and r["objects"] == o
                              and r["label_len"] == length and _in_sweep(r, sweep, meta)), key=lambda r: r[sweep])
                xs = [r[sweep] for r in pts]
                if not xs:  # merged runs that leave a kind of objects out for one kind of labels
                    ax.set_visible(False)
                    continue
                ax.axhspan(low / 10, 1, color="#f6dada", zorder=0)
                ax.axhline(1, color="#444444", lw=1.2, zorder=1)
                # The fastest alternative underneath: the peer line that runs
                # inside it is the one brantel is compared with there.
                ax.plot(xs, [speedup(r) for r in pts], "-o", color="black", lw=5, ms=9, zorder=2)
                for a in ALTERNATIVES[op]:
                    ax.plot(xs, [_ratio(r, a) for r in pts], "-o", color=COLORS[a], lw=2, ms=5, zorder=3)
                ax.set_xscale("log")
                ax.set_yscale("log")
                ax.set_ylim(low, high)
                ax.set_xlim(min(xs) / 2.2, max(xs) * 2.2)
                ax.xaxis.set_major_locator(FixedLocator(xs))
                ax.xaxis.set_major_formatter(FuncFormatter(_power_label))
                ax.xaxis.set_minor_locator(NullLocator())
                ax.yaxis.set_major_locator(FixedLocator([t for t in TICKS if low <= t <= high]))
                ax.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}×"))
                ax.yaxis.set_minor_locator(NullLocator())
                ax.grid(True, which="major", alpha=0.35)
                ax.tick_params(labelsize=13)
                if j % len(lengths):
                    ax.tick_params(labelleft=False)
                if i < len(panels) - 1:
                    ax.tick_params(labelbottom=False)
                else:
                    ax.set_xlabel("V" if sweep == "vocab" else "n", fontsize=13)
                if i == 0:
                    ax.set_title(f"{length}-byte labels", fontsize=14)
                if j == 0:
                    ax.set_ylabel(kind if o == "-" else f"{kind}, {o}", fontsize=14)
        fig.subplots_adjust(left=0.075, right=0.99, top=1 - 1.75 / height, bottom=0.95 / height, wspace=0.08,
                            hspace=0.2)
        for k, sweep in enumerate(sweeps):
            first, last = axes[0][k * len(lengths)], axes[0][(k + 1) * len(lengths) - 1]
            middle = (first.get_position().x0 + last.get_position().x1) / 2
            fig.text(middle, first.get_position().y1 + 0.38 / height, sweeps[sweep], ha="center", va="bottom",
                     fontsize=14, weight="bold")
        handles = [Line2D([], [], color="black", lw=5, marker="o", ms=9, label=FASTEST)]
        handles += [Line2D([], [], color=COLORS[a], lw=2, marker="o", ms=5, label=a) for a in ALTERNATIVES[op]]
        handles.append(Patch(color="#f6dada", label="below 1×: the alternative is faster"))
        fig.suptitle(f"{OPERATIONS[op]}: how many times faster brantel is than each alternative", fontsize=17,
                     y=1 - 0.08 / height, va="top")
        fig.legend(handles=handles, loc="upper center", ncol=len(handles), fontsize=13, frameon=False,
                   bbox_to_anchor=(0.5, 1 - 0.5 / height), handlelength=2.0, columnspacing=1.2)
        input_form = "a uint64 code array" if op == "decode" else "a Python list (shared or fresh label objects)"
        fig.text(0.5, 0.1 / height, f"Input: {input_form}. Median of repeated calls. {machine_line(meta)}.",
                 ha="center", va="bottom", fontsize=12, color="#333333")
        path = f"{base}.{op}.png"
        fig.savefig(path, dpi=150)
        plt.close(fig)
        names[op] = os.path.basename(path)
    return names
