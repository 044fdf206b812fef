"""Learning and encoding data split in partitions, whatever engine runs them: what ``brantel.dask`` builds on.

An engine runs ``learn_partition`` where each partition is, on a copy of
the vocabulary learnt so far (the ``transport`` bytes of the encoder); the
worker sends back only the labels new to it, in order of first sight, as
the buffers of an Arrow array exported natively (``ArrowLabels``: no Python
object per label on either side). A table encoder learns a chain of
partitions one after another (``learn_after``) in an encoder of its own,
whose counts merging adds up; it travels as its
columns (``Columns``: a text column's vocabulary as Arrow buffers, with its
counts), not numbered, and the columns are merged first on the workers,
neighbours with neighbours in a tree (``combine``). The client ``merge``s the
results in partition order, so that the codes are those one pass over the
whole data in order gives, and numbers the categories once, at the end. ``map_partition`` encodes or decodes one partition by an
encoder that ``loaded`` loads once per process.
"""

from __future__ import annotations

import contextlib
import functools
import io
import pickle
from collections.abc import Iterator
from typing import Any, NamedTuple

import numpy as np

from brantel._column import ColumnEncoder, MissingValueError, UnknownCodeError, UnknownLabelError

__all__ = [
    "Columns", "Learnt", "combine", "counts", "in_partition", "learn_after", "learn_partition", "loaded",
    "map_partition", "merge", "transport",
]

# The errors that get the partition's number (exact types: others may not take a message alone).
_NAMED_ERRORS = (UnknownLabelError, MissingValueError, UnknownCodeError, ValueError, TypeError)


@contextlib.contextmanager
def in_partition(number: int | None) -> Iterator[None]:
    """Errors of the in-process encoder on one partition, with the partition named."""
    try:
        yield
    except (ValueError, TypeError) as error:
        if number is None or type(error) not in _NAMED_ERRORS:
            raise
        raise type(error)(f"partition {number}: {error}") from None


def vocabularies(encoder: Any) -> list[ColumnEncoder] | None:
    """The column encoder of an in-process ColumnEncoder, as a list (None for a table encoder)."""
    return [encoder] if isinstance(encoder, ColumnEncoder) else None


class Learnt(NamedTuple):
    """What learning one partition sends to the client."""

    labels: list[Any]  # of each column, the labels new to the vocabulary, in order of first sight
    skeleton: Any  # when there was no vocabulary yet: the partition's encoder emptied (options, kinds, features)
    whole: Any  # instead, for an encoder that counts its categories: the partition's own, counts and all
    error: Exception | None  # raised by the client once the partitions before this one are learnt
    number: int = 0  # the (first) partition it comes from, which the client's errors name


class Columns(NamedTuple):
    """What a table encoder learnt from consecutive partitions, as it travels: its columns unnumbered (a text
    column pickles its vocabulary's buffers, no categories), and the encoder without them (its features)."""

    encoder: Any  # fitted, without its columns and categories
    columns: list[Any]
    rows: int

    @classmethod
    def of(cls, encoder: Any) -> Columns:
        columns = encoder.__dict__.pop("_columns")
        encoder.__dict__.pop("_merged_later", None)
        encoder.__dict__.pop("_disposable", None)
        encoder.__dict__.pop("categories_", None)
        for column in columns:
            column.categories = column.index = None
            column.__dict__.pop("taken", None)
        return cls(encoder, columns, encoder._rows)

    def mergeable(self, other: Columns) -> bool:
        """Whether merging the other's columns after these raises nothing (else they stay apart)."""
        features = [getattr(part.encoder, "feature_names_in_", [part.encoder.n_features_in_]) for part in (self, other)]
        return list(features[0]) == list(features[1]) and all(
            theirs.size == 0
            or (mine.size == 0 and (mine.encoder is None) != (theirs.encoder is None))
            or (mine.encoder is None and theirs.encoder is None)
            or (mine.encoder is not None and theirs.encoder is not None and mine.encoder.kind == theirs.encoder.kind)
            for mine, theirs in zip(self.columns, other.columns)
        )

    def merged(self, other: Columns) -> Columns:
        """These columns with the other's learnt after them, in place (both are this process's own)."""
        from brantel.sklearn._columns import merge as merge_column  # table encoders are scikit-learn's

        columns = [merge_column(mine, theirs, self.rows) for mine, theirs in zip(self.columns, other.columns)]
        return Columns(self.encoder, columns, self.rows + other.rows)

    def fitted(self) -> Any:
        """The encoder with its columns, for ``update`` (which numbers them once), its columns not copied again."""
        self.encoder._columns, self.encoder._rows = self.columns, self.rows
        self.encoder.categories_ = [None] * len(self.columns)  # numbered by the update that takes them
        self.encoder._disposable = True
        return self.encoder


