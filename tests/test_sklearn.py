"""brantel.sklearn.OrdinalEncoder: scikit-learn's estimator checks, and what it
does with tables of labels, unknown and missing values, chunks and codes."""

from __future__ import annotations

import math
import pickle
import re

import numpy as np
import pandas as pd
import pytest

sklearn = pytest.importorskip("sklearn")

from sklearn.preprocessing import OrdinalEncoder as SklearnOrdinalEncoder  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from brantel import ColumnEncoder, MissingValueError, UnknownCodeError, UnknownLabelError  # noqa: E402
from brantel.sklearn import OrdinalEncoder  # noqa: E402

# Every configuration that the tests below use, each run through scikit-learn's estimator checks.
CONFIGURATIONS = {
    "defaults": {},
    "int64 codes": {"handle_unknown": "use_encoded_value", "unknown_value": -1, "encoded_missing_value": -2, "dtype": np.int64},
    "int32 codes": {"handle_unknown": "use_encoded_value", "unknown_value": -1, "encoded_missing_value": -2, "dtype": np.int32},
    "int16 codes, missing refused": {"encoded_missing_value": None, "dtype": np.int16},
    "NaN for unknown": {"handle_unknown": "use_encoded_value", "unknown_value": np.nan, "dtype": np.float32},
    "int8 codes": {"dtype": np.int8, "n_threads": 1},
    "min_frequency": {"min_frequency": 3, "handle_unknown": "use_encoded_value", "unknown_value": -1},
    "a share of the rows": {"min_frequency": 0.08, "handle_unknown": "use_encoded_value", "unknown_value": -1},
    "max_categories": {"max_categories": 3, "n_threads": 2},
    "both bounds": {"min_frequency": 6, "max_categories": 3},
    "one category": {"max_categories": 1, "dtype": np.int32, "encoded_missing_value": -1},
    "chosen codes after the grouped ones": {
        "max_categories": 4, "handle_unknown": "use_encoded_value", "unknown_value": 4, "encoded_missing_value": 5,
        "dtype": np.int64,
    },
}
# Given categories are left out: the checks' data holds other categories, which fit refuses.
CHECKED = [OrdinalEncoder(**options) for options in CONFIGURATIONS.values()]


def expected_failed_checks(estimator):
    # No check of scikit-learn sees the documented differences (first-seen codes among them).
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
    return OrdinalEncoder(**CONFIGURATIONS["int64 codes"], **options)


def test_every_parameter_of_scikit_learn_with_its_default():
    theirs, ours = SklearnOrdinalEncoder().get_params(), OrdinalEncoder().get_params()
    assert set(ours) - set(theirs) == {"n_threads"}
    assert repr({name: ours[name] for name in theirs}) == repr(theirs)


def counted_frame(rng, unseen=False):
    """A str and a number column whose categories come in set counts, ties among them, shuffled
    but for a first row of 'w2' (so that code order breaks the tie of w1 and w2 otherwise than
    scikit-learn's sorted order); missing values in rows of their own, unseen categories at will."""
    words = np.repeat([f"w{i}" for i in range(10)], [30, 20, 20, 10, 10, 10, 5, 5, 2, 1]).astype(object)
    numbers = np.repeat(np.arange(8.0), [25, 25, 12, 12, 12, 12, 8, 7])
    order, first = rng.permutation(len(words)), np.flatnonzero(words == "w2")[0]
    order = np.concatenate([[first], order[order != first]])
    words, numbers = words[order], numbers[order]
    words = np.append(words, np.array([np.nan] * 3 + ["w9"] * 3, dtype=object))
    numbers = np.append(numbers, [7.0] * 3 + [np.nan] * 3)
    if unseen:
        words[1:4], numbers[1:4] = "unseen", 99.0
    return pd.DataFrame({"word": words, "number": numbers})


def key(code):
    return "nan" if code != code else code


# The configurations both encoders run on counted_frame: integer codes without an int code for
# missing values refuse the missing values it holds (int32 codes are int64's again).
SHARED = {
    **{name: options for name, options in CONFIGURATIONS.items()
       if name not in ("int32 codes", "int16 codes, missing refused", "int8 codes")},
    "given categories": {
        "categories": [["w3", "w0", "w7", "nope", np.nan], [1.0, 4.0, 6.0, np.nan]],
        "handle_unknown": "use_encoded_value", "unknown_value": -9, "min_frequency": 4,
    },
}


