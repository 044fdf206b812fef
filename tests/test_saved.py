"""Encoders saved as Arrow IPC files: round trips read back by brantel, pyarrow and polars, and every file refused."""

from __future__ import annotations

import json
import re

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.feather
import pytest

import brantel
from brantel import ColumnEncoder
from brantel._saved import _write
from brantel.sklearn import LabelEncoder, OneHotEncoder, OrdinalEncoder

LABELS = {
    "str": ["b", "", "é", "日本" * 9],
    "bytes": [b"\xff", b"", b"a\x00b"],
    "number": [7.5, -3.0, 1e300],
}
OPTIONS = [
    {},
    {"unknown": "learn", "missing": -1, "dtype": np.int32, "n_threads": None},
    {"unknown": np.nan, "missing": 100, "dtype": np.float32, "n_threads": 3},
]


@pytest.mark.parametrize("options", OPTIONS, ids=["defaults", "learn", "chosen codes"])
@pytest.mark.parametrize("kind", LABELS)
def test_column_encoder_round_trip(tmp_path, kind, options):
    path = tmp_path / "encoder.arrow"
    encoder = ColumnEncoder(kind, **options).fit(LABELS[kind] * 2)
    encoder.save(path)
    loaded = brantel.load(path)
    assert repr(loaded) == repr(encoder) and loaded.n_threads == encoder.n_threads
    assert loaded.classes.tolist() == LABELS[kind]
    assert loaded.transform(LABELS[kind][::-1]).tolist() == encoder.transform(LABELS[kind][::-1]).tolist()
    # Any Arrow reader sees a plain column of labels, and the options.
    table = pa.ipc.open_file(path).read_all()
    assert table.column_names == ["labels"] and table.column("labels").to_pylist() == LABELS[kind]
    document = json.loads(table.schema.metadata[b"brantel"])
    assert document["format"] == 1 and document["options"]["kind"] == kind
    assert pl.read_ipc(path)["labels"].to_list() == LABELS[kind]


def test_an_empty_encoder_round_trips(tmp_path):
    ColumnEncoder("bytes", missing=0).save(tmp_path / "empty")
    loaded = brantel.load(tmp_path / "empty")
    assert repr(loaded) == "ColumnEncoder(kind='bytes', unknown='error', missing=0, dtype='int64')" and len(loaded) == 0


TABLE = pd.DataFrame({"city": ["oslo", "rome", "oslo", "lima", "rome"], "code": [b"a", b"b", b"a", b"a", b"c"],
                      "size": [1.0, 2.0, 2.0, 3.0, np.nan]})
PARAMS = [
    {},
    {"handle_unknown": "use_encoded_value", "unknown_value": -1, "encoded_missing_value": -2, "dtype": np.int16},
    {"min_frequency": 2, "max_categories": 3, "n_threads": 2},
]


@pytest.mark.parametrize("params", PARAMS, ids=["defaults", "chosen codes", "infrequent"])
@pytest.mark.parametrize("table", [TABLE, TABLE.to_numpy()], ids=["frame", "array"])
def test_ordinal_encoder_round_trip(tmp_path, params, table):
    path = tmp_path / "ordinal.arrow"
    encoder = OrdinalEncoder(**params).fit(table)
    encoder.save(path)
    loaded = brantel.load(path)
    assert type(loaded) is OrdinalEncoder and str(loaded.get_params()) == str(encoder.get_params())  # NaN is no NaN
    assert repr(loaded.categories_) == repr(encoder.categories_)
    assert np.array_equal(loaded.transform(table), encoder.transform(table), equal_nan=True)
    if "min_frequency" in params:
        assert [c.tolist() for c in loaded.infrequent_categories_] == [c.tolist() for c in encoder.infrequent_categories_]
    names = ["city", "code", "size"] if table is TABLE else ["x0", "x1", "x2"]
    assert list(loaded.__dict__.get("feature_names_in_", names)) == names
    frame = pl.read_ipc(path)
    counts = [f"{name} counts" for name in names] if "min_frequency" in params else []
    assert frame.columns == names + counts
    assert frame["city" if table is TABLE else "x0"].drop_nulls().to_list() == ["lima", "oslo", "rome"]  # in code order


ONE_HOT_PARAMS = [
    {},
    {"drop": "first", "sparse_output": False, "dtype": np.int8, "handle_unknown": "ignore"},
    {"drop": "if_binary", "min_frequency": 2, "max_categories": 3, "handle_unknown": "infrequent_if_exist", "n_threads": 2},
]


