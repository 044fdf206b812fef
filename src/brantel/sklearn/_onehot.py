"""OneHotEncoder: scikit-learn's, with its columns learnt and encoded by brantel."""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.preprocessing import OneHotEncoder as _ScikitOneHotEncoder  # type: ignore[import-untyped]

from brantel._saved import save
from brantel.sklearn._base import TableEncoder

__all__ = ["OneHotEncoder"]


class OneHotEncoder(TableEncoder, _ScikitOneHotEncoder):
    """Encodes each column of a table as one-hot columns: scikit-learn's ``OneHotEncoder``, faster.

    It gives scikit-learn's output value for value (sparse CSR or dense),
    with every parameter of scikit-learn's (``categories``, ``drop``,
    ``sparse_output``, ``dtype``, ``handle_unknown``, ``min_frequency``,
    ``max_categories``, ``feature_name_combiner``: see its documentation),
    its attributes, errors and warnings, ``get_feature_names_out``,
    ``inverse_transform`` and ``set_output``. Columns of ``str`` or
    ``bytes`` are learnt and encoded by brantel's native encoders, other
    columns as scikit-learn takes them; the sparse matrix is built from the
    codes by NumPy, with no Python work per row. brantel adds:

    n_threads : int or None, default None
        The threads that learn and encode the table (see
        ``brantel.sklearn.OrdinalEncoder``); None: as many as there are
        processors.
    """

    def __init__(
        self,
        *,
        categories: Any = "auto",
        drop: Any = None,
        sparse_output: bool = True,
        dtype: Any = np.float64,
        handle_unknown: str = "error",
        min_frequency: Any = None,
        max_categories: Any = None,
        feature_name_combiner: Any = "concat",
        n_threads: int | None = None,
    ) -> None:
        super().__init__(
            categories=categories,
            drop=drop,
            sparse_output=sparse_output,
            dtype=dtype,
            handle_unknown=handle_unknown,
            min_frequency=min_frequency,
            max_categories=max_categories,
            feature_name_combiner=feature_name_combiner,
        )
        self.n_threads = n_threads

    def save(self, path: Any) -> None:
        """Writes the transformer to ``path`` as an Arrow IPC file, which ``brantel.load`` reads back: each
        column's categories in code order as a column of labels, the parameters in the schema's metadata.
        Needs pyarrow. ``drop`` given per feature and a callable ``feature_name_combiner`` are not saved."""
        save(self, path)

    def _number_fitted(self) -> None:
        self._numbered(False, False)  # as fit: missing values may be infrequent too
        self._set_drop_idx()
        self._n_features_outs = self._compute_n_features_outs()
