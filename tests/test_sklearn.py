"""brantel.sklearn's OrdinalEncoder, OneHotEncoder and LabelEncoder: scikit-learn's estimator checks,
the same output as scikit-learn's classes over a table of frames and parameters, and what brantel adds
(orders, chunk-by-chunk learning, merging, threads, pickles of the first releases)."""

from __future__ import annotations

import base64
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest

sklearn = pytest.importorskip("sklearn")

from sklearn import preprocessing as scikit  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from brantel import ColumnEncoder  # noqa: E402
from brantel.sklearn import LabelEncoder, OneHotEncoder, OrdinalEncoder  # noqa: E402

LENIENT = {"handle_unknown": "use_encoded_value", "unknown_value": -1}
# Each class in its default and its main configurations, through scikit-learn's estimator checks.
CHECKED = [
    OrdinalEncoder(),
    OrdinalEncoder(**LENIENT, encoded_missing_value=-2, dtype=np.int64),
    OrdinalEncoder(order="first_seen", n_threads=2),
    OrdinalEncoder(order="frequency", min_frequency=2, **LENIENT),
    OrdinalEncoder(max_categories=3),
    OneHotEncoder(),
    OneHotEncoder(sparse_output=False, drop="first", handle_unknown="ignore"),
    OneHotEncoder(handle_unknown="infrequent_if_exist", min_frequency=2, drop="if_binary"),
    LabelEncoder(),
]


@parametrize_with_checks(CHECKED)
def test_estimator_checks(estimator, check, monkeypatch):
    monkeypatch.setenv("SCIPY_ARRAY_API", "1")  # else the array API check skips itself
    check(estimator)


def test_every_parameter_of_scikit_learn_with_its_default():
    for ours, theirs, added in [
        (OrdinalEncoder, scikit.OrdinalEncoder, {"order": "sorted", "n_threads": None}),
        (OneHotEncoder, scikit.OneHotEncoder, {"n_threads": None}),
        (LabelEncoder, scikit.LabelEncoder, {"n_threads": None}),
    ]:
        assert ours().get_params() == {**theirs().get_params(), **added}
        assert issubclass(ours, theirs) and ours.__module__ == "brantel.sklearn"


# -- the same output as scikit-learn's ----------------------------------------------------------------


def frames():
    """(train, test) pairs of each kind of column scikit-learn's encoders take; test has unseen labels and
    missing values fit did not see."""
    words = np.array(["pear", "fig", "apple", "fig", "kiwi", "pear", "fig", "date"], dtype=object)
    unseen = np.array(["fig", "lime", "apple", "kiwi"], dtype=object)
    with_missing = words.copy()
    with_missing[[1, 4]] = None, np.nan
    polars = pytest.importorskip("polars")
    return {
        "object str, None and NaN": (
            pd.DataFrame({"a": with_missing, "b": words[::-1]}),
            pd.DataFrame({"a": [None, np.nan, "lime", "pear"], "b": unseen}),
        ),
        "pandas str": (
            pd.DataFrame({"a": pd.Series(with_missing, dtype="str"), "b": pd.Series(words, dtype="str")}),
            pd.DataFrame({"a": pd.Series([None, "fig", "lime", "date"], dtype="str"), "b": pd.Series(unseen, dtype="str")}),
        ),
        "pandas str, missing values fit did not see": (
            pd.DataFrame({"a": pd.Series(words, dtype="str")}),
            pd.DataFrame({"a": pd.Series(["fig", None, "kiwi"], dtype="str")}),
        ),
        "numbers and text": (
            pd.DataFrame({"n": [3.0, 1.0, np.nan, 3.0, 2.0, 1.0, 2.0, 5.0], "i": [7, 2, 2, 9, 7, 7, 1, 2], "w": words}),
            pd.DataFrame({"n": [1.0, 4.0, np.nan, 5.0], "i": [7, 3, 2, 9], "w": unseen}),
        ),
        "Categorical": (
            pd.DataFrame({"c": pd.Categorical(with_missing), "w": words}),
            pd.DataFrame({"c": pd.Categorical(["fig", None, "lime", "pear"]), "w": unseen}),
        ),
        "NumPy U": (np.array([words, words[::-1]], dtype=str).T, np.array([unseen, unseen[::-1]], dtype=str).T),
        "NumPy object": (np.array([with_missing, words], dtype=object).T, np.array([unseen, unseen], dtype=object).T),
        "bytes": (
            pd.DataFrame({"b": [w.encode() for w in words]}, dtype=object),
            pd.DataFrame({"b": [w.encode() for w in unseen]}, dtype=object),
        ),
        "lists": ([["b", 2], ["a", 1], ["b", 3]], [["a", 3], ["c", 1]]),
        "polars": (polars.DataFrame({"a": ["pear", None, "fig", "kiwi"], "b": list(words[:4])}),
                   polars.DataFrame({"a": ["fig", None, "lime", "pear"], "b": list(unseen)})),
    }


