"""OrdinalEncoder: a table's columns to ordinal codes, one ``ColumnEncoder`` per column."""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np

from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    assert_all_finite,
    check_is_fitted,
    validate_data,
)

from brantel._column import ColumnEncoder, MissingValueError, UnknownCodeError, UnknownLabelError, _learnt
from brantel._kinds import is_missing, kind_of, read_unlocked
from brantel._options import code_dtype, code_range, fraction, is_nan, policy, thread_count, whole
from brantel._vocabulary import repeated

__all__ = ["OrdinalEncoder"]

# The errors of a column's encoder that get the column's name (exact types:
# others may not take a message alone).
_NAMED_ERRORS = (UnknownLabelError, MissingValueError, UnknownCodeError, ValueError, TypeError)
# Tables shorter than this are encoded in the calling thread: a thread costs
# more than it saves.
_THREADED_ROWS = 1 << 16
# What inverse_transform gives for the code of the infrequent categories, as scikit-learn does.
_INFREQUENT = "infrequent_sklearn"
# With infrequent categories grouped, the column encoders number every category (more than the
# codes left after grouping): they give int64 codes, these two for unknown and missing values,
# and the chosen codes replace them once the categories are grouped.
_GROUPED_UNKNOWN, _GROUPED_MISSING = -1, -2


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
    made = cls(**{name: state[name] for name in cls._get_param_names()})
    options = made._encoder_options(made._column_options())
    encoders, count = state["encoders_"], state.get("n_features_in_")
    if type(encoders) is not list:
        raise ValueError(f"encoders_ must be a list, not {type(encoders).__name__}")
    first_of: dict[int, int] = {}  # each encoder's first feature, by identity
    for j, encoder in enumerate(encoders):
        if not isinstance(encoder, ColumnEncoder):
            raise ValueError(f"encoders_[{j}] is {type(encoder).__name__}, not a ColumnEncoder")
        first = first_of.setdefault(id(encoder), j)
        if first != j:  # learning one feature would change the other
            raise ValueError(f"encoders_[{j}] is encoders_[{first}] again: each feature has an encoder of its own")
        made_here = ColumnEncoder(encoder.kind, **options)
        if repr(encoder) != repr(made_here):  # repr: NaN codes compare equal
            raise ValueError(f"encoders_[{j}] is {encoder!r}, where the parameters make {made_here!r}")
    if count != len(encoders):
        raise ValueError(f"{len(encoders)} column encoders for n_features_in_={count!r}")
    names = state.get("feature_names_in_")
    if names is not None and (not isinstance(names, np.ndarray) or names.shape != (count,)):
        shown = f"{len(names)} names" if isinstance(names, np.ndarray) else f"a {type(names).__name__}"
        raise ValueError(f"feature_names_in_ is {shown} for n_features_in_={count!r}")
    if "_counts" not in state:
        return
    counts, rows = state["_counts"], state.get("_rows")
    if type(counts) is not list or len(counts) != len(encoders):
        raise ValueError(f"_counts must be a list of {len(encoders)} arrays, not {type(counts).__name__}")
    for j, (seen, encoder) in enumerate(zip(counts, encoders)):
        if not (isinstance(seen, np.ndarray) and seen.dtype == np.int64 and seen.ndim == 1
                and len(seen) <= len(encoder) and (seen >= 0).all()):
            raise ValueError(f"_counts[{j}] is not the counts of the {len(encoder)} categories of column {j}")
    counted = max((int(seen.sum()) for seen in counts), default=0)
    if not (isinstance(rows, int) and not isinstance(rows, bool)) or rows < counted:
        raise ValueError(f"_rows is {rows!r}, fewer than the counts")


def _table(columns: list[Any], dtype: Any) -> np.ndarray:
    """The codes table of columns: column-major, so that each column is filled by one contiguous copy."""
    return np.empty((len(columns[0]) if columns else 0, len(columns)), dtype=dtype, order="F")


def _counted(counts: np.ndarray, codes: np.ndarray, categories: int, weights: np.ndarray | None = None) -> np.ndarray:
    """`counts` of a column's categories (as many as it has now) with the categories of `codes` added
    (each `weights` times); chosen codes are not counted."""
    known = (codes >= 0) & (codes < categories)
    added = np.bincount(codes[known].astype(np.intp), None if weights is None else weights[known], minlength=categories)
    return np.pad(counts, (0, categories - len(counts))) + added.astype(np.int64)


