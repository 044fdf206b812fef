"""What brantel's OrdinalEncoder and OneHotEncoder share: scikit-learn's learning and encoding of a
table's columns (``_fit``, ``_transform``), done column by column by ``brantel.sklearn._columns``.

The classes are scikit-learn's own with these two steps replaced, so that every parameter,
attribute, check and message past them is scikit-learn's; what the columns learnt stays in
``_columns`` (one ``Column`` each), from which ``categories_`` is numbered.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any

import numpy as np
from sklearn.utils._encode import _unique  # type: ignore[import-untyped]
from sklearn.utils._param_validation import StrOptions  # type: ignore[import-untyped]
from sklearn.utils.validation import validate_data  # type: ignore[import-untyped]

from brantel._arrow import pyarrow
from brantel._column import ColumnEncoder
from brantel._options import is_nan
from brantel._saved import Refused, expect_keys, json_value, option
from brantel.sklearn._columns import (
    ORDERS,
    Column,
    Unsupported,
    check_columns,
    checked,
    codes_in,
    each_column,
    encode,
    encode_into,
    given,
    learn_other,
    learn_text,
    merge,
    saved_column,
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
        """Loads a pickled state, its columns checked first: ValueError if they are not what learning makes. A
        state of columns alone (a saved file's) has scikit-learn's fitted attributes made from them."""
        if isinstance(state, dict) and "_columns" in state and "categories_" not in state:
            try:
                state = self._fitted_state(state, state.pop("_columns"), state.pop("_rows"))
            except (TypeError, ValueError) as error:
                raise ValueError(f"invalid {type(self).__name__} state: {error}") from None
        if isinstance(state, dict) and "_columns" in state:
            try:
                check_columns(state)
            except (AttributeError, TypeError, ValueError) as error:
                raise ValueError(f"invalid {type(self).__name__} state: {error}") from None
        super().__setstate__(state)  # type: ignore[misc]

    # -- saved files ------------------------------------------------------------------------------------

    def _saved_parts(self) -> tuple[dict[str, Any], list[tuple[dict[str, Any], Any]]]:
        """What a file of this transformer holds: its document, each column's categories in code order
        (missing ones apart), and their counts where it groups or orders by them."""
        params = self.get_params(deep=False)  # type: ignore[attr-defined]
        name = type(self).__name__
        if not isinstance(params["categories"], str):
            raise ValueError(f"an {name} with given categories is not saved: give them again to a new one")
        for key in ("drop", "feature_name_combiner"):  # OneHotEncoder's: a per-feature array, a callable
            if params.get(key) is not None and not isinstance(params[key], str):
                raise ValueError(f"an {name} with {key} given as {type(params[key]).__name__} is not saved")
        # The dtype by name, loaded as NumPy's type of it: np.float64, the default, is given back as itself.
        params["dtype"] = np.dtype(params["dtype"]).name
        document: dict[str, Any] = {
            "class": name,
            "options": {key: json_value(value) for key, value in params.items()},
        }
        if not hasattr(self, "_columns"):
            return document, []
        names = getattr(self, "feature_names_in_", None)
        fitted: dict[str, Any] = {"n_features_in_": self.n_features_in_}
        fitted["feature_names_in_"] = None if names is None else [str(name) for name in names]
        fitted["missing"] = [[column.none, column.nan] for column in self._columns]
        fitted["dtypes"] = [column.dtype.str for column in self._columns]  # of the categories
        columns: list[tuple[dict[str, Any], Any]] = []
        for j, column in enumerate(self._columns):
            label = f"x{j}" if names is None else str(names[j])
            if column.encoder is not None:
                kind = column.encoder.kind
                labels: Any = pyarrow().array(column.encoder._vocabulary.exported()).take(np.argsort(column.index))
            else:
                kind, labels = "number", np.array(column.categories[: column.size].tolist())
                if labels.dtype.kind not in "biuf":
                    raise ValueError(f"column {label!r} holds objects that are neither text nor numbers: it is not saved")
            columns.append(({"role": "labels", "kind": kind, "name": label}, labels))
        fitted["rows"] = self._rows
        if self._saves_counts():
            for j, column in enumerate(self._columns):
                counts = column.category_counts()[: column.size]
                columns.append(({"role": "counts", "kind": "counts", "name": f"{columns[j][0]['name']} counts"}, counts))
        document["fitted"] = fitted
        return document, columns

    def _saves_counts(self) -> bool:
        """Whether a file of this transformer holds its counts: it groups infrequent categories or orders by frequency."""
        grouped = self.min_frequency is not None or self.max_categories is not None  # type: ignore[attr-defined]
        return grouped or self.order == "frequency"

    @classmethod
    def _from_saved(cls, document: dict[str, Any], columns: list[Any]) -> Any:
        """The transformer of a file's checked document and columns, through its own checks of a state."""
        options, entries = document["options"], document["columns"]
        expect_keys("parameter", options, sorted(cls._get_param_names()))  # type: ignore[attr-defined]
        params = {key: option(value) for key, value in options.items()}
        try:
            params["dtype"] = np.dtype(params["dtype"]).type
        except TypeError:
            raise Refused(f"dtype {params['dtype']!r} is no NumPy type") from None
        made = cls(**params)
        made._validate_params()  # type: ignore[attr-defined]  # scikit-learn's checks of them, as in fit
        state: dict[str, Any] = dict(params)
        if "fitted" not in document:
            if entries:
                raise Refused(f"an {cls.__name__} not fitted holds no columns")
        else:
            state.update(made._saved_fitted(document["fitted"], entries, columns))
        fresh = cls.__new__(cls)
        fresh.__setstate__(state)  # the class's own checks of the whole
        return fresh

    def _saved_fitted(self, fitted: Any, entries: list[dict[str, Any]], columns: list[Any]) -> dict[str, Any]:
        """The fitted attributes of a state, from a file's, for this transformer's parameters."""
        counted = self._saves_counts()
        wanted = ["n_features_in_", "feature_names_in_", "missing", "rows", "dtypes"]
        expect_keys("fitted attribute", fitted, wanted)
        count, names, missing = fitted["n_features_in_"], fitted["feature_names_in_"], fitted["missing"]
        if not isinstance(count, int) or isinstance(count, bool) or count < 1:
            raise Refused(f"n_features_in_ is {count!r}, not a count of columns")
        roles = ["labels"] * count + (["counts"] * count if counted else [])
        if [entry["role"] for entry in entries] != roles:
            raise Refused(f"the columns' roles are {[entry['role'] for entry in entries]}, not {roles}")
        if names is not None and (not isinstance(names, list) or len(names) != count
                                  or not all(isinstance(name, str) for name in names)):
            raise Refused(f"feature_names_in_ is {names!r}, not {count} names")
        if not (isinstance(missing, list) and len(missing) == count and all(
                isinstance(pair, list) and len(pair) == 2 and all(type(n) is int and n >= 0 for n in pair)
                for pair in missing)):
            raise Refused(f"missing is {missing!r}, not {count} pairs of counts")
        dtypes = fitted["dtypes"]
        try:
            dtypes = [np.dtype(dtype) for dtype in dtypes if isinstance(dtype, str)]
        except TypeError:
            dtypes = []
        if len(dtypes) != count or any(dtype.kind not in "OUSbiuf" for dtype in dtypes):
            raise Refused(f"dtypes is {fitted['dtypes']!r}, not {count} dtypes of categories")
        learnt = []
        for j, (entry, column) in enumerate(zip(entries, columns[:count])):
            if entry["kind"] == "number":
                labels: Any = column.to_numpy(zero_copy_only=False)
            else:
                labels = ColumnEncoder._loaded(entry["kind"], {"unknown": -2, "missing": -1}, column, entry["name"])
            counts = np.array(columns[count + j].to_numpy()) if counted else None
            try:
                none, nan = missing[j]
                learnt.append(saved_column(labels, counts, none, nan, dtypes[j]))
            except ValueError as error:
                raise Refused(f"column {entry['name']!r}: {error}") from None
        state: dict[str, Any] = {"_columns": learnt, "n_features_in_": count, "_rows": fitted["rows"]}
        if names is not None:
            state["feature_names_in_"] = np.array(names, dtype=object)
        return state

    @classmethod
    def _fitted_state(cls, state: dict[str, Any], columns: list[Any], rows: Any) -> dict[str, Any]:
        """The whole state of an encoder whose columns are loaded: scikit-learn's fitted attributes made from them."""
        if not (isinstance(columns, list) and all(isinstance(column, Column) for column in columns)):
            raise ValueError("_columns must be a list of columns")
        if len({id(column) for column in columns}) != len(columns):  # learning one feature would change another
            raise ValueError("a column is there twice: each feature has a column of its own")
        if len(columns) != state.get("n_features_in_"):
            raise ValueError(f"{len(columns)} columns for n_features_in_={state.get('n_features_in_')!r}")
        counted = max((int(column.counts.sum()) + column.none + column.nan for column in columns), default=0)
        if not (isinstance(rows, int) and not isinstance(rows, bool)) or rows < counted:
            raise ValueError(f"_rows is {rows!r}, fewer than the counts")
        names = cls._get_param_names()  # type: ignore[attr-defined]
        loaded = cls(**{name: state[name] for name in names if name in state})
        loaded.__dict__.update(state)
        loaded._columns, loaded._rows = columns, rows
        loaded._check_infrequent_enabled()  # type: ignore[attr-defined]
        loaded._number_fitted()
        return loaded.__dict__

    def _number_fitted(self) -> None:
        """Numbers the categories of learnt columns and sets what the class's fit sets after ``_fit``."""
        raise NotImplementedError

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
        # The transform's output, where the text columns' codes are written as they are learnt.
        dtype = self._coded_dtype() if coding else None
        out = None if dtype is None else np.empty((rows, len(columns)), dtype=dtype, order="F")

        def fresh(j: int, column: Any, threads: int, prior: Column | None = None) -> Column:
            kind = text_kind(column)
            if kind is not None and (prior is None or (prior.encoder is not None and prior.encoder.kind == kind)):
                try:
                    into = None if out is None else codes_in(out[:, j])
                    learnt, coded = learn_text(column, kind, prior, threads, counting, coding, into)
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
            self._kept, self._kept_out = kept, out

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
        grouping = self._infrequent_enabled  # type: ignore[attr-defined]
        counts = [column.category_counts() for column in self._columns] if return_counts or grouping else []
        output: dict[str, Any] = {"n_samples": self._rows}
        if return_counts:
            output["category_counts"] = counts
        missing: dict[int, int] = {}
        if ignore_missing:
            missing = {j: len(c) - 1 for j, c in enumerate(self.categories_) if len(c) and is_nan(c[-1])}
            output["missing_indices"] = missing
        if grouping:
            self._fit_infrequent_category_mapping(self._rows, counts, missing)  # type: ignore[attr-defined]
        return output

    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> Any:
        """``fit(X).transform(X)``, reading each text column once: its codes are kept from learning."""
        self._one_pass = [X]
        try:
            return super().fit_transform(X, y, **fit_params)  # type: ignore[misc]
        finally:
            for name in ("_one_pass", "_kept", "_kept_out"):
                self.__dict__.pop(name, None)

    # -- encoding ------------------------------------------------------------------------------------

    def _transform(
        self,
        X: Any,
        handle_unknown: str = "error",
        ensure_all_finite: Any = True,
        warn_on_unknown: bool = False,
        ignore_category_indices: Any = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        coded = self._coded(X, ensure_all_finite, np.dtype(np.int64), lambda j, indices: indices)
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
        self, X: Any, ensure_all_finite: Any, dtype: np.dtype, values: Callable[[int, np.ndarray], np.ndarray]
    ) -> tuple[np.ndarray, list[int], list[Any]] | None:
        """X encoded into an array of `dtype` (Fortran order): what values(j, indices) makes of the category
        indices of column j (-1: unknown); the columns that hold unknown items, and the columns as read. None where the learnt columns do not number categories_ (set by hand) or for a table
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
        coded = one_pass is not None and one_pass[0] is X
        kept, out = self.__dict__.pop("_kept", {}) if coded else {}, self.__dict__.pop("_kept_out", None)
        if not (coded and out is not None and out.dtype == dtype and out.shape == (rows, features)):
            out = np.empty((rows, features), dtype=dtype, order="F")

        def write(j: int, column: Any, threads: int) -> bool:
            values_of = functools.partial(values, j)
            if j in kept:  # learnt by the fit of fit_transform: its codes are kept
                codes, missing = kept[j]
                return values_into(learnt[j], column, codes, missing, 0, values_of, out[:, j])
            return encode_into(learnt[j], column, ensure_all_finite, threads, values_of, out[:, j])

        unknown = [j for j, met in enumerate(each_column(write, columns, self.n_threads)) if met]
        return out, unknown, columns

    def _coded_dtype(self) -> np.dtype | None:
        """The dtype that transform asks _coded for (None: it does not): the category indices'."""
        return np.dtype(np.int64)

    def _unknown_error(self, columns: list[Any], j: int, ensure_all_finite: Any) -> ValueError:
        """scikit-learn's error for the unknown categories of column j."""
        found = encode(self._columns[j], columns[j], ensure_all_finite, 1) < 0
        unknown = _unique(checked(columns[j], ensure_all_finite)[found])
        return ValueError(f"Found unknown categories {unknown} in column {j} during transform")
