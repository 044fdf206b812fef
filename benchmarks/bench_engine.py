"""What an encoder keeps per learnt label, and what pickling it costs.

Memory: glibc's count of bytes in use (mallinfo2, which sees C++ allocations
as well as Python objects) before and after learning n distinct labels and
finalizing, less the labels themselves: the str objects (which the encoder
keeps, and which the input list holds anyway) or the bytes of the byte
strings (which the encoder copies).  Pickling: pickle.dumps/loads of the
encoder, against pickle.dumps/loads of its `labels` dict alone, the four
interleaved round by round, the best of each kept.

    python benchmarks/bench_engine.py [--quick] [--reps 5]

Writes results/pickles.{json,md} (quick, 10^5 labels: results/quick.pickles.*),
which bench_targets.py judges; run.py records the same measure in its result.
"""

from __future__ import annotations

import ctypes
import gc
import pickle
import random
import string
import time

from brantel import BytesLabelEncoder, StringLabelEncoder


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def _in_use() -> int:
    gc.collect()
    m = _libc.mallinfo2()
    return m.uordblks + m.hblkhd


def _best(fns: dict, reps: int) -> dict:
    """The best time of each callable, called round by round in turn."""
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(reps):
        for name, fn in fns.items():
            gc.disable()
            t = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t)
            gc.enable()
    return best


def measure(n: int = 10**6, length: int = 10, reps: int = 5, seed: int = 7) -> dict:
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits
    words = list(dict.fromkeys("".join(rng.choices(alphabet, k=length)) for _ in range(n)))
    out = {"labels": len(words), "label_len": length}
    for kind, Encoder, values in (("str", StringLabelEncoder, words),
                                  ("bytes", BytesLabelEncoder, [w.encode() for w in words])):
        before = _in_use()
        enc = Encoder()
        enc.partial_fit(values)
        enc.finalize()
        kept = _in_use() - before
        if kind == "bytes":
            kept -= sum(map(len, values))
        labels = enc.labels
        dict_blob = pickle.dumps(labels, protocol=5)
        enc_blob = pickle.dumps(enc, protocol=5)
        row = {"bytes_per_label": kept / len(values)}
        row.update(_best({
            "dumps_s": lambda: pickle.dumps(enc, protocol=5),
            "loads_s": lambda: pickle.loads(enc_blob),
            "dict_dumps_s": lambda: pickle.dumps(labels, protocol=5),
            "dict_loads_s": lambda: pickle.loads(dict_blob),
        }, reps))
        row["dumps_ratio"] = row["dumps_s"] / row["dict_dumps_s"]
        row["loads_ratio"] = row["loads_s"] / row["dict_loads_s"]
        out[kind] = row
        del enc, labels
    return out


def main() -> int:
    import argparse
    import json
    import os
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import bench_harness as H

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^5 labels, 3 rounds")
    parser.add_argument("--reps", type=int, default=None, help="rounds (default 5)")
    parser.add_argument("--out", default=os.path.join(here, "results"))
    args = parser.parse_args()
    result = measure(n=10**5 if args.quick else 10**6, reps=args.reps or (3 if args.quick else 5))
    result["machine"] = H.machine_description()
    lines = [f"Core encoders of {result['labels']:,} labels of {result['label_len']} characters "
             f"(commit {result['machine'].get('git_commit')}): pickle.dumps and loads of the encoder against "
             "its labels dict alone, best of interleaved rounds", "",
             "| kind | dumps ms | dict dumps ms | ratio | loads ms | dict loads ms | ratio | heap B per label |",
             "|---|---|---|---|---|---|---|---|"]
    for kind in ("str", "bytes"):
        r = result[kind]
        lines.append(f"| {kind} | {r['dumps_s'] * 1e3:.1f} | {r['dict_dumps_s'] * 1e3:.1f} | {r['dumps_ratio']:.2f} | "
                     f"{r['loads_s'] * 1e3:.1f} | {r['dict_loads_s'] * 1e3:.1f} | {r['loads_ratio']:.2f} | "
                     f"{r['bytes_per_label']:.1f} |")
    text = "\n".join(lines)
    print(text)
    stem = os.path.join(args.out, "quick.pickles" if args.quick else "pickles")
    os.makedirs(args.out, exist_ok=True)
    with open(stem + ".json", "w") as f:
        json.dump(result, f, indent=1)
    with open(stem + ".md", "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