def counts(encoder: Any) -> bool:
    """Whether partitions are merged as whole encoders (table encoders, whose counts, missing values and
    numbering merging must add up), rather than as their new labels."""
    return not isinstance(encoder, ColumnEncoder)


def transport(encoder: Any) -> bytes:
    """An encoder as bytes for the workers: its column encoders pickle their labels as Arrow buffers. A fitted
    table encoder travels without its categories, which hold a str per label: each worker makes them from
    its columns' vocabularies (``_Transport``)."""
    if not counts(encoder) or "categories_" not in vars(encoder):
        return pickle.dumps(encoder, protocol=pickle.HIGHEST_PROTOCOL)
    out = io.BytesIO()
    _Transport(out, protocol=pickle.HIGHEST_PROTOCOL).dump(encoder)
    return out.getvalue()


class _Transport(pickle.Pickler):
    """Pickles a fitted table encoder with its text columns' categories left out: a column carries its
    vocabulary (Arrow buffers) and each label's category, from which ``_column_of`` makes them again; the
    encoder's categories_ are its columns', taken from them again by ``_table_of``. The bytes go from the
    client to its own workers, and are loaded as they were made, without checks."""

    def reducer_override(self, obj: Any) -> Any:
        from brantel.sklearn._base import TableEncoder  # table encoders are scikit-learn's
        from brantel.sklearn._columns import Column

        if type(obj) is Column and obj.encoder is not None and obj.categories is not None:
            state = {key: value for key, value in vars(obj).items() if key not in ("categories", "taken")}
            return _column_of, (state,)
        if isinstance(obj, TableEncoder) and isinstance(vars(obj).get("categories_"), list):
            columns = vars(obj).get("_columns", [])
            state = dict(vars(obj))
            # categories_ set apart from the columns' (by hand, say) travel as they are
            state["categories_"] = [
                None if j < len(columns) and categories is columns[j].categories else categories
                for j, categories in enumerate(state["categories_"])
            ]
            return _table_of, (type(obj), state)
        return NotImplemented


def _column_of(state: dict[str, Any]) -> Any:
    """A text column of a table encoder that travelled, its categories made from its vocabulary."""
    from brantel.sklearn._columns import Column

    column = Column.__new__(Column)
    vars(column).update(state)
    size = column.size
    categories = np.empty(size + len(column.missing_categories()), dtype=column.dtype)
    categories[column.index] = column.label_array()  # label k's category is index[k]
    categories[size:] = column.missing_categories()
    column.categories = categories
    column._lookup()
    return column


def _table_of(cls: Any, state: dict[str, Any]) -> Any:
    """A table encoder that travelled: its categories_ taken from its columns where they were theirs."""
    encoder = cls.__new__(cls)
    columns = state.get("_columns", [])
    state["categories_"] = [
        columns[j].categories if categories is None else categories for j, categories in enumerate(state["categories_"])
    ]
    vars(encoder).update(state)
    return encoder


@functools.lru_cache(maxsize=4)
def loaded(pickled: bytes) -> Any:
    """The encoder of some transport bytes, loaded once per process for all the partitions it encodes there."""
    return pickle.loads(pickled)


def partial_fit_refusal(local: Any, partition: Any, number: int) -> Exception | None:
    """Learns the partition into `local`; the error that stopped it (what was learnt before it is kept), or None."""
    try:
        with in_partition(number):
            local.partial_fit(partition)
    except (ValueError, TypeError) as failure:
        return failure
    return None


def learn_partition(partition: Any, template: bytes, number: int) -> Learnt | None:
    """Runs on a worker: learns one partition into a copy of the vocabulary so far (the template's transport
    bytes); None for an empty partition."""
    if len(partition) == 0:
        return None
    local = pickle.loads(template)
    if counts(local):
        local._merged_later = True  # numbered once merged, not here
    before = vocabularies(local)
    known = None if before is None else [len(vocabulary) for vocabulary in before]
    error = partial_fit_refusal(local, partition, number)
    if counts(local):  # None when the table encoder's first learning failed
        return Learnt([], None, Columns.of(local) if hasattr(local, "_columns") else None, error, number)
    after = vocabularies(local)
    assert after is not None
    # The new labels, exported from the vocabulary's buffers (ArrowLabels, or NumPy numbers).
    labels = [vocabulary._vocabulary.exported(count) for vocabulary, count in zip(after, known or [0] * len(after))]
    if known is not None:
        return Learnt(labels, None, None, error, number)
    for vocabulary in after:
        vocabulary.fit([])  # the labels go once, exported, not also in the encoder
    return Learnt(labels, local, None, error, number)


