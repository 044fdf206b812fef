"""brantel.sklearn.OrdinalEncoder: scikit-learn's estimator checks, and what it
does with tables of labels, unknown and missing values, chunks and codes."""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest

sklearn = pytest.importorskip("sklearn")

from sklearn.preprocessing import OrdinalEncoder as SklearnOrdinalEncoder  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from brantel import MissingValueError, UnknownCodeError, UnknownLabelError  # noqa: E402
from brantel.sklearn import OrdinalEncoder  # noqa: E402

CHECKED = [
    OrdinalEncoder(),
    OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-2, dtype=np.int32),
]


def expected_failed_checks(estimator):
    # First-seen rather than sorted codes is the one documented difference
    # from scikit-learn's OrdinalEncoder; no check of scikit-learn sees it.
    return {}


@parametrize_with_checks(CHECKED, expected_failed_checks=expected_failed_checks)
def test_estimator_checks(estimator, check, monkeypatch):
    monkeypatch.setenv("SCIPY_ARRAY_API", "1")  # else the array API check skips itself
    check(estimator)


@pytest.fixture
def train():
    return pd.DataFrame(
        {
            "colour": ["red", "blue", "red", "green"],
            "size": ["M", "S", "M", "L"],
            "count": [3, 1, 3, 2],
        }
    )


def lenient(**options):
    return OrdinalEncoder(
        handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-2, dtype=np.int64, **options
    )


def test_a_frame_with_missing_values_and_unseen_labels(train):
    encoder = lenient().fit(train)
    assert [c.tolist() for c in encoder.categories_] == [["red", "blue", "green"], ["M", "S", "L"], [3, 1, 2]]
    test = pd.DataFrame({"colour": ["blue", None, "purple"], "size": ["XL", "S", pd.NA], "count": [2, 7, np.nan]})
    codes = encoder.transform(test)
    assert codes.dtype == np.int64
    assert codes.tolist() == [[1, -1, 2], [-2, 1, -1], [-1, -2, -2]]
    assert encoder.inverse_transform(codes).tolist() == [["blue", None, 2], [None, "S", None], [None, None, None]]
    assert encoder.get_feature_names_out().tolist() == ["colour", "size", "count"]


def test_same_grouping_as_scikit_learn_in_first_seen_order(train):
    ours, theirs = OrdinalEncoder().fit(train), SklearnOrdinalEncoder().fit(train)
    for mine, sorted_categories, column in zip(ours.categories_, theirs.categories_, train):
        assert mine.tolist() == pd.unique(train[column]).tolist()
        assert sorted(mine.tolist()) == sorted_categories.tolist()
    codes, sorted_codes = ours.transform(train), theirs.transform(train)
    for j in range(train.shape[1]):
        assert ours.categories_[j][codes[:, j]].tolist() == theirs.categories_[j][sorted_codes[:, j].astype(int)].tolist()


def test_partial_fit_keeps_every_code(train):
    encoder = OrdinalEncoder()
    encoder.partial_fit(train.iloc[:2])
    first = encoder.transform(train.iloc[:2])
    encoder.partial_fit(train.iloc[:0])  # an empty chunk
    encoder.partial_fit(train.iloc[2:])
    assert encoder.transform(train.iloc[:2]).tolist() == first.tolist()
    assert encoder.categories_[0].tolist() == ["red", "blue", "green"]
    assert encoder.transform(train.iloc[:0]).shape == (0, 3)
    assert encoder.fit(train.iloc[3:]).categories_[0].tolist() == ["green"]  # fit starts over


