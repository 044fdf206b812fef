"""ColumnEncoder: one column of labels to integer codes, for what real columns hold.

The labels are held by a vocabulary (``brantel._vocabulary``): for ``str``
and ``bytes`` a core encoder of ``brantel.tarvik``, which the kernels of
``brantel._kernels`` learn into and encode with natively, missing values and
unknown labels included. This module only chooses the codes the kernels
write for them, and turns the ones that are errors into exceptions from the
returned codes, with NumPy.
"""

from __future__ import annotations

import contextlib
import itertools
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from brantel._arrow import arrow_array, arrow_kind, pyarrow
from brantel._kinds import column_of, items_at, kind_of
from brantel._options import Code, code_dtype, code_range, is_nan, policy, thread_count
from brantel._saved import Refused, expect_keys, json_value, option, save
from brantel._vocabulary import KINDS, Vocabulary, new_vocabulary, shown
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


def _shown_missing(item: Any) -> str:
    return "NaN" if isinstance(item, float) else repr(item)


def _learnt(count: int) -> str:
    if count < 2:
        return "the learnt label has code 0" if count else "no labels are learnt"
    return f"learnt labels have codes 0 to {count - 1}"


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


class ColumnEncoder:
    """Encodes one column of labels into integer codes, and back.

    ColumnEncoder(kind="str", *, unknown="error", missing="error", dtype=numpy.int64, n_threads=1)

    Codes are given in order of first sight (0 for the first distinct label,
    then 1, ...) across all learning calls, and never renumbered. The
    vocabulary of ``kind="str"`` and ``kind="bytes"`` is held by a core
    encoder (``StringLabelEncoder``/``BytesLabelEncoder``, see ``core``);
    ``kind="number"`` keeps numbers (ints, floats, bools) in NumPy.

    Parameters
    ----------
    kind : "str", "bytes" or "number"
        What the labels are. ``bytes`` labels may be ``bytes`` or ``bytearray``.
        Numbers are kept exactly (nullable integers as integers; numbers no
        NumPy type holds all exactly as Python numbers).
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
    n_threads : int or None
        How many threads a long column read from buffers (Arrow, pandas
        ``str``, polars, NumPy ``U``/``S``) is learnt and encoded on; None:
        as many as there are processors. The codes are those of one thread.

    Chosen codes must not be the code of a learnt label: learning stops with
    ``ValueError`` before a label whose code would be a chosen code, or
    beyond the dtype (the labels before it stay). Input may be any iterable: lists, tuples, NumPy
    arrays, pandas Series, pyarrow arrays; one without a length (a
    generator) is read into a list first. A set (its order is its hash
    order) and a table (a DataFrame: ``brantel.sklearn.OrdinalEncoder``
    encodes tables) are refused with ``TypeError``. Empty input gives empty output.
    ``len(encoder)`` is the number of labels learnt. Encoders pickle and copy.
    """

    def __init__(
        self,
        kind: str = "str",
        *,
        unknown: Code = "error",
        missing: Code = "error",
        dtype: Any = np.int64,
        n_threads: int | None = 1,
    ):
        if kind not in KINDS:
            raise ValueError(f"kind must be 'str', 'bytes' or 'number', not {kind!r}")
        self._dtype = code_dtype(dtype)
        self._kind = kind
        self._unknown = policy("unknown", unknown, ("error", "learn"), self._dtype)
        self._missing = policy("missing", missing, ("error",), self._dtype)
        chosen = [code % _CODE_LIMIT for code in (self._unknown, self._missing) if isinstance(code, int)]
        # What the kernels write where the policy is not a code: the highest
        # codes no choice took, which no vocabulary reaches.
        free = (code for code in range(_CODE_LIMIT - 1, 0, -1) if code not in chosen)
        self._unknown_code = self._unknown % _CODE_LIMIT if isinstance(self._unknown, int) else next(free)
        self._missing_code = self._missing % _CODE_LIMIT if isinstance(self._missing, int) else next(free)
        # How many labels the vocabulary may hold: codes stop below the first
        # chosen code not taken yet and at the top of the dtype.
        chosen_codes = [code for code in (self._unknown, self._missing) if isinstance(code, int) and code >= 0]
        self._capacity = min([code_range(self._dtype)[1] + 1, *chosen_codes])
        self._vocabulary: Vocabulary = new_vocabulary(kind)
        self.n_threads = n_threads

    # -- options and state ---------------------------------------------------

    @property
    def n_threads(self) -> int | None:
        """How many threads a long column is read on (None: as many as there are processors)."""
        return self._n_threads

    @n_threads.setter
    def n_threads(self, n_threads: int | None) -> None:
        self._threads = thread_count(n_threads)
        self._n_threads = n_threads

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

    def to_arrow(self) -> Any:
        """The labels in code order as a pyarrow array (element k has code k).

        ``large_string`` for kind "str", ``large_binary`` for "bytes", made
        from the vocabulary's own buffers in one copy, with no Python object
        per label; the numbers' type for "number". A str label holding a lone
        surrogate, which Arrow text (UTF-8) cannot hold, raises ``ValueError``.
        Needs pyarrow.
        """
        return pyarrow().array(self._vocabulary.exported())

    @classmethod
    def from_arrow(cls, array: Any, **options: Any) -> ColumnEncoder:
        """An encoder whose labels are those of an Arrow array, each with its position as code.

        ``array`` is a pyarrow array (chunked or not) or any Arrow producer (a
        polars Series): text gives kind "str", binary "bytes", numbers and
        booleans "number". ``options`` are the constructor's others. A null, a
        NaN or a repeated label raises ``ValueError``, naming it. Needs pyarrow.
        """
        array = arrow_array(array)
        encoder = cls(arrow_kind(array.type), **options)
        if array.null_count:
            position = pyarrow().compute.index(array.is_null(), True).as_py()
            raise ValueError(f"label {position} is null, a missing value")
        encoder._vocabulary.load(array.to_numpy(zero_copy_only=False) if encoder.kind == "number" else array)
        encoder._check_capacity()
        return encoder

    def save(self, path: Any) -> None:
        """Writes the encoder to ``path`` as an Arrow IPC file, which ``brantel.load`` reads back.

        Any Arrow reader (pyarrow, polars) opens it as one column of labels in
        code order, with the options in its schema's metadata; loading it runs
        no code, unlike a pickle. Needs pyarrow.
        """
        save(self, path)

    def _saved_parts(self) -> tuple[dict[str, Any], list[tuple[dict[str, Any], Any]]]:
        """What a file of this encoder holds: its document and its one column of labels, in code order."""
        options = {
            "kind": self.kind,
            "unknown": json_value(self.unknown),
            "missing": json_value(self.missing),
            "dtype": self.dtype.str,
            "n_threads": self.n_threads,
        }
        labels = ({"role": "labels", "kind": self.kind, "name": "labels"}, self._vocabulary.exported())
        return {"class": "ColumnEncoder", "options": options}, [labels]

    @classmethod
    def _from_saved(cls, document: dict[str, Any], columns: list[Any]) -> ColumnEncoder:
        """The encoder of a file's checked document and columns."""
        options, entries = document["options"], document["columns"]
        expect_keys("option", options, ("kind", "unknown", "missing", "dtype", "n_threads"))
        if "fitted" in document or len(entries) != 1 or entries[0]["role"] != "labels":
            raise Refused("a ColumnEncoder file holds one column of labels")
        if entries[0]["kind"] != options["kind"]:
            raise Refused(f"the labels are {entries[0]['kind']}, not {options['kind']}")
        given = {key: option(value) for key, value in options.items() if key != "kind"}
        return cls._loaded(options["kind"], given, columns[0], entries[0]["name"])

    @classmethod
    def _loaded(cls, kind: str, options: dict[str, Any], labels: Any, name: str) -> ColumnEncoder:
        """An encoder of `labels`, a saved column named `name`, in code order."""
        encoder = cls(kind, **options)
        try:
            encoder._vocabulary.load(labels.to_numpy(zero_copy_only=False) if kind == "number" else labels)
            encoder._check_capacity()
        except ValueError as error:
            raise Refused(f"column {name!r}: {error}") from None
        return encoder

    def __repr__(self) -> str:
        threads = "" if self._n_threads == 1 else f", n_threads={self._n_threads!r}"
        return (
            f"ColumnEncoder(kind={self._kind!r}, unknown={self._unknown!r}, "
            f"missing={self._missing!r}, dtype={str(self._dtype)!r}{threads})"
        )

    def __reduce__(self) -> tuple[Any, ...]:
        # The labels in code order, not the core's state: smaller, and
        # learning them again restores every code.
        options: tuple[Any, ...] = (self._kind, self._unknown, self._missing, self._dtype.str)
        if self._n_threads != 1:
            options += (self._n_threads,)
        return (_restore, (options, self._vocabulary.state()))

    @classmethod
    def _restored(cls, options: Any, labels: Any) -> ColumnEncoder:
        """The encoder a pickled state describes, checked whole before it is made; ValueError if it is no state."""
        try:
            if type(options) is not tuple or len(options) not in (4, 5):
                raise ValueError(
                    f"the options must be a tuple (kind, unknown, missing, dtype[, n_threads]), not {options!r}"
                )
            kind, unknown, missing, dtype, *threads = options
            encoder = cls(kind, unknown=unknown, missing=missing, dtype=dtype, n_threads=threads[0] if threads else 1)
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
        with self._reading(seq) as column:
            self._learn(column)
        return self

    def fit(self, seq: Iterable[Any]) -> ColumnEncoder:
        """Starts a new vocabulary and learns ``seq`` into it (see ``partial_fit``)."""
        seq = column_of(seq)
        self._vocabulary = new_vocabulary(self._kind)
        return self.partial_fit(seq)

    @contextlib.contextmanager
    def _reading(self, seq: Iterable[Any]) -> Iterator[Any]:
        """The input as the vocabulary reads it, once it is known to be a column. Before any label
        is learnt, a label of the wrong type in a column whose data tells another kind names that kind."""
        sized = column_of(seq)
        fresh = len(self._vocabulary) == 0
        try:
            yield self._vocabulary.prepare(sized)
        except TypeError as error:
            try:
                told = kind_of(sized)
            except (TypeError, ValueError):
                told = None
            if not fresh or told is None or told == self._kind:
                raise
            holds = "numbers" if told == "number" else told
            raise TypeError(f'{error}: this column holds {holds}, which kind="{told}" encodes') from None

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
        self._learn(self._vocabulary.prepare(other._vocabulary.exported()))
        return self

    def _learn(self, column: Any) -> int:
        """Learns a prepared column; how many missing values it met."""
        first, met = self._vocabulary.learn(column, self._missing == "error", self._threads)
        self._refuse_past_capacity()
        if first >= 0 and self._missing == "error":
            raise self._missing_error(column, first)
        return met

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
        raise ValueError(f"learning stops before {shown(label)}, which would get code {capacity}, {why}")

    # -- encoding and decoding ------------------------------------------------

    def transform(self, seq: Iterable[Any]) -> np.ndarray:
        """The codes of the labels of ``seq``, a 1-D array of ``dtype``.

        Unknown labels and missing values are handled as ``unknown`` and
        ``missing`` say. Raises ``UnknownLabelError``, ``MissingValueError``,
        ``TypeError`` for a label of the wrong type, and ``ValueError`` when a
        chosen code is a learnt label's code or the codes do not fit ``dtype``.
        """
        with self._reading(seq) as column:
            if self._unknown == "learn":
                return self._learn_encode(column)
            return self._encode(column)

    def fit_transform(self, seq: Iterable[Any]) -> np.ndarray:
        """``fit(seq)``, then ``transform(seq)``, in one pass over ``seq``."""
        seq = column_of(seq)
        self._vocabulary = new_vocabulary(self._kind)
        with self._reading(seq) as column:
            return self._learn_encode(column)

    def _learn_encode(self, column: Any) -> np.ndarray:
        """Learns the column and encodes it in one pass: what _learn and then _encode give."""
        return self._learn_encode_counted(column)[0]

    def _learn_encode_counted(self, column: Any, out: np.ndarray | None = None) -> tuple[np.ndarray, int]:
        """_learn_encode's codes, and how many missing values the column held; the kernels' codes are written
        into `out` where it is given (a uint64 array of the column's length)."""
        codes, first, missing = self._vocabulary.learn_encode(
            column, self._missing == "error", self._missing_code, self._threads, out
        )
        self._refuse_past_capacity()
        if first >= 0 and self._missing == "error":
            raise self._missing_error(column, first)
        return self._as_dtype(codes, missing, 0), missing

    def _encode(self, column: Any) -> np.ndarray:
        return self._encode_counted(column)[0]

    def _encode_counted(self, column: Any, out: np.ndarray | None = None) -> tuple[np.ndarray, int, int]:
        """The codes of a prepared column, and how many of its items were missing and unknown; the kernels'
        codes are written into `out` where it is given (a uint64 array of the column's length)."""
        self._check_capacity()  # the core may have learnt by itself
        codes, missing, unknown = self._vocabulary.encode(
            column, self._unknown_code, self._missing_code, self._threads, out
        )
        self._check_codes(column, codes, missing if self._missing == "error" else 0,
                          unknown if self._unknown == "error" else 0)
        return self._as_dtype(codes, missing, unknown), missing, unknown

    def _as_dtype(self, codes: npt.NDArray[np.uint64], missing: int, unknown: int) -> np.ndarray:
        """The kernels' codes as `dtype`: chosen codes are stored modulo 2**64, two's complement."""
        if self._dtype.kind != "f":
            if self._dtype.itemsize == codes.dtype.itemsize and self._dtype.isnative:
                return codes.view(self._dtype)
            return codes.astype(self._dtype)
        out = codes.view(np.int64).astype(self._dtype)
        policies = ((self._unknown, self._unknown_code, unknown), (self._missing, self._missing_code, missing))
        for policy, code, count in policies:
            if count and is_nan(policy):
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
        item = items_at(column.source if self._kind == "number" else column, [position])[0]
        return MissingValueError(f"missing value {_shown_missing(item)} at position {position}")

    def _unknown_error(self, column: Any, read: list[int], unknown: int, count: int) -> UnknownLabelError:
        """For `unknown` unseen labels in `count` items, the first ones at the positions `read`."""
        named: dict[str, int] = {}  # repr -> first position: bytearray labels do not hash
        items = column.values[read].tolist() if self._kind == "number" else items_at(column, read)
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
        if any(map(is_nan, policies)):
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