@pytest.mark.parametrize("options", SHARED.values(), ids=SHARED.keys())
def test_same_codes_as_scikit_learn_up_to_the_order_of_categories(options):
    rng = np.random.default_rng(5)
    train, test = counted_frame(rng), counted_frame(rng, unseen=options.get("handle_unknown") == "use_encoded_value")
    shared = {name: value for name, value in options.items() if name != "n_threads"}
    ours, theirs = OrdinalEncoder(**options).fit(train), SklearnOrdinalEncoder(**shared).fit(train)
    codes, their_codes = ours.transform(test), theirs.transform(test)
    assert codes.dtype == their_codes.dtype
    assert repr(ours.fit_transform(train).tolist()) == repr(ours.transform(train).tolist())
    grouping = "min_frequency" in options or "max_categories" in options
    for j in range(test.shape[1]):
        # The codes of the categories are a renumbering of scikit-learn's; chosen codes are the same.
        renumbered: dict = {}
        for mine, their in zip(map(key, codes[:, j]), map(key, their_codes[:, j])):
            assert renumbered.setdefault(mine, their) == their
        assert len(set(renumbered.values())) == len(renumbered)
        for chosen in (options.get("unknown_value"), options.get("encoded_missing_value", np.nan)):
            if chosen is not None and key(chosen) in renumbered:
                assert renumbered[key(chosen)] == key(chosen)
        their_categories = [c for c in theirs.categories_[j].tolist() if key(c) != "nan" and c is not None]
        assert sorted(ours.categories_[j].tolist()) == sorted(their_categories)
        if grouping:
            mine, their = ours.infrequent_categories_[j], theirs.infrequent_categories_[j]
            assert (mine is None) == (their is None)
            if mine is not None:
                assert sorted(mine.tolist()) == sorted(their.tolist())
                frequent = len(ours.categories_[j]) - len(mine)
                assert renumbered.get(frequent, frequent) == frequent  # the infrequent code comes last in both
    if not grouping:  # scikit-learn's own inverse fails on infrequent codes with missing values
        assert repr(ours.inverse_transform(codes).tolist()) == repr(theirs.inverse_transform(their_codes).tolist())


def test_a_frame_with_missing_values_and_unseen_labels(train):
    encoder = lenient().fit(train)
    assert [c.tolist() for c in encoder.categories_] == [["red", "blue", "green"], ["M", "S", "L"], [3, 1, 2]]
    test = pd.DataFrame({"colour": ["blue", None, "purple"], "size": ["XL", "S", pd.NA], "count": [2, 7, np.nan]})
    codes = encoder.transform(test)
    assert codes.dtype == np.int64
    assert codes.tolist() == [[1, -1, 2], [-2, 1, -1], [-1, -2, -2]]
    # As scikit-learn: None for the unknown code, NaN for the missing values' code.
    decoded = encoder.inverse_transform(codes).tolist()
    assert repr(decoded) == repr([["blue", None, 2], [math.nan, "S", None], [None, math.nan, math.nan]])
    assert encoder.get_feature_names_out().tolist() == ["colour", "size", "count"]