FRAMES = frames()
ENCODERS = {
    "OrdinalEncoder": ("OrdinalEncoder", {}),
    "OrdinalEncoder, codes for unknown and missing": ("OrdinalEncoder", {**LENIENT, "encoded_missing_value": -2}),
    "OrdinalEncoder, NaN for unknown, float32": (
        "OrdinalEncoder", {"handle_unknown": "use_encoded_value", "unknown_value": np.nan, "dtype": np.float32}),
    "OrdinalEncoder, int32 codes for unknown and missing": (
        "OrdinalEncoder", {**LENIENT, "encoded_missing_value": -2, "dtype": np.int32}),
    "OrdinalEncoder, uint16": (
        "OrdinalEncoder", {"handle_unknown": "use_encoded_value", "unknown_value": 999, "encoded_missing_value": 998,
                           "dtype": np.uint16}),
    "OrdinalEncoder, int64, unknown as the missing code": (
        "OrdinalEncoder", {**LENIENT, "encoded_missing_value": -1, "dtype": np.int64}),
    "OrdinalEncoder, min_frequency": ("OrdinalEncoder", {"min_frequency": 2, **LENIENT}),
    # Counts exactly at the bound ("fig" three times, and 7 and 2 in "i") stay frequent.
    "OrdinalEncoder, counts at min_frequency": ("OrdinalEncoder", {"min_frequency": 3, **LENIENT}),
    "OrdinalEncoder, max_categories": ("OrdinalEncoder", {"max_categories": 2, **LENIENT}),
    "OneHotEncoder": ("OneHotEncoder", {"handle_unknown": "ignore"}),
    "OneHotEncoder, dense, drop first": ("OneHotEncoder", {"sparse_output": False, "drop": "first",
                                                           "handle_unknown": "ignore"}),
    "OneHotEncoder, if_binary, int8": ("OneHotEncoder", {"drop": "if_binary", "dtype": np.int8,
                                                         "handle_unknown": "ignore"}),
    "OneHotEncoder, infrequent": ("OneHotEncoder", {"handle_unknown": "infrequent_if_exist", "max_categories": 3}),
    "OneHotEncoder, warn": ("OneHotEncoder", {"handle_unknown": "warn", "min_frequency": 2,
                                              "feature_name_combiner": lambda name, c: f"{name}={c}"}),
}