@pytest.mark.parametrize("params", ONE_HOT_PARAMS, ids=["defaults", "dense first", "infrequent"])
@pytest.mark.parametrize("table", [TABLE, TABLE.to_numpy()], ids=["frame", "array"])
def test_one_hot_encoder_round_trip(tmp_path, params, table):
    path = tmp_path / "one_hot.arrow"
    encoder = OneHotEncoder(**params).fit(table)
    encoder.save(path)
    loaded = brantel.load(path)
    assert type(loaded) is OneHotEncoder and str(loaded.get_params()) == str(encoder.get_params())
    assert repr(loaded.categories_) == repr(encoder.categories_) and repr(loaded.drop_idx_) == repr(encoder.drop_idx_)
    ours, theirs = loaded.transform(table), encoder.transform(table)
    assert type(ours) is type(theirs) and ours.dtype == theirs.dtype
    assert np.array_equal(getattr(ours, "toarray", lambda: ours)(), getattr(theirs, "toarray", lambda: theirs)())
    assert list(loaded.get_feature_names_out()) == list(encoder.get_feature_names_out())
    names = ["city", "code", "size"] if table is TABLE else ["x0", "x1", "x2"]
    assert pa.ipc.open_file(path).read_all().column(names[1]).drop_null().to_pylist() == [b"a", b"b", b"c"]
    assert pl.read_ipc(path)[names[0]].drop_nulls().to_list() == ["lima", "oslo", "rome"]


TARGETS = {
    "str list": ["b", "a", "é", "b"],
    "str object": np.array(["b", "a", "日本", "a"], dtype=object),
    "str pandas": pd.Series(["z", "y", "z"]),
    "bytes": [b"\xff", b"a", b""],
    "ints": np.array([3, -1, 3, 7]),
    "floats and NaN": np.array([2.5, np.nan, -1.0]),
    "categorical": pd.Series(["q", "p", "q"], dtype="category"),
}


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("target", TARGETS.values(), ids=TARGETS.keys())
def test_label_encoder_round_trip(tmp_path, target, threads):
    path = tmp_path / "labels.arrow"
    encoder = LabelEncoder(n_threads=threads).fit(target)
    encoder.save(path)
    loaded = brantel.load(path)
    assert type(loaded) is LabelEncoder and loaded.n_threads == threads
    assert loaded.classes_.dtype == encoder.classes_.dtype
    assert np.array_equal(loaded.classes_, encoder.classes_, equal_nan=encoder.classes_.dtype.kind == "f")
    assert loaded.transform(target).tolist() == encoder.transform(target).tolist()
    assert loaded.inverse_transform([0, 1]).tolist() == encoder.inverse_transform([0, 1]).tolist()
    classes = encoder.classes_.tolist()
    assert pa.ipc.open_file(path).read_all().column("classes").to_pylist() == classes or encoder.classes_.dtype.kind == "f"
    assert pl.read_ipc(path)["classes"].len() == len(classes)


def test_unfitted_scikit_learn_encoders_round_trip(tmp_path):
    for encoder in (LabelEncoder(n_threads=4), OneHotEncoder(drop="first", sparse_output=False)):
        encoder.save(tmp_path / "unfitted")
        loaded = brantel.load(tmp_path / "unfitted")
        assert type(loaded) is type(encoder) and str(loaded.get_params()) == str(encoder.get_params())
        assert not hasattr(loaded, "classes_") and not hasattr(loaded, "categories_")


def test_an_unfitted_ordinal_encoder_round_trips(tmp_path):
    OrdinalEncoder(max_categories=4).save(tmp_path / "unfitted")
    loaded = brantel.load(tmp_path / "unfitted")
    assert str(loaded.get_params()) == str(OrdinalEncoder(max_categories=4).get_params()) and not hasattr(loaded, "encoders_")


def test_what_is_not_saved(tmp_path):
    with pytest.raises(ValueError) as caught:
        OrdinalEncoder(categories=[["a"]]).save(tmp_path / "x")
    assert str(caught.value) == "an OrdinalEncoder with given categories is not saved: give them again to a new one"
    with pytest.raises(TypeError) as caught:
        brantel._saved.save(object(), tmp_path / "x")
    assert str(caught.value) == (
        "cannot save a object: ColumnEncoder and brantel.sklearn's OrdinalEncoder, OneHotEncoder and LabelEncoder are saved"
    )
    with pytest.raises(ValueError) as caught:
        OneHotEncoder(drop=["oslo", b"a", 1.0]).fit(TABLE).save(tmp_path / "x")
    assert str(caught.value) == "an OneHotEncoder with drop given as list is not saved"
    with pytest.raises(ValueError) as caught:
        LabelEncoder().fit(np.array([2**70, 1], dtype=object)).save(tmp_path / "x")  # beyond NumPy's ints
    assert str(caught.value) == "a LabelEncoder of classes that are neither text nor numbers is not saved"


