"""Vocabularies as Arrow: ColumnEncoder.to_arrow and from_arrow, the exported labels and the pickles built on them."""

from __future__ import annotations

import gc
import pickle

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from brantel import ColumnEncoder
from brantel._arrow import ArrowLabels

# kind: (labels in code order, their Arrow type)
VOCABULARIES = {
    "str": (["b", "", "é", "a" * 40, "日本"], pa.large_string()),
    "bytes": ([b"\xff", b"", b"a\x00b", b"z" * 40], pa.large_binary()),
    "int": ([7, -3, 2**40], pa.int64()),
    "float": ([0.5, -2.0, 1e300], pa.float64()),
    "bool": ([True, False], pa.bool_()),
}
OPTIONS = [
    {},
    {"unknown": "learn", "missing": -1, "dtype": np.int32},
    {"unknown": 100, "missing": np.nan, "dtype": np.float64, "n_threads": 2},
]


def kind_of(name):
    return name if name in ("str", "bytes") else "number"


@pytest.mark.parametrize("name", VOCABULARIES)
def test_to_arrow_is_the_classes(name):
    labels, arrow_type = VOCABULARIES[name]
    encoder = ColumnEncoder(kind_of(name)).fit(labels + labels[:2])
    array = encoder.to_arrow()
    assert array.type == arrow_type
    assert array.equals(pa.array(list(encoder.classes), arrow_type))  # the path through objects
    assert array.to_pylist() == labels
    assert pl.Series(array).to_list() == labels


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_exported_labels_from_a_code_on(kind):
    labels = VOCABULARIES[kind][0]
    encoder = ColumnEncoder(kind).fit(labels)
    for start in range(len(labels) + 2):
        exported = ArrowLabels.of(encoder.core, start)
        assert len(exported) == len(labels[start:])
        assert pa.array(exported).to_pylist() == labels[start:]
        assert pl.Series(exported).to_list() == labels[start:]  # polars takes the capsules too


def test_exported_labels_outlive_the_encoder_and_each_export_is_its_own():
    encoder = ColumnEncoder().fit(["x", "y"])
    exported = ArrowLabels.of(encoder.core)
    del encoder
    gc.collect()
    first, second = pa.array(exported), pa.array(exported)  # fresh capsules each time
    del exported
    gc.collect()
    assert first.to_pylist() == second.to_pylist() == ["x", "y"]


def test_a_lone_surrogate_has_no_arrow_text_but_pickles():
    encoder = ColumnEncoder().fit(["a", "\ud800", "b"])
    with pytest.raises(ValueError) as caught:
        encoder.to_arrow()
    assert str(caught.value) == "the label of code 1 holds a lone surrogate, which UTF-8 text cannot hold"
    assert pa.array(ArrowLabels.of(encoder.core, 2)).to_pylist() == ["b"]
    assert pickle.loads(pickle.dumps(encoder)).classes.tolist() == ["a", "\ud800", "b"]


@pytest.mark.parametrize("options", OPTIONS, ids=["defaults", "learn", "chosen codes"])
@pytest.mark.parametrize("name", VOCABULARIES)
def test_from_arrow_round_trip(name, options):
    labels, arrow_type = VOCABULARIES[name]
    encoder = ColumnEncoder(kind_of(name), **options).fit(labels)
    for given in (encoder.to_arrow(), pl.Series(encoder.to_arrow()), pa.chunked_array([labels[:1], labels[1:]], arrow_type)):
        loaded = ColumnEncoder.from_arrow(given, **options)
        assert repr(loaded) == repr(encoder)
        assert loaded.classes.tolist() == labels
        assert loaded.transform(labels[::-1]).tolist() == encoder.transform(labels[::-1]).tolist()


# id: (array, error type, message)
REFUSED_ARRAYS = {
    "a null": (pa.array(["a", None, "b"]), ValueError, "label 1 is null, a missing value"),
    "a repeat": (pa.array(["a", "b", "c", "b"]), ValueError, "label 'b' is at positions 1 and 3"),
    "bytes repeated": (pa.array([b"", b"x", b""], pa.binary()), ValueError, "label b'' is at positions 0 and 2"),
    "NaN": (pa.array([1.0, float("nan")]), ValueError, "label 1 is NaN, a missing value"),
    "a number repeated": (pa.array([3, 4, 3]), ValueError, "label 3 is at positions 0 and 2"),
    "lists": (pa.array([[1]]), TypeError, "an Arrow array of list<item: int64> holds no labels: expected text, binary or numbers"),
    "no array": (["a"], TypeError, "expected an Arrow array (pyarrow, polars or any Arrow producer), not list"),
}


@pytest.mark.parametrize("array, error, message", REFUSED_ARRAYS.values(), ids=REFUSED_ARRAYS.keys())
def test_from_arrow_refusals(array, error, message):
    with pytest.raises(error) as caught:
        ColumnEncoder.from_arrow(array)
    assert type(caught.value) is error and str(caught.value) == message


def test_from_arrow_checks_the_chosen_codes():
    with pytest.raises(ValueError) as caught:
        ColumnEncoder.from_arrow(pa.array(["a", "b"]), unknown=1)
    assert str(caught.value) == "the unknown code 1 is also the code of a learnt label (learnt labels have codes 0 to 1)"


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_pickles_carry_the_exported_labels(kind):
    labels = VOCABULARIES[kind][0]
    encoder = ColumnEncoder(kind, missing=-1).fit(labels)
    _, (options, state) = encoder.__reduce__()
    assert state == ArrowLabels.of(encoder.core).buffers()  # the labels as Arrow's offsets and bytes
    loaded = pickle.loads(pickle.dumps(encoder))
    assert repr(loaded) == repr(encoder) and loaded.classes.tolist() == labels
    exported = ArrowLabels.of(encoder.core)
    assert pickle.loads(pickle.dumps(exported)).buffers() == exported.buffers()