def outputs(encoder, train, test):
    """What an encoder gives: its codes of train and test, their dtype, categories, feature names, decoding."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            codes = [encoder.fit_transform(train), encoder.fit(train).transform(train)]
        except TypeError as error:  # values that do not sort (pandas.NA among text)
            return {"refused": str(error)}
        try:
            codes.append(encoder.transform(test))
        except ValueError as error:  # unknown categories, with handle_unknown="error"
            codes.append(np.array(str(error)))
    dense = [c.toarray() if hasattr(c, "toarray") else np.asarray(c) for c in codes]
    try:
        decoded = encoder.inverse_transform(codes[2] if codes[2].ndim else codes[1])
    except IndexError as error:  # scikit-learn's, with None and infrequent categories in one column
        decoded = str(error)
    infrequent = getattr(encoder, "infrequent_categories_", None) if encoder._infrequent_enabled else None
    return {
        "codes": dense,
        "kinds": [(type(c).__name__, c.dtype) for c in codes],
        "categories": encoder.categories_,
        "infrequent": infrequent,
        "names": encoder.get_feature_names_out(),
        "decoded": decoded,
        "warnings": [str(w.message) for w in caught],
    }


def assert_same(ours, theirs):
    if isinstance(theirs, dict):
        assert ours.keys() == theirs.keys()
        for key in theirs:
            assert_same(ours[key], theirs[key])
    elif isinstance(theirs, (list, tuple)):
        assert type(ours) is type(theirs) and len(ours) == len(theirs)
        for mine, other in zip(ours, theirs):
            assert_same(mine, other)
    elif isinstance(theirs, np.ndarray):
        assert isinstance(ours, np.ndarray) and ours.dtype == theirs.dtype and ours.shape == theirs.shape
        assert pd.Series(ours.ravel(), dtype=object).equals(pd.Series(theirs.ravel(), dtype=object))
    else:
        assert ours == theirs or (ours != ours and theirs != theirs), (ours, theirs)


@pytest.mark.parametrize("frame", FRAMES, ids=FRAMES.keys())
@pytest.mark.parametrize("name", ENCODERS, ids=ENCODERS.keys())
def test_same_output_as_scikit_learn(name, frame):
    cls, options = ENCODERS[name]
    train, test = FRAMES[frame]
    assert_same(outputs(globals()[cls](**options), train, test), outputs(getattr(scikit, cls)(**options), train, test))


@pytest.mark.parametrize("frame", FRAMES, ids=FRAMES.keys())
@pytest.mark.parametrize("cls", ["OrdinalEncoder", "OneHotEncoder"])
def test_same_errors_as_scikit_learn(cls, frame):
    train, test = FRAMES[frame]
    with pytest.raises((TypeError, ValueError)) as theirs:
        getattr(scikit, cls)().fit(train).transform(test)
    with pytest.raises(type(theirs.value), match=f"^{re.escape(str(theirs.value))}$"):
        globals()[cls]().fit(train).transform(test)


@pytest.mark.parametrize("dtype", ["Int64", "UInt64", "int64[pyarrow]"])
@pytest.mark.parametrize("cls", ["OrdinalEncoder", "OneHotEncoder"])
def test_nullable_integers_beyond_floats_keep_distinct_codes(cls, dtype):
    """scikit-learn reads a nullable integer column with missing values as float64, which makes ids beyond 2**53
    one category; brantel keeps them exact, and gives scikit-learn's output wherever float64 holds them."""
    big = [2**53, 2**53 + 1, 2**62, 2**62 + 1] if dtype != "UInt64" else [2**53, 2**53 + 1, 2**63 + 1, 2**63 + 2]
    frame = pd.DataFrame({"id": pd.array(big[::-1] + [None, big[0]], dtype=dtype)})
    encoder = globals()[cls]().fit(frame)
    assert encoder.categories_[0].tolist()[:4] == big and np.isnan(encoder.categories_[0][4])
    codes = encoder.transform(frame)
    if cls == "OneHotEncoder":
        assert codes.toarray().sum(axis=0).tolist() == [2, 1, 1, 1, 1]
    else:
        assert codes[:4, 0].tolist() == [3, 2, 1, 0] and np.isnan(codes[4, 0]) and codes[5, 0] == 0
    small = pd.DataFrame({"id": pd.array([3, None, 1, 3], dtype=dtype)})
    ours, theirs = globals()[cls]().fit(small), getattr(scikit, cls)().fit(small)
    assert repr(ours.categories_) == repr(theirs.categories_)


