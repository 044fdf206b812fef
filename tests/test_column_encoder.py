"""ColumnEncoder: unknown labels, missing values, code dtypes, empty input,
decoding of any integer codes, input kinds, pickling and help text."""

from __future__ import annotations

import copy
import math
import pickle
import pydoc
import re

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brantel import (
    BytesLabelEncoder,
    ColumnEncoder,
    MissingValueError,
    StringLabelEncoder,
    UnknownCodeError,
    UnknownLabelError,
)

KINDS = {"str": lambda s: s, "bytes": lambda s: s.encode(), "number": lambda s: float(ord(s[0]))}


def fitted(kind="str", labels="abc", **options):
    make = KINDS[kind]
    return ColumnEncoder(kind, **options).fit([make(s) for s in labels])


# -- unknown labels ---------------------------------------------------------------


@pytest.mark.parametrize(
    "options, seq, expected",
    [
        pytest.param({}, ["b", "a"], [1, 0], id="error: all known"),
        pytest.param({}, ["b", "q", "a", "r", "q"], "labels not learnt in 3 of 5 items: 'q' (position 1), 'r' (position 3)", id="error"),
        pytest.param({}, ["x"] * 30, "labels not learnt in 30 of 30 items: 'x' (position 0), ...", id="error: more than read"),
        pytest.param({}, list("uvwxyz"), "labels not learnt in 6 of 6 items: 'u' (position 0), 'v' (position 1), 'w' (position 2), 'x' (position 3), 'y' (position 4), ...", id="error: more than named"),
        pytest.param({"unknown": "learn"}, ["b", "q", "a", "r", "q"], [1, 3, 0, 4, 3], id="learn"),
        pytest.param({"unknown": 9}, ["b", "q", "a", "r"], [1, 9, 0, 9], id="code"),
        pytest.param({"unknown": -1, "dtype": np.int16}, ["q", "c"], [-1, 2], id="negative code"),
    ],
)
def test_unknown(options, seq, expected):
    encoder = fitted(**options)
    if isinstance(expected, str):
        with pytest.raises(UnknownLabelError) as caught:
            encoder.transform(seq)
        assert str(caught.value) == expected
    else:
        codes = encoder.transform(seq)
        assert codes.tolist() == expected and codes.dtype == encoder.dtype


def test_unknown_label_error_is_a_key_error_and_a_value_error():
    with pytest.raises(KeyError) as caught:
        fitted().transform(["zz"])
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == "labels not learnt in 1 of 1 items: 'zz' (position 0)"  # not KeyError's repr
    assert pickle.loads(pickle.dumps(caught.value)).args == caught.value.args


@pytest.mark.parametrize(
    "kind, seq, message",
    [
        pytest.param("bytes", [b"a", bytearray(b"q")], "labels not learnt in 1 of 2 items: bytearray(b'q') (position 1)", id="bytes"),
        pytest.param("number", [97.0, 2.5, 2.5], "labels not learnt in 2 of 3 items: 2.5 (position 1)", id="number"),
        pytest.param("str", {"a": 0, "q": 1}.keys(), "labels not learnt in 1 of 2 items: 'q' (position 1)", id="not indexable"),
    ],
)
def test_unknown_names_the_label(kind, seq, message):
    with pytest.raises(UnknownLabelError) as caught:
        fitted(kind).transform(seq)
    assert str(caught.value) == message


# -- missing values ------------------------------------------------------------------


@pytest.mark.parametrize(
    "seq, shown",
    [
        pytest.param(["a", "b", None, "c"], "None", id="None"),
        pytest.param(["a", "b", math.nan], "NaN", id="NaN"),
        pytest.param(["a", "b", np.float64("nan")], "NaN", id="numpy NaN"),
        pytest.param(["a", "b", pd.NA], "<NA>", id="pandas NA"),
        pytest.param(["a", "b", pd.NaT], "NaT", id="pandas NaT"),
        pytest.param(pd.Series(["a", "b", None, "c"], dtype="str"), "NaN", id="pandas str column"),
        pytest.param(pd.Series(["a", "b", None], dtype="string[pyarrow]"), "<NA>", id="pandas string column"),
        pytest.param(pa.array(["a", "b", None]), "None", id="pyarrow null"),
        pytest.param(pd.Categorical(["a", "b", None]), "NaN", id="pandas categorical"),
    ],
)
def test_missing_refused_with_the_position(seq, shown):
    message = f"missing value {shown} at position 2"
    encoder = ColumnEncoder()
    with pytest.raises(MissingValueError) as caught:
        encoder.fit(seq)
    assert str(caught.value) == message
    assert encoder.classes.tolist() == ["a", "b"]  # learnt before it
    with pytest.raises(MissingValueError) as caught:
        encoder.transform(seq)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "kind, seq, codes",
    [
        pytest.param("str", ["a", None, "b", math.nan, pd.NA, "a"], [0, 7, 1, 7, 7, 0], id="str"),
        pytest.param("bytes", [b"a", None, b"b", math.nan], [0, 7, 1, 7], id="bytes"),
        pytest.param("number", [1.5, math.nan, 2, None, 1.5], [0, 7, 1, 7, 0], id="number"),
        pytest.param("number", pd.array([4, None, 5], dtype="Int64"), [0, 7, 1], id="pandas Int64"),
        pytest.param("number", pa.array([4, None, 5]), [0, 7, 1], id="pyarrow null"),
    ],
)
def test_missing_code(kind, seq, codes):
    encoder = ColumnEncoder(kind, missing=7)
    assert encoder.fit_transform(seq).tolist() == codes
    assert len(encoder) == 2  # missing values are not learnt