@pytest.mark.parametrize(
    "options, frame, error, message",
    [
        pytest.param(
            {}, {"colour": ["red", "purple"], "size": ["M", "XS"], "count": [1, 1]},
            UnknownLabelError, "column 'colour': labels not learnt in 1 of 2 items: 'purple' (position 1)", id="unknown",
        ),
        pytest.param(
            {}, {"colour": ["red", "red"], "size": pd.Series(["M", None], dtype=object), "count": [1, 1]},
            MissingValueError, "column 'size': missing value None at position 1", id="missing",
        ),
        pytest.param(
            {}, {"colour": ["red"], "size": ["M"], "count": [np.nan]},
            MissingValueError, "column 'count': missing value NaN at position 0", id="missing number",
        ),
        pytest.param(
            {}, {"colour": ["red"], "size": [1], "count": [1]},
            TypeError, "column 'size': expected str, int found", id="wrong type",
        ),
    ],
)
def test_transform_errors_name_the_column(train, options, frame, error, message):
    encoder = OrdinalEncoder(**options).fit(train)
    with pytest.raises(error) as caught:
        encoder.transform(pd.DataFrame(frame))
    assert type(caught.value) is error and str(caught.value) == message


def test_errors_of_an_array_name_the_column_by_position():
    encoder = OrdinalEncoder().fit(np.array([["a", "x"], ["b", "y"]], dtype=object))
    with pytest.raises(UnknownLabelError, match=r"^column 1: labels not learnt in 1 of 1 items: 'q' \(position 0\)$"):
        encoder.transform([["a", "q"]])
    with pytest.raises(UnknownCodeError, match=r"^column 0: code 5 at position 0 has no label \(learnt labels have codes 0 to 1\)$"):
        encoder.inverse_transform([[5, 0]])


@pytest.mark.parametrize(
    "options, error, message",
    [
        pytest.param({"handle_unknown": "ignore"}, ValueError, "handle_unknown must be 'error' or 'use_encoded_value', got 'ignore'", id="handle_unknown"),
        pytest.param({"handle_unknown": "use_encoded_value"}, TypeError, "unknown_value must be an int code, not None", id="no unknown_value"),
        pytest.param({"handle_unknown": "use_encoded_value", "unknown_value": np.nan}, TypeError, "unknown_value must be an int code, not nan", id="nan unknown_value"),
        pytest.param({"unknown_value": -1}, TypeError, "unknown_value must be None unless handle_unknown='use_encoded_value', got -1", id="unknown_value with error"),
        pytest.param({"encoded_missing_value": np.nan}, TypeError, "encoded_missing_value must be an int code, not nan", id="nan missing"),
        pytest.param({"encoded_missing_value": -1}, ValueError, "encoded_missing_value=-1 does not fit dtype uint64 (0 to 18446744073709551615)", id="negative unsigned"),
        pytest.param({"dtype": np.float64}, ValueError, "dtype must be an integer type, not float64", id="float dtype"),
        pytest.param({"encoded_missing_value": 1}, ValueError, "column 'colour': learning stops before 'blue', which would get code 1, the missing code (the learnt label has code 0)", id="code taken"),
        pytest.param({"n_threads": 0}, ValueError, "n_threads must be None or an int >= 1, got 0", id="no threads"),
        pytest.param({"n_threads": 2.0}, ValueError, "n_threads must be None or an int >= 1, got 2.0", id="float threads"),
    ],
)
def test_parameters_refused_at_fit(train, options, error, message):
    encoder = OrdinalEncoder(**options)  # parameters are checked by fit, as scikit-learn asks
    with pytest.raises(error) as caught:
        encoder.fit(train)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "frame, codes",
    [
        pytest.param(lambda: pd.DataFrame({"a": pd.Series(["x", None], dtype="string[pyarrow]")}), [0, -2], id="pandas string"),
        pytest.param(lambda: pd.DataFrame({"a": pd.Categorical(["x", None, "y"])}), [0, -2, 1], id="categorical"),
        pytest.param(lambda: pd.DataFrame({"a": [b"x", None, b"x"]}), [0, -2, 0], id="bytes"),
        pytest.param(lambda: pd.DataFrame({"a": [None, "x"]}, dtype=object), [-2, 0], id="object, missing first"),
        pytest.param(lambda: pd.DataFrame({"a": [2.5, None, 1]}, dtype=object), [0, -2, 1], id="object numbers"),
        pytest.param(lambda: pd.DataFrame({"a": [True, False, True]}), [0, 1, 0], id="bool"),
        pytest.param(lambda: [["x"], [None]], [0, -2], id="list of lists"),
    ],
)
def test_column_kinds(frame, codes):
    assert lenient().fit_transform(frame())[:, 0].tolist() == codes