def test_same_grouping_as_scikit_learn_in_first_seen_order(train):
    ours, theirs = OrdinalEncoder().fit(train), SklearnOrdinalEncoder().fit(train)
    for mine, sorted_categories, column in zip(ours.categories_, theirs.categories_, train):
        assert mine.tolist() == pd.unique(train[column]).tolist()
        assert sorted(mine.tolist()) == sorted_categories.tolist()
    codes, sorted_codes = ours.transform(train), theirs.transform(train)
    for j in range(train.shape[1]):
        assert ours.categories_[j][codes[:, j].astype(int)].tolist() == theirs.categories_[j][sorted_codes[:, j].astype(int)].tolist()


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
            {"encoded_missing_value": None}, {"colour": ["red", "red"], "size": pd.Series(["M", None], dtype=object), "count": [1, 1]},
            MissingValueError, "column 'size': missing value None at position 1", id="missing",
        ),
        pytest.param(
            {"dtype": np.int64}, {"colour": ["red"], "size": ["M"], "count": [np.nan]},
            MissingValueError, "column 'count': missing value NaN at position 0", id="missing number, integer codes",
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
        pytest.param({"handle_unknown": "use_encoded_value"}, TypeError, "unknown_value must be an int code or NaN, not None", id="no unknown_value"),
        pytest.param({"handle_unknown": "use_encoded_value", "unknown_value": np.nan, "dtype": np.int32}, TypeError, "unknown_value must be an int code, not nan", id="nan unknown_value, integer codes"),
        pytest.param({"unknown_value": -1}, TypeError, "unknown_value must be None unless handle_unknown='use_encoded_value', got -1", id="unknown_value with error"),
        pytest.param({"encoded_missing_value": 1.5}, TypeError, "encoded_missing_value must be an int code or NaN, not 1.5", id="float missing"),
        pytest.param({"encoded_missing_value": -1, "dtype": np.uint64}, ValueError, "encoded_missing_value=-1 does not fit dtype uint64 (0 to 18446744073709551615)", id="negative unsigned"),
        pytest.param({"unknown_value": 2**60, "handle_unknown": "use_encoded_value"}, ValueError, "unknown_value=1152921504606846976 does not fit dtype float64 (-9007199254740992 to 9007199254740992)", id="beyond float64"),
        pytest.param({"dtype": np.complex128}, ValueError, "dtype must be an integer or floating type, not complex128", id="complex dtype"),
        pytest.param({"min_frequency": 0}, ValueError, "min_frequency must be None, an int >= 1 or a float in (0, 1), got 0", id="min_frequency 0"),
        pytest.param({"min_frequency": 1.0}, ValueError, "min_frequency must be None, an int >= 1 or a float in (0, 1), got 1.0", id="min_frequency 1.0"),
        pytest.param({"max_categories": 0}, ValueError, "max_categories must be None or an int >= 1, got 0", id="max_categories 0"),
        pytest.param({"categories": "sorted"}, ValueError, "categories must be 'auto' or a list of array-likes, one per column, got 'sorted'", id="categories word"),
        pytest.param({"categories": [["red"]]}, ValueError, "Shape mismatch: if categories is an array, it has to be of shape (n_features,).", id="categories of one column"),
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


def test_scikit_learn_defaults_in_use(train):
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(train)
    test = pd.DataFrame({"colour": ["blue", None, "purple"], "size": ["XL", "S", pd.NA], "count": [2, 7, np.nan]})
    codes = encoder.transform(test)
    assert codes.dtype == np.float64
    assert repr(codes.tolist()) == repr([[1.0, -1.0, 2.0], [math.nan, 1.0, -1.0], [-1.0, math.nan, math.nan]])


def test_a_column_takes_its_kind_from_the_first_chunk_with_a_value():
    encoder = OrdinalEncoder()
    encoder.partial_fit(pd.DataFrame({"a": pd.Series([], dtype=object), "b": pd.Series([], dtype=float)}))
    encoder.partial_fit(pd.DataFrame({"a": ["x", "y"], "b": [np.nan, np.nan]}))  # float64: pandas' all-missing column
    encoder.partial_fit(pd.DataFrame({"a": ["y", None], "b": ["hello", "world"]}))
    encoder.partial_fit(pd.DataFrame({"a": ["z"], "b": [np.nan]}))
    assert [c.tolist() for c in encoder.categories_] == [["x", "y", "z"], ["hello", "world"]]
    codes = encoder.transform(pd.DataFrame({"a": ["z", "x"], "b": ["world", None]}))
    assert repr(codes.tolist()) == repr([[2.0, 1.0], [0.0, math.nan]])


def test_a_column_without_values_takes_any_kind_in_transform():
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1).partial_fit(
        pd.DataFrame({"b": [np.nan, np.nan]})
    )
    assert repr(encoder.transform(pd.DataFrame({"b": ["new", None]})).tolist()) == repr([[-1.0], [math.nan]])
    assert len(encoder.encoders_[0]) == 0  # transform learns nothing