def learn_after(earlier: Learnt | None, partition: Any, template: bytes, number: int) -> Learnt | None:
    """Runs on a worker: learns one partition into the whole encoder that the partitions before it in a chain
    learnt (`earlier`: None for none yet), in place; what the chain learnt stops at its first error. Learning
    a worker's partitions one after another into one encoder finds most labels known rather than learning
    each partition's afresh, and leaves one encoder a chain to merge instead of one a partition."""
    if earlier is None:
        return learn_partition(partition, template, number)
    if earlier.error is not None or earlier.whole is None or len(partition) == 0:
        return earlier
    local = earlier.whole.fitted()
    local._merged_later = True
    error = partial_fit_refusal(local, partition, number)
    return Learnt([], None, Columns.of(local), error, earlier.number)


def combine(*parts: Learnt | list[Learnt] | None) -> list[Learnt]:
    """Runs on a worker: the whole encoders learnt from consecutive partitions (each one's result, or lists of
    them) merged into one result, whose merge gives what merging them in turn gives; results stay as they
    are after an error, or when merging them fails (the client then merges them in turn, and raises as it
    would). Merged so in a tree, what the client would merge alone is spread over the workers."""
    listed = [learnt for part in parts for learnt in (part if isinstance(part, list) else [part])]
    results = [learnt for learnt in listed if learnt is not None]
    merged: list[Learnt] = []
    for learnt in results:
        last = merged[-1] if merged else None
        if last is None or last.error is not None or last.whole is None or learnt.whole is None:
            merged.append(learnt)
            continue
        if not last.whole.mergeable(learnt.whole):
            merged.append(learnt)
            continue
        merged[-1] = Learnt([], None, last.whole.merged(learnt.whole), learnt.error, last.number)
    return merged


def merge(encoder: Any, learnt: Learnt) -> Any:
    """Learns one partition's new labels into the client's encoder; returns it (the first skeleton, if it had none)."""
    if learnt.whole is not None:
        return encoder.update(learnt.whole.fitted())
    if vocabularies(encoder) is None:
        if learnt.skeleton is None:
            return encoder
        encoder = learnt.skeleton
    ours = vocabularies(encoder) or []
    theirs = ours if learnt.skeleton is None else vocabularies(learnt.skeleton) or []
    for j, labels in enumerate(learnt.labels):
        if len(ours[j]) == 0 and ours[j].kind != theirs[j].kind:
            ours[j] = theirs[j]  # a column that held only missing values takes its kind from the first with a label
        if len(labels):  # none may be of another kind: a partition of only missing values guesses it
            ours[j].partial_fit(labels)
    return encoder


def _like(values: np.ndarray, partition: Any) -> Any:
    """Values for each row of a partition, as a pandas object of its shape, index and names."""
    import pandas as pd  # type: ignore[import-untyped]  # what the partitions are

    if values.ndim == 1:
        return pd.Series(values, index=partition.index, name=partition.name, dtype=values.dtype, copy=False)
    return pd.DataFrame(values, index=partition.index, columns=partition.columns, dtype=values.dtype, copy=False)


def map_partition(partition: Any, encoder: Any, decode: bool, number: int | None = None) -> Any:
    """The codes of a partition, or the labels of its codes, as a pandas object of its shape, index and names."""
    if len(partition) == 0 and counts(encoder):  # scikit-learn's table encoders refuse empty tables
        from sklearn.utils.validation import check_is_fitted, validate_data  # type: ignore[import-untyped]

        check_is_fitted(encoder)
        if not decode:  # the features are those fit saw
            validate_data(encoder, X=partition, reset=False, skip_check_array=True)
        return _like(np.empty(partition.shape, dtype=object if decode else np.dtype(encoder.dtype)), partition)
    with in_partition(number):
        # A copy of the codes: scikit-learn's decoding writes into the array it is given
        values = encoder.inverse_transform(partition.to_numpy(copy=True)) if decode else encoder.transform(partition)
    return _like(values, partition)