@pytest.mark.parametrize("dtype", ["string[python]", "string[pyarrow]"])
def test_pandas_na_in_text_is_taken_as_nan(dtype):
    """scikit-learn refuses these columns (pandas.NA does not sort with str); brantel takes pandas.NA as NaN, as
    it takes the NaN of pandas' str columns (Dask's partitions hold such columns)."""
    frame = pd.DataFrame({"a": pd.array(["fig", None, "kiwi", "fig"], dtype=dtype)})
    with pytest.raises(TypeError, match="^Encoders require their input argument must be uniformly strings or numbers"):
        scikit.OrdinalEncoder().fit(frame)
    ours = OrdinalEncoder().fit(frame)
    assert repr(ours.categories_) == "[array(['fig', 'kiwi', nan], dtype=object)]"
    assert repr(ours.transform(frame).tolist()) == "[[0.0], [nan], [1.0], [0.0]]"


def test_set_output_pandas():
    train, test = FRAMES["numbers and text"]
    ours = OneHotEncoder(sparse_output=False, handle_unknown="ignore").set_output(transform="pandas").fit(train)
    theirs = scikit.OneHotEncoder(sparse_output=False, handle_unknown="ignore").set_output(transform="pandas")
    pd.testing.assert_frame_equal(ours.transform(test), theirs.fit(train).transform(test))


LABELS = {
    "list of str": (["pear", "fig", "apple", "fig"], ["fig", "apple"], ["lime"]),
    "list of bytes": ([b"pear", b"fig", b"fig"], [b"fig"], [b"lime"]),
    "NumPy U": (np.array(["b", "a", "b"]), np.array(["a"]), np.array(["c"])),
    "NumPy object": (np.array(["b", "a", "b"], dtype=object), np.array(["a", "b"], dtype=object), ["zz"]),
    "pandas str": (pd.Series(["b", "a", "b"], dtype="str"), pd.Series(["a"], dtype="str"), pd.Series(["c"])),
    "pandas Categorical": (pd.Series(pd.Categorical(["b", "a"])), ["a"], ["c"]),
    "numbers": ([3, 1, 3, 2], [2, 3], [7]),
    "None among str": (np.array(["b", None, "a"], dtype=object), np.array([None], dtype=object), ["c"]),
}


@pytest.mark.parametrize("labels", LABELS, ids=LABELS.keys())
def test_label_encoder_as_scikit_learns(labels):
    train, test, unseen = LABELS[labels]
    results = []
    for encoder in (LabelEncoder(), scikit.LabelEncoder()):
        codes = encoder.fit_transform(train)
        refit = encoder.fit(train).transform(test)
        with pytest.raises(ValueError) as refused:
            encoder.transform(unseen)
        results.append((codes, refit, encoder.classes_, encoder.inverse_transform(refit), str(refused.value)))
    assert_same(*results)


def test_label_encoder_takes_arrow_and_polars():
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    words = ["pear", "fig", "apple", "fig"]
    for column in (pa.array(words), pl.Series(words), pa.chunked_array([words[:2], words[2:]])):
        encoder = LabelEncoder()
        assert encoder.fit_transform(column).tolist() == [2, 1, 0, 1]
        assert encoder.classes_.dtype == object and encoder.classes_.tolist() == ["apple", "fig", "pear"]
        assert encoder.transform(column).tolist() == [2, 1, 0, 1]


# -- what brantel adds ------------------------------------------------------------------------------