def test_missing_comes_before_unknown_when_it_comes_first():
    encoder = fitted()
    with pytest.raises(MissingValueError, match="^missing value None at position 1$"):
        encoder.transform(["a", None, "zz"])
    with pytest.raises(UnknownLabelError, match=r"^labels not learnt in 1 of 3 items: 'zz' \(position 1\)$"):
        encoder.transform(["a", "zz", None])


def test_unknown_learn_stops_at_a_missing_value():
    encoder = fitted(unknown="learn")
    with pytest.raises(MissingValueError, match="^missing value None at position 1$"):
        encoder.transform(["q", None, "r"])
    assert encoder.classes.tolist() == ["a", "b", "c", "q"]


# -- options and dtypes ---------------------------------------------------------


@pytest.mark.parametrize(
    "options, error, message",
    [
        pytest.param({"kind": "int"}, ValueError, "kind must be 'str', 'bytes' or 'number', not 'int'", id="kind"),
        pytest.param({"unknown": "ignore"}, ValueError, "unknown must be 'error' or 'learn' or an int code, not 'ignore'", id="unknown word"),
        pytest.param({"unknown": None}, TypeError, "unknown must be 'error' or 'learn' or an int code, not None", id="unknown None"),
        pytest.param({"missing": "learn"}, ValueError, "missing must be 'error' or an int code, not 'learn'", id="missing word"),
        pytest.param({"missing": True}, TypeError, "missing must be 'error' or an int code, not True", id="missing bool"),
        pytest.param({"missing": 1.0}, TypeError, "missing must be 'error' or an int code, not 1.0", id="missing float"),
        pytest.param({"dtype": np.complex64}, ValueError, "dtype must be an integer or floating type, not complex64", id="complex dtype"),
        pytest.param({"dtype": "nonsense"}, TypeError, "dtype must be an integer or floating type, not 'nonsense'", id="no dtype"),
        pytest.param({"unknown": -1, "dtype": np.uint64}, ValueError, "unknown=-1 does not fit dtype uint64 (0 to 18446744073709551615)", id="negative unsigned"),
        pytest.param({"unknown": math.nan}, TypeError, "unknown must be 'error' or 'learn' or an int code, not nan", id="NaN, integer codes"),
        pytest.param({"missing": 1.5, "dtype": np.float32}, TypeError, "missing must be 'error' or an int code or NaN, not 1.5", id="float code"),
        pytest.param({"missing": 2**11 + 1, "dtype": np.float16}, ValueError, "missing=2049 does not fit dtype float16 (-2048 to 2048)", id="beyond float16"),
        pytest.param({"missing": 200, "dtype": "int8"}, ValueError, "missing=200 does not fit dtype int8 (-128 to 127)", id="too big"),
    ],
)
def test_options_refused(options, error, message):
    with pytest.raises(error) as caught:
        ColumnEncoder(**options)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "dtype, count, outcome",
    [
        pytest.param(np.uint64, 300, None, id="uint64"),
        pytest.param(np.int64, 300, None, id="int64"),
        pytest.param(np.uint8, 256, None, id="uint8 full"),
        pytest.param(np.uint8, 257, "learning stops before 'label 256', which would get code 256, beyond dtype uint8 (at most 255)", id="uint8 over"),
        pytest.param(np.int8, 128, None, id="int8 full"),
        pytest.param("int8", 300, "learning stops before 'label 128', which would get code 128, beyond dtype int8 (at most 127)", id="int8 over"),
        pytest.param(np.dtype(">i2"), 300, None, id="big-endian int16"),
    ],
)
def test_dtype(dtype, count, outcome):
    labels = [f"label {i}" for i in range(count)]
    encoder = ColumnEncoder(dtype=dtype)
    if outcome is None:
        codes = encoder.fit(labels).transform(labels)
        assert codes.dtype == np.dtype(dtype)
        assert codes.tolist() == list(range(count))
        assert encoder.inverse_transform(codes).tolist() == labels
    else:
        # Refused before the label that does not fit is learnt: the encoder keeps working.
        with pytest.raises(ValueError) as caught:
            encoder.fit(labels)
        assert str(caught.value) == outcome
        fits = np.iinfo(dtype).max + 1
        assert encoder.classes.tolist() == labels[:fits]
        assert encoder.transform(labels[:fits]).tolist() == list(range(fits))