@pytest.mark.parametrize("chunks", [[4, 5, 0, 7], [16]], ids=["in chunks", "whole"])
def test_update_merges_in_chunk_order(chunks):
    frame = counted_frame(np.random.default_rng(1)).iloc[: sum(chunks)]
    bounds = np.cumsum([0, *chunks])
    parts = [frame.iloc[start:stop] for start, stop in zip(bounds, bounds[1:])]
    in_turn = OrdinalEncoder()
    for part in parts:
        in_turn.partial_fit(part)
    merged = OrdinalEncoder()
    for part in parts:
        assert merged.update(OrdinalEncoder().partial_fit(part)) is merged
    assert [c.tolist() for c in merged.categories_] == [c.tolist() for c in in_turn.categories_]
    assert merged.get_feature_names_out().tolist() == ["word", "number"]
    assert repr(merged.transform(frame).tolist()) == repr(in_turn.transform(frame).tolist())


@pytest.mark.parametrize(
    "mine, other, message",
    [
        pytest.param(pd.DataFrame({"a": ["x"]}), pd.DataFrame({"a": ["x"], "b": ["y"]}), "the other encoder's features ('a', 'b') are not this encoder's ('a')", id="more features"),
        pytest.param(pd.DataFrame({"a": ["x"]}), pd.DataFrame({"c": ["x"]}), "the other encoder's features ('c') are not this encoder's ('a')", id="other names"),
        pytest.param(pd.DataFrame({"a": ["x"]}), [["x"]], "the other encoder's features (1 unnamed) are not this encoder's ('a')", id="unnamed"),
    ],
)
def test_update_refuses_other_features(mine, other, message):
    encoder = OrdinalEncoder().fit(mine)
    with pytest.raises(ValueError) as caught:
        encoder.update(OrdinalEncoder().fit(other))
    assert str(caught.value) == message


def test_update_refuses_an_unfitted_or_foreign_encoder():
    with pytest.raises(sklearn.exceptions.NotFittedError):
        OrdinalEncoder().update(OrdinalEncoder())
    with pytest.raises(TypeError, match="^expected an OrdinalEncoder, not SklearnOrdinalEncoder$|^expected an OrdinalEncoder, not OrdinalEncoder$"):
        OrdinalEncoder().update(SklearnOrdinalEncoder().fit([["a"]]))


def test_infrequent_categories_share_the_last_code():
    frame = pd.DataFrame({"a": ["x"] * 5 + ["y"] * 3 + ["z", "w"]})
    encoder = OrdinalEncoder(min_frequency=2, dtype=np.int64).fit(frame)
    assert encoder.infrequent_categories_[0].tolist() == ["z", "w"]
    codes = encoder.transform(pd.DataFrame({"a": ["w", "y", "x", "z"]}))
    assert codes[:, 0].tolist() == [2, 1, 0, 2]
    assert encoder.inverse_transform(codes)[:, 0].tolist() == ["infrequent_sklearn", "y", "x", "infrequent_sklearn"]
    with pytest.raises(UnknownCodeError, match=r"^column 'a': code 3 at position 0 has no category \(codes 0 to 2, 2 for the infrequent ones\)$"):
        encoder.inverse_transform([[3]])
    assert not hasattr(OrdinalEncoder().fit(frame), "infrequent_categories_")
    loaded = pickle.loads(pickle.dumps(encoder))
    assert loaded.transform(frame).tolist() == encoder.transform(frame).tolist()
    assert [c.tolist() for c in loaded.infrequent_categories_] == [["z", "w"]]


