"""The systems compared, for each operation, and the agreement checks.

Every system is a callable taking the input (a Python list of labels, or None
for decoding, whose inputs are fixed arrays) and returning its result; the
harness keeps the result alive until the clock has stopped.  State that plays
the part of a learnt vocabulary (a fitted encoder, a pandas Index, a polars
Enum, a dict) is built once per configuration, outside the timed region.
"""

from __future__ import annotations

from operator import itemgetter
from typing import Any, Callable

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
from sklearn.preprocessing import LabelEncoder

from brantel import BytesLabelEncoder, StringLabelEncoder

OURS = "brantel"
# Floors are CPython's own per-item hash probe; they are not peers.
FLOORS = {"learn": "set()", "encode": "dict itemgetter", "decode": "numpy take"}
SYSTEMS = {
    "learn": [OURS, "set()", "pandas", "scikit-learn", "pyarrow", "polars"],
    "encode": [OURS, "dict itemgetter", "pandas", "scikit-learn", "pyarrow", "polars"],
    "decode": [OURS, "numpy take", "pyarrow take", "scikit-learn", "pandas"],
}
DESCRIPTIONS = {
    "learn": {
        OURS: "enc = Encoder(); enc.partial_fit(values)",
        "set()": "set(values)",
        "pandas": "pd.factorize(np.array(values, dtype=object), sort=False) (pandas 3 takes no list)",
        "scikit-learn": "LabelEncoder().fit(values)",
        "pyarrow": "pa.array(values, type=pa.string()|pa.binary()).dictionary_encode()",
        "polars": "pl.Series(values, dtype=pl.String).cast(pl.Categorical(pl.Categories.random()))",
    },
    "encode": {
        OURS: "enc.transform(values)",
        "dict itemgetter": "operator.itemgetter(*values)(label_to_code) (a tuple of ints)",
        "pandas": "pd.Index(classes, dtype=object).get_indexer(values)",
        "scikit-learn": "fitted LabelEncoder().transform(values)",
        "pyarrow": "pc.index_in(pa.array(values, type=...), value_set=pa.array(classes))",
        "polars": "pl.Series(values, dtype=pl.String).cast(pl.Enum(classes)).to_physical()",
    },
    "decode": {
        OURS: "enc.inverse_transform(codes)",
        "numpy take": "classes[codes] (classes an object ndarray, codes uint64)",
        "pyarrow take": "pa_classes.take(pa_codes).to_numpy(zero_copy_only=False) (new label objects made "
        "from Arrow's buffers)",
        "scikit-learn": "fitted LabelEncoder().inverse_transform(its own codes)",
        "pandas": "pd.Categorical.from_codes(codes, categories=pd.Index(classes, dtype=object)) "
        "(builds a Categorical; it does not make an array of label objects)",
    },
}


def pool_release() -> None:
    pa.default_memory_pool().release_unused()


class Context:
    """The learnt state for one dataset, built from its shared input."""

    def __init__(self, kind: str, values: list):
        self.kind = kind
        self.Encoder = StringLabelEncoder if kind == "str" else BytesLabelEncoder
        self.pa_type = pa.string() if kind == "str" else pa.binary()
        enc = self.Encoder()
        enc.partial_fit(values)
        enc.finalize()
        self.enc = enc
        cls = enc.classes
        self.classes_list = list(cls)
        self.classes = np.array(self.classes_list, dtype=object) if kind == "bytes" else cls
        self.codes = enc.transform(values)
        self.distinct = len(self.classes_list)
        self.label_to_code = dict(zip(self.classes_list, range(self.distinct)))
        self.pd_index = pd.Index(self.classes_list, dtype=object)
        self.pd_index.get_indexer(self.classes_list[:1])  # builds its hash table once
        self.sk = LabelEncoder().fit(values)
        self.sk_codes = self.sk.transform(values)
        self.pa_value_set = pa.array(self.classes_list, type=self.pa_type)
        self.pa_codes = pa.array(self.codes)
        self.pl_enum = pl.Enum(self.classes_list) if kind == "str" else None


def _polars_series(values: list, kind: str) -> pl.Series:
    return pl.Series(values, dtype=pl.String) if kind == "str" else pl.Series(values)


def learn_systems(ctx: Context) -> dict[str, Callable[[Any], Any]]:
    Encoder, kind, pa_type = ctx.Encoder, ctx.kind, ctx.pa_type

    def ours(values):
        enc = Encoder()
        enc.partial_fit(values)
        return enc

    def polars(values):
        return _polars_series(values, kind).cast(pl.Categorical(pl.Categories.random()))

    return {
        OURS: ours,
        "set()": set,
        "pandas": lambda v: pd.factorize(np.array(v, dtype=object), sort=False),
        "scikit-learn": lambda v: LabelEncoder().fit(v),
        "pyarrow": lambda v: pa.array(v, type=pa_type).dictionary_encode(),
        "polars": polars,
    }