@pytest.mark.parametrize(
    "dtype, low, high",
    [("int8", -128, 127), ("uint8", 0, 255), ("int16", -(2**15), 2**15 - 1), ("int64", -(2**63), 2**63 - 1),
     ("uint64", 0, 2**64 - 1), ("float16", -2048, 2048), ("float32", -(2**24), 2**24)],
)
def test_chosen_codes_at_the_ends_of_the_dtype(dtype, low, high):
    for code in (low, high):
        encoder = ColumnEncoder(unknown=code, missing=low + high - code, dtype=dtype).fit([])
        assert encoder.transform(["q", None]).tolist() == [code, low + high - code]
    for code in (low - 1, high + 1):
        with pytest.raises(ValueError) as caught:
            ColumnEncoder(unknown=code, dtype=dtype)
        assert str(caught.value) == f"unknown={code} does not fit dtype {dtype} ({low} to {high})"


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.dtype(">i8")])
def test_negative_codes_in_signed_dtypes(dtype):
    encoder = ColumnEncoder(unknown=-1, missing=-2, dtype=dtype).fit(["a", "b"])
    codes = encoder.transform(["b", "q", None])
    assert codes.dtype == dtype and codes.tolist() == [1, -1, -2]
    assert np.where(codes > 0, codes, -1).tolist() == [1, -1, -1]  # signed arithmetic works
    assert encoder.inverse_transform(codes).tolist() == ["b", None, None]


def test_signed_codes_by_default():
    encoder = ColumnEncoder(unknown=-1, missing=-2).fit(["a", "b"])
    codes = encoder.transform(["b", "q", None])
    assert codes.dtype == np.int64 and codes.tolist() == [1, -1, -2]
    assert (codes + np.arange(3)).dtype == np.int64  # adds to other integer codes without becoming floats


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.dtype(">f8")])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_floating_codes(kind, dtype):
    make = KINDS[kind]
    encoder = ColumnEncoder(kind, unknown=math.nan, missing=-1, dtype=dtype).fit([make(s) for s in "ab"])
    codes = encoder.transform([make("b"), make("q"), None, make("a")])
    assert codes.dtype == dtype and repr(codes.tolist()) == "[1.0, nan, -1.0, 0.0]"
    assert encoder.inverse_transform(codes).tolist() == [make("b"), None, None, make("a")]
    both = ColumnEncoder(kind, unknown=math.nan, missing=math.nan, dtype=dtype).fit([make("a")])
    assert repr(both.transform([None, make("q"), make("a")]).tolist()) == "[nan, nan, 0.0]"
    with pytest.raises(UnknownCodeError, match=r"^code 0.5 at position 1 has no label \(learnt labels have codes 0 to 1\)$"):
        encoder.inverse_transform([1.0, 0.5])
    with pytest.raises(UnknownCodeError, match=r"^code nan at position 0 has no label \(the learnt label has code 0\)$"):
        ColumnEncoder(kind, dtype=dtype).fit([make("a")]).inverse_transform([math.nan])


def test_floating_codes_stop_where_the_dtype_is_exact():
    encoder = ColumnEncoder("number", dtype=np.float16)
    with pytest.raises(ValueError, match=r"^learning stops before 2049, which would get code 2049, beyond dtype float16 \(at most 2048\)$"):
        encoder.fit(np.arange(3000))
    assert encoder.transform([2048]).tolist() == [2048.0]


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_update_learns_in_the_other_code_order(kind):
    make = KINDS[kind]
    chunks = ["bab", "cad", "", "ed"]
    parts = [ColumnEncoder(kind).fit([make(s) for s in chunk]) for chunk in chunks]
    merged = ColumnEncoder(kind)
    for part in parts:
        assert merged.update(part) is merged
    one_pass = ColumnEncoder(kind).fit([make(s) for s in "".join(chunks)])
    assert merged.classes.tolist() == one_pass.classes.tolist() == [make(s) for s in "bacde"]
    assert merged.update(merged).classes.tolist() == one_pass.classes.tolist()


def test_update_refuses_what_partial_fit_refuses():
    with pytest.raises(ValueError, match=r"^cannot learn the labels of a ColumnEncoder of kind 'bytes' into one of kind 'str'$"):
        ColumnEncoder().update(ColumnEncoder("bytes"))
    with pytest.raises(TypeError, match=r"^expected a ColumnEncoder, not list$"):
        ColumnEncoder().update(["a"])
    encoder = ColumnEncoder(missing=1).fit(["a"])
    with pytest.raises(ValueError, match=r"^learning stops before 'b', which would get code 1, the missing code \(the learnt label has code 0\)$"):
        encoder.update(ColumnEncoder().fit(["a", "b", "c"]))
    assert encoder.classes.tolist() == ["a"]


def test_chosen_codes_may_be_the_top_codes():
    encoder = ColumnEncoder(unknown=2**64 - 1, missing=2**64 - 2, dtype=np.uint64).fit(["a"])
    assert encoder.transform(["q", None, "a"]).tolist() == [2**64 - 1, 2**64 - 2, 0]
    # Each chosen code takes one of the values the error policies would use.
    for options in ({"unknown": 2**64 - 1}, {"missing": 2**64 - 1}, {"unknown": 2**64 - 2}):
        encoder = ColumnEncoder(**options, dtype=np.uint64).fit(["a"])
        assert encoder.transform(["a"]).tolist() == [0]
        with pytest.raises((UnknownLabelError, MissingValueError)):
            encoder.transform(["q", None] if "missing" in options else [None, "q"])