def long_frame(rows=70_000, missing=True, unseen_at=None):
    """Long enough to be encoded in threads: str, Categorical, object and number columns."""
    rng = np.random.default_rng(7)
    words = np.array([f"w{i}" for i in range(500)], dtype=object)
    drawn = words[rng.integers(0, len(words), rows)]
    if missing:
        drawn[rng.random(rows) < 0.01] = None
    if unseen_at is not None:
        drawn[unseen_at] = drawn[rows - 1 - unseen_at] = "unseen"
    return pd.DataFrame(
        {
            "str": pd.Series(drawn, dtype="str"),
            "category": pd.Categorical(drawn),
            "object": pd.Series(drawn[::-1], dtype=object),
            "number": rng.integers(0, 50, rows),
        }
    )


def test_threads_give_the_codes_of_one_thread():
    train, test = long_frame(), long_frame(unseen_at=5)
    results = []
    for n_threads in (1, None, 3):
        encoder = lenient(n_threads=n_threads)
        results.append((encoder.fit_transform(train), encoder.fit(train).transform(test), encoder.categories_))
    for codes, encoded, categories in results[1:]:
        assert np.array_equal(codes, results[0][0]) and np.array_equal(encoded, results[0][1])
        assert [c.tolist() for c in categories] == [c.tolist() for c in results[0][2]]
    assert results[0][0].flags.f_contiguous and results[0][1][5, :3].tolist() == [-1, -1, -1]


def test_threads_raise_the_first_refused_column():
    encoder = OrdinalEncoder(n_threads=4).fit(long_frame(missing=False))
    test = long_frame(missing=False, unseen_at=9)
    with pytest.raises(UnknownLabelError, match=r"^column 'str': labels not learnt in 2 of 70000 items: 'unseen' \(position 9\)$"):
        encoder.transform(test)


def test_mixed_lists_keep_their_types():
    encoder = OrdinalEncoder().fit([["a", 1], ["b", 2]])
    assert [c.tolist() for c in encoder.categories_] == [["a", "b"], [1, 2]]


def test_set_output_pandas(train):
    encoder = OrdinalEncoder(dtype=np.int16).set_output(transform="pandas").fit(train)
    out = encoder.transform(train)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == ["colour", "size", "count"]
    assert out["colour"].tolist() == [0, 1, 0, 2] and out["colour"].dtype == np.int16
    assert encoder.inverse_transform(out).tolist() == train.to_numpy(dtype=object).tolist()


def test_categories_are_kept_while_nothing_is_learnt(train):
    encoder = OrdinalEncoder().fit(train)
    first = encoder.categories_
    encoder.transform(train)
    assert all(a is b for a, b in zip(first, encoder.categories_))
    assert "categories_" not in vars(encoder)  # not pickled twice


def test_pickle_round_trip(train):
    encoder = lenient().fit(train)
    loaded = pickle.loads(pickle.dumps(encoder))
    assert loaded.transform(train).tolist() == encoder.transform(train).tolist()
    assert [c.tolist() for c in loaded.categories_] == [c.tolist() for c in encoder.categories_]