@pytest.mark.parametrize("options", [{"min_frequency": 0.05}, {"max_categories": 4}, {"min_frequency": 6, "max_categories": 3}])
def test_chunks_group_as_their_whole(options):
    """partial_fit and update keep the counts: the chunks give what fit of their concatenation gives."""
    frame = counted_frame(np.random.default_rng(2))
    chunks = [frame.iloc[:40], frame.iloc[40:40], frame.iloc[40:100], frame.iloc[100:]]
    whole, in_turn, merged = OrdinalEncoder(**options).fit(frame), OrdinalEncoder(**options), OrdinalEncoder(**options)
    for chunk in chunks:
        in_turn.partial_fit(chunk)
        merged.update(OrdinalEncoder(**options).partial_fit(chunk))
    for encoder in (in_turn, merged, pickle.loads(pickle.dumps(in_turn))):
        assert [c.tolist() for c in encoder.categories_] == [c.tolist() for c in whole.categories_]
        assert repr(encoder.infrequent_categories_) == repr(whole.infrequent_categories_)
        assert repr(encoder.transform(frame).tolist()) == repr(whole.transform(frame).tolist())
    with pytest.raises(ValueError, match="^with min_frequency or max_categories, update needs the other encoder's counts"):
        merged.update(OrdinalEncoder().fit(frame))


def tail_numbers(count=300):
    """A column of `count` categories, the k-th seen k + 1 times."""
    return pd.DataFrame({"tailnum": np.repeat([f"N{k:03d}AS" for k in range(count)], np.arange(1, count + 1))})


def test_chosen_codes_are_checked_against_the_codes_left_after_grouping():
    """The codes the column encoders give every category are grouped first: a code beyond the grouped
    ones is free, and the grouped codes fit a dtype that the categories' count does not."""
    frame = tail_numbers()
    options = {"handle_unknown": "use_encoded_value", "unknown_value": 250, "max_categories": 250}
    encoder = OrdinalEncoder(**options, encoded_missing_value=251, dtype=np.uint8)
    codes = encoder.fit_transform(frame)
    assert codes.dtype == np.uint8 and sorted(set(codes[:, 0].tolist())) == list(range(250))
    assert repr(codes.tolist()) == repr(encoder.transform(frame).tolist())
    test = pd.DataFrame({"tailnum": ["N299AS", "unseen", None, "N000AS"]})
    assert encoder.transform(test)[:, 0].tolist() == [codes[-1, 0], 250, 251, 249]
    assert repr(encoder.inverse_transform(encoder.transform(test)).tolist()) == (
        "[['N299AS'], [None], [nan], ['infrequent_sklearn']]"
    )
    with pytest.raises(UnknownCodeError, match=r"^column 'tailnum': code 252 at position 1 has no category \(codes 0 to 249, 249 for the infrequent ones\)$"):
        encoder.inverse_transform([[0], [252]])
    theirs = SklearnOrdinalEncoder(**options).fit(frame)
    assert sorted(encoder.infrequent_categories_[0].tolist()) == sorted(theirs.infrequent_categories_[0].tolist())


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param({"handle_unknown": "use_encoded_value", "unknown_value": 249}, "unknown_value=249 is the code of a category (codes 0 to 249 after grouping)", id="unknown"),
        pytest.param({"encoded_missing_value": 0}, "encoded_missing_value=0 is the code of a category (codes 0 to 249 after grouping)", id="missing"),
        pytest.param({"dtype": np.int8}, "codes 0 to 249 after grouping do not fit dtype int8 (at most 127)", id="dtype"),
    ],
)
def test_grouped_codes_that_a_chosen_code_or_the_dtype_refuses(options, message):
    with pytest.raises(ValueError, match=f"^column 'tailnum': {re.escape(message)}$"):
        OrdinalEncoder(max_categories=250, **options).fit(tail_numbers())


def test_given_categories():
    given = [["b", "a", None], [30, 10, 20]]
    encoder = OrdinalEncoder(categories=given, dtype=np.int64, encoded_missing_value=-1)
    frame = pd.DataFrame({"s": ["a", None, "b"], "n": [20, 10, 30]})
    assert encoder.fit_transform(frame).tolist() == [[1, 2], [-1, 1], [0, 0]]
    assert [c.tolist() for c in encoder.categories_] == [["b", "a"], [30, 10, 20]]
    with pytest.raises(UnknownLabelError, match=r"^column 's': labels not learnt in 1 of 1 items: 'c' \(position 0\)$"):
        encoder.fit(pd.DataFrame({"s": ["c"], "n": [10]}))  # as scikit-learn, in fit too
    lenient_given = OrdinalEncoder(categories=given, handle_unknown="use_encoded_value", unknown_value=-9)
    lenient_given.fit(pd.DataFrame({"s": ["c"], "n": [10]}))
    assert lenient_given.transform(pd.DataFrame({"s": ["c"], "n": [40]})).tolist() == [[-9, -9]]
    assert lenient_given.partial_fit(pd.DataFrame({"s": ["d"], "n": [50]})).categories_[0].tolist() == ["b", "a"]