def encoder_file(**changes):
    """The document and columns of a saved ColumnEncoder of str labels, with changes."""
    options = {"kind": "str", "unknown": "error", "missing": "error", "dtype": "<i8", "n_threads": 1}
    labels = pa.array(["a", "b", "c"], pa.large_string())
    column = {"role": "labels", "kind": "str", "name": "labels", "length": 3}
    document = {"format": 1, "class": "ColumnEncoder", "options": options, "columns": [column]}
    arrays = [changes.pop("labels", labels)]
    options.update(changes.pop("options", {}))
    column.update(changes.pop("column", {}))
    document.update(changes)
    return document, arrays


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


# id: (document and columns, what is wrong); each file has a checksum that matches.
FORGED = {
    "a label twice": (encoder_file(labels=pa.array(["a", "b", "a"], pa.large_string())), "column 'labels': label 'a' is at positions 0 and 2"),
    "a null label": (encoder_file(labels=pa.array(["a", None, "b"], pa.large_string())), "label 1 of column 'labels' is null, a missing value"),
    "numbers for str": (encoder_file(labels=pa.array([1, 2, 3])), "column 'labels' is of type int64, not of str labels"),
    "small strings": (encoder_file(labels=pa.array(["a", "b", "c"])), "column 'labels' is of type string, not of str labels"),
    "NaN among numbers": (encoder_file(labels=pa.array([1.0, np.nan, 2.0]), options={"kind": "number"}, column={"kind": "number"}), "column 'labels': label 1 is NaN, a missing value"),
    "an unknown option": (encoder_file(options={"color": "red"}), "unknown option 'color'"),
    "a missing option": ((lambda d, a: ({**d, "options": without(d["options"], "dtype")}, a))(*encoder_file()), "missing option 'dtype'"),
    "a bad option": (encoder_file(options={"unknown": "sometimes"}), "unknown must be 'error' or 'learn' or an int code, not 'sometimes'"),
    "a chosen code taken": (encoder_file(options={"missing": 1}), "column 'labels': the missing code 1 is also the code of a learnt label (learnt labels have codes 0 to 2)"),
    "a later format": (encoder_file(format=2), "format version 2 is not one this brantel reads (1)"),
    "another class": (encoder_file(**{"class": "Popen"}), "class 'Popen' is not one brantel saves"),
    "an unknown key": (encoder_file(code="import os"), "unknown key 'code'"),
    "a length past the rows": (encoder_file(column={"length": 9}), "column 'labels' has length 9 in a table of 3 rows"),
    "labels past the length": (encoder_file(column={"length": 2}), "column 'labels' holds values past its length 2"),
    "kinds that differ": (encoder_file(column={"kind": "bytes"}, labels=pa.array([b"a", b"b", b"c"], pa.large_binary())), "the labels are bytes, not str"),
    "a role of no column": (encoder_file(column={"role": "script"}), "column 'labels' has role 'script' and kind 'str'"),
    "a renamed column": (encoder_file(column={"name": "other"}), None),  # named by the document: no fault
}


@pytest.mark.parametrize("forged, wrong", FORGED.values(), ids=FORGED.keys())
def test_forged_files_refused(tmp_path, forged, wrong):
    path = tmp_path / "forged.arrow"
    _write(path, *forged)
    if wrong is None:
        assert brantel.load(path).classes.tolist() == ["a", "b", "c"]
        return
    with pytest.raises(ValueError) as caught:
        brantel.load(path)
    assert type(caught.value) is ValueError and str(caught.value) == f"cannot load {str(path)!r}: {wrong}"


def ordinal_file(tmp_path, **fitted):
    OrdinalEncoder(min_frequency=2).fit(TABLE).save(tmp_path / "good")
    table = pa.ipc.open_file(tmp_path / "good").read_all()
    document = json.loads(table.schema.metadata[b"brantel"])
    document["fitted"].update(fitted)
    arrays = [column.combine_chunks() for column in table.columns]
    return document, arrays


@pytest.mark.parametrize(
    "fitted, wrong",
    [
        ({"n_features_in_": 2}, "the columns' roles are ['labels', 'labels', 'labels', 'counts', 'counts', 'counts'], not ['labels', 'labels', 'counts', 'counts']"),
        ({"feature_names_in_": ["a", "b"]}, "feature_names_in_ is ['a', 'b'], not 3 names"),
        ({"rows": 1}, "invalid OrdinalEncoder state: _rows is 1, fewer than the counts"),
        ({"script": 1}, "unknown fitted attribute 'script'"),
    ],
)
def test_forged_ordinal_files_refused(tmp_path, fitted, wrong):
    path = tmp_path / "forged.arrow"
    _write(path, *ordinal_file(tmp_path, **fitted))
    with pytest.raises(ValueError) as caught:
        brantel.load(path)
    assert str(caught.value) == f"cannot load {str(path)!r}: {wrong}"


