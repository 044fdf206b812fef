"""The checks of the layer's options: the codes' dtype, the codes chosen for
unknown labels and missing values, thread counts, and whole numbers and
fractions.

``ColumnEncoder`` and ``brantel.sklearn.OrdinalEncoder`` check their options
here, so that both give the same messages.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
from typing import Any, Union

import numpy as np

Code = Union[int, float, str]  # a policy word, a code, or NaN


def code_dtype(dtype: Any) -> np.dtype:
    """A checked dtype of codes: an integer or a floating type."""
    try:
        result = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be an integer or floating type, not {dtype!r}") from None
    if result.kind not in "iuf":
        raise ValueError(f"dtype must be an integer or floating type, not {result}")
    return result


def code_range(dtype: np.dtype) -> tuple[int, int]:
    """The lowest and highest codes of `dtype`: a floating type holds every integer up to 2**(mantissa bits + 1)."""
    if dtype.kind == "f":
        top = 2 ** (np.finfo(dtype).nmant + 1)
        return -top, top
    info = np.iinfo(dtype)
    return int(info.min), int(info.max)


def is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and value != value


def policy(name: str, value: Any, words: tuple[str, ...], dtype: np.dtype) -> Code:
    """A checked unknown/missing option: one of `words`, or a code that fits `dtype` (NaN for a floating one)."""
    expected = " or ".join([*map(repr, words), "an int code"] + (["NaN"] if dtype.kind == "f" else []))
    if isinstance(value, str):
        if value not in words:
            raise ValueError(f"{name} must be {expected}, not {value!r}")
        return value
    if is_nan(value) and dtype.kind == "f":
        return math.nan
    if isinstance(value, (bool, np.bool_)) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be {expected}, not {value!r}")
    code = operator.index(value)
    low, high = code_range(dtype)
    if not low <= code <= high:
        raise ValueError(f"{name}={code} does not fit dtype {dtype} ({low} to {high})")
    return code


def whole(value: Any) -> bool:
    """An int (NumPy's too), not a bool."""
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def fraction(value: Any) -> bool:
    """A float strictly between 0 and 1."""
    integral = isinstance(value, (numbers.Integral, np.bool_))
    return isinstance(value, numbers.Real) and not integral and 0 < float(value) < 1


def processors() -> int:
    """How many processors this process may run on."""
    counted = getattr(os, "process_cpu_count", None)  # Python 3.13
    if counted is not None:
        return counted() or 1
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# The most threads a call reads one column on; more are read as this many.
MAX_THREADS = 1024


def thread_count(n_threads: Any) -> int:
    """A checked n_threads: an int >= 1 (at most MAX_THREADS are used), or None for as many as there are
    processors. ColumnEncoder and OrdinalEncoder both count their threads here."""
    if n_threads is None:
        return min(processors(), MAX_THREADS)
    if not (whole(n_threads) and n_threads >= 1):
        raise ValueError(f"n_threads must be None or an int >= 1, got {n_threads!r}")
    return min(int(n_threads), MAX_THREADS)