@pytest.mark.parametrize(
    "kind, options, learnt, chunk, message",
    [
        pytest.param("str", {"missing": 2}, "ab", "acbd", "learning stops before 'c', which would get code 2, the missing code (learnt labels have codes 0 to 1)", id="missing code"),
        pytest.param("str", {"unknown": 1, "missing": 3}, "", "aab", "learning stops before 'b', which would get code 1, the unknown code (the learnt label has code 0)", id="unknown code"),
        pytest.param("bytes", {"unknown": 0, "missing": 5}, "", "ab", "learning stops before b'a', which would get code 0, the unknown code (no labels are learnt)", id="bytes"),
        pytest.param("number", {"missing": 2, "dtype": np.uint8}, "ab", "cd", "learning stops before 99.0, which would get code 2, the missing code (learnt labels have codes 0 to 1)", id="number"),
        pytest.param("str", {"unknown": "learn", "missing": 1}, "a", "ab", "learning stops before 'b', which would get code 1, the missing code (the learnt label has code 0)", id="learning transform"),
    ],
)
def test_learning_stops_before_a_chosen_code(kind, options, learnt, chunk, message):
    make = KINDS[kind]
    encoder = ColumnEncoder(kind, **options).fit([make(s) for s in learnt])
    before = encoder.classes.tolist()
    learn = encoder.transform if options.get("unknown") == "learn" else encoder.partial_fit
    with pytest.raises(ValueError) as caught:
        learn([make(s) for s in chunk] + [None])
    assert str(caught.value) == message
    # The labels before the refused one stay learnt; the encoder keeps working.
    code = min(c for c in (options.get("unknown"), options["missing"]) if isinstance(c, int))
    assert len(encoder) == code and encoder.classes.tolist()[: len(before)] == before
    kept = encoder.classes.tolist()
    assert encoder.transform(kept + [None]).tolist() == [*range(code), options["missing"]]
    assert encoder.inverse_transform(list(range(code))).tolist() == kept


# -- empty input ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize(
    "empty",
    [
        pytest.param(lambda: [], id="list"),
        pytest.param(lambda: (), id="tuple"),
        pytest.param(lambda: iter([]), id="iterator"),
        pytest.param(lambda: np.array([], dtype=object), id="object array"),
        pytest.param(lambda: pd.Series([], dtype=object), id="Series"),
    ],
)
def test_empty_in_empty_out(kind, empty):
    encoder = ColumnEncoder(kind, dtype=np.int32)
    assert encoder.fit(empty()) is encoder and len(encoder) == 0
    for codes in (encoder.transform(empty()), encoder.fit_transform(empty())):
        assert codes.shape == (0,) and codes.dtype == np.int32
    fitted(kind).partial_fit(empty())
    for codes in ([], (), np.array([], dtype=np.int64), pd.Series([], dtype=object)):
        decoded = encoder.inverse_transform(codes)
        assert decoded.shape == (0,) and decoded.dtype == object


# -- decoding ---------------------------------------------------------------------


def _read_only(codes):
    codes = np.array(codes, dtype=np.uint64)
    codes.flags.writeable = False
    return codes


@pytest.mark.parametrize(
    "codes",
    [
        pytest.param([2, 0, 1], id="list"),
        pytest.param((2, 0, 1), id="tuple"),
        pytest.param(np.array([2, 0, 1]), id="int64"),
        pytest.param(np.array([2, 0, 1], dtype=np.int8), id="int8"),
        pytest.param(np.array([2, 0, 1], dtype=np.uint32), id="uint32"),
        pytest.param(_read_only([2, 0, 1]), id="read-only"),
        pytest.param(np.array([2, 9, 0, 9, 1], dtype=np.uint64)[::2], id="strided"),
        pytest.param(pd.Series([2, 0, 1]).to_numpy(), id="pandas to_numpy"),
        pytest.param(pa.array([2, 0, 1]).to_numpy(), id="pyarrow to_numpy"),
    ],
)
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_inverse_transform_of_integer_codes(kind, codes):
    encoder = fitted(kind)
    expected = [KINDS[kind](s) for s in "cab"]
    assert encoder.inverse_transform(codes).tolist() == expected


def test_inverse_transform_of_a_memory_mapped_file(tmp_path):
    np.array([1, 1, 0], dtype=np.uint64).tofile(tmp_path / "codes")
    codes = np.memmap(tmp_path / "codes", dtype=np.uint64, mode="r")
    assert fitted().inverse_transform(codes).tolist() == ["b", "b", "a"]


@pytest.mark.parametrize(
    "options, codes, error, message",
    [
        pytest.param({}, [0, 3], UnknownCodeError, "code 3 at position 1 has no label (learnt labels have codes 0 to 2)", id="too big"),
        pytest.param({}, [-1], UnknownCodeError, "code -1 at position 0 has no label (learnt labels have codes 0 to 2)", id="negative"),
        pytest.param({"unknown": -1, "dtype": "int8"}, [-2, -1], UnknownCodeError, "code -2 at position 0 has no label (learnt labels have codes 0 to 2)", id="not the chosen one"),
        pytest.param({}, [0.0], TypeError, "codes must be integers, not float64", id="float"),
        pytest.param({}, [[0]], ValueError, "codes must be one-dimensional, got shape (1, 1)", id="2-D"),
        pytest.param({}, ["0"], TypeError, "codes must be integers, not <U1", id="text"),
    ],
)
def test_inverse_transform_refuses(options, codes, error, message):
    with pytest.raises(error) as caught:
        fitted(**options).inverse_transform(codes)
    assert str(caught.value) == message
    assert isinstance(caught.value, ValueError if error is UnknownCodeError else error)


