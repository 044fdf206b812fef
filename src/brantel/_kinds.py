"""What kind of column an input is: the one place where the Python layer asks.

Two questions have their answer here:

- its *form*: how the input holds its items, and so how the layer reads
  them back one by one (for error messages) and turns numbers into a NumPy
  array: the layer's own handling, of inputs (numbers among them) that
  brantel's readers never see, so it is asked here;
- its *kind*: which ``ColumnEncoder`` kind its data asks for ("str",
  "bytes", "number"), or None while no value tells.

Which inputs brantel's readers read from their buffers, and so without the
interpreter lock, is decided natively alone: `read_unlocked` asks
``brantel._kernels.read_unlocked``.
"""

from __future__ import annotations

import itertools
import sys
from collections.abc import Iterable, Sized
from enum import Enum
from typing import Any

import numpy as np

from brantel._arrow import arrow_array
from brantel._native import kernels as _kernels
from brantel._options import is_nan


class Form(Enum):
    """How an input holds its items."""

    PYTHON = "a list or tuple"
    NUMPY = "a NumPy array"
    PANDAS = "a pandas Series, Index, Categorical or array"
    ARROW = "an Arrow producer: pyarrow arrays, polars Series"
    ITERABLE = "any other iterable"


def form_of(column: Any) -> Form:
    if isinstance(column, (list, tuple)):
        return Form.PYTHON
    if isinstance(column, np.ndarray):
        return Form.NUMPY
    if type(column).__module__.startswith("pandas") and hasattr(column, "to_numpy"):
        return Form.PANDAS  # before Arrow: pandas columns may be Arrow producers too
    if hasattr(column, "__arrow_c_array__") or hasattr(column, "__arrow_c_stream__"):
        return Form.ARROW
    return Form.ITERABLE


def missing_values() -> tuple[Any, ...]:
    """The objects the kernels take as missing (NaN floats always are)."""
    pandas = sys.modules.get("pandas")  # pandas values exist only once pandas is imported
    if pandas is None or not hasattr(pandas, "NaT"):
        return (None,)
    return (None, pandas.NA, pandas.NaT)


def is_missing(item: Any) -> bool:
    """Whether an item is a missing value, as the kernels take them."""
    return is_nan(item) or any(item is missing for missing in missing_values())


def kind_of(column: Any) -> str | None:
    """The ColumnEncoder kind of a column: from its dtype, else from its first present item;
    None while it holds no value that tells (empty, or only missing values)."""
    dtype = getattr(column, "dtype", None)
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(dtype, pandas.CategoricalDtype):
        dtype = dtype.categories.dtype
    if pandas is not None and isinstance(dtype, pandas.StringDtype):
        return "str"
    code = getattr(dtype, "kind", "O")
    if code in "biu":
        return "number"
    if code == "f":  # all-missing columns are often float ones (pandas makes them so)
        missing = column.isna() if hasattr(column, "isna") else np.isnan(np.asarray(column))
        return None if np.all(missing) else "number"
    if code in "US":
        return "str" if code == "U" else "bytes"
    if code == "c":
        raise ValueError("Complex data not supported")
    for item in column:
        if isinstance(item, str):
            return "str"
        if isinstance(item, (bytes, bytearray)):
            return "bytes"
        if is_missing(item):
            continue
        if isinstance(item, (int, float, np.number)):
            return "number"
        raise TypeError(
            f"the argument must be a column of strings (str or bytes) or numbers; found {type(item).__name__}"
        )
    return None


def read_unlocked(column: Any) -> bool:
    """Whether the column is read mostly without the interpreter lock: by brantel's readers
    from its buffers (as their source of it says), or as numbers NumPy holds."""
    if _kernels.read_unlocked(column):
        return True
    dtype = getattr(column, "dtype", None)
    return isinstance(dtype, np.dtype) and dtype != object


def items_at(column: Any, positions: list[int]) -> list[Any]:
    """The items of a column at `positions`, as its own iteration would give them (Arrow scalars' values)."""
    form = form_of(column)
    if form in (Form.PYTHON, Form.NUMPY):
        return [column[position] for position in positions]
    if form is Form.PANDAS:
        return list(column.iloc[positions] if hasattr(column, "iloc") else column[positions])
    if form is Form.ARROW:
        items = [column[position] for position in positions]
        return [item.as_py() if hasattr(item, "as_py") else item for item in items]
    wanted, found = set(positions), {}
    for position, item in enumerate(itertools.islice(iter(column), max(positions, default=-1) + 1)):
        if position in wanted:
            found[position] = item
    return [found[position] for position in positions]


def column_of(seq: Iterable[Any]) -> Any:
    """The input as a column with a length; TypeError for a set, whose order is its hash order (which
    changes from run to run), and for a table."""
    if isinstance(seq, (set, frozenset)):
        raise TypeError(
            f"expected a column, not a {type(seq).__name__}: a set has no order, and codes are given in "
            "order of first sight (sorted() of it gives one)"
        )
    shape = getattr(seq, "shape", None)
    if hasattr(seq, "columns") and isinstance(shape, tuple) and len(shape) == 2:
        module = type(seq).__module__.partition(".")[0]
        raise TypeError(
            f"expected a column, not a {module} {type(seq).__name__}: encode one of its columns, "
            "or the table with brantel.sklearn.OrdinalEncoder"
        )
    return as_sized(seq)


def as_sized(seq: Iterable[Any]) -> Any:
    """The input itself if it has a length, else its items in a list."""
    return seq if isinstance(seq, Sized) else list(seq)


def as_numbers(column: Any) -> tuple[Any, Any]:
    """A column of numbers as NumPy reads it, and where it is missing (None: where NumPy's values are NaN, or
    nowhere): pandas and pyarrow columns as NumPy arrays, nullable integers as their integers and a mask.

    Their iterators make each item through slow paths, and their missing
    values (NaN, None, pandas.NA) come out of the array as objects NumPy knows;
    integers with missing values would come out as floats, which merge
    integers beyond 2**53.
    """
    form = form_of(column)
    if form is Form.PANDAS:
        exact = getattr(column.dtype, "numpy_dtype", None)  # of pandas' nullable and Arrow-backed dtypes
        if not isinstance(column.dtype, np.dtype) and isinstance(exact, np.dtype) and exact.kind in "biu":
            return column.to_numpy(dtype=exact, na_value=0), np.asarray(column.isna(), dtype=bool)
        return column.to_numpy(), None
    if form is Form.ARROW and not type(column).__module__.startswith("pyarrow"):
        try:  # another Arrow producer (polars): NumPy would read its integers with nulls as floats
            column = arrow_array(column)
        except ImportError:
            return as_sized(column), None
    if form is Form.ARROW:
        if column.null_count and str(column.type).startswith(("int", "uint", "bool")):
            missing = column.is_null().to_numpy(zero_copy_only=False)
            return column.fill_null(0).to_numpy(zero_copy_only=False), missing
        return column.to_numpy(zero_copy_only=False), None
    return as_sized(column), None
