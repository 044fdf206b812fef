"""LabelEncoder: scikit-learn's, for targets, with text targets learnt and encoded by brantel."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np
from sklearn.preprocessing import LabelEncoder as _ScikitLabelEncoder  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from brantel._column import ColumnEncoder
from brantel._kinds import kind_of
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