CHUNKS = [
    pd.DataFrame({"w": ["pear", "fig", None, "fig"], "n": [3.0, 1.0, 1.0, np.nan]}),
    pd.DataFrame({"w": ["apple", "pear", "kiwi", "fig"], "n": [2.0, 2.0, 5.0, 1.0]}),
    pd.DataFrame({"w": ["kiwi", "date", "kiwi", "kiwi"], "n": [5.0, 5.0, 5.0, 0.5]}),
]
WHOLE = pd.concat(CHUNKS, ignore_index=True)
ORDERS = {
    "sorted": [["apple", "date", "fig", "kiwi", "pear", None], [0.5, 1.0, 2.0, 3.0, 5.0, np.nan]],
    "first_seen": [["pear", "fig", "apple", "kiwi", "date", None], [3.0, 1.0, 2.0, 5.0, 0.5, np.nan]],
    "frequency": [["kiwi", "fig", "pear", "apple", "date", None], [5.0, 1.0, 2.0, 0.5, 3.0, np.nan]],
}


def listed(categories):
    return [[None if c is None or c != c else c for c in column.tolist()] for column in categories]


@pytest.mark.parametrize("order", ORDERS)
def test_orders_and_chunks_equal_a_fit_of_the_whole(order):
    expected = [[None if c is None or c != c else c for c in column] for column in ORDERS[order]]
    whole = OrdinalEncoder(order=order).fit(WHOLE)
    assert listed(whole.categories_) == expected
    chunked = OrdinalEncoder(order=order)
    merged = OrdinalEncoder(order=order)
    for chunk in CHUNKS:
        chunked.partial_fit(chunk)
        merged.update(OrdinalEncoder(order=order).fit(chunk))
    for encoder in (chunked, merged):
        assert listed(encoder.categories_) == expected
        assert np.array_equal(encoder.transform(WHOLE), whole.transform(WHOLE), equal_nan=True)


def test_first_seen_codes_stay_across_chunks():
    encoder = OrdinalEncoder(order="first_seen").fit(CHUNKS[0])
    before = encoder.transform(CHUNKS[0])
    for chunk in CHUNKS[1:]:
        encoder.partial_fit(chunk)
        assert np.array_equal(encoder.transform(CHUNKS[0]), before, equal_nan=True)
    assert encoder.transform(CHUNKS[0])[:, 0].tolist()[:2] == [0.0, 1.0]


@pytest.mark.parametrize("order", ["sorted", "first_seen", "frequency"])
def test_a_chunk_of_missing_text_only(order):
    encoder = OrdinalEncoder(order=order).fit(pd.DataFrame({"c": pd.Series(["b", "a"], dtype=object)}))
    encoder.partial_fit(pd.DataFrame({"c": pd.Series([None, None], dtype=object)}))
    assert encoder.categories_[0].tolist() == (["b", "a", None] if order == "first_seen" else ["a", "b", None])


def test_frequency_groups_the_infrequent_from_every_chunk():
    chunked = OrdinalEncoder(order="frequency", min_frequency=3, **LENIENT)
    for chunk in CHUNKS:
        chunked.partial_fit(chunk)
    assert listed(chunked.infrequent_categories_) == [["pear", "apple", "date"], [2.0, 0.5, 3.0]]
    whole = OrdinalEncoder(order="frequency", min_frequency=3, **LENIENT).fit(WHOLE)
    assert np.array_equal(chunked.transform(WHOLE), whole.transform(WHOLE), equal_nan=True)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda e: e.update(OrdinalEncoder().fit(WHOLE[["w"]])), ValueError,
         r"the other encoder's features \(\['w'\]\) are not this encoder's \(\['w', 'n'\]\)"),
        (lambda e: e.update(scikit.OrdinalEncoder().fit(WHOLE)), TypeError, "expected an OrdinalEncoder, not OrdinalEncoder"),
        (lambda e: OrdinalEncoder(categories=[["a"], [1.0]]).partial_fit(WHOLE), ValueError,
         "Found unknown categories"),
        (lambda e: OrdinalEncoder(order="newest").fit(WHOLE), ValueError, "The 'order' parameter of OrdinalEncoder must be"),
    ],
    ids=["other features", "foreign", "given categories", "unknown order"],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call(OrdinalEncoder().fit(WHOLE))


