"""brantel's OrdinalEncoder inside a scikit-learn Pipeline.

``brantel.sklearn.OrdinalEncoder`` is scikit-learn's, with its columns learnt
and encoded natively: the same codes and errors. Here it feeds a decision
tree; the fitted pipeline pickles and clones, and unseen labels get a code
of their own.
"""

from __future__ import annotations

import pickle

import numpy as np
import numpy.typing as npt
import pandas as pd
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier

from brantel.sklearn import OrdinalEncoder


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

    model = Pipeline([("codes", OrdinalEncoder()), ("tree", DecisionTreeClassifier(random_state=0))])
    model.fit(train, y_train)
    categories = model.named_steps["codes"].categories_
    print(f"learnt categories: {[len(c) for c in categories]} per column, first colours {categories[0][:2].tolist()}")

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

    # A label never seen in fit, and a missing value fit never saw (unknown too, as in
    # scikit-learn): refused by default, with the column and the labels named; or given a code.
    odd = test.head(3).assign(colour=["purple", "red", None])
    try:
        model.predict(odd)
    except ValueError as error:
        print(f"unseen label by default: {error}")
    else:
        raise SystemExit("an unseen label should be refused")
    lenient = clone(model).set_params(
        codes__handle_unknown="use_encoded_value",
        codes__unknown_value=-1,
        codes__encoded_missing_value=-2,
        codes__dtype=np.int64,
    )
    lenient.fit(train, y_train)
    codes = lenient.named_steps["codes"].transform(odd)
    red = categories[0].tolist().index("red")
    if codes[:, 0].tolist() != [-1, red, -1]:
        raise SystemExit(f"unexpected codes for the odd colours: {codes[:, 0].tolist()}")
    print(f"unseen labels with code -1: predictions {lenient.predict(odd).tolist()}: ok")


if __name__ == "__main__":
    main()
