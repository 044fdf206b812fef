"""OrdinalEncoder: scikit-learn's, with its columns learnt and encoded by brantel, and chunk-by-chunk learning."""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.preprocessing import OrdinalEncoder as _ScikitOrdinalEncoder  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from brantel._saved import save
from brantel.sklearn._base import ORDER_CONSTRAINT, TableEncoder
from brantel.sklearn._columns import given

__all__ = ["OrdinalEncoder"]

# scikit-learn's transform itself, not wrapped for set_output: this class's own transform is.
_scikit_transform = getattr(_ScikitOrdinalEncoder.transform, "__wrapped__", _ScikitOrdinalEncoder.transform)


class OrdinalEncoder(TableEncoder, _ScikitOrdinalEncoder):
    """Encodes each column of a table into ordinal codes: scikit-learn's ``OrdinalEncoder``, faster.

    With the defaults it gives scikit-learn's output value for value: the
    same ``categories_`` (sorted, ``None`` and then NaN last), codes, dtype,
    missing and unknown values, errors and warnings, feature names and
    ``set_output``. Every parameter of scikit-learn's has its name, default
    and meaning (see its documentation); brantel adds these:

    order : "sorted", "first_seen" or "frequency", default "sorted"
        How each column's categories are numbered: sorted (scikit-learn's
        order); in order of first sight, across every ``partial_fit`` (the
        codes stay as more chunks are learnt; ``update`` and
        ``brantel.dask`` merge encoders in chunk order); or most frequent
        first, ties sorted. ``None`` and NaN come last in each.
    n_threads : int or None, default None
        The threads that learn and encode the table: long columns read from
        buffers are taken in threads of their own, each split over the
        threads left to it; None: as many as there are processors. Tables of
        fewer than 65,536 rows are encoded in the calling thread.

    Columns of ``str`` or ``bytes`` (NumPy ``U``, ``S`` and object arrays,
    pandas ``str``, object and ``Categorical`` columns) are learnt and
    encoded by brantel's native encoders; other columns (numbers, mixed
    objects) as scikit-learn takes them.

    ``partial_fit(X)`` learns another chunk; ``update(other)`` learns what
    another encoder learnt. Both renumber the categories as ``fit`` on all
    the data so far would: with ``order="first_seen"`` the codes already
    given stay, with the other orders they may change.
    """

    _parameter_constraints: dict = {
        **_ScikitOrdinalEncoder._parameter_constraints,
        "order": ORDER_CONSTRAINT,
    }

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
        order: str = "sorted",
        n_threads: int | None = None,
    ) -> None:
        super().__init__(
            categories=categories,
            dtype=dtype,
            handle_unknown=handle_unknown,
            unknown_value=unknown_value,
            encoded_missing_value=encoded_missing_value,
            min_frequency=min_frequency,
            max_categories=max_categories,
        )
        self.order = order
        self.n_threads = n_threads

    def partial_fit(self, X: Any, y: Any = None) -> OrdinalEncoder:
        """Learns the categories of another chunk X, as ``fit`` on every chunk so far would.

        The counts are kept too, so ``min_frequency`` and ``max_categories``
        choose the infrequent categories from all the chunks. With an order
        other than ``"first_seen"`` the categories are numbered again, and
        codes given before may change. The first call is ``fit``.
        """
        if not hasattr(self, "_columns"):
            return self.fit(X)
        self._given_refuse("partial_fit")
        self._pending: tuple[str, OrdinalEncoder | None] = ("chunk", None)
        return self.fit(X)

    def update(self, other: OrdinalEncoder) -> OrdinalEncoder:
        """Learns what another fitted OrdinalEncoder learnt, as though its chunks came after this one's.

        The features must match. Returns the encoder.
        """
        if not isinstance(other, OrdinalEncoder):
            raise TypeError(f"expected an OrdinalEncoder, not {type(other).__name__}")
        check_is_fitted(other)
        if not hasattr(other, "_columns"):  # its learning was refused before any column was learnt
            raise ValueError("the other encoder has learnt no columns")
        self._given_refuse("update")
        if hasattr(self, "_columns"):
            theirs = list(getattr(other, "feature_names_in_", [other.n_features_in_]))
            mine = list(getattr(self, "feature_names_in_", [self.n_features_in_]))
            if theirs != mine:
                raise ValueError(f"the other encoder's features ({theirs}) are not this encoder's ({mine})")
        self._pending = ("merge", other)
        return self.fit(None)

    def transform(self, X: Any) -> Any:
        check_is_fitted(self, "categories_")
        dtype = self._coded_dtype()
        coded = None if dtype is None else self._coded(X, "allow-nan", dtype, self._output_values)
        if coded is None:
            return _scikit_transform(self, X)
        codes, unknown, columns = coded
        if unknown and self.handle_unknown == "error":
            raise self._unknown_error(columns, unknown[0], "allow-nan")
        return codes

    transform.__doc__ = _ScikitOrdinalEncoder.transform.__doc__

    def _coded_dtype(self) -> np.dtype | None:
        """The codes' dtype; None where infrequent categories are grouped (on scikit-learn's category indices)
        or dtype is none, for scikit-learn's transform."""
        if self._infrequent_enabled:
            return None
        try:
            return np.dtype(self.dtype)
        except TypeError:
            return None

    def _output_values(self, j: int, X_int: np.ndarray) -> np.ndarray:
        """What scikit-learn's transform makes of category indices of column j (-1: unknown): its own steps."""
        X_trans = X_int.astype(self.dtype)
        if j in self._missing_indices:
            X_trans[X_int == self._missing_indices[j]] = self.encoded_missing_value
        if self.handle_unknown == "use_encoded_value":
            X_trans[X_int == -1] = self.unknown_value
        return X_trans

    def save(self, path: Any) -> None:
        """Writes the transformer to ``path`` as an Arrow IPC file, which ``brantel.load`` reads back: each
        column's categories in code order as a column of labels, the parameters in the schema's metadata.
        Needs pyarrow."""
        save(self, path)

    def _number_fitted(self) -> None:
        self._missing_indices = self._numbered(False, True)["missing_indices"]  # as fit: missing ones apart

    def _given_refuse(self, what: str) -> None:
        if not isinstance(self.categories, str):
            raise ValueError(f"{what} learns categories: it needs categories='auto'")

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        if np.dtype(self.dtype) != np.float64:  # codes of another dtype than the data's
            tags.transformer_tags.preserves_dtype = []
        return tags

    def __setstate__(self, state: Any) -> None:
        if isinstance(state, dict) and "encoders_" in state and "_columns" not in state:
            state = _from_first_releases(state)
        super().__setstate__(state)


def _from_first_releases(state: dict[str, Any]) -> dict[str, Any]:
    """The state of an encoder pickled by brantel's first releases (one ColumnEncoder per column, codes in order
    of first sight, every missing value coded as encoded_missing_value): the same codes, in this class's form."""
    encoders = state.pop("encoders_")
    counts, rows = state.pop("_counts", None), state.pop("_rows", 0)
    state.pop("_infrequent", None)
    state["order"] = "first_seen"
    if state.get("encoded_missing_value", np.nan) is None:
        state["encoded_missing_value"] = np.nan  # missing values are unknown: they had no category
        tail: list[Any] = []
    else:
        tail = [np.nan]
    columns = []
    for j, encoder in enumerate(encoders):
        categories = np.array([*encoder.classes.tolist(), *tail], dtype=object)
        column = given(categories, None)
        if counts is not None:
            column.counts = counts[j]
        columns.append(column)
    # NaN, the category their missing values now have, counted once where no count was kept
    counted = max((int(column.counts.sum()) + column.nan for column in columns), default=0)
    return OrdinalEncoder._fitted_state(state, columns, max(rows, counted))