def test_partial_fit_refuses_given_categories():
    encoder = OrdinalEncoder(categories=[["fig", "pear"]]).fit([["fig"]])
    with pytest.raises(ValueError, match="^partial_fit learns categories: it needs categories='auto'$"):
        encoder.partial_fit([["pear"]])


def long_frame(rows=70_000, unseen_at=None):
    rng = np.random.default_rng(3)
    words = np.array([f"w{k:04d}" for k in range(500)], dtype=object)
    drawn = words[rng.integers(0, len(words), rows)]
    if unseen_at is not None:
        drawn[unseen_at] = "unseen"
    return pd.DataFrame({"str": pd.Series(drawn, dtype="str"), "object": pd.Series(drawn[::-1], dtype=object),
                         "number": rng.integers(0, 50, rows)})


@pytest.mark.parametrize("cls", [OrdinalEncoder, OneHotEncoder])
def test_threads_and_one_pass_give_the_codes_of_one_thread_and_scikit_learns(cls):
    train, test = long_frame(), long_frame(unseen_at=5)
    options = LENIENT if cls is OrdinalEncoder else {"handle_unknown": "ignore"}
    results, one_pass = [], []
    for n_threads in (1, None, 3):
        encoder = cls(n_threads=n_threads, **options)
        one_pass.append(encoder.fit_transform(train))
        results.append((encoder.transform(test), encoder.categories_))
    theirs = getattr(scikit, cls.__name__)(**options).fit(train)
    for coded, first in [*((coded, results[0][0]) for coded, _ in results), (results[0][0], theirs.transform(test)),
                         *((coded, one_pass[0]) for coded in one_pass), (one_pass[0], theirs.transform(train))]:
        if hasattr(coded, "toarray"):  # compared sparse: dense, the three take 1.8 GB
            assert coded.shape == first.shape and coded.dtype == first.dtype and (coded != first).nnz == 0
        else:
            assert coded.dtype == first.dtype and np.array_equal(coded, first)
    for _, categories in results[1:]:
        assert listed(categories) == listed(results[0][1])


@pytest.mark.parametrize("n_threads", [0, -1, 2.0, True])
def test_threads_follow_one_rule_with_column_encoders(n_threads):
    frame = pd.DataFrame({"city": ["b", "a", "b"]})
    assert OrdinalEncoder(n_threads=10**6).fit_transform(frame).tolist() == [[1.0], [0.0], [1.0]]
    message = f"^n_threads must be None or an int >= 1, got {n_threads!r}$"
    with pytest.raises(ValueError, match=message):
        ColumnEncoder(n_threads=n_threads)
    for encoder in (OrdinalEncoder(n_threads=n_threads), OneHotEncoder(n_threads=n_threads)):
        with pytest.raises(ValueError, match=message):
            encoder.fit(frame)


@pytest.mark.parametrize(
    "encoder",
    [OrdinalEncoder(order="frequency", max_categories=3), OrdinalEncoder(order="first_seen"), OneHotEncoder(),
     LabelEncoder()],
)
def test_pickle_round_trip(encoder):
    data = WHOLE["w"].fillna("none") if isinstance(encoder, LabelEncoder) else WHOLE
    fitted = encoder.fit(data)
    loaded = pickle.loads(pickle.dumps(fitted))
    coded, again = fitted.transform(data), loaded.transform(data)
    assert np.array_equal(getattr(coded, "toarray", lambda: coded)(), getattr(again, "toarray", lambda: again)(),
                          equal_nan=True)
    if isinstance(encoder, OrdinalEncoder):  # learning goes on from the loaded counts and vocabularies
        more = pd.DataFrame({"w": ["lime", "fig", "lime", "lime"], "n": [9.0, 1.0, 9.0, 9.0]})
        fitted.partial_fit(more), loaded.partial_fit(more)
        assert listed(loaded.categories_) == listed(fitted.categories_)
        assert np.array_equal(loaded.transform(WHOLE), fitted.transform(WHOLE), equal_nan=True)


