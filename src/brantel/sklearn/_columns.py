"""The columns of brantel's scikit-learn encoders: what each column learns, how its categories are
numbered, and how its rows are encoded, as scikit-learn's encoders number and encode them.

A column of ``str`` or ``bytes`` labels is learnt and encoded by a ``ColumnEncoder`` in order of first
sight; its categories are then numbered once per fit over the vocabulary (sorted, by frequency or as
first seen) and a row's code is one take of its label's code. Any other column (numbers, mixed
objects) is taken as scikit-learn takes it. ``None`` and NaN are categories apart, after the others,
as scikit-learn lists them.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from sklearn.utils import check_array  # type: ignore[import-untyped]
from sklearn.utils._encode import _encode, _unique  # type: ignore[import-untyped]

from brantel._column import ColumnEncoder
from brantel._kinds import kind_of, read_unlocked
from brantel._options import is_nan, thread_count

ORDERS = ("sorted", "first_seen", "frequency")
# The codes a column's ColumnEncoder writes for unknown labels and for missing values.
_UNKNOWN, _MISSING = -2, -1
# Tables shorter than this are encoded in the calling thread: a thread costs more than it saves.
_THREADED_ROWS = 1 << 16


@dataclass
class Column:
    """What one column has learnt, in every chunk so far.

    ``encoder`` holds a text or bytes column's labels in order of first sight (codes 0, 1, ...);
    otherwise ``labels`` holds the column's labels as scikit-learn sorts them. ``counts`` counts each
    label (in the same order), ``seen`` says when each was first seen (the rows before it; text
    columns need none), ``none`` and ``nan`` count the missing values of each kind. ``dtype`` is the
    dtype of the column's categories.
    """

    encoder: ColumnEncoder | None
    labels: np.ndarray | None
    counts: np.ndarray
    seen: np.ndarray | None
    none: int
    nan: int
    dtype: np.dtype
    # Made from the above by number(): the categories, and each label's category index.
    categories: Any = field(default=None, repr=False, compare=False)  # None until number() makes it
    index: Any = field(default=None, repr=False, compare=False)  # None until number() makes it

    def __getstate__(self) -> dict[str, Any]:
        """The state without what the categories give again: a text column's vocabulary is learnt again from its
        categories on load, in their order (its labels are pickled once, and no code per label)."""
        state = {key: value for key, value in self.__dict__.items() if key != "taken"}
        if self.encoder is not None and self.categories is not None:
            state["encoder"] = self.encoder.kind
            del state["index"]  # the categories' own order, once learnt again
            if len(self.counts):
                state["counts"] = self.category_counts()[: self.size]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        if not isinstance(state, dict) or not {"encoder", "labels", "categories", "none", "nan"} <= state.keys():
            raise ValueError("invalid Column state")
        kind = state["encoder"]
        if isinstance(kind, str):  # learnt again from the categories, in their order
            categories, missing = state["categories"], bool(state["none"]) + bool(state["nan"])
            labels = categories[: len(categories) - missing]
            encoder = ColumnEncoder(kind, unknown=_UNKNOWN, missing=_MISSING).fit(labels)
            if len(encoder) != len(labels):
                raise ValueError("invalid Column state: a category is there twice")
            state = {**state, "encoder": encoder, "index": np.arange(len(labels), dtype=np.int64)}
        self.__dict__.update(state)
        if self.categories is not None:
            self._lookup()

    @property
    def size(self) -> int:
        return len(self.encoder) if self.encoder is not None else len(self.labels)  # type: ignore[arg-type]

    def missing_categories(self) -> list[Any]:
        return ([None] if self.none else []) + ([np.nan] if self.nan else [])

    def label_array(self) -> np.ndarray:
        return self.encoder.classes if self.encoder is not None else self.labels  # type: ignore[return-value]

    def number(self, order: str, labelled: bool = True) -> None:
        """Numbers the categories in `order`: ``categories`` and ``index`` (a label's category). Not `labelled`
        (a partition's column, numbered again once merged), a text column is numbered in code order and its
        categories are None but the missing ones, which scikit-learn's checks of a fit read: no str is made
        per label."""
        size = self.size
        if not labelled and self.encoder is not None:
            self._numbered_as(np.empty(size, dtype=object), np.arange(size, dtype=np.int64), np.dtype(object))
            return
        labels = self.label_array()
        if order == "first_seen":
            ranked = np.arange(size) if self.seen is None else np.argsort(self.seen, kind="stable")
        else:
            ranked = sorted_codes(self.encoder, labels) if self.encoder is not None else np.arange(size)
            if order == "frequency":
                counts = np.pad(self.counts, (0, size - len(self.counts)))
                ranked = ranked[np.argsort(-counts[ranked], kind="stable")]
        index = np.empty(size, dtype=np.int64)
        index[ranked] = np.arange(size)
        self._numbered_as(labels[ranked], index, self.dtype)

    def _numbered_as(self, labels: np.ndarray, index: np.ndarray, dtype: np.dtype) -> None:
        """Takes `labels` as the categories (the missing ones after them) and `index` as each label's category."""
        categories = np.empty(self.size + len(self.missing_categories()), dtype=dtype)
        categories[: self.size] = labels
        categories[self.size :] = self.missing_categories()
        self.categories, self.index = categories, index
        self._lookup()

    def numbers(self, categories: Any) -> bool:
        """Whether `categories` are this column's (a copy too, as a memory map loads them: then taken as them)."""
        if categories is self.categories:
            return True
        ours, size = self.categories, self.size
        same = (
            isinstance(categories, np.ndarray) and categories.dtype == ours.dtype and categories.shape == ours.shape
            and np.array_equal(categories[:size], ours[:size])
            and all(a is b or (is_nan(a) and is_nan(b)) for a, b in zip(categories[size:], ours[size:]))
        )
        if same:
            self.categories = categories
        return same

    def _lookup(self) -> None:
        size = self.size
        self.none_index = size if self.none else -1
        self.nan_index = size + (1 if self.none else 0) if self.nan else -1
        # A text column's codes, unknown and missing ones included (taken modulo size + 2), to category indices.
        self.taken = np.concatenate([self.index, [-1, self.nan_index]]).astype(np.int64)

    def category_counts(self) -> np.ndarray:
        """The counts of the categories, in their order."""
        counts = np.zeros(len(self.categories), dtype=np.int64)
        counts[self.index] = np.pad(self.counts, (0, self.size - len(self.counts)))
        if self.none:
            counts[self.none_index] = self.none
        if self.nan:
            counts[self.nan_index] = self.nan
        return counts


# Vocabularies shorter than this are sorted as their labels: exporting them costs more than it saves.
_ARROW_SORTED = 1 << 7


def sorted_codes(encoder: ColumnEncoder, labels: np.ndarray) -> np.ndarray:
    """The codes of a text column's labels in sorted order. Where pyarrow is loaded, it sorts the vocabulary's
    Arrow buffers, comparing no Python objects (UTF-8 sorts as its code points, so as str do)."""
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is None or len(labels) < _ARROW_SORTED:
        return np.argsort(labels, kind="stable")
    try:
        exported = encoder._vocabulary.exported()
    except ValueError:  # a str label with a lone surrogate has no UTF-8
        return np.argsort(labels, kind="stable")
    import pyarrow.compute as pc  # type: ignore[import-untyped]

    return pc.sort_indices(pyarrow.array(exported)).to_numpy().astype(np.intp)


def check_columns(state: dict[str, Any]) -> None:
    """Raises for an encoder's state whose columns are not what learning makes: one Column per feature, each its
    own, numbering its categories_ entry (its labels once each, missing values last), with counts of them."""
    columns, categories = state["_columns"], state.get("categories_")
    if type(columns) is not list or not all(type(column) is Column for column in columns):
        raise ValueError("_columns must be a list of columns")
    if len({id(column) for column in columns}) != len(columns):
        raise ValueError("a column is there twice: each feature has a column of its own")
    if len(columns) != state.get("n_features_in_") or type(categories) is not list or len(categories) != len(columns):
        raise ValueError(f"{len(columns)} columns for n_features_in_={state.get('n_features_in_')!r}")
    for j, column in enumerate(columns):
        size = column.size
        ok = (
            (column.encoder is None) == isinstance(column.labels, np.ndarray)
            and (column.encoder is None or (column.encoder.unknown, column.encoder.missing) == (_UNKNOWN, _MISSING))
            and all(type(n) is int and n >= 0 for n in (column.none, column.nan))
            and isinstance(column.counts, np.ndarray) and column.counts.dtype == np.int64 and column.counts.ndim == 1
            and len(column.counts) <= size and bool((column.counts >= 0).all())
            and isinstance(column.index, np.ndarray) and column.index.dtype == np.int64
            and np.array_equal(np.sort(column.index), np.arange(size))
            and len(column.categories) == size + len(column.missing_categories())
            and column.numbers(categories[j])
            and np.array_equal(column.label_array(), column.categories[column.index])  # label k's category
        )
        if not ok:
            raise ValueError(f"column {j} does not number categories_[{j}]")


def text_kind(column: Any) -> str | None:
    """"str" or "bytes" when brantel's encoders take this column as scikit-learn would read it; else None."""
    dtype = getattr(column, "dtype", None)
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(column, pandas.Series):
        if isinstance(dtype, pandas.CategoricalDtype):
            inner = dtype.categories.dtype
            return "str" if inner == object or isinstance(inner, pandas.StringDtype) else None
        if not (dtype == object or isinstance(dtype, pandas.StringDtype)):
            return None
    elif not isinstance(column, np.ndarray) or column.dtype.kind not in "OUS":
        return None
    try:
        kind = kind_of(column)
    except (TypeError, ValueError):
        return None
    return kind if kind in ("str", "bytes") else None


def categories_dtype(column: Any) -> np.dtype:
    """The dtype of a column's categories, as scikit-learn makes them: NumPy text keeps its own."""
    dtype = getattr(column, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in "US":
        return dtype
    return np.dtype(object)


def _nan_only(column: Any) -> bool:
    """Whether the column's missing values are all taken as NaN: pandas categories and text (the pandas.NA of
    string[python] and string[pyarrow], which scikit-learn refuses as unsortable, is taken as NaN too)."""
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(column, pandas.Series) and column.dtype != object


def _none_of(column: Any, rows: np.ndarray) -> np.ndarray | None:
    """Which of the missing values at `rows` are None (the others NaN); None when one is neither."""
    if _nan_only(column):
        return np.zeros(len(rows), dtype=bool)
    values = column.to_numpy() if hasattr(column, "to_numpy") else np.asarray(column, dtype=object)
    items = values[rows]
    none = np.fromiter((item is None for item in items), dtype=bool, count=len(items))
    if not none.all() and not all(map(is_nan, items[~none])):
        return None
    return none


class Unsupported(Exception):
    """A column brantel's encoders do not take as scikit-learn would read it (pandas.NA, say)."""


def learn_text(
    column: Any, kind: str, learnt: Column | None, threads: int, counting: bool, coding: bool = False,
    out: np.ndarray | None = None,
) -> tuple[Column, Any]:
    """Learns a text column into `learnt` (a new Column when None); with `counting`, counts each label. Also
    returns, with `coding`, the column's codes (written into `out`, a uint64 array, where given) and how many
    of its items are missing (else None)."""
    if learnt is None:
        encoder = ColumnEncoder(kind, unknown=_UNKNOWN, missing=_MISSING)
        learnt = Column(encoder, None, np.zeros(0, np.int64), None, 0, 0, categories_dtype(column))
    encoder = learnt.encoder  # type: ignore[assignment]
    encoder._threads = threads  # for this call: its pickled n_threads stays 1
    prepared = encoder._vocabulary.prepare(column)
    codes = None
    if counting or coding:
        codes, missing = encoder._learn_encode_counted(prepared, out)
        if counting:
            present = codes if not missing else codes[codes != _MISSING]
            counts = np.bincount(present, minlength=len(encoder))
            learnt.counts = np.pad(learnt.counts, (0, len(encoder) - len(learnt.counts))) + counts
    else:
        missing = encoder._learn(prepared)
    if missing and _nan_only(column):
        learnt.nan += missing
    elif missing:
        if codes is None:
            codes = encoder._encode_counted(prepared)[0]
        none = _none_of(column, np.flatnonzero(codes == _MISSING))
        if none is None:
            raise Unsupported
        learnt.none += int(none.sum())
        learnt.nan += missing - int(none.sum())
    return learnt, (codes, missing) if coding else None


def learn_other(values: np.ndarray, learnt: Column | None, rows_before: int, first_seen: bool) -> Column:
    """Learns a checked column that is not text, as scikit-learn does, into `learnt`."""
    labels, counts = _unique(values, return_counts=True)
    none = nan = 0
    while len(labels) and (labels[-1] is None or is_nan(labels[-1])):
        if labels[-1] is None:
            none = int(counts[-1])
        else:
            nan = int(counts[-1])
        labels, counts = labels[:-1], counts[:-1]
    seen = None
    if first_seen:
        seen = np.empty(len(labels), dtype=np.int64)
        if len(labels):  # scikit-learn encodes by no labels at all (missing values only) with an IndexError
            codes = _encode(values, uniques=labels)
            rows = np.flatnonzero(codes >= 0)
            found, first = np.unique(codes[rows], return_index=True)
            seen[found] = rows[first] + rows_before
    column = Column(None, labels, counts.astype(np.int64), seen, none, nan, labels.dtype)
    return column if learnt is None else merge(learnt, column)


def merge(mine: Column, theirs: Column, rows_before: int = 0) -> Column:
    """`mine` with what `theirs` learnt after it (its rows counted from `rows_before` on)."""
    mine.none += theirs.none
    mine.nan += theirs.nan
    if theirs.size == 0:
        return mine
    if mine.size == 0 and (mine.encoder is None) != (theirs.encoder is None):  # missing values only so far
        theirs.none, theirs.nan = mine.none, mine.nan
        if theirs.seen is not None:
            theirs.seen = theirs.seen + rows_before
        return theirs
    if mine.encoder is not None and theirs.encoder is not None:
        labels = theirs.encoder._vocabulary.exported()  # Arrow buffers: no str per label
        if not len(mine.counts) and not len(theirs.counts):  # neither counts its labels: none to add up
            mine.encoder.partial_fit(labels)
            return mine
        codes = mine.encoder.partial_fit(labels).transform(labels)
        counts = np.pad(mine.counts, (0, len(mine.encoder) - len(mine.counts)))
        np.add.at(counts, codes, np.pad(theirs.counts, (0, len(codes) - len(theirs.counts))))
        mine.counts = counts
        return mine
    if mine.encoder is not None or theirs.encoder is not None:
        raise TypeError("a column of text cannot take the categories of a column of other values")
    union = _unique(np.concatenate([mine.labels, theirs.labels]))
    counts = np.zeros(len(union), dtype=np.int64)
    ours, new = _encode(mine.labels, uniques=union), _encode(theirs.labels, uniques=union)
    counts[ours] += mine.counts
    counts[new] += theirs.counts
    if mine.seen is not None and theirs.seen is not None:
        seen = np.full(len(union), np.iinfo(np.int64).max)
        seen[new] = theirs.seen + rows_before
        seen[ours] = mine.seen
        mine.seen = seen
    mine.labels, mine.counts, mine.dtype = union, counts, union.dtype
    return mine


def given(categories: np.ndarray, column: Any) -> Column:
    """A column whose categories are given (or were loaded): learnt in their order, for encoding."""
    size = len(categories)
    none = nan = 0
    while size and (categories[size - 1] is None or is_nan(categories[size - 1])):
        size -= 1
        if categories[size] is None:
            none = 1
        else:
            nan = 1
    labels = categories[:size]
    kinds = {type(label) for label in labels}
    kind = "bytes" if categories.dtype.kind == "S" or kinds == {bytes} else "str"
    texts = categories.dtype.kind in "US" or kinds in ({str}, {bytes})
    if texts and size and (column is None or text_kind(column) == kind):
        encoder = ColumnEncoder(kind, unknown=_UNKNOWN, missing=_MISSING).fit(list(labels))
        learnt = Column(encoder, None, np.zeros(size, np.int64), None, none, nan, categories.dtype)
    else:
        learnt = Column(None, labels, np.zeros(size, np.int64), None, none, nan, categories.dtype)
    learnt.categories = categories
    learnt.index = np.arange(size, dtype=np.int64)
    learnt._lookup()
    return learnt


def saved_column(
    labels: ColumnEncoder | np.ndarray, counts: np.ndarray | None, none: int, nan: int, dtype: np.dtype
) -> Column:
    """A column as a file holds it: its categories in code order (missing values apart, counted by `none`
    and `nan`), a text column's learnt by a ColumnEncoder, their counts (None: not kept), their dtype."""
    size = len(labels)
    if counts is None:
        counts = np.zeros(size, dtype=np.int64)
    if len(counts) != size or (counts < 0).any():
        raise ValueError(f"the counts are not those of its {size} categories")
    if isinstance(labels, ColumnEncoder):
        return Column(labels, None, counts.astype(np.int64), None, none, nan, dtype)
    labels = labels.astype(dtype)
    order = np.argsort(labels, kind="stable")
    if size and (labels[order][1:] == labels[order][:-1]).any():
        raise ValueError("a category is there twice")
    return Column(None, labels[order], counts[order].astype(np.int64), np.argsort(order), none, nan, dtype)


def encode(learnt: Column, column: Any, ensure_all_finite: Any, threads: int) -> np.ndarray:
    """A column's category indices (-1: unknown), as scikit-learn's encoders index it."""
    encoder = learnt.encoder
    if encoder is not None and text_kind(column) == encoder.kind:
        try:
            return indices_of(learnt, column, *_text_codes(encoder, column, threads))
        except (Unsupported, TypeError):
            pass  # as scikit-learn reads it, below
    return _other_indices(learnt, column, ensure_all_finite)


# What an encoder's transform makes of category indices (-1: unknown) of one column, as an array.
Values = Callable[[np.ndarray], np.ndarray]


def encode_into(
    learnt: Column, column: Any, ensure_all_finite: Any, threads: int, values: Values, out: np.ndarray
) -> bool:
    """Writes into out what `values` makes of each item's category index, in one pass over a long text column's
    codes; whether the column holds unknown items."""
    encoder = learnt.encoder
    if encoder is not None and text_kind(column) == encoder.kind:
        try:
            return values_into(learnt, column, *_text_codes(encoder, column, threads), values, out)
        except (Unsupported, TypeError):
            pass  # as scikit-learn reads it, below
    indices = _other_indices(learnt, column, ensure_all_finite)
    out[:] = values(indices)
    return bool((indices < 0).any())


def codes_in(out: np.ndarray) -> np.ndarray | None:
    """An output column as the uint64 array the kernels write a text column's codes into as it is learnt,
    each then replaced by its value in place (values_into): where its items are numbers of 8 bytes; else
    None. The codes of fit_transform are kept so until its transform, with no array of their own."""
    return out.view(np.uint64) if out.dtype.itemsize == 8 and out.dtype.kind in "iuf" else None


def _text_codes(encoder: ColumnEncoder, column: Any, threads: int) -> tuple[np.ndarray, int, int]:
    """A text column's codes in its vocabulary, and how many of its items are missing and unknown."""
    encoder._threads = threads
    return encoder._encode_counted(encoder._vocabulary.prepare(column))


def _other_indices(learnt: Column, column: Any, ensure_all_finite: Any) -> np.ndarray:
    """The category indices (-1: unknown) of a column as scikit-learn reads it."""
    values = checked(column, ensure_all_finite)
    missing = learnt.missing_categories()
    known = np.empty(learnt.size + len(missing), dtype=learnt.dtype)
    known[: learnt.size] = learnt.label_array()
    known[learnt.size :] = missing
    codes = _encode(values, uniques=known)
    indices = [learnt.index, [learnt.none_index] if learnt.none else [], [learnt.nan_index] if learnt.nan else []]
    return np.concatenate([*indices, [-1]]).astype(np.int64)[codes]


def indices_of(learnt: Column, column: Any, codes: np.ndarray, missing: int, unknown: int = 0) -> np.ndarray:
    """The category indices (-1: unknown) of a text column from its codes, `missing` and `unknown` of them
    missing values and unknown labels."""
    if not missing and not unknown:
        return learnt.index.take(codes)
    taken = np.take(learnt.taken, codes, mode="wrap")  # unknown labels -1, missing values NaN's category
    if missing and not _nan_only(column):
        rows = np.flatnonzero(codes == _MISSING)
        none = _none_of(column, rows)
        if none is None:
            raise Unsupported
        taken[rows[none]] = learnt.none_index  # -1 where fit saw no None
    return taken


def values_into(
    learnt: Column, column: Any, codes: np.ndarray, missing: int, unknown: int, values: Values, out: np.ndarray
) -> bool:
    """encode_into, from a text column's codes: `missing` and `unknown` of them missing values and unknown labels.
    A column with more items than codes takes them through a table of each code's value, made once from the
    categories': one pass, in place where the codes are out's memory (codes_in)."""
    # Which missing values are None is read from the column; a short column is taken item by item.
    if (missing and not _nan_only(column)) or len(codes) < len(learnt.taken):
        indices = indices_of(learnt, column, codes, missing, unknown)
        out[:] = values(indices)
        return bool((indices < 0).any())
    table = values(np.append(np.arange(len(learnt.categories)), -1))  # each category's, then an unknown item's
    # Codes modulo size + 2: a label's, then unknown labels' (-2) and missing values' (-1), as learnt.taken.
    np.take(table.take(learnt.taken, mode="wrap"), codes, out=out, mode="wrap")
    return bool(unknown) or bool(missing and learnt.nan_index < 0)


def checked(column: Any, ensure_all_finite: Any) -> np.ndarray:
    """A column as scikit-learn's encoders check it, its integers kept exact."""
    exact = _exact_integers(column)
    return check_array(column if exact is None else exact, ensure_2d=False, dtype=None,
                       ensure_all_finite=ensure_all_finite)


def _exact_integers(column: Any) -> np.ndarray | None:
    """A pandas nullable integer column with missing values and integers that float64 cannot hold, as an
    object array of its integers and NaN; None for any other column. scikit-learn reads such a column as
    float64, which gives distinct ids beyond 2**53 one category."""
    dtype: Any = getattr(column, "dtype", None)
    if (isinstance(column, np.ndarray) or getattr(dtype, "kind", None) not in ("i", "u")
            or not type(dtype).__module__.startswith("pandas")):
        return None
    missing = np.asarray(column.isna(), dtype=bool)
    if not missing.any():
        return None  # read as NumPy integers, exactly
    values = column.to_numpy(dtype="uint64" if dtype.kind == "u" else "int64", na_value=0)
    if not ((values > 2**53) | (values < -(2**53))).any():
        return None
    return column.to_numpy(dtype=object, na_value=np.nan)


def each_column(work: Callable[[int, Any, int], Any], columns: list[Any], n_threads: Any) -> list[Any]:
    """work(j, column, threads) for each column: long tables have their columns read from buffers in threads,
    each with the threads left to read it on (n_threads in all). Returns the results in column order; the
    first column's error is raised."""
    total = thread_count(n_threads)
    unlocked = [j for j, column in enumerate(columns) if read_unlocked(column)]
    threads = min(len(unlocked), total)
    if threads < 2 or not columns or len(columns[0]) < _THREADED_ROWS:
        threads = 1
    each = max(1, total // threads)  # a column's own threads: one column alone gets them all
    if threads == 1:
        return [work(j, column, each) for j, column in enumerate(columns)]
    with ThreadPoolExecutor(threads) as pool:
        running: dict[int, Future[Any]] = {j: pool.submit(work, j, columns[j], each) for j in unlocked}
        for j in range(len(columns)):
            if j not in running:  # meanwhile, in this thread
                done: Future[Any] = Future()
                running[j] = done
                try:
                    done.set_result(work(j, columns[j], each))
                except Exception as error:  # noqa: BLE001 - raised in column order below
                    done.set_exception(error)
        return [running[j].result() for j in range(len(columns))]
