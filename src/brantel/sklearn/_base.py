"""What brantel's OrdinalEncoder and OneHotEncoder share: scikit-learn's learning and encoding of a
table's columns (``_fit``, ``_transform``), done column by column by ``brantel.sklearn._columns``.

The classes are scikit-learn's own with these two steps replaced, so that every parameter,
attribute, check and message past them is scikit-learn's; what the columns learnt stays in
``_columns`` (one ``Column`` each), from which ``categories_`` is numbered.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.utils._encode import _unique  # type: ignore[import-untyped]
from sklearn.utils._param_validation import StrOptions  # type: ignore[import-untyped]
from sklearn.utils.validation import validate_data  # type: ignore[import-untyped]

from brantel._options import is_nan
from brantel.sklearn._columns import (
    ORDERS,
    Column,
    Unsupported,
    check_columns,
    checked,
    each_column,
    encode,
    encode_into,
    given,
    learn_other,
    learn_text,
    merge,
    text_kind,
    values_into,
)

ORDER_CONSTRAINT = [StrOptions(set(ORDERS))]


class TableEncoder:
    """scikit-learn's ``_fit`` and ``_transform`` of its encoders, on brantel's columns.

    A subclass also derives from one of scikit-learn's encoders, after this class.
    """

    order: str = "sorted"
    n_threads: int | None
    categories: Any
    _columns: list[Column]
    _rows: int

    def __setstate__(self, state: Any) -> None:
        """Loads a pickled state, its columns checked first: ValueError if they are not what learning makes."""
        if isinstance(state, dict) and "_columns" in state:
            try:
                check_columns(state)
            except (AttributeError, TypeError, ValueError) as error:
                raise ValueError(f"invalid {type(self).__name__} state: {error}") from None
        super().__setstate__(state)  # type: ignore[misc]

    # -- the columns of a table, as scikit-learn's encoders check them ----------------------------

    def _table_columns(self, X: Any, ensure_all_finite: Any) -> tuple[list[Any], int, int] | None:
        """The columns of X: text ones as they are (brantel reads them), others checked as scikit-learn
        checks them; None for a table scikit-learn's own checks should see (no rows, say)."""
        if hasattr(X, "iloc") and getattr(X, "ndim", 0) == 2:
            if X.shape[0] == 0:
                return None
            columns = [X.iloc[:, j] for j in range(X.shape[1])]
            return [column if text_kind(column) else checked(column, ensure_all_finite) for column in columns], *X.shape
        listed, rows, features = self._check_X(X, ensure_all_finite=ensure_all_finite)  # type: ignore[attr-defined]
        return listed, rows, features

    # -- learning ------------------------------------------------------------------------------------

    def _fit(
        self,
        X: Any,
        handle_unknown: str = "error",
        ensure_all_finite: Any = True,
        return_counts: bool = False,
        return_and_ignore_missing_for_infrequent: bool = False,
    ) -> dict[str, Any]:
        pending = self.__dict__.pop("_pending", None)  # ("chunk", None) or ("merge", other): keep learning
        if not isinstance(self.categories, str):
            return self._scikit_fit(
                X, handle_unknown, ensure_all_finite, return_counts, return_and_ignore_missing_for_infrequent
            )
        self._check_infrequent_enabled()  # type: ignore[attr-defined]
        continuing = pending is not None and hasattr(self, "_columns")
        if pending is not None and pending[0] == "merge":
            self._merge(pending[1])
        else:
            validate_data(self, X=X, reset=not continuing, skip_check_array=True)
            table = self._table_columns(X, ensure_all_finite)
            if table is None:  # scikit-learn's checks raise, or learn nothing
                if continuing:
                    return self._numbered(return_counts, return_and_ignore_missing_for_infrequent)
                return self._scikit_fit(
                    X, handle_unknown, ensure_all_finite, return_counts, return_and_ignore_missing_for_infrequent
                )
            columns, rows, features = table
            self.n_features_in_ = features
            one_pass = self.__dict__.get("_one_pass")
            self._learn(columns, rows, ensure_all_finite, continuing, one_pass is not None and one_pass[0] is X)
        return self._numbered(return_counts, return_and_ignore_missing_for_infrequent)

    def _scikit_fit(self, X: Any, *options: Any) -> dict[str, Any]:
        """scikit-learn's own _fit (given categories, tables its checks refuse), then columns from its categories_."""
        output = super()._fit(X, *options)  # type: ignore[misc]
        self._columns = [given(categories, None) for categories in self.categories_]
        self._rows = output["n_samples"]
        return output

    def _learn(self, columns: list[Any], rows: int, ensure_all_finite: Any, continuing: bool, coding: bool) -> None:
        """Learns each column; with `coding`, keeps the text columns' codes for the transform of fit_transform."""
        before = self._rows if continuing else 0
        # Counts are kept for what needs them: infrequent categories and the frequency order.
        counting = self._infrequent_enabled or self.order == "frequency"  # type: ignore[attr-defined]
        priors: list[Column | None] = list(self._columns) if continuing else [None] * len(columns)

        kept: dict[int, Any] = {}

        def fresh(j: int, column: Any, threads: int, prior: Column | None = None) -> Column:
            kind = text_kind(column)
            if kind is not None and (prior is None or (prior.encoder is not None and prior.encoder.kind == kind)):
                try:
                    learnt, coded = learn_text(column, kind, prior, threads, counting, coding)
                    if coded is not None:
                        kept[j] = coded
                    return learnt
                except (Unsupported, TypeError):
                    if prior is not None:
                        raise
                column = checked(column, ensure_all_finite)  # as scikit-learn reads it, with its errors
            return learn_other(column, prior, before, self.order == "first_seen")

        def learn(j: int, column: Any, threads: int) -> Column:
            prior = priors[j]
            if prior is not None and prior.size == 0:  # missing values only so far: this chunk tells the kind
                return merge(prior, fresh(j, column, threads))
            return fresh(j, column, threads, prior)

        self._columns = each_column(learn, columns, self.n_threads)
        self._rows = before + rows
        if coding:
            self._kept = kept

    def _merge(self, other: Any) -> None:
        """Learns what another fitted encoder of this class learnt, after what this one learnt."""
        import copy

        # Columns that travelled (brantel's partitions) are the other's alone: taken as they are.
        theirs = other._columns if other.__dict__.pop("_disposable", False) else copy.deepcopy(other._columns)
        if not hasattr(self, "_columns"):
            self.n_features_in_ = other.n_features_in_
            if hasattr(other, "feature_names_in_"):
                self.feature_names_in_ = other.feature_names_in_
            self._columns, self._rows = theirs, other._rows
            return
        self._columns = [merge(mine, column, self._rows) for mine, column in zip(self._columns, theirs)]
        self._rows += other._rows

    def _numbered(self, return_counts: bool, ignore_missing: bool) -> dict[str, Any]:
        """Numbers each column's categories in the order asked for, then the infrequent ones, as scikit-learn's
        ``_fit`` returns them."""
        # Partitions learnt to be merged (brantel's partitions) are numbered again once merged: in code order.
        merged_later = bool(self.__dict__.get("_merged_later"))
        order = "first_seen" if merged_later else self.order
        for column in self._columns:
            column.number(order, labelled=not merged_later)
        self.categories_ = [column.categories for column in self._columns]
        counts = [column.category_counts() for column in self._columns]
        output: dict[str, Any] = {"n_samples": self._rows}
        if return_counts:
            output["category_counts"] = counts
        missing: dict[int, int] = {}
        if ignore_missing:
            missing = {j: len(c) - 1 for j, c in enumerate(self.categories_) if len(c) and is_nan(c[-1])}
            output["missing_indices"] = missing
        if self._infrequent_enabled:  # type: ignore[attr-defined]
            self._fit_infrequent_category_mapping(self._rows, counts, missing)  # type: ignore[attr-defined]
        return output

    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> Any:
        """``fit(X).transform(X)``, reading each text column once: its codes are kept from learning."""
        self._one_pass = [X]
        try:
            return super().fit_transform(X, y, **fit_params)  # type: ignore[misc]
        finally:
            self.__dict__.pop("_one_pass", None)
            self.__dict__.pop("_kept", None)

    # -- encoding ------------------------------------------------------------------------------------

    def _transform(
        self,
        X: Any,
        handle_unknown: str = "error",
        ensure_all_finite: Any = True,
        warn_on_unknown: bool = False,
        ignore_category_indices: Any = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        # Each category as its index, unknown items as -1.
        indices = [np.append(np.arange(len(categories)), -1) for categories in self.categories_]
        coded = self._coded(X, ensure_all_finite, np.dtype(np.int64), indices)
        if coded is None:  # categories_ set by hand, or a table scikit-learn's checks should see
            return super()._transform(  # type: ignore[misc]
                X, handle_unknown, ensure_all_finite, warn_on_unknown, ignore_category_indices
            )
        X_int, unknown, columns = coded
        if handle_unknown == "error" and unknown:
            raise self._unknown_error(columns, unknown[0], ensure_all_finite)
        if warn_on_unknown and unknown:  # scikit-learn's own encoding, for its warning
            return super()._transform(  # type: ignore[misc]
                X, handle_unknown, ensure_all_finite, warn_on_unknown, ignore_category_indices
            )
        X_mask = np.ones(X_int.shape, dtype=bool, order="F")
        for j in unknown:
            X_mask[:, j] = X_int[:, j] != -1
        self._map_infrequent_categories(X_int, X_mask, ignore_category_indices)  # type: ignore[attr-defined]
        return X_int, X_mask

    def _coded(
        self, X: Any, ensure_all_finite: Any, dtype: np.dtype, values: list[np.ndarray]
    ) -> tuple[np.ndarray, list[int], list[Any]] | None:
        """X encoded into an array of `dtype` (Fortran order): values[j][k] for an item of column j in its
        category k, values[j][-1] for an unknown one; the columns that hold unknown items, and the columns as
        read. None where the learnt columns do not number categories_ (set by hand) or for a table
        scikit-learn's checks should see."""
        learnt: Any = self.__dict__.get("_columns")
        current = learnt is not None and len(learnt) == len(self.categories_) and all(
            column.numbers(categories) for column, categories in zip(learnt, self.categories_)
        )
        table = self._table_columns(X, ensure_all_finite) if current else None
        if table is None:
            return None
        columns, rows, features = table
        validate_data(self, X=X, reset=False, skip_check_array=True)

        one_pass = self.__dict__.get("_one_pass")
        kept = self.__dict__.pop("_kept", {}) if one_pass is not None and one_pass[0] is X else {}
        out = np.empty((rows, features), dtype=dtype, order="F")

        def write(j: int, column: Any, threads: int) -> bool:
            if j in kept:  # learnt by the fit of fit_transform: its codes are kept
                codes, missing = kept[j]
                return values_into(learnt[j], column, codes, missing, 0, values[j], out[:, j])
            return encode_into(learnt[j], column, ensure_all_finite, threads, values[j], out[:, j])

        unknown = [j for j, met in enumerate(each_column(write, columns, self.n_threads)) if met]
        return out, unknown, columns

    def _unknown_error(self, columns: list[Any], j: int, ensure_all_finite: Any) -> ValueError:
        """scikit-learn's error for the unknown categories of column j."""
        found = encode(self._columns[j], columns[j], ensure_all_finite, 1) < 0
        unknown = _unique(checked(columns[j], ensure_all_finite)[found])
        return ValueError(f"Found unknown categories {unknown} in column {j} during transform")