def crafted(change):
    """The state of a fitted OrdinalEncoder, changed."""
    state = OrdinalEncoder().fit(WHOLE).__getstate__()
    state["_columns"] = list(state["_columns"])
    change(state)
    return state


def other_index(state):
    column = state["_columns"][0]
    state["_columns"][0] = pickle.loads(pickle.dumps(column))
    state["_columns"][0].index = column.index[::-1].copy()


CRAFTED = {
    "a column twice": (lambda s: s["_columns"].__setitem__(1, s["_columns"][0]),
                       "a column is there twice: each feature has a column of its own"),
    "a column missing": (lambda s: s["_columns"].pop(), "1 columns for n_features_in_=2"),
    "columns in a tuple": (lambda s: s.__setitem__("_columns", tuple(s["_columns"])), "_columns must be a list of columns"),
    "other categories": (lambda s: s["categories_"].__setitem__(0, np.array(["fig", "pear"], dtype=object)),
                         "column 0 does not number categories_[0]"),
    "another numbering": (other_index, "column 0 does not number categories_[0]"),
}


@pytest.mark.parametrize(("change", "wrong"), CRAFTED.values(), ids=CRAFTED.keys())
def test_crafted_states_refused(change, wrong):
    with pytest.raises(ValueError, match=f"^invalid OrdinalEncoder state: {re.escape(wrong)}$"):
        OrdinalEncoder().__setstate__(crafted(change))


# Pickled by brantel's first releases (codes in order of first sight, missing values always coded
# encoded_missing_value): the first lenient, the second with max_categories=2, int64 codes, missing -2.
FIRST_RELEASES = [
    "gASVOgIAAAAAAACMD2JyYW50ZWwuc2tsZWFybpSMDk9yZGluYWxFbmNvZGVylJOUKYGUfZQojApjYXRlZ29yaWVzlIwEYXV0b5SMBWR0eXBllIwF"
    "bnVtcHmUjAdmbG9hdDY0lJOUjA5oYW5kbGVfdW5rbm93bpSMEXVzZV9lbmNvZGVkX3ZhbHVllIwNdW5rbm93bl92YWx1ZZRK/////4wVZW5jb2Rl"
    "ZF9taXNzaW5nX3ZhbHVllEd/+AAAAAAAAIwNbWluX2ZyZXF1ZW5jeZROjA5tYXhfY2F0ZWdvcmllc5ROjAluX3RocmVhZHOUTowRZmVhdHVyZV9u"
    "YW1lc19pbl+UjBZudW1weS5fY29yZS5tdWx0aWFycmF5lIwMX3JlY29uc3RydWN0lJOUaAiMB25kYXJyYXmUk5RLAIWUQwFilIeUUpQoSwFLAoWU"
    "aAiMBWR0eXBllJOUjAJPOJSJiIeUUpQoSwOMAXyUTk5OSv////9K/////0s/dJRiiV2UKIwEY2l0eZSMBHBsYW6UZXSUYowObl9mZWF0dXJlc19p"
    "bl+USwKMCWVuY29kZXJzX5RdlCiMD2JyYW50ZWwuX2NvbHVtbpSMCF9yZXN0b3JllJOUKIwDc3RylEr/////R3/4AAAAAAAAjAM8ZjiUdJRdlCiM"
    "BE9zbG+UjARMaW1hlIwEUHVuZZRlhpRSlGgtKGguSv////9Hf/gAAAAAAACMAzxmOJR0lF2UKIwEZnJlZZSMA3Byb5RlhpRSlGV1Yi4=",
    "gASVtwIAAAAAAACMD2JyYW50ZWwuc2tsZWFybpSMDk9yZGluYWxFbmNvZGVylJOUKYGUfZQojApjYXRlZ29yaWVzlIwEYXV0b5SMBWR0eXBllIwF"
    "bnVtcHmUjAVpbnQ2NJSTlIwOaGFuZGxlX3Vua25vd26UjAVlcnJvcpSMDXVua25vd25fdmFsdWWUTowVZW5jb2RlZF9taXNzaW5nX3ZhbHVllEr+"
    "////jA1taW5fZnJlcXVlbmN5lE6MDm1heF9jYXRlZ29yaWVzlEsCjAluX3RocmVhZHOUTowRZmVhdHVyZV9uYW1lc19pbl+UjBZudW1weS5fY29y"
    "ZS5tdWx0aWFycmF5lIwMX3JlY29uc3RydWN0lJOUaAiMB25kYXJyYXmUk5RLAIWUQwFilIeUUpQoSwFLAoWUaAiMBWR0eXBllJOUjAJPOJSJiIeU"
    "UpQoSwOMAXyUTk5OSv////9K/////0s/dJRiiV2UKIwEY2l0eZSMBHBsYW6UZXSUYowObl9mZWF0dXJlc19pbl+USwKMCWVuY29kZXJzX5RdlCiM"
    "D2JyYW50ZWwuX2NvbHVtbpSMCF9yZXN0b3JllJOUKIwDc3RylGgMSv7///+MAzxpOJR0lF2UKIwET3Nsb5SMBExpbWGUjARQdW5llGWGlFKUaC0o"
    "aC5oDEr+////jAM8aTiUdJRdlCiMBGZyZWWUjANwcm+UZYaUUpRljAdfY291bnRzlF2UKGgVaBdLAIWUaBmHlFKUKEsBSwOFlGgejAJpOJSJiIeU"
    "UpQoSwOMATyUTk5OSv////9K/////0sAdJRiiUMYAgAAAAAAAAABAAAAAAAAAAEAAAAAAAAAlHSUYmgVaBdLAIWUaBmHlFKUKEsBSwKFlGhGiUMQ"
    "AgAAAAAAAAACAAAAAAAAAJR0lGJljAVfcm93c5RLBXViLg==",
]


