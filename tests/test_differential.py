"""Differential tests: both encoders against pandas.factorize(values, sort=False),
which gives the same first-seen dense codes and was written elsewhere.

Random label lists (empty labels, zero bytes, every str kind, str and bytes
subclasses, bytearray) are learnt in several partial_fit calls and checked
through transform, labels, classes after finalize, inverse_transform and a
pickle round trip.
"""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder


class StrLabel(str):
    pass


class BytesLabel(bytes):
    pass


# Characters of every str kind: ASCII, Latin-1, two-byte, four-byte, NUL and
# lone surrogates.
_chars = st.one_of(
    st.sampled_from("ab\x00"),
    st.characters(max_codepoint=0xFF),
    st.characters(min_codepoint=0x100, max_codepoint=0xFFFF, categories=None),
    st.characters(min_codepoint=0x10000, max_codepoint=0x10FFFF),
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF, categories=["Cs"]),
)
# Few distinct short texts, so that labels repeat; sometimes longer ones.
_texts = st.one_of(st.text(_chars, max_size=3), st.text(_chars, max_size=40))
str_labels = st.one_of(_texts, _texts.map(StrLabel))
_blobs = st.one_of(st.binary(max_size=3), st.binary(max_size=40), st.sampled_from([b"", b"\x00", b"a\x00b", b"\xff"]))
bytes_labels = st.one_of(_blobs, _blobs.map(BytesLabel), _blobs.map(bytearray))


def chunks(labels):
    """A list of label lists: the values, learnt one partial_fit at a time."""
    return st.lists(st.lists(labels, max_size=30), min_size=1, max_size=5)


def oracle(values, text):
    """pandas' first-seen codes and uniques, over exact str or bytes."""
    plain = [str.__str__(v) if text else bytes(v) for v in values]
    array = np.empty(len(plain), dtype=object)
    array[:] = plain
    codes, uniques = pd.factorize(array, sort=False)
    return codes.tolist(), list(uniques), plain


def check_encoder(encoder_type, parts):
    text = encoder_type is StringLabelEncoder
    values = [v for part in parts for v in part]
    codes, uniques, plain = oracle(values, text)
    canon = (lambda v: str.__str__(v)) if text else bytes

    encoder = encoder_type()
    for part in parts:
        encoder.partial_fit(part)

    expected_labels = {label: k for k, label in enumerate(uniques)}
    labels = encoder.labels
    assert {canon(k): v for k, v in labels.items()} == expected_labels
    assert len(labels) == len(uniques)
    assert all(type(v) is int for v in labels.values())
    if not text:
        # Byte-wise key order, the same in every process.
        assert list(labels) == sorted(expected_labels)

    if values:
        result = encoder.transform(values)
        assert result.dtype == np.uintp and result.shape == (len(values),)
        assert result.tolist() == codes
        # Each part alone, as a tuple: the codes do not depend on the batch.
        offset = 0
        for part in parts:
            if part:
                assert encoder.transform(tuple(part)).tolist() == codes[offset : offset + len(part)]
            offset += len(part)

    encoder.finalize()
    assert [canon(c) for c in encoder.classes] == uniques
    if text and uniques:
        # The table holds the very objects that key the label map: the first
        # object seen with each content.
        first = {}
        for v in values:
            first.setdefault(canon(v), v)
        assert [c is first[canon(c)] for c in encoder.classes] == [True] * len(uniques)

    if values:
        decoded = encoder.inverse_transform(np.asarray(codes, dtype=np.uintp))
        assert decoded.dtype == object
        assert [canon(x) for x in decoded] == plain
        if not text:
            assert all(type(x) is bytes for x in decoded)

    restored = pickle.loads(pickle.dumps(encoder))
    assert type(restored) is encoder_type
    assert {canon(k): v for k, v in restored.labels.items()} == expected_labels
    assert len(restored.classes) == 0
    if values:
        assert restored.transform(values).tolist() == codes
        assert [canon(x) for x in restored.inverse_transform(np.asarray(codes, dtype=np.uintp))] == plain
    restored.finalize()
    assert [canon(c) for c in restored.classes] == uniques
    return encoder, restored, uniques


_settings = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
_kinds = pytest.mark.parametrize(
    "encoder_type, labels", [(StringLabelEncoder, str_labels), (BytesLabelEncoder, bytes_labels)], ids=["str", "bytes"]
)


@_kinds
@_settings
@given(data=st.data())
def test_encoder_agrees_with_factorize(encoder_type, labels, data):
    check_encoder(encoder_type, data.draw(chunks(labels)))


@_kinds
@_settings
@given(data=st.data())
def test_learning_after_a_restore_continues_the_codes(encoder_type, labels, data):
    """A restored encoder gives new labels the next codes, as its source does."""
    parts = data.draw(chunks(labels))
    more = data.draw(st.lists(labels, min_size=1, max_size=20))
    encoder, restored, _ = check_encoder(encoder_type, parts)
    encoder.partial_fit(more)
    restored.partial_fit(more)
    values = [v for part in parts for v in part] + more
    codes, _, _ = oracle(values, encoder_type is StringLabelEncoder)
    assert encoder.transform(values).tolist() == codes
    assert restored.transform(values).tolist() == codes
    assert restored.labels == encoder.labels
