"""The labels a ColumnEncoder holds, whatever their kind: the ``Vocabulary``
protocol, and its two implementations.

A ``str`` or ``bytes`` vocabulary is a core encoder of ``brantel.tarvik``,
which ``brantel._kernels`` learns into and encodes with natively, missing
values and unknown labels included. Numbers are kept in NumPy: their values
in code order and a sorted index of them.
"""

from __future__ import annotations

import sys
from numbers import Real
from collections.abc import Iterable
from typing import Any, NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

from brantel._arrow import ArrowLabels
from brantel._kinds import as_numbers, as_sized, is_missing, missing_values
from brantel._options import is_nan
from brantel._native import kernels as _kernels
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder


class Vocabulary(Protocol):
    """What ColumnEncoder asks of the labels it holds. Codes are given in order of first sight."""

    @property
    def core(self) -> StringLabelEncoder | BytesLabelEncoder | None:
        """The core encoder holding the labels, if any."""

    def prepare(self, seq: Iterable[Any]) -> Any:
        """The input as learn and encode read it (read once, however often they are called)."""

    def learn(self, column: Any, stop_at_missing: bool, threads: int = 1) -> tuple[int, int]:
        """Learns the new labels of a prepared column, skipping missing values or stopping at the
        first; the first missing value's position (-1: none) and how many were met. A long column
        may be read on up to `threads` threads, with the codes one thread gives."""

    def encode(
        self, column: Any, unknown_code: int, missing_code: int, threads: int = 1, out: np.ndarray | None = None
    ) -> tuple[npt.NDArray[np.uint64], int, int]:
        """The uint64 codes of a prepared column, and how many items got missing_code and unknown_code. The
        codes are written into `out` where it is given (a uint64 array of the column's length)."""

    def learn_encode(
        self, column: Any, stop_at_missing: bool, missing_code: int, threads: int = 1, out: np.ndarray | None = None
    ) -> tuple[np.ndarray, int, int]:
        """learn, then encode (no label is then unknown), in one pass: the codes (in `out`, as encode), the
        first missing value's position (-1: none) and how many were met; no codes when learning stopped."""

    def __len__(self) -> int:
        """The number of labels learnt."""

    def classes(self) -> np.ndarray:
        """The labels in code order, a read-only array."""

    def decode(self, codes: np.ndarray) -> npt.NDArray[np.object_]:
        """The labels of codes that all have one."""

    def keep(self, count: int) -> None:
        """Forgets every label but the first `count`."""

    def state(self) -> Any:
        """What a pickle holds: the labels in code order."""

    def restore(self, state: Any) -> None:
        """Learns the labels of a state into this new vocabulary; ValueError for one that is not a state."""

    def exported(self, start: int = 0) -> Any:
        """The labels from code `start` on, as what ``pyarrow.array`` takes (ArrowLabels, or NumPy numbers)."""

    def load(self, column: Any) -> None:
        """Learns distinct labels without missing values (an Arrow array, or NumPy numbers) into this new
        vocabulary, each with its position as code; ValueError for a repeated one."""


def shown(label: Any) -> str:
    """A label as messages show it: exact str text, NumPy scalars as Python ones."""
    if isinstance(label, str):
        return repr(str.__str__(label))
    return repr(label.item() if isinstance(label, np.generic) else label)


def repeated(labels: list[Any]) -> str:
    """The message for the first label that `labels` holds twice."""
    seen: dict[Any, int] = {}
    for position, label in enumerate(labels):
        # The exact text or bytes, as the core compares them: a subclass may define equality otherwise.
        key = str.__str__(label) if isinstance(label, str) else bytes(label) if isinstance(label, (bytes, bytearray)) else label
        if key in seen:
            return f"label {shown(label)} is at positions {seen[key]} and {position}"
        seen[key] = position
    raise AssertionError("no label repeats")