def test_inverse_transform_with_an_empty_vocabulary():
    with pytest.raises(UnknownCodeError, match=r"^code 0 at position 0 has no label \(no labels are learnt\)$"):
        ColumnEncoder().inverse_transform([0])
    assert ColumnEncoder(missing=5).inverse_transform([5]).tolist() == [None]


def test_inverse_transform_gives_none_for_chosen_codes():
    encoder = ColumnEncoder(unknown=100, missing=101).fit(["a", "b"])
    codes = encoder.transform(["b", "zz", None, "a"])
    assert codes.tolist() == [1, 100, 101, 0]
    assert encoder.inverse_transform(codes).tolist() == ["b", None, None, "a"]


# -- inputs ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(lambda v: iter(v), id="iterator"),
        pytest.param(lambda v: (x for x in v), id="generator"),
        pytest.param(lambda v: np.array(v, dtype=object), id="object array"),
        pytest.param(lambda v: np.array(v), id="str array"),
        pytest.param(lambda v: pd.Series(v), id="pandas str"),
        pytest.param(lambda v: pd.Series(v, dtype=object), id="pandas object"),
        pytest.param(lambda v: pd.Series(v, index=[10, 11, 12, 13]), id="pandas with an index"),
        pytest.param(lambda v: pd.Categorical(v), id="pandas categorical"),
        pytest.param(lambda v: pa.array(v), id="pyarrow"),
        pytest.param(lambda v: pa.chunked_array([v[:2], v[2:]]), id="pyarrow chunked"),
    ],
)
def test_input_kinds(make):
    values = ["b", "a", "b", "c"]
    encoder = ColumnEncoder(unknown=-1, dtype=np.int64)
    assert encoder.fit_transform(make(values)).tolist() == [0, 1, 0, 2]
    assert encoder.transform(make(["c", "zz", "a", "zz"])).tolist() == [2, -1, 1, -1]
    assert encoder.fit(make(values)).classes.tolist() == ["b", "a", "c"]
    with pytest.raises(UnknownLabelError, match=r"^labels not learnt in 1 of 4 items: 'zz' \(position 3\)$"):
        ColumnEncoder().fit(values).transform(make(["c", "a", "b", "zz"]))


FRAME = pd.DataFrame({"city": ["Oslo", "Lima", "Oslo"], "plan": ["a", "b", "a"]})
TAKES_NO_ORDER = "a set has no order, and codes are given in order of first sight (sorted() of it gives one)"
TO_THE_TABLE_ENCODER = "encode one of its columns, or the table with brantel.sklearn.OrdinalEncoder"


@pytest.mark.parametrize(
    "seq, message",
    [
        pytest.param(FRAME, f"expected a column, not a pandas DataFrame: {TO_THE_TABLE_ENCODER}", id="pandas frame"),
        pytest.param(pa.table(FRAME), f"expected a column, not a pyarrow Table: {TO_THE_TABLE_ENCODER}", id="pyarrow table"),
        pytest.param({"x", "y"}, f"expected a column, not a set: {TAKES_NO_ORDER}", id="set"),
        pytest.param(frozenset({"x", "y"}), f"expected a column, not a frozenset: {TAKES_NO_ORDER}", id="frozenset"),
    ],
)
@pytest.mark.parametrize("method", ["fit", "partial_fit", "fit_transform", "transform"])
def test_what_is_no_column_is_refused(seq, message, method):
    encoder = ColumnEncoder().fit(["Oslo"])
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        getattr(encoder, method)(seq)
    assert encoder.classes.tolist() == ["Oslo"]  # a refused fit starts nothing over


@pytest.mark.parametrize(
    "kind, column, message",
    [
        pytest.param("str", pd.Series([1, None, 2], dtype="Int64"), "expected str, int64 found", id="nullable ints"),
        pytest.param("str", np.array([3, 1]), "expected str, int64 found", id="NumPy ints"),
        pytest.param("str", [None, 1.5], "expected str, float found", id="a list of floats"),
        pytest.param("bytes", ["a", "b"], "expected bytes, str found", id="str for bytes"),
    ],
)
def test_a_first_column_of_another_kind_names_its_kind(kind, column, message):
    told = "number" if kind == "str" else "str"
    holds = "numbers" if told == "number" else told
    with pytest.raises(TypeError, match=f"^{re.escape(message)}: this column holds {holds}, which kind=\"{told}\" encodes$"):
        ColumnEncoder(kind, missing=-1).fit(column)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):  # a vocabulary of its kind: the label is wrong
        ColumnEncoder(kind, missing=-1).fit(["a"] if kind == "str" else [b"a"]).transform(column)


