"""What an encoder keeps per learnt label, and what pickling it costs.

Memory: glibc's count of bytes in use (mallinfo2, which sees C++ allocations
as well as Python objects) before and after learning n distinct labels and
finalizing, less the labels themselves: the str objects (which the encoder
keeps, and which the input list holds anyway) or the bytes of the byte
strings (which the encoder copies).  Pickling: pickle.dumps/loads of the
encoder, against pickle.dumps/loads of its `labels` dict alone.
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


def _best(fn, reps: int) -> float:
    best = float("inf")
    for _ in range(reps):
        gc.disable()
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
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
        row = {
            "bytes_per_label": kept / len(values),
            "dumps_s": _best(lambda: pickle.dumps(enc, protocol=5), reps),
            "loads_s": _best(lambda: pickle.loads(enc_blob), reps),
            "dict_dumps_s": _best(lambda: pickle.dumps(labels, protocol=5), reps),
            "dict_loads_s": _best(lambda: pickle.loads(dict_blob), reps),
        }
        row["dumps_ratio"] = row["dumps_s"] / row["dict_dumps_s"]
        row["loads_ratio"] = row["loads_s"] / row["dict_loads_s"]
        out[kind] = row
        del enc, labels
    return out


if __name__ == "__main__":
    import json

    print(json.dumps(measure(), indent=2))