class OldPickle:
    """Pickles as a ColumnEncoder did before its labels went through the export: a list of them."""

    def __reduce__(self):
        return (ColumnEncoder().__reduce__()[0], (("str", -1, "error", "<i8"), ["a", "b"]))


def test_pickles_of_labels_listed_still_load():
    loaded = pickle.loads(pickle.dumps(OldPickle()))
    assert repr(loaded) == "ColumnEncoder(kind='str', unknown=-1, missing='error', dtype='int64')"
    assert loaded.classes.tolist() == ["a", "b"]


OFFSETS = np.array([0, 1, 3], dtype=np.int64).tobytes()

# id: (kind, offsets, data, message)
HOSTILE_BUFFERS = {
    "no offsets": ("str", b"", b"", "the offsets must be int64 values, one more than the labels, not 0 bytes"),
    "offsets cut short": ("str", OFFSETS[:-1], b"abc", "the offsets must be int64 values, one more than the labels, not 23 bytes"),
    "a first offset past 0": ("str", np.array([1, 3], np.int64).tobytes(), b"abc", "the first offset is 1, not 0"),
    "offsets going back": ("str", np.array([0, 2, 1, 3], np.int64).tobytes(), b"abc", "offset 2 is 1, outside 2 .. 3"),
    "an offset past the data": ("bytes", np.array([0, 9], np.int64).tobytes(), b"abc", "offset 1 is 9, outside 0 .. 3"),
    "a negative offset": ("bytes", np.array([0, -1], np.int64).tobytes(), b"abc", "offset 1 is -1, outside 0 .. 3"),
    "data left over": ("bytes", OFFSETS, b"abcd", "the labels end at byte 3 of 4 bytes of data"),
    "text that is no UTF-8": ("str", OFFSETS, b"a\xc3\xa9"[:1] + b"\xc3x", "label 1 is not valid UTF-8"),
    "a character split between labels": ("str", OFFSETS, b"\xc3\xa9x", "label 0 is not valid UTF-8"),
    "a kind of no labels": ("int", OFFSETS, b"abc", "the labels' kind must be 'str' or 'bytes', not 'int'"),
}


class ForgedLabels:
    def __init__(self, *state):
        self.state = state

    def __reduce__(self):
        return (ArrowLabels.from_buffers, self.state)


class ForgedEncoder:
    def __init__(self, kind, labels):
        self.state = ((kind, "error", "error", "<i8"), labels)

    def __reduce__(self):
        return (ColumnEncoder().__reduce__()[0], self.state)


@pytest.mark.parametrize("kind, offsets, data, message", HOSTILE_BUFFERS.values(), ids=HOSTILE_BUFFERS.keys())
def test_hostile_label_buffers_refused(kind, offsets, data, message):
    # As exported labels, and as the state of an encoder.
    with pytest.raises(ValueError) as caught:
        pickle.loads(pickle.dumps(ForgedLabels(kind, offsets, data)))
    assert type(caught.value) is ValueError and str(caught.value) == message
    if kind in ("str", "bytes"):
        with pytest.raises(ValueError) as caught:
            pickle.loads(pickle.dumps(ForgedEncoder(kind, (offsets, data))))
        assert type(caught.value) is ValueError and str(caught.value) == f"invalid ColumnEncoder state: {message}"


@pytest.mark.parametrize(
    "kind, labels, wrong",
    [
        ("str", (np.array([0, 1, 2, 3], np.int64).tobytes(), b"aba"), "label 'a' is at positions 0 and 2"),
        ("bytes", (np.array([0, 0, 0], np.int64).tobytes(), b""), "label b'' is at positions 0 and 1"),
        ("bytes", (OFFSETS,), "the labels' buffers must be a pair (offsets, data), not 1 items"),
        ("bytes", (OFFSETS, 3), "a bytes-like object is required, not 'int'"),
    ],
)
def test_hostile_buffer_states_refused(kind, labels, wrong):
    with pytest.raises(ValueError) as caught:
        pickle.loads(pickle.dumps(ForgedEncoder(kind, labels)))
    assert type(caught.value) is ValueError and str(caught.value) == f"invalid ColumnEncoder state: {wrong}"


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_the_bulk_load_is_learning(kind):
    """Loading labels from buffers gives the vocabulary learning them does, and takes only an empty encoder."""
    labels = VOCABULARIES[kind][0] * 1 + [f"{i}" if kind == "str" else b"%d" % i for i in range(3000)]
    learnt = ColumnEncoder(kind).fit(labels)
    loaded = pickle.loads(pickle.dumps(learnt))
    assert loaded.classes.tolist() == learnt.classes.tolist()
    assert loaded.transform(labels[::-1]).tolist() == learnt.transform(labels[::-1]).tolist()
    assert loaded.partial_fit(labels[:1] + labels[:0]).classes.tolist() == learnt.classes.tolist()
    from brantel._native import kernels

    with pytest.raises(ValueError) as caught:
        kernels.load_labels(loaded.core, *ArrowLabels.of(learnt.core).buffers())
    assert str(caught.value) == f"the encoder already holds {len(labels)} labels"