def test_wrong_label_type_is_the_core_message():
    with pytest.raises(TypeError, match="^expected str, int found$"):
        ColumnEncoder().fit(["a", 1])
    with pytest.raises(TypeError, match="^expected bytes, str found$"):
        ColumnEncoder("bytes").fit([b"a"]).transform(["a"])
    with pytest.raises(TypeError, match='^expected a column of numbers, got an array of <U21: this column holds str, which kind="str" encodes$'):
        ColumnEncoder("number").fit(["a", 1])
    with pytest.raises(TypeError, match="^expected a column of numbers, got an array of <U21$"):
        ColumnEncoder("number").fit(np.array([1, "a", None], dtype=object))


@settings(max_examples=100, deadline=None)
@given(
    values=st.lists(st.one_of(st.sampled_from(["a", "b", "é", "", "x\x00"]), st.none(), st.just(math.nan)), max_size=40)
)
def test_codes_are_pandas_factorize(values):
    # pandas.factorize gives -1 to missing values.
    array = np.array(values + [""], dtype=object)[:-1]
    encoder = ColumnEncoder(missing=-1, dtype=np.int64)
    assert encoder.fit_transform(array).tolist() == pd.factorize(array)[0].tolist()


@settings(max_examples=100, deadline=None)
@given(
    chunks=st.lists(
        st.lists(st.one_of(st.integers(-3, 3), st.floats(allow_nan=True, width=16), st.sampled_from([0.0, -0.0])), max_size=20),
        min_size=1,
        max_size=4,
    )
)
def test_numbers_are_pandas_factorize(chunks):
    encoder = ColumnEncoder("number", missing=-1, dtype=np.int64)
    for chunk in chunks:
        encoder.partial_fit(np.array(chunk, dtype=np.float64))
    values = np.array([x for chunk in chunks for x in chunk], dtype=np.float64)
    assert encoder.transform(values).tolist() == pd.factorize(values)[0].tolist()


def test_same_codes_as_the_core():
    labels = [f"label {i % 37}" for i in range(500)]
    core = StringLabelEncoder()
    core.fit(labels)
    encoder = ColumnEncoder().fit(labels)
    assert encoder.transform(labels).tolist() == core.transform(labels).tolist()
    assert encoder.core.labels == core.labels
    assert type(ColumnEncoder("bytes").core) is BytesLabelEncoder and ColumnEncoder("number").core is None


# -- state, copies and text ----------------------------------------------------------


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_pickle_and_copy(kind):
    encoder = fitted(kind, "bca", unknown=-1, missing=-2, dtype=np.int32)
    for loaded in (pickle.loads(pickle.dumps(encoder)), copy.deepcopy(encoder), copy.copy(encoder)):
        assert repr(loaded) == repr(encoder)
        assert len(loaded) == 3
        assert loaded.classes.tolist() == encoder.classes.tolist()
        make = KINDS[kind]
        seq = [make("a"), make("z"), None]
        assert loaded.transform(seq).tolist() == encoder.transform(seq).tolist() == [2, -1, -2]
        loaded.partial_fit([make("d")])
        assert len(encoder) == 3


class Liar(str):
    """A str that equals nothing, itself included, and hashes by identity."""

    def __eq__(self, other):
        return False

    def __hash__(self):
        return id(self)


class ForgedState:
    """Pickles as a ColumnEncoder whose state is (options, labels)."""

    def __init__(self, options, labels):
        self.state = (options, labels)

    def __reduce__(self):
        return (ColumnEncoder().__reduce__()[0], self.state)


STR, BYTES, NUMBER = (("str", "error", "error", "<i8"), ("bytes", "error", "error", "<i8"), ("number", "error", "error", "<i8"))

# id: (options, labels, what is wrong)
HOSTILE_STATES = {
    "a label twice": (STR, ["a", "b", "a"], "label 'a' is at positions 0 and 2"),
    "a str for the labels": (STR, "abc", "the labels must be a list, not str"),
    "a label of the wrong type": (STR, ["a", 1], "label 1 is int, not str"),
    "str labels for bytes": (BYTES, [b"a", "b"], "label 1 is str, not bytes"),
    "a str twice that says it is not": (STR, [Liar("a"), "b", Liar("a")], "label 'a' is at positions 0 and 2"),
    "bytes twice": (BYTES, [b"a", bytearray(b"a")], "label bytearray(b'a') is at positions 0 and 1"),
    "NaN among numbers": (NUMBER, np.array([1.0, math.nan]), "label 1 is NaN, a missing value"),
    "a number twice": (NUMBER, np.array([2.0, 1.0, 2.0]), "label 2.0 is at positions 0 and 2"),
    "numbers in a list": (NUMBER, [1.0], "the labels must be a one-dimensional array of numbers, not list"),
    "numbers as objects": (NUMBER, np.array([1.0], dtype=object), "the labels must be a one-dimensional array of numbers, not an array of object and shape (1,)"),
    "a str among numbers as objects": (NUMBER, np.array([2**70, "a"], dtype=object), "the labels must be a one-dimensional array of numbers, not an array of object and shape (2,)"),
    "big numbers twice": (NUMBER, np.array([2**70, 2**70], dtype=object), "label 1180591620717411303424 is at positions 0 and 1"),
    "the missing code taken": (("str", "error", 0, "<i8"), ["a"], "the missing code 0 is also the code of a learnt label (the learnt label has code 0)"),
    "the unknown code taken": (("number", 1, "error", "<i8"), np.array([5, 6, 7]), "the unknown code 1 is also the code of a learnt label (learnt labels have codes 0 to 2)"),
    "codes beyond the dtype": (("str", "error", "error", "|i1"), [f"{i}" for i in range(200)], "the codes of 200 labels do not fit dtype int8 (at most 127)"),
    "a bad kind": (("int", "error", "error", "<i8"), [], "kind must be 'str', 'bytes' or 'number', not 'int'"),
    "a bad dtype": (("str", "error", "error", "nonsense"), [], "dtype must be an integer or floating type, not 'nonsense'"),
    "a code outside the dtype": (("str", -1, "error", "<u8"), [], "unknown=-1 does not fit dtype uint64 (0 to 18446744073709551615)"),
    "options in a list": (list(STR), [], "the options must be a tuple (kind, unknown, missing, dtype[, n_threads]), not ['str', 'error', 'error', '<i8']"),
    "three options": (STR[:3], [], "the options must be a tuple (kind, unknown, missing, dtype[, n_threads]), not ('str', 'error', 'error')"),
}


