"""ColumnEncoder: one column of labels to integer codes, for what real columns hold.

The vocabulary of a ``str`` or ``bytes`` column is a core encoder of
``brantel.tarvik``; learning and encoding run in ``brantel._kernels``, which
read missing values and unknown labels natively. This module only chooses
the codes the kernels write for them, and turns the ones that are errors into
exceptions from the returned codes, with NumPy.
"""

from __future__ import annotations

import itertools
import math
import operator
import sys
from collections.abc import Iterable, Sized
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from brantel._native import kernels as _kernels
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

__all__ = ["ColumnEncoder", "MissingValueError", "UnknownCodeError", "UnknownLabelError"]

_CODE_LIMIT = 2**64  # the kernels write uint64 codes
# How many unseen labels an error message names, and how many items it reads for them.
_NAMED_LABELS = 5
_READ_FOR_NAMES = 20


class UnknownLabelError(KeyError, ValueError):
    """A label the encoder has not learnt, met by ``transform`` with ``unknown="error"``.

    It is a ``KeyError`` (a label not found) and a ``ValueError`` (what
    scikit-learn code catches). The message names the first few unseen labels
    with their positions and says in how many items there are unseen labels.
    """

    __str__ = BaseException.__str__  # the message as given, not KeyError's repr of it


class UnknownCodeError(IndexError, ValueError):
    """A code no label has, given to ``inverse_transform``.

    It is an ``IndexError`` (as the core encoders raise) and a ``ValueError``.
    """


class MissingValueError(ValueError):
    """A missing value (``None``, NaN, ``pandas.NA``, ``pandas.NaT``) where ``missing="error"``.

    The message gives its position in the column.
    """


Code = Union[int, float, str]  # a policy word, a code, or NaN


def _missing_values() -> tuple[Any, ...]:
    """The objects the kernels take as missing (NaN floats always are)."""
    pandas = sys.modules.get("pandas")  # pandas values exist only once pandas is imported
    if pandas is None or not hasattr(pandas, "NaT"):
        return (None,)
    return (None, pandas.NA, pandas.NaT)


def _items_at(column: Any, positions: list[int]) -> list[Any]:
    """The items of a column at `positions`, as its own iteration would give them (Arrow scalars' values)."""
    if isinstance(column, (list, tuple, np.ndarray)):
        return [column[position] for position in positions]
    if hasattr(column, "iloc"):  # pandas, by position
        return list(column.iloc[positions])
    if hasattr(column, "__arrow_c_array__") or hasattr(column, "__arrow_c_stream__"):
        items = [column[position] for position in positions]  # pyarrow, polars
        return [item.as_py() if hasattr(item, "as_py") else item for item in items]
    wanted, found = set(positions), {}
    for position, item in enumerate(itertools.islice(iter(column), max(positions, default=-1) + 1)):
        if position in wanted:
            found[position] = item
    return [found[position] for position in positions]


def _is_missing(item: Any) -> bool:
    """Whether an item is a missing value, as the kernels take them."""
    return _is_nan(item) or any(item is missing for missing in _missing_values())


def _kind_of(column: Any) -> str | None:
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
        if _is_missing(item):
            continue
        if isinstance(item, (int, float, np.number)):
            return "number"
        raise TypeError(
            f"the argument must be a column of strings (str or bytes) or numbers; found {type(item).__name__}"
        )
    return None


def _read_unlocked(column: Any) -> bool:
    """Whether brantel reads the column mostly without the interpreter lock: any column but an object one."""
    dtype = getattr(column, "dtype", None)
    return dtype is not None and not (isinstance(dtype, np.dtype) and dtype == object)


def _shown(label: Any) -> str:
    """A label as messages show it: exact str text, NumPy scalars as Python ones."""
    if isinstance(label, str):
        return repr(str.__str__(label))
    return repr(label.item() if isinstance(label, np.generic) else label)


