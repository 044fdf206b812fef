"""BytesLabelEncoder only: a label is its byte content (bytes, bytearray and their
subclasses alike), labels are in ascending byte order, decoding makes new bytes, and
the encoder keeps no Python object. What both encoder types share is in
test_encoders.py."""

from __future__ import annotations

import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brantel.tarvik import BytesLabelEncoder
from cases import MyBytes



class MyByteArray(bytearray):
    pass


def entries(excinfo):
    """The function names of the traceback entries of the raised exception."""
    names = []
    tb = excinfo.value.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@pytest.fixture
def enc():
    return BytesLabelEncoder()


# ---------------------------------------------------------------- learning


labels_st = st.one_of(
    st.binary(max_size=5),
    st.binary(max_size=5).map(bytearray),
    st.sampled_from([b"", b"\x00", b"\xff"]),
)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.lists(labels_st, max_size=10), max_size=5))
def test_agrees_with_a_first_seen_model(batches):
    enc, model = BytesLabelEncoder(), {}
    for batch in batches:
        enc.partial_fit(batch)
        for x in batch:
            model.setdefault(bytes(x), len(model))
        labels = enc.labels
        assert labels == model
        assert list(labels) == sorted(model)
    enc.finalize()
    assert enc.classes == list(model)
    everything = [x for batch in batches for x in batch]
    if everything:
        codes = enc.transform(everything)
        assert codes.tolist() == [model[bytes(x)] for x in everything]
        assert enc.inverse_transform(codes).tolist() == [bytes(x) for x in everything]


@pytest.mark.parametrize(
    "items, expected",
    [
        ([b"x", bytearray(b"x")], {b"x": 0}),
        ([bytearray(b"x"), b"x", MyBytes(b"x"), MyByteArray(b"x")], {b"x": 0}),
        ([b"", bytearray(), b"a\x00b", b"a", b"a\x00"], {b"": 0, b"a\x00b": 1, b"a": 2, b"a\x00": 3}),
        ([b"\x00", b"\x00\x00", b"\x00"], {b"\x00": 0, b"\x00\x00": 1}),
    ],
    ids=["bytearray-equals-bytes", "subclasses-equal", "empty-and-zero-bytes", "only-zero-bytes"],
)
def test_label_identity_is_the_byte_content(enc, items, expected):
    enc.partial_fit(items)
    enc.finalize()
    assert enc.labels == expected
    assert all(type(k) is bytes for k in enc.labels)
    assert all(type(c) is bytes for c in enc.classes)
    assert enc.classes == sorted(expected, key=expected.get)
    codes = enc.transform(items)
    assert codes.tolist() == [expected[bytes(x)] for x in items]
    assert enc.transform(tuple(items)).tolist() == codes.tolist()
    generic = np.empty(len(items), dtype=object)  # neither a list nor a tuple
    generic[:] = items
    assert enc.transform(generic).tolist() == codes.tolist()
    decoded = enc.inverse_transform(codes)
    assert [type(x) for x in decoded] == [bytes] * len(items)
    assert decoded.tolist() == [bytes(x) for x in items]


@pytest.mark.parametrize("method", ["partial_fit", "transform"])
def test_a_bytes_object_is_a_sequence_of_ints(enc, method):
    enc.partial_fit([b"x"])
    with pytest.raises(TypeError) as excinfo:
        getattr(enc, method)(b"xy")
    assert str(excinfo.value) == "expected bytes, int found"
    assert entries(excinfo)[-1] == f"brantel.tarvik.BytesLabelEncoder.{method}"
    assert enc.labels == {b"x": 0}


def test_learning_keeps_no_reference_to_items(enc):
    items = [bytes([120, i]) for i in range(3)] + [bytearray(b"zz")]
    before = [sys.getrefcount(x) for x in items]
    enc.partial_fit(items)
    enc.partial_fit(iter(items))
    enc.transform(items)
    enc.transform(type("Items", (list,), {})(items))
    with pytest.raises(IndexError):
        enc.transform(items + [b"unknown"])
    with pytest.raises(TypeError):
        enc.partial_fit(items + [None])
    assert [sys.getrefcount(x) for x in items] == before


# ------------------------------------------------------- decoding and views


def test_round_trip_keeps_exact_bytes(enc):
    seq = [b"b", bytearray(b"a"), b"", b"a\x00b", b"\x00", b"\xff\x00", MyBytes(b"b"), b""]
    enc.fit(seq)
    decoded = enc.inverse_transform(enc.transform(seq))
    assert decoded.tolist() == [bytes(x) for x in seq]
    assert [len(x) for x in decoded] == [len(x) for x in seq]
    assert all(type(x) is bytes for x in decoded)


def test_labels_are_in_unsigned_byte_order(enc):
    learnt = [b"b", b"\xff", b"a", b"\xff\x00", b"ab", b"", b"a\x00", b"\x7f", b"\x80", b"A", b"a"]
    enc.partial_fit(learnt)
    labels = enc.labels
    assert list(labels) == [b"", b"A", b"a", b"a\x00", b"ab", b"b", b"\x7f", b"\x80", b"\xff", b"\xff\x00"]
    assert labels == {label: code for code, label in enumerate(dict.fromkeys(learnt))}
    assert all(type(v) is int for v in labels.values())


def test_classes_is_a_new_list_of_bytes(enc):
    enc.partial_fit([b"b", MyBytes(b"a")])
    enc.finalize()
    classes = enc.classes
    assert type(classes) is list and [type(c) for c in classes] == [bytes, bytes]
    classes.append(b"new")
    assert enc.classes == [b"b", b"a"]