@pytest.mark.parametrize(
    "given, message",
    [
        pytest.param([["a", "b", "a"]], "column 0: in the given categories, label 'a' is at positions 0 and 2", id="twice"),
        pytest.param([["a", None, "b"]], "column 0: a missing value may only end the given categories, got ['a', None, 'b']", id="missing inside"),
    ],
)
def test_given_categories_refused(given, message):
    with pytest.raises(ValueError) as caught:
        OrdinalEncoder(categories=given).fit([["a"]])
    assert str(caught.value) == message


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


@pytest.mark.parametrize("n_threads", [0, -1, 2.0, True])
def test_threads_follow_one_rule_with_column_encoders(n_threads):
    many = 10**6  # more than are used: read as the most there may be, as a ColumnEncoder reads it
    frame = pd.DataFrame({"city": ["b", "a", "b"]})
    assert OrdinalEncoder(n_threads=many).fit_transform(frame).tolist() == [[0.0], [1.0], [0.0]]
    assert ColumnEncoder(n_threads=many).fit_transform(frame["city"]).tolist() == [0, 1, 0]
    message = f"^n_threads must be None or an int >= 1, got {n_threads!r}$"
    with pytest.raises(ValueError, match=message):
        ColumnEncoder(n_threads=n_threads)
    with pytest.raises(ValueError, match=message):
        OrdinalEncoder(n_threads=n_threads).fit(frame)


def test_threads_raise_the_first_refused_column():
    encoder = OrdinalEncoder(n_threads=4).fit(long_frame(missing=False))
    test = long_frame(missing=False, unseen_at=9)
    with pytest.raises(UnknownLabelError, match=r"^column 'str': labels not learnt in 2 of 70000 items: 'unseen' \(position 9\)$"):
        encoder.transform(test)


@pytest.mark.parametrize(
    "column",
    [
        pytest.param(pd.Series([2**53, 2**53 + 1, None, 2**53], dtype=object), id="64-bit ids among None"),
        pytest.param(pd.Series([2**53, 2**53 + 1, 2**62, 2**62 + 1, pd.NA], dtype="Int64"), id="nullable Int64"),
        pytest.param(pd.Series([2**70, 2**70 + 1, 2**70], dtype=object), id="beyond 64 bits"),
    ],
)
def test_distinct_ids_keep_distinct_codes(column):
    """No id passes through a float (scikit-learn's own encoder merges the Int64 ones)."""
    frame = pd.DataFrame({"id": column})
    encoder = OrdinalEncoder()
    codes = encoder.fit_transform(frame)[:, 0]
    present = list(dict.fromkeys(item for item in column.tolist() if not pd.isna(item)))
    assert encoder.categories_[0].tolist() == present
    assert repr(codes.tolist()) == repr([np.nan if pd.isna(item) else float(present.index(item)) for item in column])
    assert repr(encoder.inverse_transform(codes[:, None])[:, 0].tolist()) == repr(
        [np.nan if pd.isna(item) else item for item in column.tolist()]
    )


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
    "one encoder twice": (
        lambda s: forged(s, encoders_=[s["encoders_"][0], s["encoders_"][0], s["encoders_"][2]]),
        "encoders_[1] is encoders_[0] again: each feature has an encoder of its own",
    ),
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
    "counts of other categories": (
        lambda s: forged(s, _counts=[np.ones(4, np.int64)] * 3, _rows=4), "_counts[0] is not the counts of the 3 categories of column 0"
    ),
    "fewer rows than counts": (lambda s: forged(s, _counts=[np.ones(3, np.int64)] * 3, _rows=2), "_rows is 2, fewer than the counts"),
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
        "brantel.sklearn needs scikit-learn 1.6 or later (pip install '.[sklearn]' from a checkout): "
        "No module named 'sklearn.base'; 'sklearn' is not a package\n"
    )