def label_file(labels, dtype="<U1", **changes):
    """The document and column of a saved LabelEncoder, with changes."""
    kind = "number" if pa.types.is_integer(labels.type) or pa.types.is_floating(labels.type) else "str"
    column = {"role": "labels", "kind": kind, "name": "classes", "length": len(labels)}
    document = {"format": 1, "class": "LabelEncoder", "options": {"n_threads": 1}, "fitted": {"dtype": dtype},
                "columns": [column]}
    document.update(changes)
    return document, [labels]


@pytest.mark.parametrize(
    "forged, wrong",
    [
        (label_file(pa.array(["b", "a"], pa.large_string())), "the classes are not sorted, each once, as fit makes them"),
        (label_file(pa.array([1.0, np.nan, 2.0]), "<f8"), "the classes are not sorted, each once, as fit makes them"),
        (label_file(pa.array([1, 1]), "<i8"), "the classes are not sorted, each once, as fit makes them"),
        (label_file(pa.array(["a", "bc"], pa.large_string())), "the classes are not all of dtype <U1"),
        (label_file(pa.array([1, 2]), "<c16"), "dtype '<c16' is not one of classes"),
        (label_file(pa.array(["a"], pa.large_string()), options={"n_threads": 0}), "n_threads must be None or an int >= 1, got 0"),
        (label_file(pa.array(["a"], pa.large_string()), fitted={"dtype": "<U1", "classes_": []}), "unknown fitted attribute 'classes_'"),
        (label_file(pa.array(["a"], pa.large_string()), options={}), "missing parameter 'n_threads'"),
    ],
)
def test_forged_label_files_refused(tmp_path, forged, wrong):
    path = tmp_path / "forged.arrow"
    _write(path, *forged)
    with pytest.raises(ValueError) as caught:
        brantel.load(path)
    assert type(caught.value) is ValueError and str(caught.value) == f"cannot load {str(path)!r}: {wrong}"


@pytest.mark.parametrize(
    "options, wrong",  # scikit-learn's own messages, whose sets of options come in any order: {...}
    [
        ({"drop": "last"}, "The 'drop' parameter of OneHotEncoder must be a str among {...}, an array-like or None. Got 'last' instead."),
        ({"sparse_output": "yes"}, "The 'sparse_output' parameter of OneHotEncoder must be an instance of 'bool' or an instance of 'numpy.bool'. Got 'yes' instead."),
        ({"handle_unknown": "learn"}, "The 'handle_unknown' parameter of OneHotEncoder must be a str among {...}. Got 'learn' instead."),
    ],
)
def test_forged_one_hot_files_refused(tmp_path, options, wrong):
    OneHotEncoder(drop="first").fit(TABLE).save(tmp_path / "good")
    table = pa.ipc.open_file(tmp_path / "good").read_all()
    document = json.loads(table.schema.metadata[b"brantel"])
    document["options"].update(options)
    _write(tmp_path / "forged", document, [column.combine_chunks() for column in table.columns])
    with pytest.raises(ValueError) as caught:
        brantel.load(tmp_path / "forged")
    said = re.sub(r"\{[^}]*\}", "{...}", str(caught.value))
    assert type(caught.value) is ValueError and said == f"cannot load {str(tmp_path / 'forged')!r}: {wrong}"


def damaged(data, how):
    if how == "truncated":
        return data[: len(data) // 2]
    if how == "a label altered":
        return data.replace(b"rome", b"rume", 1)
    if how == "an option altered":
        return data.replace(b'"min_frequency": 2', b'"min_frequency": 3')  # the schema is written twice
    return b"PAR1" + bytes(100)


@pytest.mark.parametrize(
    "how, wrong",
    [
        ("truncated", "not an Arrow IPC file, or a truncated one ("),
        ("a label altered", "the checksum does not match: the file was altered or damaged"),
        ("an option altered", "the checksum does not match: the file was altered or damaged"),
        ("not Arrow", "not an Arrow IPC file, or a truncated one ("),
    ],
)
def test_damaged_files_refused(tmp_path, how, wrong):
    good, bad = tmp_path / "good", tmp_path / "bad"
    OrdinalEncoder(min_frequency=2).fit(TABLE).save(good)
    bad.write_bytes(damaged(good.read_bytes(), how))
    assert bad.read_bytes() != good.read_bytes()
    with pytest.raises(ValueError) as caught:
        brantel.load(bad)
    assert type(caught.value) is ValueError and str(caught.value).startswith(f"cannot load {str(bad)!r}: {wrong}")


def test_arrow_files_of_others_refused(tmp_path):
    path = tmp_path / "plain.arrow"
    pyarrow.feather.write_feather(pa.table({"labels": ["a"]}), path)
    with pytest.raises(ValueError) as caught:
        brantel.load(path)
    assert str(caught.value) == f"cannot load {str(path)!r}: the file holds no brantel encoder (its schema has no brantel metadata)"
