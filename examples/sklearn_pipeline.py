"""Use the encoders inside a scikit-learn Pipeline through a small adapter.

brantel's encoders work on one column of labels; scikit-learn transformers
take a 2-D table. ``LabelColumns`` below bridges the two: one
``StringLabelEncoder`` per column, learnt in ``fit`` and applied in
``transform``. It is part of this example, not of brantel.
"""

from __future__ import annotations

import pickle
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier

from brantel import StringLabelEncoder


class LabelColumns(TransformerMixin, BaseEstimator):
    """Encodes every column of a table of ``str`` labels into uint64 codes.

    ``unknown`` is what a label never seen in ``fit`` becomes: ``"error"``
    lets the encoder's IndexError through; ``"max"`` gives it the code one past
    the last learnt one, so a tree model sends it one way.
    """

    def __init__(self, unknown: str = "error") -> None:
        self.unknown = unknown

    @staticmethod
    def _columns(X: Any) -> list[list[str]]:
        table = X.to_numpy(dtype=object) if isinstance(X, pd.DataFrame) else np.asarray(X, dtype=object)
        if table.ndim != 2:
            raise ValueError(f"expected a 2-D table of labels, got {table.ndim} dimension(s)")
        return [list(table[:, j]) for j in range(table.shape[1])]

    def fit(self, X: Any, y: Any = None) -> LabelColumns:
        if self.unknown not in ("error", "max"):
            raise ValueError(f"unknown must be 'error' or 'max', not {self.unknown!r}")
        columns = self._columns(X)
        self.encoders_ = []
        for column in columns:
            encoder = StringLabelEncoder()
            encoder.fit(column)
            self.encoders_.append(encoder)
        self.n_features_in_ = len(columns)
        if isinstance(X, pd.DataFrame):
            self.feature_names_in_ = np.asarray(X.columns, dtype=object)
        return self

    def _encode(self, encoder: StringLabelEncoder, column: list[str]) -> npt.NDArray[np.uint64]:
        if not column:  # transform refuses an empty input
            return np.empty(0, dtype=np.uint64)
        if self.unknown == "error":
            return encoder.transform(column)
        known = encoder.labels
        unseen = len(known)
        return np.fromiter((known.get(label, unseen) for label in column), dtype=np.uint64, count=len(column))

    def transform(self, X: Any) -> npt.NDArray[np.uint64]:
        columns = self._columns(X)
        if len(columns) != self.n_features_in_:
            raise ValueError(f"expected {self.n_features_in_} columns, got {len(columns)}")
        codes = [self._encode(encoder, column) for encoder, column in zip(self.encoders_, columns)]
        return np.column_stack(codes) if codes else np.empty((0, 0), dtype=np.uint64)

    def get_feature_names_out(self, input_features: Any = None) -> npt.NDArray[np.object_]:
        if input_features is None:
            input_features = getattr(self, "feature_names_in_", [f"x{j}" for j in range(self.n_features_in_)])
        return np.asarray(input_features, dtype=object)


def make_data(rows: int, seed: int) -> tuple[pd.DataFrame, npt.NDArray[np.int64]]:
    """Orders with a colour, a size and a shop; the target depends on colour and size only."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "colour": rng.choice(["red", "green", "blue", "black"], size=rows),
            "size": rng.choice(["S", "M", "L", "XL"], size=rows),
            "shop": rng.choice([f"shop-{i}" for i in range(12)], size=rows),
        }
    )
    target = ((frame["colour"] == "red") | (frame["size"] == "XL")).to_numpy().astype(np.int64)
    return frame, target


def main() -> None:
    train, y_train = make_data(2_000, seed=1)
    test, y_test = make_data(500, seed=2)

    model = Pipeline([("codes", LabelColumns()), ("tree", DecisionTreeClassifier(random_state=0))])
    model.fit(train, y_train)
    encoders = model.named_steps["codes"].encoders_
    print(f"learnt vocabularies: {[len(e.labels) for e in encoders]} labels per column")

    accuracy = float((model.predict(test) == y_test).mean())
    print(f"accuracy on new rows: {accuracy:.3f}")
    if accuracy != 1.0:
        raise SystemExit("the tree should separate this target exactly")

    # The fitted pipeline pickles with its encoders and predicts the same after loading.
    loaded = pickle.loads(pickle.dumps(model))
    if not np.array_equal(loaded.predict(test), model.predict(test)):
        raise SystemExit("the loaded pipeline predicts differently")
    print("pickled and loaded pipeline gives the same predictions: ok")

    # clone() makes an unfitted copy from the parameters, as grid searches do.
    fresh = clone(model).fit(train, y_train)
    if not np.array_equal(fresh.predict(test), model.predict(test)):
        raise SystemExit("a clone fitted on the same data predicts differently")
    print("clone fitted on the same data gives the same predictions: ok")

    # A label never seen in fit: an IndexError by default, or a code of its own.
    odd = test.head(3).assign(colour=["purple", "red", "purple"])
    try:
        model.predict(odd)
    except IndexError:
        print("unseen label with unknown='error': IndexError: ok")
    else:
        raise SystemExit("an unseen label should raise IndexError")
    lenient = clone(model).set_params(codes__unknown="max").fit(train, y_train)
    codes = lenient.named_steps["codes"].transform(odd)
    if codes[:, 0].tolist() != [4, encoders[0].labels["red"], 4]:
        raise SystemExit(f"unexpected codes for unseen labels: {codes[:, 0].tolist()}")
    print(f"unseen label with unknown='max': code 4, predictions {lenient.predict(odd).tolist()}: ok")


if __name__ == "__main__":
    main()