@pytest.mark.parametrize("options, labels, wrong", HOSTILE_STATES.values(), ids=HOSTILE_STATES.keys())
def test_hostile_state_refused(options, labels, wrong):
    with pytest.raises(ValueError) as caught:
        pickle.loads(pickle.dumps(ForgedState(options, labels)))
    assert type(caught.value) is ValueError and str(caught.value) == f"invalid ColumnEncoder state: {wrong}"


BIG = [2**53, 2**53 + 1, 2**62, 2**62 + 1]  # floats hold the first of each pair only
# id: (the column, its labels in code order); a missing value where the column has one
EXACT_NUMBERS = {
    "ids among None, objects": (pd.Series([2**53, None, 2**53 + 1], dtype=object), [2**53, 2**53 + 1]),
    "ids among None, a list": ([2**53, None, 2**53 + 1], [2**53, 2**53 + 1]),
    "nullable Int64": (pd.Series([*BIG, pd.NA], dtype="Int64"), BIG),
    "Arrow-backed int64": (pd.Series([*BIG, None], dtype="int64[pyarrow]"), BIG),
    "pyarrow with nulls": (pa.array([*BIG, None]), BIG),
    "polars with nulls": (pl.Series([*BIG, None]), BIG),
    "a Categorical of ids": (pd.Categorical([*BIG, None]), BIG),
    "beyond 64 bits": (np.array([2**70, 2**70 + 1, None], dtype=object), [2**70, 2**70 + 1]),
    "int64 and uint64": ([-1, 2**63, 2**63 + 1], [-1, 2**63, 2**63 + 1]),
    "a big id and floats": ([2**53 + 1, 0.5, 2**53, 2.0**53], [2**53 + 1, 0.5, 2**53]),
}


@pytest.mark.parametrize("column, labels", EXACT_NUMBERS.values(), ids=EXACT_NUMBERS.keys())
def test_numbers_are_exact(column, labels):
    """Distinct numbers keep distinct codes: none passes through a float that would merge it with another."""
    encoder = ColumnEncoder("number", missing=-1)
    codes = encoder.fit_transform(column)
    assert encoder.classes.tolist() == labels
    assert codes.tolist() == encoder.transform(column).tolist()
    assert sorted(set(codes.tolist()) - {-1}) == list(range(len(labels)))
    loaded = pickle.loads(pickle.dumps(encoder))
    assert loaded.classes.tolist() == labels and loaded.transform(column).tolist() == codes.tolist()
    assert encoder.inverse_transform(np.arange(len(labels))).tolist() == labels


@pytest.mark.parametrize("labels", [[2**70, 1], [-1, 2**63, 2**63 + 1]])
def test_numbers_of_no_one_type_are_not_exported(labels, tmp_path):
    encoder = ColumnEncoder("number").fit(labels)
    message = (
        "these numbers have no one type that holds them all exactly "
        "(ints beyond 64 bits, or int64 ones beside uint64 or floats), and so no Arrow type"
    )
    for export in (encoder.to_arrow, lambda: encoder.save(tmp_path / "numbers.arrow")):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            export()


def test_chunks_of_numbers_meet_exactly():
    """An int64 vocabulary that meets uint64 numbers, or floats, holds each number as it is."""
    encoder = ColumnEncoder("number").fit(np.array([-1, 2**53 + 1]))
    assert encoder.partial_fit(np.array([2**63], dtype=np.uint64)).partial_fit([0.5, 2.0**53]).classes.tolist() == [
        -1, 2**53 + 1, 2**63, 0.5, 2**53
    ]
    assert encoder.transform([2**53, 2**53 + 1, 2**63]).tolist() == [4, 1, 2]


def test_pickle_keeps_exact_str():
    encoder = ColumnEncoder().fit([np.str_("x"), np.str_("y")])  # str subclass labels
    assert type(encoder.classes[0]) is np.str_
    assert [type(label) for label in pickle.loads(pickle.dumps(encoder)).classes] == [str, str]