def test_a_refused_learn_leaves_the_encoder_working(train):
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=2, dtype=np.int64).fit(train.iloc[:2])
    with pytest.raises(ValueError, match=r"^column 'colour': learning stops before 'green', which would get code 2, the unknown code \(learnt labels have codes 0 to 1\)$"):
        encoder.partial_fit(train)
    assert encoder.categories_[0].tolist() == ["red", "blue"]
    assert encoder.transform(train)[:, 0].tolist() == [0, 1, 0, 2]
    narrow = OrdinalEncoder(dtype=np.int8)
    with pytest.raises(ValueError, match=r"^column 0: learning stops before 'w128', which would get code 128, beyond dtype int8 \(at most 127\)$"):
        narrow.fit([[f"w{i}"] for i in range(300)])
    assert narrow.transform([["w127"]]).tolist() == [[127]]


GONE = object()


def forged(state, **changes):
    """A copy of an OrdinalEncoder state with some entries changed (GONE: removed)."""
    state = dict(state, **changes)
    return {name: value for name, value in state.items() if value is not GONE}


# id: (changes to a fitted encoder's state, what is wrong)
HOSTILE_STATES = {
    "fewer encoders than features": (lambda s: forged(s, encoders_=s["encoders_"][:2]), "2 column encoders for n_features_in_=3"),
    "no n_features_in_": (lambda s: forged(s, n_features_in_=GONE), "3 column encoders for n_features_in_=None"),
    "encoders in a tuple": (lambda s: forged(s, encoders_=tuple(s["encoders_"])), "encoders_ must be a list, not tuple"),
    "not an encoder": (lambda s: forged(s, encoders_=[*s["encoders_"][:2], "count"]), "encoders_[2] is str, not a ColumnEncoder"),
    "too few names": (lambda s: forged(s, feature_names_in_=s["feature_names_in_"][:2]), "feature_names_in_ is 2 names for n_features_in_=3"),
    "names in a list": (lambda s: forged(s, feature_names_in_=["a", "b", "c"]), "feature_names_in_ is a list for n_features_in_=3"),
    "an encoder the parameters do not make": (
        lambda s: forged(s, dtype=np.int32),
        "encoders_[0] is ColumnEncoder(kind='str', unknown=-1, missing=-2, dtype='int64'), where the parameters make ColumnEncoder(kind='str', unknown=-1, missing=-2, dtype='int32')",
    ),
    "a bad parameter": (lambda s: forged(s, handle_unknown="ignore"), "handle_unknown must be 'error' or 'use_encoded_value', got 'ignore'"),
    "a parameter missing": (lambda s: forged(s, dtype=GONE), "the parameter dtype is missing"),
    "not a dict": (lambda s: list(s.items()), "the state must be a dict, not list"),
}


@pytest.mark.parametrize("change, wrong", HOSTILE_STATES.values(), ids=HOSTILE_STATES.keys())
def test_hostile_state_refused(train, change, wrong):
    fitted = lenient().fit(train)
    state = change(fitted.__getstate__())
    fresh = OrdinalEncoder.__new__(OrdinalEncoder)  # as pickle makes it
    for encoder in (fresh, fitted):
        before = dict(vars(encoder))
        with pytest.raises(ValueError) as caught:
            encoder.__setstate__(state)
        assert type(caught.value) is ValueError and str(caught.value) == f"invalid OrdinalEncoder state: {wrong}"
        assert vars(encoder) == before  # nothing loaded


def test_inverse_transform_shape():
    encoder = OrdinalEncoder().fit([["a", "b"]])
    with pytest.raises(ValueError, match=r"^expected codes of shape \(n, 2\), got shape \(2,\)$"):
        encoder.inverse_transform([0, 0])


def test_brantel_works_without_scikit_learn(python):
    result = python(
        """
        import sys
        sys.modules["sklearn"] = None
        import brantel
        print(brantel.ColumnEncoder().fit_transform(["a", "b"]).tolist())
        try:
            import brantel.sklearn
        except ImportError as error:
            print(error)
        """
    )
    assert result.stdout == (
        "[0, 1]\n"
        "brantel.sklearn needs scikit-learn 1.6 or later (pip install 'brantel[sklearn]'): "
        "No module named 'sklearn.base'; 'sklearn' is not a package\n"
    )