def read_only(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


class CoreVocabulary:
    """Labels held by a core encoder; learning and encoding run natively."""

    def __init__(self, core: StringLabelEncoder | BytesLabelEncoder) -> None:
        self.core = core
        self._classes: np.ndarray | None = None

    def prepare(self, seq: Iterable[Any]) -> Any:
        # Columns (Arrow, pandas, polars, NumPy) are read from their buffers by the kernels.
        return as_sized(seq)

    def learn(self, column: Any, stop_at_missing: bool, threads: int = 1) -> tuple[int, int]:
        return _kernels.learn(
            self.core, column, missing=missing_values(), stop_at_missing=stop_at_missing, threads=threads
        )

    def encode(
        self, column: Any, unknown_code: int, missing_code: int, threads: int = 1, out: np.ndarray | None = None
    ) -> tuple[npt.NDArray[np.uint64], int, int]:
        """The codes, and how many items got missing_code and unknown_code."""
        return _kernels.encode(
            self.core,
            column,
            missing=missing_values(),
            unknown_code=unknown_code,
            missing_code=missing_code,
            threads=threads,
            out=out,
        )

    def learn_encode(
        self, column: Any, stop_at_missing: bool, missing_code: int, threads: int = 1, out: np.ndarray | None = None
    ) -> tuple[np.ndarray, int, int]:
        return _kernels.learn_encode(
            self.core,
            column,
            missing=missing_values(),
            stop_at_missing=stop_at_missing,
            missing_code=missing_code,
            threads=threads,
            out=out,
        )

    def __len__(self) -> int:
        return _kernels.size(self.core)

    def classes(self) -> np.ndarray:
        """The labels in code order, rebuilt only when labels were learnt since."""
        if self._classes is None or len(self._classes) != len(self):
            self.core.finalize()
            self._classes = read_only(np.asarray(self.core.classes, dtype=object))
        return self._classes

    def decode(self, codes: np.ndarray) -> npt.NDArray[np.object_]:
        if not (codes.dtype == np.uint64 and codes.flags.c_contiguous and codes.flags.writeable):
            codes = codes.astype(np.uint64, order="C")  # what the core decodes
        return self.core.inverse_transform(codes)

    def keep(self, count: int) -> None:
        """Forgets every label but the first `count`: the core cannot, so a new one learns them again."""
        labels = list(self.classes()[:count])  # the label objects themselves
        self.core = type(self.core)()
        self.core.partial_fit(labels)
        self._classes = None

    @property
    def kind(self) -> str:
        return "str" if isinstance(self.core, StringLabelEncoder) else "bytes"

    def state(self) -> tuple[bytes, bytes] | list[Any]:
        # Labels in code order: learning them again gives each its code back.
        # As the buffers of an Arrow array (offsets and bytes), made and loaded
        # without an object per label; a str label with a lone surrogate,
        # which they cannot hold, makes a list of exact str copies, as the
        # core's own state holds (numpy.str_ labels).
        try:
            return _kernels.encoder_buffers(self.core)
        except ValueError:
            return list(map(str.__str__, self.classes()))

    def exported(self, start: int = 0) -> ArrowLabels:
        return ArrowLabels.of(self.core, start)

    def load(self, column: Any) -> None:
        buffers = _buffers(column)
        if buffers is not None:
            self._load_buffers(*buffers)
            return
        first, count = _kernels.learn(self.core, column, missing_values(), True)
        if count:
            raise ValueError(f"label {first} is missing")
        if len(self) != len(column):
            # Up to the first repeat, each label's code is its position.
            codes = _kernels.encode(self.core, column, missing_values(), 0, 0)[0]
            position = int(np.argmax(codes != np.arange(len(codes), dtype=np.uint64)))
            self._repeated(int(codes[position]), position)

    def _load_buffers(self, offsets: Any, data: Any) -> None:
        repeat = _kernels.load_labels(self.core, offsets=offsets, data=data)
        if repeat is not None:
            self._repeated(*repeat)

    def _repeated(self, earlier: int, position: int) -> None:
        raise ValueError(f"label {shown(self.classes()[earlier])} is at positions {earlier} and {position}")

    def restore(self, state: Any) -> None:
        """Learns the labels of a state into this new vocabulary; ValueError for one that is not a state."""
        if type(state) is tuple:
            if len(state) != 2:
                raise ValueError(f"the labels' buffers must be a pair (offsets, data), not {len(state)} items")
            self._load_buffers(*state)
            return
        if type(state) is not list:
            raise ValueError(f"the labels must be a list, not {type(state).__name__}")
        try:
            self.core.partial_fit(state)
        except TypeError:
            label = str if isinstance(self.core, StringLabelEncoder) else (bytes, bytearray)
            wrong = next((position for position, item in enumerate(state) if not isinstance(item, label)), None)
            if wrong is None:
                raise
            kind = "str" if label is str else "bytes"
            raise ValueError(f"label {wrong} is {type(state[wrong]).__name__}, not {kind}") from None
        if len(self) != len(state):
            raise ValueError(repeated(state))


def _buffers(column: Any) -> tuple[Any, Any] | None:
    """The offsets and bytes of a pyarrow large_string or large_binary array whose offsets start at 0, as
    load_labels reads them; None for any other column."""
    type_name = str(getattr(column, "type", ""))
    if type_name not in ("large_string", "large_binary") or column.null_count:
        return None
    if len(column) == 0:
        return bytes(8), b""
    _, offsets, data = column.buffers()
    view = memoryview(offsets)[8 * column.offset : 8 * (column.offset + len(column) + 1)]
    ends = np.frombuffer(view, dtype=np.int64)
    if ends[0] != 0:
        return None
    return view, b"" if data is None else memoryview(data)[: int(ends[-1])]


def numbers(seq: Iterable[Any]) -> tuple[np.ndarray, np.ndarray]:
    """A column as a 1-D NumPy array of numbers, and its missing mask: exact, each number as it is
    (Python numbers that no NumPy type holds all exactly stay Python numbers)."""
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(getattr(seq, "dtype", None), pandas.CategoricalDtype):
        categorical = pandas.Categorical(seq)
        values, _ = numbers(categorical.categories)
        codes = np.asarray(categorical.codes, dtype=np.intp)
        return values[codes] if len(values) else np.zeros(len(codes)), codes < 0
    raw, missing = as_numbers(seq)
    values = np.asarray(raw)
    if values.dtype == object or (values.dtype.kind == "f" and not isinstance(raw, np.ndarray)):
        values, missing = exact_numbers(np.asarray(raw, dtype=object))  # NumPy may have rounded ints to floats
    if values.ndim != 1:
        raise ValueError(f"expected a one-dimensional column, got shape {values.shape}")
    if values.dtype.kind not in "biufO":
        raise TypeError(f"expected a column of numbers, got an array of {values.dtype}")
    if missing is None:
        missing = np.isnan(values) if values.dtype.kind == "f" else np.zeros(len(values), dtype=bool)
    return values, missing


def exact_numbers(items: npt.NDArray[np.object_]) -> tuple[np.ndarray, np.ndarray | None]:
    """Objects as NumPy's number type for them where it holds each exactly, else as the objects themselves;
    and where they are missing (their values there are 0, or NaN for floats)."""
    if items.ndim != 1:
        return items, None
    pandas = sys.modules.get("pandas")
    if pandas is not None:
        missing = np.asarray(pandas.isna(items), dtype=bool)
    else:
        missing = np.fromiter(map(is_missing, items), dtype=bool, count=len(items))
    present = items[~missing]
    found = np.asarray(present.tolist())
    if found.dtype.kind not in "biufO":
        raise TypeError(f"expected a column of numbers, got an array of {found.dtype}")
    # Python compares ints and floats exactly; NumPy's floats hold ints up to 2**53 only.
    if found.dtype == object or not np.all(np.asarray(found.tolist(), dtype=object) == present):
        wrong = next((item for item in present if not _is_number(item)), None)
        if wrong is not None:
            raise TypeError(f"expected a column of numbers, found {type(wrong).__name__}")
        found = present
    values = np.full(len(items), np.nan if found.dtype.kind == "f" else 0, dtype=found.dtype)
    values[~missing] = found
    return values, missing


def _is_number(item: Any) -> bool:
    return isinstance(item, Real) or (isinstance(item, np.generic) and item.dtype.kind in "biuf")


def exact_dtype(first: np.ndarray, second: np.ndarray) -> np.dtype:
    """A dtype that holds the numbers of both arrays exactly: NumPy's common type, or object where it would
    round integers (int64 and uint64 meet as float64)."""
    if first.dtype == second.dtype:
        return first.dtype
    common = np.result_type(first.dtype, second.dtype)
    if common.kind == "f":
        top = 2 ** (np.finfo(common).nmant + 1)
        for array in (first, second):
            if array.dtype.kind in "iu" and len(array) and (int(array.max()) > top or int(array.min()) < -top):
                return np.dtype(object)
    return common


class NumberColumn(NamedTuple):
    """A column of numbers as NumberVocabulary reads it."""

    values: np.ndarray
    missing: np.ndarray
    source: Any  # the column itself, with a length: the items that messages show


class NumberVocabulary:
    """Numbers as labels, kept in NumPy: values in code order and a sorted index of them."""

    def __init__(self) -> None:
        self.core = None
        self._values: np.ndarray | None = None
        self._index: tuple[np.ndarray, np.ndarray] | None = None  # sorted values, and their codes
        self._classes = read_only(np.empty(0))

    def prepare(self, seq: Iterable[Any]) -> NumberColumn:
        source = as_sized(seq)
        return NumberColumn(*numbers(source), source)

    def _lookup(self, values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Which values are learnt, and their codes (arbitrary where not)."""
        if self._index is None:
            return np.zeros(len(values), dtype=bool), np.zeros(len(values), dtype=np.intp)
        ordered, codes = self._index
        if ordered.dtype != values.dtype:
            common = exact_dtype(ordered, values)
            ordered, values = ordered.astype(common), values.astype(common)
        slot = np.minimum(np.searchsorted(ordered, values), len(ordered) - 1)
        return ordered[slot] == values, codes[slot]

    def learn(self, column: NumberColumn, stop_at_missing: bool, threads: int = 1) -> tuple[int, int]:
        values, missing = column.values, column.missing
        count = int(np.count_nonzero(missing))
        first = int(np.argmax(missing)) if count else -1
        if stop_at_missing and count:
            values, count = values[:first], 1
        elif count:
            values = values[~missing]
        found, _ = self._lookup(values)
        new = values[~found]
        if len(new):
            distinct, first_seen = np.unique(new, return_index=True)
            new = distinct[np.argsort(first_seen)]
            if self._values is not None:
                common = exact_dtype(self._values, new)
                new = np.concatenate([self._values.astype(common), new.astype(common)])
            self._hold(new)
        return first, count

    def _hold(self, values: np.ndarray) -> None:
        """Makes `values` (distinct, in code order) the vocabulary."""
        order = np.argsort(values, kind="stable")
        self._values, self._index = values, (values[order], order)
        self._classes = read_only(values.view())

    def keep(self, count: int) -> None:
        """Forgets every label but the first `count`."""
        assert self._values is not None
        self._hold(self._values[:count])

    def encode(
        self, column: NumberColumn, unknown_code: int, missing_code: int, threads: int = 1,
        out: np.ndarray | None = None,
    ) -> tuple[np.ndarray, int, int]:
        values, missing = column.values, column.missing
        found, codes = self._lookup(values)
        if out is None:
            out = np.empty(len(codes), dtype=np.uint64)
        out[:] = codes
        unknown = ~found & ~missing
        out[unknown] = unknown_code
        out[missing] = missing_code
        return out, int(np.count_nonzero(missing)), int(np.count_nonzero(unknown))

    def learn_encode(
        self, column: NumberColumn, stop_at_missing: bool, missing_code: int, threads: int = 1,
        out: np.ndarray | None = None,
    ) -> tuple[np.ndarray, int, int]:
        first, count = self.learn(column, stop_at_missing)
        if stop_at_missing and count:
            return np.empty(0, dtype=np.uint64), first, count
        return self.encode(column, 0, missing_code, out=out)[0], first, count

    def __len__(self) -> int:
        return 0 if self._values is None else len(self._values)

    def classes(self) -> np.ndarray:
        return self._classes

    def decode(self, codes: np.ndarray) -> npt.NDArray[np.object_]:
        assert self._values is not None
        return self._values[codes].astype(object)

    def state(self) -> np.ndarray | None:
        return self._values

    def exported(self, start: int = 0) -> np.ndarray:
        if self._classes.dtype == object:
            raise ValueError(
                "these numbers have no one type that holds them all exactly "
                "(ints beyond 64 bits, or int64 ones beside uint64 or floats), and so no Arrow type"
            )
        return self._classes[start:]

    def load(self, column: Any) -> None:
        self.restore(column)

    def restore(self, state: Any) -> None:
        """Learns the numbers of a state into this new vocabulary; ValueError for one that is not a state."""
        if state is None:  # no labels
            return
        if not isinstance(state, np.ndarray):
            raise ValueError(f"the labels must be a one-dimensional array of numbers, not {type(state).__name__}")
        # Objects only for numbers that no NumPy type holds all exactly, as numbers() keeps them.
        objects = state.dtype == object and state.ndim == 1 and all(map(_is_number, state))
        if not (state.ndim == 1 and state.dtype.kind in "biuf" or objects and exact_numbers(state)[0].dtype == object):
            shown = f"an array of {state.dtype} and shape {state.shape}"
            raise ValueError(f"the labels must be a one-dimensional array of numbers, not {shown}")
        missing = np.fromiter(map(is_nan, state), dtype=bool, count=len(state)) if state.dtype == object else (
            np.isnan(state) if state.dtype.kind == "f" else np.zeros(len(state), dtype=bool)
        )
        if missing.any():
            raise ValueError(f"label {int(np.argmax(missing))} is NaN, a missing value")
        self.learn(NumberColumn(state, missing, state), False)
        if len(self) != len(state):
            raise ValueError(repeated(state.tolist()))


KINDS = {"str": StringLabelEncoder, "bytes": BytesLabelEncoder, "number": None}


def new_vocabulary(kind: str) -> Vocabulary:
    core = KINDS[kind]
    return NumberVocabulary() if core is None else CoreVocabulary(core())
