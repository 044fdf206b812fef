"""LabelEncoder: scikit-learn's, for targets, with text targets learnt and encoded by brantel."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np
from sklearn.preprocessing import LabelEncoder as _ScikitLabelEncoder  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from brantel._arrow import pyarrow
from brantel._column import ColumnEncoder
from brantel._kinds import kind_of
from brantel._options import thread_count
from brantel._saved import Refused, expect_keys, save
from brantel.sklearn._columns import Column

__all__ = ["LabelEncoder"]

_UNKNOWN = -1


def _text_kind(y: Any) -> str | None:
    """"str" or "bytes" for a one-dimensional column of text brantel reads; None for anything else."""
    if isinstance(y, (list, tuple)):
        first = y[0] if y else None
        return "str" if isinstance(first, str) else "bytes" if isinstance(first, bytes) else None
    if isinstance(y, np.ndarray):
        if y.ndim != 1 or y.dtype.kind not in "OUS":
            return None
    elif getattr(y, "ndim", 1) != 1 or not hasattr(y, "__len__"):
        return None
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(getattr(y, "dtype", None), pandas.CategoricalDtype):
        return None  # scikit-learn reads its values, of any type
    try:
        kind = kind_of(y)
    except (TypeError, ValueError):
        return None
    return kind if kind in ("str", "bytes") else None


def _classes_dtype(y: Any, classes: list[Any]) -> np.dtype:
    """The dtype scikit-learn's classes_ get: NumPy's for lists and NumPy text, object for the others."""
    if isinstance(y, (list, tuple)):
        return np.asarray(classes).dtype
    dtype = getattr(y, "dtype", None)
    return dtype if isinstance(dtype, np.dtype) and dtype.kind in "US" else np.dtype(object)


class LabelEncoder(_ScikitLabelEncoder, auto_wrap_output_keys=None):  # type: ignore[call-arg]
    """Encodes target labels as 0 to n_classes - 1: scikit-learn's ``LabelEncoder``, faster.

    ``classes_`` is sorted, and ``fit``, ``transform``, ``fit_transform``,
    ``inverse_transform`` and the errors are scikit-learn's. Targets of
    ``str`` or ``bytes`` (lists, NumPy arrays, pandas, pyarrow and polars
    columns) are learnt and encoded by brantel's native encoders; any other
    (numbers, missing values) as scikit-learn takes them. brantel adds:

    n_threads : int or None, default None
        The threads long targets read from buffers are learnt and encoded
        on; None: as many as there are processors.
    """

    def __init__(self, *, n_threads: int | None = None) -> None:
        self.n_threads = n_threads

    def fit(self, y: Any) -> LabelEncoder:
        """Learns the classes of the targets y."""
        if self._learn(y) is None:
            self.__dict__.pop("_column", None)
            super().fit(y)
        return self

    def fit_transform(self, y: Any) -> np.ndarray:
        """Learns the classes of y and returns its codes."""
        codes = self._learn(y)
        if codes is None:
            self.__dict__.pop("_column", None)
            return super().fit_transform(y)
        return codes

    def transform(self, y: Any) -> np.ndarray:
        """The codes of the targets y: ValueError for a label not learnt, as scikit-learn's."""
        check_is_fitted(self)
        column: Any = self.__dict__.get("_column")
        kind = _text_kind(y) if column is not None and column.categories is self.classes_ else None
        if kind is None or kind != column.encoder.kind or len(y) == 0:
            return super().transform(y)
        column.encoder.n_threads = self.n_threads
        try:
            codes = column.encoder.transform(y)
        except (TypeError, ValueError):
            return super().transform(y)
        if len(codes) and codes.min() < 0:
            return super().transform(y)  # scikit-learn's error, naming the labels
        return column.index[codes]

    def _learn(self, y: Any) -> np.ndarray | None:
        """Learns y when brantel reads it, and returns its codes; None to leave y to scikit-learn."""
        kind = _text_kind(y)
        if kind is None or len(y) == 0:
            return None
        encoder = ColumnEncoder(kind, unknown=_UNKNOWN, n_threads=self.n_threads)
        try:
            codes = encoder.fit_transform(y)  # missing values and other types are refused: scikit-learn's then
        except (TypeError, ValueError):
            return None
        classes = encoder.classes
        column = Column(encoder, None, np.zeros(0, np.int64), None, 0, 0, _classes_dtype(y, classes.tolist()))
        column.number("sorted")
        self._column, self.classes_ = column, column.categories
        return column.index[codes]

    def save(self, path: Any) -> None:
        """Writes the encoder to ``path`` as an Arrow IPC file, which ``brantel.load`` reads back: its classes
        in order as one column, ``n_threads`` in the schema's metadata. Needs pyarrow."""
        save(self, path)

    def _saved_parts(self) -> tuple[dict[str, Any], list[tuple[dict[str, Any], Any]]]:
        """What a file of this encoder holds: its document and its classes, sorted (text, bytes or numbers)."""
        document: dict[str, Any] = {"class": "LabelEncoder", "options": {"n_threads": self.n_threads}}
        if not hasattr(self, "classes_"):
            return document, []
        classes = self.classes_
        column: Any = self.__dict__.get("_column")
        if column is not None and column.categories is classes:
            kind = column.encoder.kind
            labels: Any = pyarrow().array(column.encoder._vocabulary.exported()).take(np.argsort(column.index))
        else:  # learnt by scikit-learn
            values = np.asarray(classes.tolist())
            kind = {"U": "str", "S": "bytes"}.get(values.dtype.kind, "number")
            if values.dtype.kind not in "USbiuf":
                raise ValueError("a LabelEncoder of classes that are neither text nor numbers is not saved")
            arrow_type = {"str": pyarrow().large_string(), "bytes": pyarrow().large_binary()}.get(kind)
            labels = pyarrow().array(values.tolist(), arrow_type) if arrow_type is not None else values
        document["fitted"] = {"dtype": classes.dtype.str}
        return document, [({"role": "labels", "kind": kind, "name": "classes"}, labels)]

    @classmethod
    def _from_saved(cls, document: dict[str, Any], columns: list[Any]) -> LabelEncoder:
        """The encoder of a file's checked document and column: its classes must be sorted, each once."""
        options, entries = document["options"], document["columns"]
        expect_keys("parameter", options, ["n_threads"])
        thread_count(options["n_threads"])
        loaded = cls(n_threads=options["n_threads"])
        if "fitted" not in document:
            if entries:
                raise Refused("a LabelEncoder not fitted holds no columns")
            return loaded
        fitted = document["fitted"]
        expect_keys("fitted attribute", fitted, ["dtype"])
        if len(entries) != 1 or entries[0]["role"] != "labels":
            raise Refused("a LabelEncoder file holds one column of classes")
        try:
            dtype = np.dtype(fitted["dtype"]) if isinstance(fitted["dtype"], str) else None
        except TypeError:
            dtype = None
        if dtype is None or dtype.kind not in "OUSbiuf":
            raise Refused(f"dtype {fitted['dtype']!r} is not one of classes")
        entry, labels = entries[0], columns[0]
        if entry["kind"] == "number":
            values = labels.to_numpy(zero_copy_only=False)
            known = values[: len(values) - 1] if len(values) and values[-1] != values[-1] else values  # NaN last
            classes = values.astype(dtype)
        else:
            encoder = ColumnEncoder._loaded(entry["kind"], {"unknown": _UNKNOWN, "n_threads": loaded.n_threads},
                                            labels, entry["name"])
            known = encoder.classes
            classes = known.astype(dtype)
        if not (np.array_equal(classes, values if entry["kind"] == "number" else known, equal_nan=dtype.kind == "f")
                and len(classes) == len(labels)):
            raise Refused(f"the classes are not all of dtype {dtype}")
        if len(known) > 1 and not bool(np.all(known[:-1] < known[1:])):
            raise Refused("the classes are not sorted, each once, as fit makes them")
        if entry["kind"] == "number":
            loaded.classes_ = classes
            return loaded
        column = Column(encoder, None, np.zeros(0, np.int64), None, 0, 0, dtype)
        column.categories, column.index = classes, np.arange(len(classes), dtype=np.int64)
        column._lookup()
        loaded._column, loaded.classes_ = column, classes
        return loaded