@pytest.mark.parametrize(
    ("pickled", "codes"),
    [
        (FIRST_RELEASES[0], [[0.0, 0.0], [1.0, 1.0], [np.nan, 1.0], [0.0, np.nan], [2.0, 0.0], [-1.0, 1.0]]),
        (FIRST_RELEASES[1], [[0, 1], [1, 0], [-2, 0], [0, -2], [1, 1], [1, 0]]),
    ],
    ids=["lenient", "grouped"],
)
def test_pickles_of_the_first_releases_load_with_their_codes(pickled, codes):
    encoder = pickle.loads(base64.b64decode(pickled))
    frame = pd.DataFrame({"city": ["Oslo", "Lima", None, "Oslo", "Pune", "Kyiv" if codes[5][0] == -1 else "Lima"],
                          "plan": ["free", "pro", "pro", None, "free", "pro"]})
    assert encoder.order == "first_seen"
    assert np.array_equal(encoder.transform(frame), np.array(codes), equal_nan=True)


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


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_sorted_codes_of_arrow_buffers_are_those_of_the_labels(kind):
    pytest.importorskip("pyarrow")
    from brantel.sklearn._columns import _ARROW_SORTED, sorted_codes

    rng = np.random.default_rng(3)
    words = [f"{n:x}{chr(0x61 + n % 3)}\u00e9\U0001f600"[: 1 + n % 6] for n in rng.integers(0, 1 << 30, 2 * _ARROW_SORTED)]
    labels = [word.encode() for word in words] if kind == "bytes" else words
    encoder = ColumnEncoder(kind).fit(labels)
    classes = encoder.classes
    assert len(classes) > _ARROW_SORTED
    assert sorted_codes(encoder, classes).tolist() == np.argsort(classes, kind="stable").tolist()