def _repeated(labels: list[Any]) -> str:
    """The message for the first label that `labels` holds twice."""
    seen: dict[Any, int] = {}
    for position, label in enumerate(labels):
        key = bytes(label) if isinstance(label, bytearray) else label
        if key in seen:
            return f"label {_shown(label)} is at positions {seen[key]} and {position}"
        seen[key] = position
    raise AssertionError("no label repeats")


def _shown_missing(item: Any) -> str:
    return "NaN" if isinstance(item, float) else repr(item)


def _learnt(count: int) -> str:
    if count < 2:
        return "the learnt label has code 0" if count else "no labels are learnt"
    return f"learnt labels have codes 0 to {count - 1}"


def _read_only(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


def _positions_of(codes: np.ndarray, code: int, wanted: int) -> list[int]:
    """The first `wanted` positions of `code` in codes, read a stretch at a time: they are most often early."""
    found: list[int] = []
    stretch = 1 << 16
    for start in range(0, len(codes), stretch):
        hits = np.flatnonzero(codes[start : start + stretch] == code)[: wanted - len(found)]
        found += (hits + start).tolist()
        if len(found) == wanted:
            break
    return found


def _as_sized(seq: Iterable[Any]) -> Any:
    return seq if isinstance(seq, Sized) else list(seq)


def _columnar(seq: Any, dtype: Any) -> Any:
    """A pandas or pyarrow column of numbers as a NumPy array (of `dtype`, for pandas); anything else as it is.

    Their iterators make each item through slow paths, and their missing
    values (NaN, None, pandas.NA) come out of the array as objects NumPy knows.
    """
    module = type(seq).__module__
    if module.startswith("pandas") and hasattr(seq, "to_numpy"):
        return seq.to_numpy(dtype=dtype)
    if module.startswith("pyarrow") and hasattr(seq, "to_numpy"):
        return seq.to_numpy(zero_copy_only=False)
    return seq


class _CoreVocabulary:
    """Labels held by a core encoder; learning and encoding run natively."""

    def __init__(self, core: StringLabelEncoder | BytesLabelEncoder) -> None:
        self.core = core
        self._classes: np.ndarray | None = None

    @staticmethod
    def prepare(seq: Iterable[Any]) -> Any:
        # Columns (Arrow, pandas, polars, NumPy) are read from their buffers by the kernels.
        return _as_sized(seq)

    def learn(self, column: Any, stop_at_missing: bool) -> tuple[int, int]:
        return _kernels.learn(self.core, column, _missing_values(), stop_at_missing)

    def encode(self, column: Any, unknown_code: int, missing_code: int) -> tuple[npt.NDArray[np.uint64], int, int]:
        """The codes, and how many items got missing_code and unknown_code."""
        return _kernels.encode(self.core, column, _missing_values(), unknown_code, missing_code)

    def __len__(self) -> int:
        return _kernels.size(self.core)

    def classes(self) -> np.ndarray:
        """The labels in code order, rebuilt only when labels were learnt since."""
        if self._classes is None or len(self._classes) != len(self):
            self.core.finalize()
            self._classes = _read_only(np.asarray(self.core.classes, dtype=object))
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

    def state(self) -> list[Any]:
        # Labels in code order: learning them again gives each its code back.
        # Exact str copies, as the core's own state holds (numpy.str_ labels).
        classes = self.classes()
        return list(map(str.__str__, classes)) if isinstance(self.core, StringLabelEncoder) else list(classes)

    def restore(self, state: Any) -> None:
        """Learns the labels of a state into this new vocabulary; ValueError for one that is not a state."""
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
            raise ValueError(_repeated(state))


def _numbers(seq: Iterable[Any]) -> tuple[np.ndarray, np.ndarray]:
    """A column as a 1-D NumPy array of numbers, and its missing (NaN) mask."""
    values = np.asarray(_as_sized(_columnar(seq, None)))
    if values.dtype == object:
        values = np.asarray(values.tolist())  # the number type NumPy finds
    if values.dtype == object:  # numbers among None or pandas.NA
        pandas = sys.modules.get("pandas")
        if pandas is not None:
            values = np.where(pandas.isna(values), np.nan, values)
        values = values.astype(np.float64)
    if values.ndim != 1:
        raise ValueError(f"expected a one-dimensional column, got shape {values.shape}")
    if values.dtype.kind not in "biuf":
        raise TypeError(f"expected a column of numbers, got an array of {values.dtype}")
    missing = np.isnan(values) if values.dtype.kind == "f" else np.zeros(len(values), dtype=bool)
    return values, missing


class _NumberVocabulary:
    """Numbers as labels, kept in NumPy: values in code order and a sorted index of them."""

    def __init__(self) -> None:
        self.core = None
        self._values: np.ndarray | None = None
        self._index: tuple[np.ndarray, np.ndarray] | None = None  # sorted values, and their codes
        self._classes = _read_only(np.empty(0))

    @staticmethod
    def prepare(seq: Iterable[Any]) -> tuple[np.ndarray, np.ndarray]:
        return _numbers(seq)

    def _lookup(self, values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Which values are learnt, and their codes (arbitrary where not)."""
        if self._index is None:
            return np.zeros(len(values), dtype=bool), np.zeros(len(values), dtype=np.intp)
        ordered, codes = self._index
        slot = np.minimum(np.searchsorted(ordered, values), len(ordered) - 1)
        return ordered[slot] == values, codes[slot]

    def learn(self, column: tuple[np.ndarray, np.ndarray], stop_at_missing: bool) -> tuple[int, int]:
        values, missing = column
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
            self._hold(new if self._values is None else np.concatenate([self._values, new]))
        return first, count

    def _hold(self, values: np.ndarray) -> None:
        """Makes `values` (distinct, in code order) the vocabulary."""
        order = np.argsort(values, kind="stable")
        self._values, self._index = values, (values[order], order)
        self._classes = _read_only(values.view())

    def keep(self, count: int) -> None:
        """Forgets every label but the first `count`."""
        assert self._values is not None
        self._hold(self._values[:count])

    def encode(
        self, column: tuple[np.ndarray, np.ndarray], unknown_code: int, missing_code: int
    ) -> tuple[np.ndarray, int, int]:
        values, missing = column
        found, codes = self._lookup(values)
        out = codes.astype(np.uint64)
        unknown = ~found & ~missing
        out[unknown] = unknown_code
        out[missing] = missing_code
        return out, int(np.count_nonzero(missing)), int(np.count_nonzero(unknown))

    def __len__(self) -> int:
        return 0 if self._values is None else len(self._values)

    def classes(self) -> np.ndarray:
        return self._classes

    def decode(self, codes: np.ndarray) -> npt.NDArray[np.object_]:
        assert self._values is not None
        return self._values[codes].astype(object)

    def state(self) -> np.ndarray | None:
        return self._values

    def restore(self, state: Any) -> None:
        """Learns the numbers of a state into this new vocabulary; ValueError for one that is not a state."""
        if state is None:  # no labels
            return
        if not isinstance(state, np.ndarray):
            raise ValueError(f"the labels must be a one-dimensional array of numbers, not {type(state).__name__}")
        if state.ndim != 1 or state.dtype.kind not in "biuf":
            shown = f"an array of {state.dtype} and shape {state.shape}"
            raise ValueError(f"the labels must be a one-dimensional array of numbers, not {shown}")
        missing = np.isnan(state) if state.dtype.kind == "f" else np.zeros(len(state), dtype=bool)
        if missing.any():
            raise ValueError(f"label {int(np.argmax(missing))} is NaN, a missing value")
        self.learn((state, missing), False)
        if len(self) != len(state):
            raise ValueError(_repeated(state.tolist()))


_KINDS = {"str": StringLabelEncoder, "bytes": BytesLabelEncoder, "number": None}
_Vocabulary = Union[_CoreVocabulary, _NumberVocabulary]


def _new_vocabulary(kind: str) -> _Vocabulary:
    core = _KINDS[kind]
    return _NumberVocabulary() if core is None else _CoreVocabulary(core())


def _code_dtype(dtype: Any) -> np.dtype:
    """A checked dtype of codes: an integer or a floating type."""
    try:
        result = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be an integer or floating type, not {dtype!r}") from None
    if result.kind not in "iuf":
        raise ValueError(f"dtype must be an integer or floating type, not {result}")
    return result


def _code_range(dtype: np.dtype) -> tuple[int, int]:
    """The lowest and highest codes of `dtype`: a floating type holds every integer up to 2**(mantissa bits + 1)."""
    if dtype.kind == "f":
        top = 2 ** (np.finfo(dtype).nmant + 1)
        return -top, top
    info = np.iinfo(dtype)
    return int(info.min), int(info.max)


def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and value != value


def _policy(name: str, value: Any, words: tuple[str, ...], dtype: np.dtype) -> Code:
    """A checked unknown/missing option: one of `words`, or a code that fits `dtype` (NaN for a floating one)."""
    expected = " or ".join([*map(repr, words), "an int code"] + (["NaN"] if dtype.kind == "f" else []))
    if isinstance(value, str):
        if value not in words:
            raise ValueError(f"{name} must be {expected}, not {value!r}")
        return value
    if _is_nan(value) and dtype.kind == "f":
        return math.nan
    if isinstance(value, (bool, np.bool_)) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be {expected}, not {value!r}")
    code = operator.index(value)
    low, high = _code_range(dtype)
    if not low <= code <= high:
        raise ValueError(f"{name}={code} does not fit dtype {dtype} ({low} to {high})")
    return code


class ColumnEncoder:
    """Encodes one column of labels into integer codes, and back.

    ColumnEncoder(kind="str", *, unknown="error", missing="error", dtype=numpy.int64)

    Codes are given in order of first sight (0 for the first distinct label,
    then 1, ...) across all learning calls, and never renumbered. The
    vocabulary of ``kind="str"`` and ``kind="bytes"`` is held by a core
    encoder (``StringLabelEncoder``/``BytesLabelEncoder``, see ``core``);
    ``kind="number"`` keeps numbers (ints, floats, bools) in NumPy.

    Parameters
    ----------
    kind : "str", "bytes" or "number"
        What the labels are. ``bytes`` labels may be ``bytes`` or ``bytearray``.
    unknown : "error", "learn", int or NaN
        A label not learnt, met by ``transform``: ``"error"`` raises
        ``UnknownLabelError``; ``"learn"`` learns it (``transform`` then also
        learns); an int is the code it gets (NaN with a floating dtype).
    missing : "error", int or NaN
        A missing value (``None``, a NaN float, ``pandas.NA``, ``pandas.NaT``):
        ``"error"`` raises ``MissingValueError`` with its position; an int is
        the code it gets (NaN with a floating dtype), and learning skips it.
    dtype : integer or floating dtype
        The codes' dtype: ``int64`` by default, so that chosen codes may be
        negative and codes add to other integer arrays without becoming
        floats; narrower, unsigned and floating types on request (a floating
        type holds the codes exactly up to 2**53 for float64). A chosen code
        must fit it.

    Chosen codes must not be the code of a learnt label: learning stops with
    ``ValueError`` before a label whose code would be a chosen code, or
    beyond the dtype (the labels before it stay). Input may be any iterable: lists, tuples, NumPy
    arrays, pandas Series, pyarrow arrays; one without a length (a
    generator) is read into a list first. Empty input gives empty output.
    ``len(encoder)`` is the number of labels learnt. Encoders pickle and copy.
    """

    def __init__(self, kind: str = "str", *, unknown: Code = "error", missing: Code = "error", dtype: Any = np.int64):
        if kind not in _KINDS:
            raise ValueError(f"kind must be 'str', 'bytes' or 'number', not {kind!r}")
        self._dtype = _code_dtype(dtype)
        self._kind = kind
        self._unknown = _policy("unknown", unknown, ("error", "learn"), self._dtype)
        self._missing = _policy("missing", missing, ("error",), self._dtype)
        chosen = [code % _CODE_LIMIT for code in (self._unknown, self._missing) if isinstance(code, int)]
        # What the kernels write where the policy is not a code: the highest
        # codes no choice took, which no vocabulary reaches.
        free = (code for code in range(_CODE_LIMIT - 1, 0, -1) if code not in chosen)
        self._unknown_code = self._unknown % _CODE_LIMIT if isinstance(self._unknown, int) else next(free)
        self._missing_code = self._missing % _CODE_LIMIT if isinstance(self._missing, int) else next(free)
        # How many labels the vocabulary may hold: codes stop below the first
        # chosen code not taken yet and at the top of the dtype.
        chosen_codes = [code for code in (self._unknown, self._missing) if isinstance(code, int) and code >= 0]
        self._capacity = min([_code_range(self._dtype)[1] + 1, *chosen_codes])
        self._vocabulary = _new_vocabulary(kind)

    # -- options and state ---------------------------------------------------

    @property
    def kind(self) -> str:
        """What the labels are: "str", "bytes" or "number"."""
        return self._kind

    @property
    def unknown(self) -> Code:
        """What a label not learnt becomes at encode time: "error", "learn" or its code."""
        return self._unknown

    @property
    def missing(self) -> Code:
        """What a missing value becomes: "error" or its code."""
        return self._missing

    @property
    def dtype(self) -> np.dtype:
        """The dtype of the codes."""
        return self._dtype

    @property
    def core(self) -> StringLabelEncoder | BytesLabelEncoder | None:
        """The core encoder holding the vocabulary (None for kind="number")."""
        return self._vocabulary.core

    @property
    def classes(self) -> np.ndarray:
        """The labels in code order, as a read-only array (element k has code k)."""
        return self._vocabulary.classes()

    def __len__(self) -> int:
        """The number of labels learnt."""
        return len(self._vocabulary)

    def __repr__(self) -> str:
        return (
            f"ColumnEncoder(kind={self._kind!r}, unknown={self._unknown!r}, "
            f"missing={self._missing!r}, dtype={str(self._dtype)!r})"
        )

    def __reduce__(self) -> tuple[Any, ...]:
        # The labels in code order, not the core's state: smaller, and
        # learning them again restores every code.
        options = (self._kind, self._unknown, self._missing, self._dtype.str)
        return (_restore, (options, self._vocabulary.state()))

    @classmethod
    def _restored(cls, options: Any, labels: Any) -> ColumnEncoder:
        """The encoder a pickled state describes, checked whole before it is made; ValueError if it is no state."""
        try:
            if type(options) is not tuple or len(options) != 4:
                raise ValueError(f"the options must be a tuple (kind, unknown, missing, dtype), not {options!r}")
            kind, unknown, missing, dtype = options
            encoder = cls(kind, unknown=unknown, missing=missing, dtype=dtype)
            encoder._vocabulary.restore(labels)
            encoder._check_capacity()
        except (TypeError, ValueError) as error:
            raise ValueError(f"invalid ColumnEncoder state: {error}") from None
        return encoder

    # -- learning --------------------------------------------------------------

    def partial_fit(self, seq: Iterable[Any]) -> ColumnEncoder:
        """Learns the labels of ``seq`` that are new, each with the next free code.

        A missing value is not learnt: with ``missing="error"`` learning stops
        there with ``MissingValueError`` (the labels before it stay learnt);
        with a code, it is skipped. A label of the wrong type raises
        ``TypeError`` the same way. Returns the encoder.
        """
        self._learn(self._vocabulary.prepare(seq))
        return self

    def fit(self, seq: Iterable[Any]) -> ColumnEncoder:
        """Starts a new vocabulary and learns ``seq`` into it (see ``partial_fit``)."""
        self._vocabulary = _new_vocabulary(self._kind)
        return self.partial_fit(seq)

    def update(self, other: ColumnEncoder) -> ColumnEncoder:
        """Learns the labels of another encoder of the same kind that are new, in its code order.

        Codes already given are kept, and the result is what one pass over
        this encoder's data and then the other's would give: vocabularies
        learnt from chunks in parallel merge in chunk order. Learning stops
        as ``partial_fit`` does. Returns the encoder.
        """
        if not isinstance(other, ColumnEncoder):
            raise TypeError(f"expected a ColumnEncoder, not {type(other).__name__}")
        if other.kind != self._kind:
            raise ValueError(
                f"cannot learn the labels of a ColumnEncoder of kind {other.kind!r} into one of kind {self._kind!r}"
            )
        self._learn(self._vocabulary.prepare(other.classes))
        return self

    def _learn(self, column: Any) -> None:
        first, _ = self._vocabulary.learn(column, self._missing == "error")
        self._refuse_past_capacity()
        if first >= 0 and self._missing == "error":
            raise self._missing_error(column, first)

    def _refuse_past_capacity(self) -> None:
        """Forgets the labels just learnt from the first one whose code would be a chosen
        code or beyond the dtype, and raises."""
        capacity = self._capacity
        if len(self._vocabulary) <= capacity:
            return
        label = self._vocabulary.classes()[capacity]
        self._vocabulary.keep(capacity)
        names = [name for name in ("unknown", "missing") if getattr(self, f"_{name}") == capacity]
        if names:
            why = f"the {names[0]} code ({_learnt(capacity)})"
        else:
            why = f"beyond dtype {self._dtype} (at most {capacity - 1})"
        raise ValueError(f"learning stops before {_shown(label)}, which would get code {capacity}, {why}")

    # -- encoding and decoding ------------------------------------------------

    def transform(self, seq: Iterable[Any]) -> np.ndarray:
        """The codes of the labels of ``seq``, a 1-D array of ``dtype``.

        Unknown labels and missing values are handled as ``unknown`` and
        ``missing`` say. Raises ``UnknownLabelError``, ``MissingValueError``,
        ``TypeError`` for a label of the wrong type, and ``ValueError`` when a
        chosen code is a learnt label's code or the codes do not fit ``dtype``.
        """
        column = self._vocabulary.prepare(seq)
        if self._unknown == "learn":
            self._learn(column)
        return self._encode(column)

    def fit_transform(self, seq: Iterable[Any]) -> np.ndarray:
        """``fit(seq)``, then ``transform(seq)``, reading ``seq`` once."""
        self._vocabulary = _new_vocabulary(self._kind)
        column = self._vocabulary.prepare(seq)
        self._learn(column)
        return self._encode(column)

    def _encode(self, column: Any) -> np.ndarray:
        self._check_capacity()  # the core may have learnt by itself
        codes, missing, unknown = self._vocabulary.encode(column, self._unknown_code, self._missing_code)
        self._check_codes(column, codes, missing if self._missing == "error" else 0,
                          unknown if self._unknown == "error" else 0)
        return self._as_dtype(codes, missing, unknown)

    def _as_dtype(self, codes: npt.NDArray[np.uint64], missing: int, unknown: int) -> np.ndarray:
        """The kernels' codes as `dtype`: chosen codes are stored modulo 2**64, two's complement."""
        if self._dtype.kind != "f":
            if self._dtype.itemsize == codes.dtype.itemsize and self._dtype.isnative:
                return codes.view(self._dtype)
            return codes.astype(self._dtype)
        out = codes.view(np.int64).astype(self._dtype)
        policies = ((self._unknown, self._unknown_code, unknown), (self._missing, self._missing_code, missing))
        for policy, code, count in policies:
            if count and _is_nan(policy):
                out[codes == code] = np.nan
        return out

    def _check_codes(self, column: Any, codes: np.ndarray, missing: int, unknown: int) -> None:
        """Raises for the `missing` and `unknown` items the kernels gave sentinels, where the policy is "error"."""
        if not missing and not unknown:
            return
        first_missing = _positions_of(codes, self._missing_code, 1) if missing else []
        unknowns = _positions_of(codes, self._unknown_code, _READ_FOR_NAMES) if unknown else []
        if first_missing and (not unknowns or first_missing[0] < unknowns[0]):
            raise self._missing_error(column, first_missing[0])
        raise self._unknown_error(column, unknowns, unknown, len(codes))

    def _check_capacity(self) -> None:
        """ValueError if the vocabulary holds a chosen code or codes beyond the dtype."""
        count = len(self)
        if count <= self._capacity:
            return
        for name, code in (("unknown", self._unknown), ("missing", self._missing)):
            if isinstance(code, int) and 0 <= code < count:
                raise ValueError(f"the {name} code {code} is also the code of a learnt label ({_learnt(count)})")
        limit = self._capacity - 1
        raise ValueError(f"the codes of {count} labels do not fit dtype {self._dtype} (at most {limit})")

    def _missing_error(self, column: Any, position: int) -> MissingValueError:
        item = column[0][position] if self._kind == "number" else _items_at(column, [position])[0]
        return MissingValueError(f"missing value {_shown_missing(item)} at position {position}")

    def _unknown_error(self, column: Any, read: list[int], unknown: int, count: int) -> UnknownLabelError:
        """For `unknown` unseen labels in `count` items, the first ones at the positions `read`."""
        named: dict[str, int] = {}  # repr -> first position: bytearray labels do not hash
        items = column[0][read].tolist() if self._kind == "number" else _items_at(column, read)
        for position, item in zip(read, items):
            named.setdefault(repr(str.__str__(item)) if isinstance(item, str) else repr(item), position)
        shown = [f"{label} (position {position})" for label, position in itertools.islice(named.items(), _NAMED_LABELS)]
        more = ", ..." if unknown > len(read) or len(named) > _NAMED_LABELS else ""
        return UnknownLabelError(f"labels not learnt in {unknown} of {count} items: {', '.join(shown)}{more}")

    def inverse_transform(self, codes: Any) -> npt.NDArray[np.object_]:
        """The labels of ``codes`` (any integer array or sequence), as an object array.

        A chosen ``unknown`` or ``missing`` code gives ``None``. A code no label
        has raises ``UnknownCodeError``, naming it, its position and the size
        of the vocabulary.
        """
        array = np.asarray(codes)
        if array.size == 0 and array.ndim == 1:
            return np.empty(0, dtype=object)
        if array.dtype.kind not in ("iuf" if self._dtype.kind == "f" else "iu"):
            raise TypeError(f"codes must be integers, not {array.dtype}")
        if array.ndim != 1:
            raise ValueError(f"codes must be one-dimensional, got shape {array.shape}")
        count = len(self)
        labelled = array < count if array.dtype.kind == "u" else (array >= 0) & (array < count)
        if array.dtype.kind == "f":  # codes of a floating dtype: whole numbers, or NaN where it is chosen
            labelled &= array == np.trunc(array)
            array = array.astype(np.int64) if labelled.all() else array
        if labelled.all():
            return self._vocabulary.decode(array)
        policies = (self._unknown, self._missing)
        chosen = np.isin(array, [code for code in policies if isinstance(code, int)])
        if any(map(_is_nan, policies)):
            chosen |= np.isnan(array)
        stray = ~labelled & ~chosen
        if stray.any():
            position = int(np.argmax(stray))
            raise UnknownCodeError(
                f"code {array[position]} at position {position} has no label ({_learnt(count)})"
            )
        labels = np.full(len(array), None, dtype=object)
        if labelled.any():
            labels[labelled] = self._vocabulary.decode(array[labelled].astype(np.int64, copy=False))
        return labels


# The public names are brantel's: what tracebacks, help() and pickles show.
for _public in (ColumnEncoder, MissingValueError, UnknownCodeError, UnknownLabelError):
    _public.__module__ = "brantel"


def _restore(options: Any, labels: Any) -> ColumnEncoder:
    """What a ColumnEncoder pickle calls to be loaded."""
    return ColumnEncoder._restored(options, labels)