def test_classes_are_read_only_and_follow_learning():
    encoder = fitted()
    classes = encoder.classes
    with pytest.raises(ValueError):
        classes[0] = "z"
    assert encoder.classes is classes  # not rebuilt while nothing is learnt
    encoder.partial_fit(["d", "a"])
    assert encoder.classes.tolist() == ["a", "b", "c", "d"]
    assert len(encoder) == 4


def test_fit_starts_over_and_partial_fit_adds():
    encoder = ColumnEncoder().fit(["a", "b"])
    assert encoder.partial_fit(["c", "a"]).classes.tolist() == ["a", "b", "c"]
    assert encoder.fit(["c"]).classes.tolist() == ["c"]


def test_repr_and_properties():
    encoder = ColumnEncoder("bytes", unknown="learn", missing=-1, dtype="int16")
    assert repr(encoder) == "ColumnEncoder(kind='bytes', unknown='learn', missing=-1, dtype='int16')"
    assert (encoder.kind, encoder.unknown, encoder.missing, encoder.dtype) == ("bytes", "learn", -1, np.int16)


def test_help_shows_the_text():
    text = pydoc.render_doc(ColumnEncoder, renderer=pydoc.plaintext)
    for name in ["partial_fit", "fit", "transform", "fit_transform", "inverse_transform", "classes", "__len__"]:
        member = getattr(ColumnEncoder, name)
        assert (member.__doc__ or "").strip(), name
    assert "unknown : \"error\", \"learn\", int or NaN" in text
    for error in (UnknownLabelError, UnknownCodeError, MissingValueError):
        assert error.__doc__.strip()


# fit_transform and transform with unknown="learn" learn and encode in one
# pass: they must give what learning and then encoding give, errors included.
ONE_PASS_INPUTS = {
    "list": lambda v: list(v),
    "arrow": lambda v: pa.array(v),
    "categorical": lambda v: pd.Series(v, dtype="category"),
    "object": lambda v: np.array(v, dtype=object),
    "pandas str": lambda v: pd.Series(v, dtype="str"),
}
ONE_PASS_VALUES = {
    "plain": ["b", "a", "b", "\u4e2d\u6587", "a", "c" * 20],
    "missing": ["b", None, "a", None, "b"],
    "missing first": [None, "b", "a"],
    "not a label": ["b", 3, "a"],
}


@pytest.mark.parametrize("options", [{}, {"missing": -1}, {"missing": 1}, {"unknown": "learn", "missing": -2},
                                     {"dtype": np.float64, "missing": np.nan}],
                         ids=["strict", "missing coded", "missing code taken", "learn", "float"])
@pytest.mark.parametrize("values", ONE_PASS_VALUES.values(), ids=ONE_PASS_VALUES.keys())
@pytest.mark.parametrize("make", ONE_PASS_INPUTS.values(), ids=ONE_PASS_INPUTS.keys())
def test_one_pass_equals_learning_then_encoding(make, values, options):
    if make is ONE_PASS_INPUTS["pandas str"] and any(not isinstance(v, (str, type(None))) for v in values):
        pytest.skip("a pandas str column holds str only")

    def result(call):
        try:
            codes = call()
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            return type(error), str(error)
        return codes.dtype, [None if c != c else c for c in codes.tolist()]

    def two_passes(encoder):
        encoder.fit(make(values))
        return encoder.transform(make(values))

    one, two = ColumnEncoder(**options), ColumnEncoder(**options)
    assert result(lambda: one.fit_transform(make(values))) == result(lambda: two_passes(two))
    assert one.classes.tolist() == two.classes.tolist()
    if options.get("unknown") == "learn":
        learning, strict = ColumnEncoder(**options), ColumnEncoder(**{**options, "unknown": "error"})
        for encoder in (learning, strict):
            encoder.partial_fit(make([v for v in values if isinstance(v, str)][:1]))

        def learn_then_encode():
            strict.partial_fit(make(values))
            return strict.transform(make(values))

        assert result(lambda: learning.transform(make(values))) == result(learn_then_encode)
        assert learning.classes.tolist() == strict.classes.tolist()


@pytest.mark.parametrize("n_threads", [1, 3, None])
def test_threads_give_one_threads_codes(n_threads):
    # A long column split over threads (items of 2**17 a thread at least).
    rng = np.random.default_rng(3)
    words = np.array([f"w{i}" for i in range(5000)], dtype=object)
    column = pa.array(words[rng.integers(0, len(words), 400_000)].tolist() + [None] * 3)
    reference = ColumnEncoder(missing=-1)
    expected = reference.fit_transform(column)
    encoder = ColumnEncoder(missing=-1, n_threads=n_threads)
    assert encoder.fit_transform(column).tolist() == expected.tolist()
    assert encoder.classes.tolist() == reference.classes.tolist()
    assert encoder.transform(column).tolist() == expected.tolist()
    assert pickle.loads(pickle.dumps(encoder)).n_threads == n_threads
    assert repr(encoder).endswith("dtype='int64')" if n_threads == 1 else f"n_threads={n_threads!r})")


def test_threads_are_checked():
    with pytest.raises(ValueError, match="^n_threads must be None or an int >= 1, got 0$"):
        ColumnEncoder(n_threads=0)
