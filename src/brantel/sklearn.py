"""A scikit-learn transformer over brantel's encoders: ``OrdinalEncoder``.

Needs scikit-learn (``pip install "brantel[sklearn]"``). One ``ColumnEncoder``
per column; the parameters that scikit-learn's ``OrdinalEncoder`` also has
keep its names. The one difference in results: categories get codes in order
of first sight, never renumbered, where scikit-learn sorts them.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np

try:
    from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin  # type: ignore[import-untyped]
    from sklearn.utils.validation import (  # type: ignore[import-untyped]
        assert_all_finite,
        check_is_fitted,
        validate_data,
    )
except ImportError as _missing:
    raise ImportError(
        f"brantel.sklearn needs scikit-learn 1.6 or later (pip install 'brantel[sklearn]'): {_missing}"
    ) from _missing

from brantel._column import (
    ColumnEncoder,
    MissingValueError,
    UnknownCodeError,
    UnknownLabelError,
    _integer_dtype,
    _policy,
)

__all__ = ["OrdinalEncoder"]

# The errors of a column's encoder that get the column's name (exact types:
# others may not take a message alone).
_NAMED_ERRORS = (UnknownLabelError, MissingValueError, UnknownCodeError, ValueError, TypeError)
# How many leading items of an object column are read to tell its kind.
_KIND_PROBE = 100
# Tables shorter than this are encoded in the calling thread: a thread costs
# more than it saves.
_THREADED_ROWS = 1 << 16


def _read_unlocked(column: Any) -> bool:
    """Whether brantel reads the column mostly without the interpreter lock: any column but an object one."""
    dtype = getattr(column, "dtype", None)
    return dtype is not None and not (isinstance(dtype, np.dtype) and dtype == object)


def _processors() -> int:
    counted = getattr(os, "process_cpu_count", None)  # Python 3.13
    if counted is not None:
        return counted() or 1
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _kind_of(column: Any, position: Any) -> str:
    """The ColumnEncoder kind for a column: from its dtype, else from its first present items."""
    dtype = getattr(column, "dtype", None)
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(dtype, pandas.CategoricalDtype):
        dtype = dtype.categories.dtype
    if pandas is not None and isinstance(dtype, pandas.StringDtype):
        return "str"
    code = getattr(dtype, "kind", "O")
    if code in "biuf":
        return "number"
    if code in "US":
        return "str" if code == "U" else "bytes"
    if code == "c":
        raise ValueError("Complex data not supported")
    head = column.iloc[:_KIND_PROBE] if hasattr(column, "iloc") else column[:_KIND_PROBE]
    for item in head:
        if isinstance(item, str):
            return "str"
        if isinstance(item, (bytes, bytearray)):
            return "bytes"
        if item is None or (isinstance(item, float) and item != item):
            continue
        if isinstance(item, (int, float, np.number)):
            return "number"
        if pandas is None or (item is not pandas.NA and item is not pandas.NaT):
            raise TypeError(
                f"column {position}: the argument must be a column of strings (str or bytes) or numbers; "
                f"found {type(item).__name__}"
            )
    return "str"


def _check_state(cls: type[OrdinalEncoder], state: Any) -> None:
    """Raises for a pickled state that is not a dict of parameters and, once fitted, of column
    encoders made by these parameters, one per feature."""
    if type(state) is not dict:
        raise ValueError(f"the state must be a dict, not {type(state).__name__}")
    if "encoders_" not in state:
        return  # not fitted: fit checks the parameters, as for any estimator
    missing = [name for name in cls._get_param_names() if name not in state]
    if missing:
        raise ValueError(f"the parameter {missing[0]} is missing")
    options = cls(**{name: state[name] for name in cls._get_param_names()})._column_options()
    encoders, count = state["encoders_"], state.get("n_features_in_")
    if type(encoders) is not list:
        raise ValueError(f"encoders_ must be a list, not {type(encoders).__name__}")
    for j, encoder in enumerate(encoders):
        if not isinstance(encoder, ColumnEncoder):
            raise ValueError(f"encoders_[{j}] is {type(encoder).__name__}, not a ColumnEncoder")
        made = {"unknown": encoder.unknown, "missing": encoder.missing, "dtype": encoder.dtype}
        if made != options:
            made_here = ColumnEncoder(encoder.kind, **options)
            raise ValueError(f"encoders_[{j}] is {encoder!r}, where the parameters make {made_here!r}")
    if count != len(encoders):
        raise ValueError(f"{len(encoders)} column encoders for n_features_in_={count!r}")
    names = state.get("feature_names_in_")
    if names is not None and (not isinstance(names, np.ndarray) or names.shape != (count,)):
        shown = f"{len(names)} names" if isinstance(names, np.ndarray) else f"a {type(names).__name__}"
        raise ValueError(f"feature_names_in_ is {shown} for n_features_in_={count!r}")


def _table(columns: list[Any], dtype: Any) -> np.ndarray:
    """The codes table of columns: column-major, so that each column is filled by one contiguous copy."""
    return np.empty((len(columns[0]) if columns else 0, len(columns)), dtype=dtype, order="F")


class OrdinalEncoder(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Encodes each column of a table into integer codes, in order of first sight.

    Columns may hold ``str``, ``bytes`` or numbers (each column one kind, told
    by its dtype or its first items); the ``str`` and ``bytes`` ones are
    encoded by brantel's native encoders. Codes are given in order of first
    sight and never renumbered, also by ``partial_fit``; scikit-learn's
    ``OrdinalEncoder`` sorts the categories instead.

    Parameters
    ----------
    handle_unknown : "error" or "use_encoded_value"
        A category not learnt, met by ``transform``: ``"error"`` raises
        ``brantel.UnknownLabelError`` (a ``KeyError`` and ``ValueError``);
        ``"use_encoded_value"`` gives it ``unknown_value``.
    unknown_value : int or None
        The code of unknown categories with ``handle_unknown="use_encoded_value"``;
        must be None otherwise.
    encoded_missing_value : int or None
        The code of missing values (``None``, NaN, ``pandas.NA``, ``pandas.NaT``);
        None (the default) refuses them with ``brantel.MissingValueError``.
    dtype : integer dtype
        The dtype of the codes, ``numpy.uint64`` by default. ``unknown_value``
        and ``encoded_missing_value`` must fit it, and so must every code.
    n_threads : int or None
        How many columns are encoded at once, each in a thread of its own
        (brantel's readers release the interpreter lock while they look labels
        up); None: as many as there are columns and processors. Tables of
        fewer than 65,536 rows are encoded in the calling thread. When a column
        is refused, the error of the first such column is raised; the columns
        after it may have learnt their labels meanwhile.

    Attributes
    ----------
    categories_ : list of arrays
        The categories of each column in code order (element k has code k).
    encoders_ : list of ColumnEncoder
        The encoder of each column.
    n_features_in_, feature_names_in_ : as scikit-learn sets them.

    Fitting an empty table is refused, as scikit-learn estimators do; ``partial_fit``
    and ``transform`` take empty chunks. Chosen codes that a category has are
    refused. ``inverse_transform`` gives None for the chosen codes.
    """

    encoders_: list[ColumnEncoder]

    def __init__(
        self,
        *,
        handle_unknown: str = "error",
        unknown_value: int | None = None,
        encoded_missing_value: int | None = None,
        dtype: Any = np.uint64,
        n_threads: int | None = None,
    ) -> None:
        self.handle_unknown = handle_unknown
        self.unknown_value = unknown_value
        self.encoded_missing_value = encoded_missing_value
        self.dtype = dtype
        self.n_threads = n_threads

    def __setstate__(self, state: Any) -> None:
        """Loads a pickled state, checked whole first: ValueError if it is not a state this class makes."""
        try:
            _check_state(type(self), state)
        except (TypeError, ValueError) as error:
            raise ValueError(f"invalid {type(self).__name__} state: {error}") from None
        self.__dict__.clear()
        super().__setstate__(state)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.categorical = True
        # NaN is a missing value, refused unless it has a code.
        tags.input_tags.allow_nan = self.encoded_missing_value is not None
        tags.transformer_tags.preserves_dtype = []  # codes are integers
        return tags

    # -- options and input -------------------------------------------------------

    def _column_options(self) -> dict[str, Any]:
        """The ColumnEncoder options the parameters ask for; errors for bad ones."""
        dtype = _integer_dtype(self.dtype)
        if self.handle_unknown not in ("error", "use_encoded_value"):
            raise ValueError(
                f"handle_unknown must be 'error' or 'use_encoded_value', got {self.handle_unknown!r}"
            )
        if self.handle_unknown == "use_encoded_value":
            unknown = _policy("unknown_value", self.unknown_value, (), dtype)
        elif self.unknown_value is not None:
            raise TypeError(
                f"unknown_value must be None unless handle_unknown='use_encoded_value', got {self.unknown_value!r}"
            )
        else:
            unknown = "error"
        chosen = self.encoded_missing_value
        missing = "error" if chosen is None else _policy("encoded_missing_value", chosen, (), dtype)
        self._threads()  # checked with the other parameters
        return {"unknown": unknown, "missing": missing, "dtype": dtype}

    def _threads(self) -> int:
        """The threads that n_threads asks for (0: as many as processors allow)."""
        threads = self.n_threads
        if threads is None:
            return 0
        if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (int, np.integer)) or threads < 1:
            raise ValueError(f"n_threads must be None or an int >= 1, got {threads!r}")
        return int(threads)

    def _each_column(self, work: Callable[[ColumnEncoder, Any], Any], encoders: list[ColumnEncoder],
                     columns: list[Any], table: np.ndarray | None = None) -> list[Any]:
        """work(encoder, column) for each column, its errors naming it; in threads for long tables.
        With a table, column j of the table gets the codes work returns for column j."""

        def one(j: int) -> Any:
            with self._in_column(j):
                result = work(encoders[j], columns[j])
            if table is not None:
                table[:, j] = result
            return result

        # Object columns are read holding the lock: threads would only take turns at it.
        unlocked = [j for j, column in enumerate(columns) if _read_unlocked(column)]
        threads = min(len(unlocked), self._threads() or _processors())
        if threads < 2 or len(columns[0]) < _THREADED_ROWS:
            return [one(j) for j in range(len(columns))]
        with ThreadPoolExecutor(threads) as pool:
            running: dict[int, Future[Any]] = {j: pool.submit(one, j) for j in unlocked}
            for j in range(len(columns)):
                if j not in running:  # meanwhile, in this thread
                    done: Future[Any] = Future()
                    running[j] = done
                    try:
                        done.set_result(one(j))
                    except Exception as error:  # noqa: BLE001 - raised in column order below
                        done.set_exception(error)
            return [running[j].result() for j in range(len(columns))]  # the first refused column's error

    def _columns(self, X: Any, *, reset: bool, fitting: bool) -> list[Any]:
        """The columns of X, checked against what fit saw: a DataFrame's as Series."""
        if hasattr(X, "iloc") and hasattr(X, "columns"):
            validate_data(self, X, reset=reset, skip_check_array=True)
            for axis, what in enumerate(("sample", "feature")):
                if fitting and reset and X.shape[axis] == 0:
                    raise ValueError(
                        f"Found array with 0 {what}(s) (shape={X.shape}) while a minimum of 1 is required "
                        f"by {type(self).__name__}."
                    )
            columns = [X.iloc[:, j] for j in range(X.shape[1])]
            for column in columns:
                if isinstance(column.dtype, np.dtype) and column.dtype.kind == "f":
                    assert_all_finite(column, allow_nan=True, input_name="X")
            return columns
        # As scikit-learn's OrdinalEncoder: infinities are refused, NaN is a missing value.
        table = validate_data(
            self, X, reset=reset, dtype=None, ensure_all_finite="allow-nan", ensure_min_samples=int(fitting and reset)
        )
        if table.dtype.kind in "US" and not hasattr(X, "dtype"):
            # Lists of mixed values: keep each item's own type, not NumPy's text of it.
            table = validate_data(self, X, reset=False, dtype=object, ensure_all_finite=False, ensure_min_samples=0)
        return [table[:, j] for j in range(table.shape[1])]

    def _name(self, j: int) -> Any:
        names = getattr(self, "feature_names_in_", None)
        return repr(names[j]) if names is not None else j

    @contextlib.contextmanager
    def _in_column(self, j: int) -> Iterator[None]:
        """Errors of one column's encoder, with the column named."""
        try:
            yield
        except (ValueError, TypeError) as error:
            if type(error) not in _NAMED_ERRORS:
                raise
            raise type(error)(f"column {self._name(j)}: {error}") from None

    # -- learning and encoding --------------------------------------------------------

    def fit(self, X: Any, y: Any = None) -> OrdinalEncoder:
        """Learns the categories of each column of X, starting over."""
        self._forget()
        return self.partial_fit(X)

    def partial_fit(self, X: Any, y: Any = None) -> OrdinalEncoder:
        """Learns the new categories of each column of X, each with the next free code."""
        self._learn(X, ColumnEncoder.partial_fit)
        return self

    def fit_transform(self, X: Any, y: Any = None) -> np.ndarray:
        """``fit(X).transform(X)``, reading each column once."""
        self._forget()
        return self._learn(X, ColumnEncoder.fit_transform, coded=True)

    def transform(self, X: Any) -> np.ndarray:
        """The codes of X: an array of ``dtype``, one column per column of X."""
        check_is_fitted(self)
        self._threads()
        columns = self._columns(X, reset=False, fitting=False)
        table = _table(columns, _integer_dtype(self.dtype))
        self._each_column(ColumnEncoder.transform, self.encoders_, columns, table)
        return table

    def _forget(self) -> None:
        for name in ("encoders_", "n_features_in_", "feature_names_in_"):
            self.__dict__.pop(name, None)

    def _learn(self, X: Any, work: Callable[[ColumnEncoder, Any], Any], coded: bool = False) -> Any:
        """work(encoder, column) for each column of X; the encoders are made at the first call.
        Coded: the codes that work returns, as a table."""
        options = self._column_options()
        reset = not hasattr(self, "encoders_")
        columns = self._columns(X, reset=reset, fitting=True)
        if reset:
            # Kept even if learning is refused, with the labels before the refusal, as ColumnEncoder keeps them.
            self.encoders_ = [
                ColumnEncoder(_kind_of(column, self._name(j)), **options) for j, column in enumerate(columns)
            ]
        table = _table(columns, options["dtype"]) if coded else None
        results = self._each_column(work, self.encoders_, columns, table)
        return table if coded else results

    def inverse_transform(self, X: Any) -> np.ndarray:
        """The categories of a table of codes, as an object array; None for chosen codes."""
        check_is_fitted(self)
        codes = np.asarray(X)
        if codes.ndim != 2 or codes.shape[1] != len(self.encoders_):
            raise ValueError(f"expected codes of shape (n, {len(self.encoders_)}), got shape {codes.shape}")
        labels = np.empty(codes.shape, dtype=object)
        for j, encoder in enumerate(self.encoders_):
            with self._in_column(j):
                labels[:, j] = encoder.inverse_transform(codes[:, j])
        return labels

    @property
    def categories_(self) -> list[np.ndarray]:
        """The categories of each column in code order (read-only arrays)."""
        return [encoder.classes for encoder in self.encoders_]