def _grouped(mask: np.ndarray, codes: np.ndarray) -> np.ndarray:
    """Codes with the frequent categories numbered in code order and the infrequent ones after them."""
    frequent = np.cumsum(~mask) - 1
    codes_of = np.where(mask, frequent[-1] + 1, frequent)
    labelled = (codes >= 0) & (codes < len(mask))
    codes[labelled] = codes_of[codes[labelled].astype(np.intp)]
    return codes


def _features(encoder: OrdinalEncoder) -> str:
    """A fitted encoder's features, as messages show them."""
    names = getattr(encoder, "feature_names_in_", None)
    return f"{encoder.n_features_in_} unnamed" if names is None else ", ".join(map(repr, names))


def _chosen(policy: Any, codes: np.ndarray) -> np.ndarray:
    """Where `codes` hold a chosen code (NaN included); nowhere for "error"."""
    if is_nan(policy):
        return np.isnan(codes) if codes.dtype.kind == "f" else np.zeros(len(codes), dtype=bool)
    return codes == policy if isinstance(policy, int) else np.zeros(len(codes), dtype=bool)


class OrdinalEncoder(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Encodes each column of a table into ordinal codes, in order of first sight.

    A drop-in for scikit-learn's ``OrdinalEncoder``: the same parameters, with
    the same names, defaults and meanings, and the same attributes. Columns
    may hold ``str``, ``bytes`` or numbers (each column one kind, told by its
    data); the ``str`` and ``bytes`` ones are encoded by brantel's native
    encoders.

    Parameters
    ----------
    categories : "auto" or a list of array-likes
        ``"auto"``: each column's categories are learnt from the data. A list
        gives each column's categories and their codes, in the order given
        (a missing value may end it); anything else in the data is unknown.
    dtype : number type, default numpy.float64
        The dtype of the codes. Integer dtypes are the fast path; the codes
        and chosen codes must fit.
    handle_unknown : "error" or "use_encoded_value"
        A category not learnt, met by ``transform`` (and by ``fit`` with given
        ``categories``): ``"error"`` raises ``brantel.UnknownLabelError`` (a
        ``KeyError`` and ``ValueError``); ``"use_encoded_value"`` gives it
        ``unknown_value``.
    unknown_value : int, numpy.nan or None
        The code of unknown categories with ``handle_unknown="use_encoded_value"``
        (NaN only with a floating dtype); must be None otherwise.
    encoded_missing_value : int, numpy.nan or None, default numpy.nan
        The code of missing values (``None``, NaN, ``pandas.NA``, ``pandas.NaT``).
        NaN with an integer dtype, or None, refuses them with
        ``brantel.MissingValueError``.
    min_frequency : int, float or None
        Categories seen fewer than ``min_frequency`` times in ``fit`` (a float:
        that share of the rows) are infrequent: they share one code, after the
        frequent ones, and are listed in ``infrequent_categories_``.
    max_categories : int or None
        At most this many codes per column, the infrequent categories' one
        included; the rarest categories become infrequent (ties as in
        scikit-learn, by the categories' sorted order).
    n_threads : int or None
        The threads that learn and encode the table: its columns read from
        buffers are taken in threads of their own (brantel's readers release
        the interpreter lock), and each column is split over the threads left
        to it, so that one column alone gets them all; None: as many as there
        are processors. Tables of fewer than 65,536 rows are encoded in the
        calling thread. When a column
        is refused, the error of the first such column is raised; the columns
        after it may have learnt their labels meanwhile.

    Attributes
    ----------
    categories_ : list of arrays
        The categories of each column in code order (element k has code k
        when no category is infrequent).
    infrequent_categories_ : list of arrays or None
        Each column's infrequent categories (None: none), when
        ``min_frequency`` or ``max_categories`` is set.
    encoders_ : list of ColumnEncoder
        The encoder of each column.
    n_features_in_, feature_names_in_ : as scikit-learn sets them.

    What differs from scikit-learn's ``OrdinalEncoder``:

    - codes are given in order of first sight and never renumbered
      (scikit-learn sorts the categories); ``categories_`` and
      ``infrequent_categories_`` are in that order;
    - ``partial_fit`` learns chunk by chunk (not with ``min_frequency`` or
      ``max_categories``), ``update`` learns another encoder's categories,
      ``n_threads`` encodes columns, and long columns themselves, in
      parallel;
    - a missing value gets ``encoded_missing_value`` whether or not ``fit``
      saw one (scikit-learn calls one that ``fit`` did not see unknown), and
      ``categories_`` holds no entry for missing values;
    - ``encoded_missing_value=None`` refuses missing values;
    - a chosen code must not be the code of any learnt category of any
      column (scikit-learn checks ``encoded_missing_value`` only in columns
      where ``fit`` saw missing values, and does not count infrequent
      categories): learning stops before a category that would take it;
      with infrequent categories grouped, ``fit`` refuses a chosen code among
      the codes left after grouping (the infrequent ones' included);
    - numerical ``categories`` may be given in any order;
    - ``inverse_transform`` always returns an object array;
    - errors are brantel's: ``UnknownLabelError`` and ``MissingValueError``
      name the column, the labels and their positions.

    Fitting an empty table is refused, as scikit-learn estimators do;
    ``partial_fit`` and ``transform`` take empty chunks.
    """

    encoders_: list[ColumnEncoder]
    n_features_in_: int
    feature_names_in_: np.ndarray
    # With min_frequency or max_categories: each column's category counts, the rows counted,
    # and each column's infrequent categories (None: none), chosen from the counts.
    _counts: list[np.ndarray]
    _rows: int
    _infrequent: list[np.ndarray | None]

    def __init__(
        self,
        *,
        categories: Any = "auto",
        dtype: Any = np.float64,
        handle_unknown: str = "error",
        unknown_value: Any = None,
        encoded_missing_value: Any = np.nan,
        min_frequency: Any = None,
        max_categories: Any = None,
        n_threads: int | None = None,
    ) -> None:
        self.categories = categories
        self.dtype = dtype
        self.handle_unknown = handle_unknown
        self.unknown_value = unknown_value
        self.encoded_missing_value = encoded_missing_value
        self.min_frequency = min_frequency
        self.max_categories = max_categories
        self.n_threads = n_threads

    def __setstate__(self, state: Any) -> None:
        """Loads a pickled state, checked whole first: ValueError if it is not a state this class makes."""
        try:
            _check_state(type(self), state)
        except (TypeError, ValueError) as error:
            raise ValueError(f"invalid {type(self).__name__} state: {error}") from None
        self.__dict__.clear()
        super().__setstate__(state)
        if "_counts" in state:
            self._group()

    def __getstate__(self) -> Any:
        state = dict(super().__getstate__())  # the object's own __dict__ otherwise
        state.pop("_infrequent", None)  # made again from the counts
        return state

    def save(self, path: Any) -> None:
        """Writes the transformer to ``path`` as an Arrow IPC file, which ``brantel.load`` reads back: each
        column's categories as a column of labels, the parameters in the schema's metadata. Needs pyarrow."""
        from brantel._saved import save

        save(self, path)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.categorical = True
        try:
            options = self._column_options()
        except (TypeError, ValueError):  # checked by fit
            return tags
        tags.input_tags.allow_nan = options["missing"] != "error"
        if options["dtype"] != np.float64:
            tags.transformer_tags.preserves_dtype = []
        return tags

    # -- options and input -------------------------------------------------------

    def _column_options(self) -> dict[str, Any]:
        """The ColumnEncoder options the parameters ask for; errors for bad ones."""
        dtype = code_dtype(self.dtype)
        if self.handle_unknown not in ("error", "use_encoded_value"):
            raise ValueError(
                f"handle_unknown must be 'error' or 'use_encoded_value', got {self.handle_unknown!r}"
            )
        if self.handle_unknown == "use_encoded_value":
            unknown = policy("unknown_value", self.unknown_value, (), dtype)
        elif self.unknown_value is not None:
            raise TypeError(
                f"unknown_value must be None unless handle_unknown='use_encoded_value', got {self.unknown_value!r}"
            )
        else:
            unknown = "error"
        chosen = self.encoded_missing_value
        missing: Any
        if chosen is None or (is_nan(chosen) and dtype.kind != "f"):
            missing = "error"  # NaN codes need a floating dtype: missing values are refused, as scikit-learn does
        else:
            missing = policy("encoded_missing_value", chosen, (), dtype)
        if not (self.categories == "auto" if isinstance(self.categories, str) else isinstance(self.categories, list)):
            raise ValueError(
                f"categories must be 'auto' or a list of array-likes, one per column, got {self.categories!r}"
            )
        self._threads()  # checked with the other parameters
        return {"unknown": unknown, "missing": missing, "dtype": dtype}

    def _encoder_options(self, options: dict[str, Any]) -> dict[str, Any]:
        """The options of the column encoders: the parameters', or, when infrequent categories are
        grouped, int64 codes with their own codes for unknown and missing values (see _finished)."""
        if not self._grouping():
            return options
        return {
            "unknown": "error" if options["unknown"] == "error" else _GROUPED_UNKNOWN,
            "missing": "error" if options["missing"] == "error" else _GROUPED_MISSING,
            "dtype": np.dtype(np.int64),
        }

    def _finished(self, j: int, codes: np.ndarray, options: dict[str, Any]) -> np.ndarray:
        """Column j's codes as the parameters ask: grouped, with the chosen codes, in their dtype."""
        masks = self.__dict__.get("_infrequent")
        if masks is None:
            return codes
        if masks[j] is not None:
            codes = _grouped(masks[j], codes)
        out = codes.astype(options["dtype"])
        for code, chosen in ((_GROUPED_UNKNOWN, options["unknown"]), (_GROUPED_MISSING, options["missing"])):
            if chosen != "error":
                out[codes == code] = chosen
        return out

    def _check_grouped_codes(self, options: dict[str, Any]) -> None:
        """After grouping, the chosen codes must not be a category's and the codes must fit the dtype."""
        low, high = code_range(options["dtype"])
        for j, (encoder, mask) in enumerate(zip(self.encoders_, self._infrequent)):
            count = len(encoder) if mask is None else int(np.count_nonzero(~mask)) + 1
            codes = f"codes 0 to {count - 1} after grouping" if count else "no codes"
            for name, chosen in (("unknown_value", options["unknown"]), ("encoded_missing_value", options["missing"])):
                if isinstance(chosen, int) and 0 <= chosen < count:
                    raise ValueError(f"column {self._name(j)}: {name}={chosen} is the code of a category ({codes})")
            if count - 1 > high:
                raise ValueError(f"column {self._name(j)}: {codes} do not fit dtype {options['dtype']} (at most {high})")

    def _grouping(self) -> bool:
        """Whether infrequent categories are grouped; errors for bad min_frequency and max_categories."""
        least, most = self.min_frequency, self.max_categories
        if least is not None and not (whole(least) and least >= 1 or fraction(least)):
            raise ValueError(f"min_frequency must be None, an int >= 1 or a float in (0, 1), got {least!r}")
        if most is not None and not (whole(most) and most >= 1):
            raise ValueError(f"max_categories must be None or an int >= 1, got {most!r}")
        return least is not None or most is not None

    def _threads(self) -> int:
        """The threads that n_threads asks for, as ColumnEncoder counts them."""
        return thread_count(self.n_threads)

    def _each_column(
        self, work: Callable[[int, Any, int], Any], columns: list[Any], table: np.ndarray | None = None
    ) -> None:
        """work(j, column, threads) for each column, its errors naming it: long tables have their
        columns in threads, and each column the threads left to read it on (n_threads in all).
        With a table, column j of the table gets the codes work returns for column j."""
        total = self._threads()
        # Object columns are read holding the lock: threads would only take turns at it.
        unlocked = [j for j, column in enumerate(columns) if read_unlocked(column)]
        threads = min(len(unlocked), total)
        if threads < 2 or len(columns[0]) < _THREADED_ROWS:
            threads = 1
        each = max(1, total // threads)  # a column's own threads: one column alone gets them all

        def one(j: int) -> None:
            with self._in_column(j):
                result = work(j, columns[j], each)
            if table is not None:
                table[:, j] = result

        if threads == 1:
            for j in range(len(columns)):
                one(j)
            return
        with ThreadPoolExecutor(threads) as pool:
            running: dict[int, Future[None]] = {j: pool.submit(one, j) for j in unlocked}
            for j in range(len(columns)):
                if j not in running:  # meanwhile, in this thread
                    done: Future[None] = Future()
                    running[j] = done
                    try:
                        one(j)
                        done.set_result(None)
                    except Exception as error:  # noqa: BLE001 - raised in column order below
                        done.set_exception(error)
            for j in range(len(columns)):
                running[j].result()  # the first refused column's error

    def _columns(self, X: Any, *, reset: bool, min_samples: int) -> list[Any]:
        """The columns of X, checked against what fit saw: a DataFrame's as Series."""
        if hasattr(X, "iloc") and hasattr(X, "columns"):
            validate_data(self, X, reset=reset, skip_check_array=True)
            if reset:
                for axis, (what, least) in enumerate((("sample", min_samples), ("feature", 1))):
                    if X.shape[axis] < least:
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
            self, X, reset=reset, dtype=None, ensure_all_finite="allow-nan",
            ensure_min_samples=min_samples if reset else 0,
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
        self._learn(X, start=True)
        return self

    def partial_fit(self, X: Any, y: Any = None) -> OrdinalEncoder:
        """Learns the new categories of each column of X, each with the next free code.

        The codes given before are kept. With ``min_frequency`` or
        ``max_categories``, the counts are kept too and the infrequent
        categories chosen again, so that chunks give what ``fit`` of their
        concatenation gives: the codes of the frequent categories may then change.
        """
        self._learn(X, start=False)
        return self

    def fit_transform(self, X: Any, y: Any = None) -> np.ndarray:
        """``fit(X).transform(X)``, reading each column once."""
        self._forget()
        return self._learn(X, start=True, coded=True)

    def transform(self, X: Any) -> np.ndarray:
        """The codes of X: an array of ``dtype``, one column per column of X."""
        check_is_fitted(self)
        options = self._column_options()
        columns = self._columns(X, reset=False, min_samples=0)
        table = _table(columns, options["dtype"])

        def encode(j: int, column: Any, threads: int) -> np.ndarray:
            codes = self._encoder_for(j, column, learning=False, threads=threads).transform(column)
            return self._finished(j, codes, options)

        self._each_column(encode, columns, table)
        return table

    def update(self, other: OrdinalEncoder) -> OrdinalEncoder:
        """Learns the categories of another fitted OrdinalEncoder, each column's in its code order.

        Codes given before are kept; the result is what learning the other's
        data after this encoder's would give (``partial_fit`` of each chunk in
        turn), so encoders fitted on chunks in parallel merge in chunk order.
        The features must match. Returns the encoder.
        """
        if not isinstance(other, OrdinalEncoder):
            raise TypeError(f"expected an OrdinalEncoder, not {type(other).__name__}")
        check_is_fitted(other)
        options = self._column_options()
        grouping = self._grouping()
        if grouping and "_counts" not in other.__dict__:
            raise ValueError(
                "with min_frequency or max_categories, update needs the other encoder's counts: "
                "fit it with min_frequency or max_categories too"
            )
        if hasattr(self, "encoders_"):
            theirs, mine = _features(other), _features(self)
            if theirs != mine:
                raise ValueError(f"the other encoder's features ({theirs}) are not this encoder's ({mine})")
        else:
            self.n_features_in_ = other.n_features_in_
            if hasattr(other, "feature_names_in_"):
                self.feature_names_in_ = other.feature_names_in_
            self.encoders_ = self._new_encoders([encoder.classes for encoder in other.encoders_], options)
        if grouping and "_counts" not in self.__dict__:
            self._counts, self._rows = [np.zeros(0, np.int64) for _ in self.encoders_], 0
        for j, encoder in enumerate(other.encoders_):
            with self._in_column(j):
                codes = self._learn_column(j, encoder.classes, coded=grouping)
            if grouping:  # the other's counts, under this encoder's codes
                assert codes is not None
                self._counts[j] = _counted(self._counts[j], codes, len(self.encoders_[j]), other._counts[j])
        if grouping:
            self._rows += other._rows
            self._group()
            self._check_grouped_codes(options)
        return self

    def _forget(self) -> None:
        for name in ("encoders_", "n_features_in_", "feature_names_in_", "_counts", "_rows", "_infrequent"):
            self.__dict__.pop(name, None)

    def _learn(self, X: Any, *, start: bool, coded: bool = False) -> Any:
        """Learns each column of X (the encoders are made at the first call); with coded, returns the codes."""
        options = self._column_options()
        grouping = self._grouping()
        reset = not hasattr(self, "encoders_")
        columns = self._columns(X, reset=reset, min_samples=1 if start else 0)
        if reset:
            # Kept even if learning is refused, with the labels before the refusal, as ColumnEncoder keeps them.
            self.encoders_ = self._new_encoders(columns, options)
        if grouping and "_counts" not in self.__dict__:
            self._counts = [np.zeros(0, np.int64) for _ in columns]
            self._rows = 0
        # Grouped codes are known once every column is learnt: the table is filled then.
        table = _table(columns, options["dtype"]) if coded else None
        kept: list[Any] = [None] * len(columns)  # the codes to count

        def learn(j: int, column: Any, threads: int) -> np.ndarray | None:
            kept[j] = self._learn_column(j, column, coded=coded or grouping, threads=threads)
            return kept[j]

        self._each_column(learn, columns, None if grouping else table)
        if grouping:  # once every column is learnt: a refused chunk is not counted
            for j, encoder in enumerate(self.encoders_):
                self._counts[j] = _counted(self._counts[j], kept[j], len(encoder))
            self._rows += len(columns[0]) if columns else 0
            self._group()
            self._check_grouped_codes(options)
            if table is not None:
                for j in range(len(columns)):
                    table[:, j] = self._finished(j, kept[j], options)
        return table

    def _new_encoders(self, columns: list[Any], options: dict[str, Any] | None = None) -> list[ColumnEncoder]:
        """An encoder per column, of the kind its data tells (made again when a later chunk tells
        it better); with given categories, they are learnt."""
        options = self._encoder_options(options or self._column_options())
        if isinstance(self.categories, str):
            encoders = []
            for j, column in enumerate(columns):
                with self._in_column(j):
                    encoders.append(ColumnEncoder(kind_of(column) or "str", **options))
            return encoders
        if len(self.categories) != len(columns):
            raise ValueError("Shape mismatch: if categories is an array, it has to be of shape (n_features,).")
        return [self._given(j, given, options) for j, given in enumerate(self.categories)]

    def _given(self, j: int, given: Any, options: dict[str, Any]) -> ColumnEncoder:
        """The encoder of column j, with the categories given for it."""
        labels = list(given)
        if labels and is_missing(labels[-1]):
            labels.pop()  # the missing values' place: they get encoded_missing_value
        with self._in_column(j):
            if any(map(is_missing, labels)):
                raise ValueError(f"a missing value may only end the given categories, got {labels!r}")
            kind = kind_of(np.asarray(labels, dtype=object)) or "str"
            encoder = ColumnEncoder(kind, **options).fit(labels)
            if len(encoder) != len(labels):
                raise ValueError(f"in the given categories, {repeated(labels)}")
        return encoder

    def _encoder_for(self, j: int, column: Any, learning: bool, threads: int = 1) -> ColumnEncoder:
        """Column j's encoder, to read this column on `threads` threads; while it has learnt
        nothing, one of the kind this column tells."""
        encoder = self.encoders_[j]
        if len(encoder) == 0 and isinstance(self.categories, str):
            kind = kind_of(column)
            if kind is not None and kind != encoder.kind:
                encoder = ColumnEncoder(kind, unknown=encoder.unknown, missing=encoder.missing, dtype=encoder.dtype)
                if learning:
                    self.encoders_[j] = encoder
        encoder._threads = threads  # for this call: its pickled n_threads stays 1
        return encoder

    def _learn_column(self, j: int, column: Any, *, coded: bool, threads: int = 1) -> np.ndarray | None:
        """Learns column j (given categories: checks it for unknown ones); with coded, its codes."""
        encoder = self._encoder_for(j, column, learning=True, threads=threads)
        if isinstance(self.categories, str):
            if not coded:
                encoder.partial_fit(column)
                return None
            return encoder.fit_transform(column) if len(encoder) == 0 else encoder.partial_fit(column).transform(column)
        if coded or self.handle_unknown == "error":
            return encoder.transform(column)
        return None

    def _group(self) -> None:
        """Which categories of each column are infrequent, from the counts, as scikit-learn decides."""
        self._infrequent = [
            self._infrequent_mask(encoder, counts) for encoder, counts in zip(self.encoders_, self._counts)
        ]

    def _infrequent_mask(self, encoder: ColumnEncoder, counts: np.ndarray) -> np.ndarray | None:
        count = len(encoder)
        counts = np.pad(counts, (0, count - len(counts)))
        least, most = self.min_frequency, self.max_categories
        if least is None:
            mask = np.zeros(count, dtype=bool)
        else:
            mask = counts < (least if whole(least) else least * self._rows)
        if most is not None and most < count - np.count_nonzero(mask) + 1:
            if most == 1:
                mask[:] = True
            else:
                # scikit-learn's tie-break: categories in sorted order (given ones in their order), the
                # later of two equally rare ones stays frequent.
                given = not isinstance(self.categories, str)
                ordered = np.arange(count) if given else np.argsort(encoder.classes, kind="stable")
                rarest = ordered[np.argsort(counts[ordered], kind="stable")[: count - (most - 1)]]
                mask[rarest] = True
        return mask if mask.any() else None

    def inverse_transform(self, X: Any) -> np.ndarray:
        """The categories of a table of codes, as an object array.

        As in scikit-learn: None for the unknown code, NaN for the missing
        values' code, ``"infrequent_sklearn"`` for the infrequent categories' code.
        """
        check_is_fitted(self)
        codes = np.asarray(X)
        if codes.ndim != 2 or codes.shape[1] != len(self.encoders_):
            raise ValueError(f"expected codes of shape (n, {len(self.encoders_)}), got shape {codes.shape}")
        masks = self.__dict__.get("_infrequent")
        options = self._column_options()
        labels = np.empty(codes.shape, dtype=object)
        for j, encoder in enumerate(self.encoders_):
            with self._in_column(j):
                if masks is None:
                    labels[:, j] = self._decoded(encoder, codes[:, j])
                else:
                    labels[:, j] = self._decoded_grouped(encoder, masks[j], codes[:, j], options)
        return labels

    @staticmethod
    def _decoded(encoder: ColumnEncoder, codes: np.ndarray) -> np.ndarray:
        """One column's labels; NaN for the missing code (also where it is the unknown code, as in scikit-learn)."""
        labels = encoder.inverse_transform(codes)
        missing = encoder.missing
        if missing != "error":
            labels[np.isnan(codes) if is_nan(missing) else codes == missing] = np.nan
        return labels

    @staticmethod
    def _decoded_grouped(
        encoder: ColumnEncoder, mask: np.ndarray | None, codes: np.ndarray, options: dict[str, Any]
    ) -> np.ndarray:
        """One column's labels from codes given after grouping (as _decoded otherwise): the codes of the
        frequent categories, then the infrequent ones' code, then the chosen codes."""
        missing = _chosen(options["missing"], codes)
        unknown = _chosen(options["unknown"], codes) & ~missing
        count = len(encoder) if mask is None else int(np.count_nonzero(~mask)) + 1
        rest = ~missing & ~unknown
        whole = rest & (codes >= 0) & (codes < count) & (codes == np.trunc(codes))
        stray = rest & ~whole
        if stray.any():
            position = int(np.argmax(stray))
            known = f"codes 0 to {count - 1}, {count - 1} for the infrequent ones" if mask is not None else _learnt(count)
            raise UnknownCodeError(f"code {codes[position]} at position {position} has no category ({known})")
        labels = np.full(len(codes), None, dtype=object)
        labels[missing] = np.nan
        found = codes[whole].astype(np.intp)
        if mask is None:
            labels[whole] = encoder.inverse_transform(found)
            return labels
        infrequent = found == count - 1
        named = np.full(len(found), _INFREQUENT, dtype=object)
        named[~infrequent] = encoder.inverse_transform(np.flatnonzero(~mask)[found[~infrequent]])
        labels[whole] = named
        return labels

    @property
    def categories_(self) -> list[np.ndarray]:
        """The categories of each column in code order (read-only arrays)."""
        return [encoder.classes for encoder in self.encoders_]

    @property
    def infrequent_categories_(self) -> list[np.ndarray | None]:
        """Each column's infrequent categories, in code order (None: none); with min_frequency or max_categories."""
        masks = self.__dict__.get("_infrequent")
        if masks is None:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute 'infrequent_categories_': "
                "it is set by fit when min_frequency or max_categories is"
            )
        return [None if mask is None else encoder.classes[mask] for encoder, mask in zip(self.encoders_, masks)]