def encode_systems(ctx: Context) -> dict[str, Callable[[Any], Any]]:
    enc, d, ix, sk = ctx.enc, ctx.label_to_code, ctx.pd_index, ctx.sk
    pa_type, vs, enum, kind = ctx.pa_type, ctx.pa_value_set, ctx.pl_enum, ctx.kind

    def polars(values):
        if enum is None:
            raise TypeError("polars has no Enum/Categorical over Binary values")
        return _polars_series(values, kind).cast(enum).to_physical()

    return {
        OURS: enc.transform,
        "dict itemgetter": lambda v: itemgetter(*v)(d),
        "pandas": ix.get_indexer,
        "scikit-learn": sk.transform,
        "pyarrow": lambda v: pc.index_in(pa.array(v, type=pa_type), value_set=vs),
        "polars": polars,
    }


def decode_systems(ctx: Context) -> dict[str, Callable[[Any], Any]]:
    enc, classes, codes = ctx.enc, ctx.classes, ctx.codes
    sk, sk_codes, ix = ctx.sk, ctx.sk_codes, ctx.pd_index
    return {
        OURS: lambda _: enc.inverse_transform(codes),
        "numpy take": lambda _: classes[codes],
        "pyarrow take": lambda _: ctx.pa_value_set.take(ctx.pa_codes).to_numpy(zero_copy_only=False),
        "scikit-learn": lambda _: sk.inverse_transform(sk_codes),
        "pandas": lambda _: pd.Categorical.from_codes(codes, categories=ix),
    }


SYSTEM_BUILDERS = {"learn": learn_systems, "encode": encode_systems, "decode": decode_systems}


# ---------------------------------------------------------------- agreement


def _codes_agree(ours: np.ndarray, other) -> str:
    other = np.asarray(other)
    if other.shape != ours.shape:
        return f"MISMATCH (length {other.shape} vs {ours.shape})"
    if np.array_equal(ours.astype(np.int64), other.astype(np.int64)):
        return "exact"
    a = pd.factorize(ours)[0]
    b = pd.factorize(other)[0]
    return "same grouping" if np.array_equal(a, b) else "MISMATCH"


def _ok(flag: bool, what: str = "exact") -> str:
    return what if flag else "MISMATCH"


def make_checker(op: str, ctx: Context, labels: list) -> Callable[[str, Any, Any], str]:
    """A checker of one system's result against this package's learnt state.

    ctx.codes and ctx.classes_list are brantel's codes for the input and its
    classes; labels is the input list the codes belong to (for decoding).
    """
    ref = ctx.codes
    classes = ctx.classes_list

    def learn(name, res, values):
        if name == OURS:
            res.finalize()
            return _ok(list(res.classes) == classes and len(res.labels) == len(classes)
                       and np.array_equal(res.transform(values), ref), "consistent")
        if name == "set()":
            return _ok(res == set(classes))
        if name == "pandas":
            c, u = res
            return _ok(np.array_equal(c, ref) and list(u) == classes)
        if name == "scikit-learn":
            return _ok(res.classes_.tolist() == sorted(classes), "same classes (sorted)")
        if name == "pyarrow":
            st = _codes_agree(ref, res.indices.to_numpy())
            return st if res.dictionary.to_pylist() == classes else "MISMATCH"
        if name == "polars":
            return _codes_agree(ref, res.to_physical().to_numpy())
        return "unchecked"

    def encode(name, res, values):
        if name == OURS:
            return _ok(res.dtype == np.uint64 and np.array_equal(res, ref), "consistent")
        if name == "dict itemgetter":
            return _codes_agree(ref, np.array(res, dtype=np.int64))
        if name == "pandas":
            return _codes_agree(ref, res)
        if name == "scikit-learn":
            perm = ctx.enc.transform(ctx.sk.classes_.tolist())
            return _ok(np.array_equal(perm[res], ref), "same codes via sorted classes")
        if name == "pyarrow":
            return _codes_agree(ref, res.to_numpy(zero_copy_only=False))
        if name == "polars":
            return _codes_agree(ref, res.to_numpy())
        return "unchecked"

    def decode(name, res, _):
        if name == OURS:
            return _ok(res.dtype == object and res.tolist() == labels, "round trip")
        if name == "pandas":
            return _ok(np.asarray(res, dtype=object).tolist() == labels)
        return _ok(res.tolist() == labels)

    return {"learn": learn, "encode": encode, "decode": decode}[op]
