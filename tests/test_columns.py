"""The native column readers held against the object path.

Every columnar input (Arrow arrays, chunked arrays and streams, NumPy U/S/O
arrays, pandas and polars columns) is learnt and encoded twice: once as the
column itself, read from its buffers, and once as the list of Python values
that the same data holds, walked as objects. Codes, labels (with their exact
types and order), results and errors must be the same. Hostile Arrow
producers, built with ctypes, must be refused and never crash.
"""

from __future__ import annotations

import ctypes
import functools
import json
import os
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

pl = pytest.importorskip("polars")

from brantel._native import kernels  # noqa: E402
from cases import (  # noqa: E402
    BINARY_TYPES, BLOBS, KERNEL_MISSING, LONG_BLOBS, LONG_TEXT, TEXT_TYPES, TEXTS, arrow_cases, outcome,
    typed_labels, with_null,
)
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder  # noqa: E402

def check_against_objects(encoder_type, column, values):
    """Learning and encoding `column` gives what the object path gives for `values`."""
    native, objects = encoder_type(), encoder_type()
    assert outcome(lambda: native.partial_fit(column)) == outcome(lambda: objects.partial_fit(values))
    assert typed_labels(native) == typed_labels(objects)
    # Encoding, by an encoder that knows every label the values hold.
    label_type = str if encoder_type is StringLabelEncoder else (bytes, bytearray)
    labels = [v for v in values if isinstance(v, label_type)]
    full = encoder_type()
    full.partial_fit(labels)
    assert outcome(lambda: full.transform(column)) == outcome(lambda: full.transform(values))
    # Encoding with a label missing: the first unknown item fails either way.
    few = encoder_type()
    few.partial_fit(labels[:2])
    assert outcome(lambda: few.transform(column)) == outcome(lambda: few.transform(values))
    native.finalize()
    objects.finalize()
    assert [type(c) for c in native.classes] == [type(c) for c in objects.classes]
    assert list(native.classes) == list(objects.classes)
    check_kernels_against_objects(encoder_type, column, values, labels)
    return native


def check_kernels_against_objects(encoder_type, column, values, labels):
    """The layer's kernels, which take missing values and unknown labels, give the
    same for the column as for its values walked as objects."""
    for stop in (False, True):
        native, objects = encoder_type(), encoder_type()
        learnt = outcome(lambda: np.array(kernels.learn(native, column, KERNEL_MISSING, stop)))
        assert learnt == outcome(lambda: np.array(kernels.learn(objects, values, KERNEL_MISSING, stop)))
        assert typed_labels(native) == typed_labels(objects)
    # Encoding with labels unknown (their code 2**63) and missing ones (2**62).
    few = encoder_type()
    few.partial_fit(labels[1:3])
    def encoded(seq):
        def call():
            codes, missing, unknown = kernels.encode(few, seq, KERNEL_MISSING, 2**63, 2**62)
            return np.array([codes.tolist(), missing, unknown], dtype=object)  # the counts too
        return outcome(call)
    assert encoded(column) == encoded(values)
    check_one_pass_against_two(encoder_type, column, values)


def one_pass(encoder, seq, stop):
    codes, first, count = kernels.learn_encode(encoder, seq, KERNEL_MISSING, stop, 2**62)
    return np.array([None if stop and first >= 0 else codes.tolist(), first, count], dtype=object)


def two_passes(encoder, seq, stop):
    first, count = kernels.learn(encoder, seq, KERNEL_MISSING, stop)
    if stop and first >= 0:
        return np.array([None, first, count], dtype=object)
    codes, missing, unknown = kernels.encode(encoder, seq, KERNEL_MISSING, 2**63, 2**62)
    assert unknown == 0 and missing == count
    return np.array([codes.tolist(), first, count], dtype=object)


def check_one_pass_against_two(encoder_type, column, values):
    """The one-pass kernel gives what learning and then encoding give, for the
    column and for its values walked as objects, into a new encoder and into
    one that knows some of the labels."""
    label_type = str if encoder_type is StringLabelEncoder else (bytes, bytearray)
    known = [v for v in values if isinstance(v, label_type)][1:3]
    for stop in (False, True):
        results, labels = [], []
        for seq, passes in ((column, one_pass), (values, one_pass), (column, two_passes), (values, two_passes)):
            encoder = encoder_type()
            encoder.partial_fit(known)
            results.append(outcome(lambda: passes(encoder, seq, stop)))
            labels.append(typed_labels(encoder))
        assert results[1:] == results[:-1] and labels[1:] == labels[:-1], (stop, results, labels)


# -- Arrow --------------------------------------------------------------------


@pytest.mark.parametrize("column", arrow_cases(TEXTS, TEXT_TYPES))
def test_arrow_text(column):
    check_against_objects(StringLabelEncoder, column, column.to_pylist())


@pytest.mark.parametrize("column", arrow_cases(BLOBS, BINARY_TYPES))
def test_arrow_binary(column):
    check_against_objects(BytesLabelEncoder, column, column.to_pylist())


@pytest.mark.parametrize("index_type", ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"])
@pytest.mark.parametrize("encoder_type, values, value_type",
                         [(StringLabelEncoder, TEXTS, pa.string()), (BytesLabelEncoder, BLOBS, pa.binary())],
                         ids=["str", "bytes"])
def test_arrow_dictionary_index_types(encoder_type, values, value_type, index_type):
    unique = list(dict.fromkeys(values))
    indices = pa.array([3, 1, None, 3, 0, 2], getattr(pa, index_type)())
    column = pa.DictionaryArray.from_arrays(indices, pa.array(unique, value_type))
    check_against_objects(encoder_type, column, column.to_pylist())
    check_against_objects(encoder_type, column[3:], column[3:].to_pylist())


@pytest.mark.parametrize("index_type, bad", [("int8", -1), ("int8", 5), ("uint8", 5), ("int16", -100), ("int64", -1)])
@pytest.mark.parametrize("at", [20, 700])
def test_arrow_bad_index_after_every_entry_is_used(index_type, bad, at):
    # Once every entry is learnt, learning only checks the indices left.
    entries = pa.array(["a", "b", "c", "d", "e"])
    indices = [k % 5 for k in range(at)] + [bad] + [0] * 300
    column = pa.DictionaryArray.from_arrays(pa.array(indices, index_type), entries, safe=False)
    encoder = StringLabelEncoder()
    with pytest.raises(ValueError, match=f"^invalid dictionary index {bad} at item {at} \\(5 entries\\)$"):
        encoder.partial_fit(column)
    assert encoder.labels == {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4}
    nulls = pa.DictionaryArray.from_arrays(pa.array(indices[:at] + [None] + indices[at + 1:], index_type), entries)
    with pytest.raises(TypeError, match="^expected str, NoneType found$"):
        StringLabelEncoder().partial_fit(nulls)


def test_arrow_first_sight_order_over_a_dictionary():
    # Entries are learnt in the order the indices first use them, not in
    # dictionary order, and unused entries are not learnt.
    column = pa.DictionaryArray.from_arrays(pa.array([2, 0, 2, 1, 0]), pa.array(["z", "y", "x", "unused"]))
    encoder = check_against_objects(StringLabelEncoder, column, column.to_pylist())
    assert encoder.labels == {"x": 0, "z": 1, "y": 2}


@pytest.mark.parametrize("encoder_type, values", [(StringLabelEncoder, TEXTS), (BytesLabelEncoder, BLOBS)],
                         ids=["str", "bytes"])
def test_arrow_stream_and_array_exports(encoder_type, values):
    """Any producer of the PyCapsule interface: a stream, or a single array."""
    array = pa.array(values)

    class ArrayOnly:
        def __arrow_c_array__(self, requested_schema=None):
            return array.__arrow_c_array__(requested_schema)

    class StreamOnly:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.chunked_array([array[:5], array[5:]]).__arrow_c_stream__(requested_schema)

    for producer in (ArrayOnly(), StreamOnly()):
        check_against_objects(encoder_type, producer, values)


@pytest.mark.parametrize(
    "encoder_type, column",
    [
        (StringLabelEncoder, pa.array([b"a"])),
        (StringLabelEncoder, pa.array([1, 2])),
        (BytesLabelEncoder, pa.array(["a"])),
        (StringLabelEncoder, pa.table({"a": ["x"]})),
        (StringLabelEncoder, pa.array([["a"]])),
    ],
    ids=["binary-to-str", "int", "string-to-bytes", "table", "list"],
)
def test_arrow_types_without_labels_walk_as_objects(encoder_type, column):
    # As before: the producer's items go through the object path and are refused.
    native, objects = encoder_type(), encoder_type()
    got = outcome(lambda: native.partial_fit(column))
    assert got == outcome(lambda: objects.partial_fit(list(column)))
    assert got[0] is TypeError


@pytest.mark.parametrize(
    "data, position",
    [(b"\xff", 0), (b"ab\xc3", 2), (b"\xed\xa0\x80", 0), (b"\xf4\x90\x80\x80", 0), (b"\xc0\xaf", 0),
     (b"a\xe0\x80\xaf", 1), (b"\xe9\x80", 0)],
    ids=["start-byte", "truncated", "surrogate", "beyond-max", "overlong-2", "overlong-3", "bad-continuation"],
)
def test_invalid_utf8_is_refused_as_decoding_refuses_it(data, position):
    with pytest.raises(UnicodeDecodeError) as expected:
        data.decode("utf-8")
    assert expected.value.start == position
    blobs = [b"ok", data, b"after"]
    offsets = np.cumsum([0] + [len(b) for b in blobs], dtype=np.int32)
    column = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets.tobytes()), pa.py_buffer(b"".join(blobs))])
    encoder = StringLabelEncoder()
    with pytest.raises(UnicodeDecodeError) as raised:
        encoder.partial_fit(column)
    assert str(raised.value) == str(expected.value)
    assert encoder.labels == {"ok": 0}
    with pytest.raises(UnicodeDecodeError, match=f"^{str(expected.value)}$"):
        encoder.transform(column)
    # An unused dictionary entry is never read.
    encoder.partial_fit(pa.DictionaryArray.from_arrays(pa.array([0, 2]), column))
    assert encoder.labels == {"ok": 0, "after": 1}


# Sequences the UTF-8 check must take or refuse as Python's decoder does:
# the bounds of every length, surrogates, overlong forms, code points beyond
# U+10FFFF, stray and missing continuations.
UTF8_PIECES = [
    b"\xc2\x80", b"\xc3\xa9", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xe4\xb8\xad", b"\xed\x9f\xbf", b"\xee\x80\x80",
    b"\xef\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf",
    b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",
    b"\xfe", b"\xff", b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98", b"\xc3\xa9\xa9", b"\xe4\xb8\xad\xad", b"\xc3\xc3",
    b"\xe4a\xad", b"\xf0\x9f\x98a",
]


def utf8_labels():
    """Each piece at every place of a label of 1 to 100 bytes, amid ASCII or CJK text, ended by it or not."""
    for piece in UTF8_PIECES:
        for before in range(70):
            for filler in (b"a", "中".encode()):
                head = filler * (before // len(filler)) + b"a" * (before % len(filler))
                for tail in (b"", b"z" * 5, "中".encode() * 9):
                    yield head + piece + tail


def test_the_utf8_check_takes_what_decoding_takes():
    # The check runs a block of bytes at a time on long labels, one sequence
    # at a time on short ones: both are held against Python's decoder, with
    # each piece on either side of every block border.
    valid, invalid = [], []
    for label in dict.fromkeys(utf8_labels()):
        try:
            label.decode("utf-8")
            valid.append(label)
        except UnicodeDecodeError as error:
            invalid.append((label, str(error)))
    offsets = np.cumsum([0] + [len(b) for b in valid], dtype=np.int64)
    column = pa.Array.from_buffers(pa.large_string(), len(valid),
                                   [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(valid))])
    encoder = StringLabelEncoder()
    encoder.partial_fit(column)
    assert list(encoder.labels) == [b.decode("utf-8") for b in valid]
    for label, message in invalid:
        one = pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(np.array([0, len(label)], np.int32)),
                                                     pa.py_buffer(label)])
        with pytest.raises(UnicodeDecodeError) as raised:
            StringLabelEncoder().partial_fit(one)
        assert str(raised.value) == message, label


@pytest.mark.parametrize("cut", [b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98"], ids=["2-byte", "3-byte", "4-byte"])
@pytest.mark.parametrize("after", [[b"\x80\x80\x80x"], []], ids=["continued by the next item", "at the data's end"])
def test_a_sequence_cut_at_an_items_end_is_refused_whatever_follows(cut, after):
    # Bytes past the item are not its own: the next item's would complete
    # the sequence, and past the last item the buffer ends (its own NumPy
    # allocation, so that AddressSanitizer sees a read beyond it).
    data = b"a" * 40 + cut  # longer than a memo keeps: checked where it lies
    with pytest.raises(UnicodeDecodeError) as expected:
        data.decode("utf-8")
    blobs = [b"ok", data, *after]
    offsets = np.cumsum([0] + [len(b) for b in blobs], dtype=np.int32)
    joined = np.frombuffer(b"".join(blobs), np.uint8).copy()
    column = pa.Array.from_buffers(pa.string(), len(blobs), [None, pa.py_buffer(offsets), pa.py_buffer(joined)])
    for call in ("partial_fit", "transform"):
        encoder = StringLabelEncoder()
        encoder.partial_fit(["ok"])
        with pytest.raises(UnicodeDecodeError) as raised:
            getattr(encoder, call)(column)
        assert str(raised.value) == str(expected.value)
        assert encoder.labels == {"ok": 0}


# Labels drawn from ten times as many: most are new where they are first
# read, so the reader leaves the memo for blocks within a section.
MOSTLY_NEW = [f"n{k}\u00e9" for k in np.random.default_rng(1).integers(0, 300_000, 30_000)]


def far_dictionary(values):
    """A dictionary whose entries repeat each label twice, first used in an
    order unlike theirs, with its null entry used first past 100 others."""
    order = [(7 * k) % 300 for k in range(400)]
    return pa.DictionaryArray.from_arrays(pa.array(order[:100] + [300] + order[100:], pa.int32()),
                                          pa.array(values[:150] * 2 + [None]))


@pytest.mark.parametrize(
    "encoder_type, make",
    [
        (StringLabelEncoder, lambda: pa.chunked_array([LONG_TEXT[:70001], LONG_TEXT[70001:70004], LONG_TEXT[70004:]])),
        (StringLabelEncoder, lambda: pa.array(with_null(LONG_TEXT[:150000], "last") + LONG_TEXT[150000:])),
        (StringLabelEncoder, lambda: np.array(LONG_TEXT)),
        (BytesLabelEncoder, lambda: pa.chunked_array([LONG_BLOBS[:4096], LONG_BLOBS[4096:]], pa.binary_view())),
        (BytesLabelEncoder, lambda: np.array(LONG_BLOBS)),
        (StringLabelEncoder, lambda: pa.array(LONG_TEXT).dictionary_encode()),
        (StringLabelEncoder, lambda: pd.Series(LONG_TEXT, dtype="category")),
        (StringLabelEncoder, lambda: far_dictionary(LONG_TEXT[4900:])),
        (BytesLabelEncoder, lambda: far_dictionary(LONG_BLOBS[4900:])),
        (StringLabelEncoder, lambda: pa.array(with_null(MOSTLY_NEW, "last"))),
        (StringLabelEncoder, lambda: np.array(MOSTLY_NEW)),
        (BytesLabelEncoder, lambda: pa.array([label.encode() for label in MOSTLY_NEW], pa.binary())),
    ],
    ids=["arrow-chunked", "arrow-null-far-in", "numpy-U", "arrow-binary-view", "numpy-S", "arrow-dictionary",
         "categorical", "str-dictionary-far-null", "bytes-dictionary-far-null", "arrow-mostly-new",
         "numpy-U-mostly-new", "arrow-binary-mostly-new"],
)
@pytest.mark.parametrize("blocks_from", [None, 1 << 14], ids=["memo", "memo-then-blocks"])
def test_long_columns(encoder_type, make, blocks_from):
    # The memo holds more labels than these columns have: with blocks_from,
    # the reader leaves it for prefetched blocks part of the way through.
    before = kernels.memo_labels(blocks_from) if blocks_from is not None else None
    try:
        check_long_column(encoder_type, make())
    finally:
        if before is not None:
            kernels.memo_labels(before)


def test_memo_labels_are_checked():
    most = kernels.memo_labels(0)
    kernels.memo_labels(most)
    assert most > 60_000
    for bad in (-1, most + 1):
        with pytest.raises(ValueError, match=f"^memo_labels must be 0 to {most}$"):
            kernels.memo_labels(bad)
    assert kernels.memo_labels(most) == most


def check_long_column(encoder_type, column):
    if isinstance(column, pd.Series):
        values = list(column)
    else:
        values = column.tolist() if isinstance(column, np.ndarray) else column.to_pylist()
    check_against_objects(encoder_type, column, values)


@pytest.mark.parametrize(
    "encoder_type, first, second",
    [
        (StringLabelEncoder, "a\x01", "\u0161"),  # the same two bytes, one and two bytes a character
        (StringLabelEncoder, "\x00\x00", "\x00"),
        (StringLabelEncoder, "ab", "abb"),
        (BytesLabelEncoder, b"ab", b"abb"),
        (BytesLabelEncoder, b"abcd", b"abcdbcd"),
        (BytesLabelEncoder, b"\x00" * 8, b"\x00" * 9),
        (BytesLabelEncoder, b"\x00" * 3, b"\x00" * 4),
        (BytesLabelEncoder, b"abcab", b"abcabcab"),  # first and last four bytes alike
        (BytesLabelEncoder, b"abcdefg", b"abcdefh"),
        (BytesLabelEncoder, b"abc", b"abd"),
        (BytesLabelEncoder, b"x" * 17, b"x" * 16 + b"y"),
        (BytesLabelEncoder, b"m" * 12 + b"n" + b"m" * 7, b"m" * 20),
        (BytesLabelEncoder, b"a" * 23 + b"b", b"a" * 23 + b"c"),
        (BytesLabelEncoder, b"q" * 24, b"q" * 25),
        (StringLabelEncoder, "\u65e5\u672c\u8a9e\u306e" * 2, "\u65e5\u672c\u8a9e\u306e\u65e5\u672c\u8a9e\u3092"),
        (StringLabelEncoder, "\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9"),
    ],
)
def test_labels_alike_in_their_first_and_last_bytes(encoder_type, first, second):
    # Far enough apart that the second is read after the first was looked up.
    values = [first] * 20 + [second] * 20
    check_against_objects(encoder_type, pa.array(values), values)
    check_against_objects(encoder_type, np.array(values), np.array(values).tolist())  # NumPy strips trailing NULs


# Long columns of offsets or views are vetted a section at a time (no item
# missing, offsets or views in range) and then read without a
# check per item; a section that fails goes down the checked path, whose
# error wins.
FAR = 100_003  # in a later section, off a byte of the validity bitmap
OFFSET_TYPES = {"string": pa.string(), "large_string": pa.large_string(), "binary": pa.binary(),
                "large_binary": pa.large_binary()}
VETTED_TYPES = {**OFFSET_TYPES, "string_view": pa.string_view(), "binary_view": pa.binary_view()}


def vetted_cases():
    rng = np.random.default_rng(1)
    words = [f"w{k}" for k in range(50)] + [f"a longer label, {k}" for k in range(5)]  # views keep these apart
    cases = []
    for name, arrow_type in VETTED_TYPES.items():
        text = "string" in name
        label = (lambda w: w) if text else (lambda w: w.encode())
        values = [label(words[k]) for k in rng.integers(0, len(words), 150_000)]
        odd = "\xe9t\xe9" if text else b"\xff\x00"
        encoder_type = StringLabelEncoder if text else BytesLabelEncoder
        for case, make in [
            ("plain", lambda v, t: pa.array(v, t)),
            ("validity-no-nulls", lambda v, t: pa.array(v + [None], t)[:-1]),
            ("sliced", lambda v, t: pa.array([None] + v, t)[3:]),
            ("chunked", lambda v, t: pa.chunked_array([v[:70001], v[70001:]], t)),
            ("null-far", lambda v, t: pa.array(v[:FAR] + [None] + v[FAR + 1:], t)),
            ("nulls-sliced", lambda v, t: pa.array([None if k % 37 == 5 else x for k, x in enumerate(v)], t)[3:]),
            ("odd-label-far", lambda v, t, odd=odd: pa.array(v[:FAR] + [odd] + v[FAR + 1:], t)),
        ]:
            column = functools.partial(make, values, arrow_type)
            cases.append(pytest.param(encoder_type, column, id=f"{name}-{case}"))
    return cases


@pytest.mark.parametrize("encoder_type, make", vetted_cases())
def test_vetted_sections(encoder_type, make):
    column = make()
    check_against_objects(encoder_type, column, column.to_pylist())


def colliding_pairs(make, wanted):
    """Pairs of distinct labels make(k) whose hashes are equal in this process."""
    seen, pairs = {}, []
    for k in range(1 << 22):
        label = make(k)
        other = seen.setdefault(kernels.hash_bytes(label.encode()), label)
        if other != label:
            pairs.append((other, label))
            if len(pairs) == wanted:
                return pairs
    raise AssertionError("no two labels collide")


def labels_beyond_ascii():
    """Sections of labels in other scripts (vetted like ASCII ones): of 6, 21 and
    36 bytes, so that each memo and the labels past them are read, among them
    pairs of labels that hash alike, each label of a pair first met a section
    apart from the other."""
    rng = np.random.default_rng(3)
    words = [("\u65e5" * (1 + k % 3 * 5)) + f"\u0436{k}" for k in range(12000)]
    values = [words[k] for k in rng.zipf(1.3, 150_000) % len(words)]
    for n, (a, b) in enumerate(colliding_pairs(lambda k: f"\u00e9{k}", 2) +
                               colliding_pairs(lambda k: f"\u65e5\u672c\u8a9e\u306e\u30e9\u30d9\u30eb{k}", 2)):
        for at in range(1000 + n, FAR, 977):
            values[at] = a
        for at in range(FAR + n, len(values), 1013):
            values[at] = b if at % 2 else a
    return values


@pytest.mark.parametrize("blocks_from", [None, 1 << 12], ids=["memo", "memo-then-blocks"])
def test_sections_beyond_ascii(blocks_from):
    values = labels_beyond_ascii()
    before = kernels.memo_labels(blocks_from) if blocks_from is not None else None
    try:
        for arrow_type in (pa.string(), pa.large_string(), pa.string_view()):
            check_against_objects(StringLabelEncoder, pa.array(values, arrow_type), values)
        blobs = [v.encode() for v in values]
        check_against_objects(BytesLabelEncoder, pa.array(blobs, pa.binary()), blobs)
        # Bytes that are no UTF-8 far in such a section: refused, as where they are read one by one.
        blobs[FAR] = "\u65e5".encode()[:2]
        with pytest.raises(UnicodeDecodeError) as expected:
            blobs[FAR].decode("utf-8")
        offsets = np.cumsum([0] + [len(b) for b in blobs], dtype=np.int32)
        column = pa.Array.from_buffers(pa.string(), len(blobs), [None, pa.py_buffer(offsets.tobytes()),
                                                                 pa.py_buffer(b"".join(blobs))])
        check_refused_far_in(StringLabelEncoder, column, values, f"^{expected.value}$")
    finally:
        if before is not None:
            kernels.memo_labels(before)


def check_refused_far_in(encoder_type, column, labels, message):
    """Item FAR of the column lies: learning and encoding refuse it, and the labels before it are learnt."""
    encoder = encoder_type()
    with pytest.raises(ValueError, match=message):
        encoder.partial_fit(column)
    expected = encoder_type()
    expected.partial_fit(labels[:FAR])
    assert encoder.labels == expected.labels
    with pytest.raises(ValueError, match=message):
        expected.transform(column)


@pytest.mark.parametrize("lie", ["decreasing", "beyond-last"])
@pytest.mark.parametrize("arrow_type", OFFSET_TYPES.values(), ids=OFFSET_TYPES.keys())
def test_offsets_that_lie_far_in(arrow_type, lie):
    blobs = [f"w{k % 50}".encode() for k in range(150_000)]
    wide = arrow_type in (pa.large_string(), pa.large_binary())
    offsets = np.cumsum([0] + [len(b) for b in blobs], dtype=np.int64 if wide else np.int32)
    offsets[FAR + 1] = offsets[FAR] - 1 if lie == "decreasing" else offsets[-1] + 5
    column = pa.Array.from_buffers(arrow_type, len(blobs), [None, pa.py_buffer(offsets.tobytes()),
                                                            pa.py_buffer(b"".join(blobs))])
    text = arrow_type in (pa.string(), pa.large_string())
    encoder_type = StringLabelEncoder if text else BytesLabelEncoder
    labels = [b.decode() for b in blobs] if text else blobs
    message = f"^invalid Arrow array: offsets of item {FAR} are out of order or range$"
    check_refused_far_in(encoder_type, column, labels, message)


@pytest.mark.parametrize("arrow_type", [pa.string_view(), pa.binary_view()], ids=["string_view", "binary_view"])
def test_views_that_lie_far_in(arrow_type):
    labels = [f"a longer label, {k % 5}" if k % 7 == FAR % 7 else f"w{k % 50}" for k in range(150_000)]
    column = pa.array(labels, arrow_type)
    validity, views, *data = column.buffers()
    views = np.frombuffer(views, dtype=np.int32).reshape(-1, 4).copy()
    assert views[FAR, 0] > 12  # a view into a data buffer
    views[FAR, 2] = len(data)  # and that buffer is not there
    column = pa.Array.from_buffers(arrow_type, len(labels), [validity, pa.py_buffer(views.tobytes()), *data])
    text = arrow_type == pa.string_view()
    encoder_type = StringLabelEncoder if text else BytesLabelEncoder
    labels = labels if text else [t.encode() for t in labels]
    message = f"^invalid Arrow array: the view of item {FAR} points outside its buffers$"
    check_refused_far_in(encoder_type, column, labels, message)


def test_nulls_keep_the_labels_before_them():
    encoder = BytesLabelEncoder()
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        encoder.partial_fit(pa.array([b"b", b"a", None, b"c"]))
    assert encoder.labels == {b"a": 1, b"b": 0}
    encoder.partial_fit(pa.array([b"c"]))
    assert encoder.labels == {b"a": 1, b"b": 0, b"c": 2}


# -- NumPy --------------------------------------------------------------------


def unaligned(array):
    raw = np.frombuffer(b"\x00" + array.tobytes(), dtype=np.uint8)[1:]
    return raw.view(array.dtype)


NUMPY_TEXT = np.array(TEXTS + ["tail\x00\x00", "\x00"])
NUMPY_BLOBS = np.array(BLOBS + [b"tail\x00\x00", b"\x00"])
NUMPY_CASES = [
    pytest.param(StringLabelEncoder, NUMPY_TEXT, id="U"),
    pytest.param(StringLabelEncoder, NUMPY_TEXT[::2], id="U-strided"),
    pytest.param(StringLabelEncoder, NUMPY_TEXT[::-1], id="U-reversed"),
    pytest.param(StringLabelEncoder, NUMPY_TEXT.astype(">U12"), id="U-big-endian"),
    pytest.param(StringLabelEncoder, unaligned(NUMPY_TEXT), id="U-unaligned"),
    pytest.param(StringLabelEncoder, np.array(["a", "b"])[:0], id="U-empty"),
    pytest.param(StringLabelEncoder, np.array(["\xe9", "\xff"]), id="U-latin1"),
    pytest.param(StringLabelEncoder, np.array(["\ud800", "a\udfff"]), id="U-surrogates"),
    pytest.param(StringLabelEncoder, np.broadcast_to(np.array(["\u4e2d"]), (4,)), id="U-broadcast"),
    pytest.param(BytesLabelEncoder, NUMPY_BLOBS, id="S"),
    pytest.param(BytesLabelEncoder, NUMPY_BLOBS[1::3], id="S-strided"),
    pytest.param(BytesLabelEncoder, NUMPY_BLOBS[::-1], id="S-reversed"),
    pytest.param(StringLabelEncoder, np.array(TEXTS + [None, 3], dtype=object), id="O-str"),
    pytest.param(StringLabelEncoder, np.array([np.str_("a"), "a", "b"], dtype=object), id="O-str-subclass"),
    pytest.param(BytesLabelEncoder, np.array(BLOBS + [bytearray(b"ba"), None], dtype=object), id="O-bytes"),
    pytest.param(BytesLabelEncoder, np.array(BLOBS, dtype=object)[::-2], id="O-strided"),
    pytest.param(StringLabelEncoder, np.array([b"a"]), id="S-to-str"),
    pytest.param(BytesLabelEncoder, np.array(["a"]), id="U-to-bytes"),
    pytest.param(StringLabelEncoder, np.array([["a", "b"]]), id="U-2d"),
    pytest.param(StringLabelEncoder, np.array([1, 2]), id="int"),
]


@pytest.mark.parametrize("encoder_type, array", NUMPY_CASES)
def test_numpy(encoder_type, array):
    # tolist() gives exact str and bytes (NumPy's element: trailing NULs
    # stripped); the object path would learn numpy.str_ items.
    read = array.ndim == 1 and array.dtype.kind == ("U" if encoder_type is StringLabelEncoder else "S")
    check_against_objects(encoder_type, array, array.tolist() if read else list(array))


@pytest.mark.parametrize("order", ["<", ">"], ids=["little-endian", "big-endian"])
def test_numpy_elements_of_every_length(order):
    # Trailing NULs are dropped four at a time, then one at a time; ASCII is
    # told by all the units' bits at once, in either byte order.
    texts = ["q" * k for k in range(13)] + ["ab\x00c", "\x00\x00\x00z", "\u00e9" + "x" * 6, "x" * 7 + "\U0001f600",
                                            "\x7f" * 5, "\x80", "a\u0100"]
    array = np.array(texts, dtype=f"{order}U12")
    check_against_objects(StringLabelEncoder, array, array.tolist())


@pytest.mark.parametrize("order", ["<", ">"], ids=["little-endian", "big-endian"])
@pytest.mark.parametrize("beyond", [0x110000, 0x1000000, 0x7F000000])  # the last two: < 0x80 byte-swapped
def test_numpy_code_point_beyond_unicode(order, beyond):
    array = np.frombuffer(np.array([0x61, 0, beyond, 0], dtype=f"{order}u4").tobytes(), dtype=f"{order}U2")
    encoder = StringLabelEncoder()
    with pytest.raises(ValueError, match=rf"^character U\+{beyond:x} is not in range \[U\+0000; U\+10ffff\]$"):
        encoder.partial_fit(array)
    assert encoder.labels == {"a": 0}


def test_numpy_labels_are_exact_str():
    encoder = StringLabelEncoder()
    encoder.partial_fit(np.array(["b", "a"]))
    assert [type(k) for k in encoder.labels] == [str, str]


# -- pandas ---------------------------------------------------------------------

# Inputs that are still walked as objects, through their own iteration.
WALKED = {"categorical-int", "float", "str-to-bytes"}


@pytest.fixture
def read_natively(request, monkeypatch):
    """Makes the column's own iteration fail unless the case is walked as objects:
    a native read never iterates the column."""

    def use(column):
        values = list(column)
        if request.node.callspec.id not in WALKED:
            def refuse(self):
                raise AssertionError("the column was iterated")

            monkeypatch.setattr(type(column), "__iter__", refuse)
        return values

    return use



def categorical(values, categories):
    return pd.Categorical(values, categories=categories)


PANDAS_TEXT = [
    pytest.param(pd.Series(TEXTS), id="str"),
    pytest.param(pd.Series(with_null(TEXTS, "first")), id="str-null-first"),
    pytest.param(pd.Series(with_null(TEXTS, "middle")), id="str-null-middle"),
    pytest.param(pd.Series(with_null(TEXTS, "last")), id="str-null-last"),
    pytest.param(pd.Series(TEXTS)[3:], id="str-sliced"),
    pytest.param(pd.concat([pd.Series(TEXTS[:4]), pd.Series(TEXTS[4:])]), id="str-concatenated"),
    pytest.param(pd.Index(TEXTS), id="str-index"),
    pytest.param(pd.Series(with_null(TEXTS, "middle"), dtype="string[pyarrow]"), id="string-pyarrow-NA"),
    pytest.param(pd.Series(with_null(TEXTS, "middle"), dtype="string[python]"), id="string-python"),
    pytest.param(pd.Series(with_null(TEXTS, "first"), dtype=pd.StringDtype("python", na_value=np.nan)),
                 id="str-python-nan"),
    pytest.param(pd.Index(with_null(TEXTS, "last"), dtype="string[python]"), id="string-python-index"),
    pytest.param(pd.Series(with_null(TEXTS, "middle"), dtype=pd.ArrowDtype(pa.large_string())), id="arrow-dtype"),
    pytest.param(pd.Series(with_null(TEXTS, "last"), dtype=object), id="object"),
    pytest.param(pd.Index(TEXTS, dtype=object), id="object-index"),
    pytest.param(pd.Series(TEXTS, dtype="category"), id="categorical"),
    pytest.param(pd.Series(categorical(with_null(TEXTS, "middle"), ["unused", *sorted(set(TEXTS))[::-1]])),
                 id="categorical-nan-unused"),
    pytest.param(pd.Series(categorical(TEXTS, pd.Index(sorted(set(TEXTS)), dtype=object))), id="categorical-object"),
    pytest.param(pd.Series(categorical(with_null(TEXTS, "first"),
                                       pd.Index(sorted(set(TEXTS)), dtype="string[pyarrow]"))),
                 id="categorical-NA"),
    pytest.param(pd.Series([f"w{i % 300}" for i in range(900)], dtype="category"), id="categorical-int16-codes"),
    pytest.param(pd.Series(TEXTS, dtype="category")[4:], id="categorical-sliced"),
    pytest.param(pd.CategoricalIndex(with_null(TEXTS, "last")), id="categorical-index"),
    pytest.param(pd.Series([1, 2], dtype="category"), id="categorical-int"),
    pytest.param(pd.Series([1.5, 2.0]), id="float"),
    pytest.param(categorical(with_null(TEXTS, "middle"), ["unused", *sorted(set(TEXTS))]), id="bare-categorical"),
    pytest.param(pd.array(with_null(TEXTS, "first"), dtype="string[pyarrow]"), id="bare-string-pyarrow"),
    pytest.param(pd.array(with_null(TEXTS, "last"), dtype=pd.ArrowDtype(pa.string())), id="bare-arrow-dtype"),
]


@pytest.mark.parametrize("column", PANDAS_TEXT)
def test_pandas_text(column, read_natively):
    check_against_objects(StringLabelEncoder, column, read_natively(column))


@pytest.mark.parametrize(
    "column",
    [
        pytest.param(pd.Series(with_null(BLOBS, "middle"), dtype=object), id="object"),
        pytest.param(pd.Series(with_null(BLOBS, "last"), dtype=pd.ArrowDtype(pa.binary())), id="arrow-binary"),
        pytest.param(pd.Series(categorical(with_null(BLOBS, "middle"), [b"unused", *sorted(set(BLOBS))])),
                     id="categorical"),
        pytest.param(pd.Series(TEXTS), id="str-to-bytes"),
        pytest.param(pd.array(with_null(BLOBS, "middle"), dtype=pd.ArrowDtype(pa.binary())), id="bare-arrow-binary"),
        pytest.param(categorical(BLOBS, None), id="bare-categorical"),
    ],
)
def test_pandas_bytes(column, read_natively):
    check_against_objects(BytesLabelEncoder, column, read_natively(column))


@pytest.mark.parametrize(
    "column, source",
    [
        ([["a"]], "objects"),
        (np.array(["a"]), "numpy"),
        (np.array(["a"], dtype=object), "numpy"),
        (np.array(["a"]).view(np.recarray), "objects"),
        (pd.Series(["a"], dtype=object), "pandas objects"),
        (pd.Index(["a"], dtype=object), "pandas objects"),
        (pd.Series(["a"], dtype="string[python]"), "pandas objects"),
        (pd.Index(["a"], dtype="string[python]"), "pandas objects"),
        (pd.Series([1]), "objects"),
        (pd.Series(["a"], dtype="string[pyarrow]"), "pandas arrow"),
        (pd.Series(["a"], dtype=pd.ArrowDtype(pa.binary())), "pandas arrow"),
        (pd.Series(["a"], dtype="category"), "pandas categorical"),
        (pd.CategoricalIndex(["a"]), "pandas categorical"),
        (pd.Categorical(["a"]), "categorical"),
        (pd.array(["a"], dtype="string[pyarrow]"), "arrow array"),
        (pa.array(["a"]), "arrow"),
        (pa.chunked_array([["a"]]), "arrow"),
        (pl.Series(["a"]), "arrow"),
        (pd.DataFrame({"a": ["a"]}), "objects"),
        (type("Series", (), {})(), "objects"),
    ],
    ids=lambda value: value if isinstance(value, str) else type(value).__name__,
)
def test_source_names_the_reader_of_each_input(column, source):
    assert kernels.source(column) == source
    unlocked = source in {"arrow", "arrow array", "pandas arrow", "categorical", "pandas categorical"}
    assert kernels.read_unlocked(column) is unlocked


def test_pandas_missing_values_are_refused_as_the_object_path_refuses_them():
    encoder = StringLabelEncoder()
    with pytest.raises(TypeError, match="^expected str, float found$"):
        encoder.partial_fit(pd.Series(["b", None, "a"]))
    with pytest.raises(TypeError, match="^expected str, NAType found$"):
        encoder.partial_fit(pd.Series(["c", None], dtype="string[pyarrow]"))
    with pytest.raises(TypeError, match="^expected str, float found$"):
        encoder.partial_fit(pd.Series(["d", None], dtype="category"))
    assert encoder.labels == {"b": 0, "c": 1, "d": 2}


# -- polars ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "encoder_type, column",
    [
        pytest.param(StringLabelEncoder, pl.Series(TEXTS), id="str"),
        pytest.param(StringLabelEncoder, pl.Series(with_null(TEXTS, "middle")), id="str-null"),
        pytest.param(StringLabelEncoder, pl.Series(TEXTS)[3:], id="str-sliced"),
        pytest.param(StringLabelEncoder, pl.concat([pl.Series(TEXTS[:5]), pl.Series(TEXTS[5:])], rechunk=False),
                     id="str-chunked"),
        pytest.param(StringLabelEncoder, pl.Series(with_null(TEXTS, "first")).cast(pl.Categorical),
                     id="categorical"),
        pytest.param(StringLabelEncoder, pl.Series(TEXTS).cast(pl.Enum(sorted(set(TEXTS))[::-1])), id="enum"),
        pytest.param(BytesLabelEncoder, pl.Series(with_null(BLOBS, "last")), id="binary"),
    ],
)
def test_polars(encoder_type, column, read_natively):
    check_against_objects(encoder_type, column, read_natively(column))


# -- hostile producers ------------------------------------------------------------

# Arrow structures built by hand with ctypes, each lying in one way. Run in a
# child interpreter: a reader that trusted them could crash.


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64), ("children", ctypes.c_void_p),
    ("dictionary", ctypes.POINTER(ArrowSchema)), ("release", SCHEMA_RELEASE), ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.c_void_p), ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ARRAY_RELEASE),
    ("private_data", ctypes.c_void_p),
]


class Forged:
    """An Arrow producer whose structures say what the test wants them to say."""

    releases: list = []

    def __init__(self, fmt, length, buffers, *, offset=0, n_buffers=None, dictionary=None, value_format=None,
                 released=False):
        self.keep = []
        self.schema = ArrowSchema(format=fmt.encode(), release=self.hook(SCHEMA_RELEASE, "schema"))
        if value_format is not None:
            value_schema = ArrowSchema(format=value_format.encode(), release=self.hook(SCHEMA_RELEASE, "value"))
            self.keep.append(value_schema)
            self.schema.dictionary = ctypes.pointer(value_schema)
        self.array = self.make_array(length, buffers, offset, n_buffers)
        if dictionary is not None:
            entries = self.make_array(*dictionary)
            self.keep.append(entries)
            self.array.dictionary = ctypes.pointer(entries)
        if released:
            self.array.release = ARRAY_RELEASE()

    def hook(self, kind, name):
        def release(pointer):
            Forged.releases.append(name)
            pointer.contents.release = kind()

        callback = kind(release)
        self.keep.append(callback)
        return callback

    def make_array(self, length, buffers, offset=0, n_buffers=None):
        held = [None if b is None else (ctypes.c_char * len(b)).from_buffer_copy(b) for b in buffers]
        self.keep.append(held)
        pointers = (ctypes.c_void_p * max(1, len(buffers)))(
            *[None if b is None else ctypes.addressof(b) for b in held])
        self.keep.append(pointers)
        return ArrowArray(length=length, offset=offset, n_buffers=len(buffers) if n_buffers is None else n_buffers,
                          buffers=ctypes.cast(pointers, ctypes.POINTER(ctypes.c_void_p)),
                          release=self.hook(ARRAY_RELEASE, "array"))

    def __arrow_c_array__(self, requested_schema=None):
        new = ctypes.pythonapi.PyCapsule_New
        new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        return (new(ctypes.addressof(self.schema), b"arrow_schema", None),
                new(ctypes.addressof(self.array), b"arrow_array", None))


def i32(*values):
    return np.array(values, dtype=np.int32).tobytes()


def i64(*values):
    return np.array(values, dtype=np.int64).tobytes()


def view(size, buffer=0, start=0, inline=b""):
    if size <= 12:
        return np.array([size], np.int32).tobytes() + inline.ljust(12, b"\x00")
    return np.array([size], np.int32).tobytes() + b"pref" + i32(buffer, start)


HOSTILE = {
    "offsets-decreasing": (lambda: Forged("u", 3, [None, i32(0, 4, 2, 6), b"abcdef"]),
                           "invalid Arrow array: offsets of item 1 are out of order or range"),
    "offsets-negative": (lambda: Forged("u", 2, [None, i32(-4, 1, 2), b"ab"]),
                         "invalid Arrow array: offsets run from -4 to 2"),
    "offsets-beyond-last": (lambda: Forged("z", 2, [None, i32(0, 9, 2), b"ab"]),
                            "invalid Arrow array: offsets of item 0 are out of order or range"),
    "offsets-reversed": (lambda: Forged("U", 1, [None, i64(5, 1), b"abcde"]),
                         "invalid Arrow array: offsets run from 5 to 1"),
    "no-data-buffer": (lambda: Forged("u", 1, [None, i32(0, 3), None]), "invalid Arrow array: no data buffer"),
    "no-offsets-buffer": (lambda: Forged("u", 1, [None, None, b"a"]),
                          "invalid Arrow array: no offsets or views buffer"),
    "buffer-count": (lambda: Forged("u", 1, [None, i32(0, 1), b"a"], n_buffers=2),
                     "invalid Arrow array: 2 buffers for a string or binary array"),
    "negative-length": (lambda: Forged("u", -1, [None, i32(0), b""]),
                        "invalid Arrow array: length -1 at offset 0"),
    "negative-offset": (lambda: Forged("u", 1, [None, i32(0, 1), b"a"], offset=-1),
                        "invalid Arrow array: length 1 at offset -1"),
    "released-array": (lambda: Forged("u", 1, [None, i32(0, 1), b"a"], released=True),
                       "the Arrow export in 'arrow_array' is already released"),
    "view-buffer-index": (lambda: Forged("vu", 1, [None, view(20, buffer=1), b"x" * 20, i64(20)]),
                          "invalid Arrow array: the view of item 0 points outside its buffers"),
    "view-beyond-buffer": (lambda: Forged("vz", 1, [None, view(20, start=5), b"x" * 20, i64(20)]),
                           "invalid Arrow array: the view of item 0 points outside its buffers"),
    "view-negative-size": (lambda: Forged("vz", 1, [None, view(-3), i64()]),
                           "invalid Arrow array: the view of item 0 points outside its buffers"),
    "view-variadic-size": (lambda: Forged("vu", 1, [None, view(1, inline=b"a"), None, i64(-1)]),
                           "invalid Arrow array: variadic buffer 0 has size -1"),
    "view-no-sizes": (lambda: Forged("vu", 1, [None, view(1, inline=b"a"), b"x", None]),
                      "invalid Arrow array: no variadic buffer sizes"),
    # More buffers than a view's int32 buffer index can name, or than any array holds.
    "view-buffer-count-2**40": (lambda: Forged("vu", 1, [None, view(1, inline=b"a"), i64()], n_buffers=2**40),
                                "invalid Arrow array: 1099511627776 buffers for a view array"),
    "view-buffer-count-2**62": (lambda: Forged("vz", 1, [None, view(1, inline=b"a"), i64()], n_buffers=2**62),
                                "invalid Arrow array: 4611686018427387904 buffers for a view array"),
    # Offsets whose byte positions no address reaches.
    "view-offset-2**62": (lambda: Forged("vu", 1, [None, view(1, inline=b"a"), i64()], offset=2**62),
                          "invalid Arrow array: length 1 at offset 4611686018427387904"),
    "offsets-offset-2**62": (lambda: Forged("U", 1, [None, i64(0, 1), b"a"], offset=2**62),
                             "invalid Arrow array: length 1 at offset 4611686018427387904"),
    "offsets-offset-2**61": (lambda: Forged("z", 1, [None, i32(0, 1), b"a"], offset=2**61),
                             "invalid Arrow array: length 1 at offset 2305843009213693952"),
    "dictionary-offset-2**61": (lambda: Forged("l", 1, [None, i64(0)], offset=2**61, value_format="u",
                                               dictionary=(1, [None, i32(0, 1), b"a"])),
                                "invalid Arrow array: length 1 at offset 2305843009213693952"),
    "dictionary-index": (lambda: Forged("c", 2, [None, bytes([0, 2])], value_format="u",
                                        dictionary=(2, [None, i32(0, 1, 2), b"ab"])),
                         "invalid dictionary index 2 at item 1 (2 entries)"),
    "dictionary-negative-index": (lambda: Forged("l", 1, [None, i64(-1)], value_format="u",
                                                 dictionary=(1, [None, i32(0, 1), b"a"])),
                                  "invalid dictionary index -1 at item 0 (1 entries)"),
    "dictionary-missing": (lambda: Forged("i", 1, [None, i32(0)], value_format="u"),
                           "invalid Arrow array: a dictionary array without its dictionary"),
    "dictionary-lying-entries": (lambda: Forged("C", 1, [None, bytes([0])], value_format="u",
                                                dictionary=(1, [None, i32(2, 0), b"ab"])),
                                 "invalid Arrow array: offsets run from 2 to 0"),
}


# Lies found while reading, after the items before them were learnt.
LEARNT_BEFORE = {"offsets-decreasing": 1, "dictionary-index": 1}


def run_hostile():
    """Child side: every hostile case's error and the structures it released."""
    results = {}
    for name, (make, _) in HOSTILE.items():
        Forged.releases.clear()
        producer = make()
        schema = producer.schema.dictionary.contents if producer.schema.dictionary else producer.schema
        encoder = StringLabelEncoder() if schema.format in (b"u", b"U", b"vu") else BytesLabelEncoder()
        try:
            encoder.partial_fit(producer)
            error = None
        except Exception as caught:  # noqa: BLE001
            error = [type(caught).__name__, str(caught)]
        results[name] = {"error": error, "releases": sorted(Forged.releases), "labels": len(encoder.labels)}
    return results


@pytest.fixture(scope="module")
def hostile():
    from conftest import run_python

    here = os.path.dirname(os.path.abspath(__file__))
    out = run_python(f"import json, sys; sys.path.insert(0, {here!r}); import test_columns as t; "
                     "print(json.dumps(t.run_hostile()))")
    return json.loads(out.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_producer_is_refused(hostile, name):
    result = hostile[name]
    assert result["error"] == ["ValueError", HOSTILE[name][1]]
    assert result["labels"] == LEARNT_BEFORE.get(name, 0)
    # The schema and the array (whose release frees its dictionary) exactly once.
    assert result["releases"] == (["schema"] if name == "released-array" else ["array", "schema"])


def test_export_that_is_not_a_capsule_pair():
    class Wrong:
        def __arrow_c_array__(self, requested_schema=None):
            return ("not", "capsules")

    class NotATuple:
        def __arrow_c_stream__(self, requested_schema=None):
            return 3

    with pytest.raises(ValueError, match="^the Arrow export is not a PyCapsule named 'arrow_schema'$"):
        StringLabelEncoder().partial_fit(Wrong())
    with pytest.raises(ValueError, match="^the Arrow export is not a PyCapsule named 'arrow_array_stream'$"):
        BytesLabelEncoder().transform(NotATuple())


def test_export_errors_propagate():
    class Failing:
        def __arrow_c_stream__(self, requested_schema=None):
            raise ZeroDivisionError("no export")

    with pytest.raises(ZeroDivisionError, match="^no export$"):
        StringLabelEncoder().partial_fit(Failing())


if __name__ == "__main__":
    print(json.dumps(run_hostile(), indent=1))
    sys.exit(0)


@pytest.mark.parametrize("arrow_type", ["string", "binary", "large_string"])
def test_buffers_changed_by_a_thread_while_they_are_read(arrow_type):
    # The Arrow interface forbids it, but a thread can write to a producer's
    # buffers while they are read without the interpreter lock: the result may
    # be anything, or an error, and the process must live. The array's first
    # and last offsets are left alone: read once when the array is taken, they
    # state where its data lies, which the interface gives no size to check
    # (a producer whose last offset points past its data is a liar that no
    # reader can catch; with it scribbled, about one run in a hundred read
    # past the data and crashed).
    from conftest import run_python

    run_python(
        f"""
        import threading
        import numpy as np, pyarrow as pa
        from brantel import BytesLabelEncoder, StringLabelEncoder
        n, width = 1 << 17, 3
        arrow_type = pa.{arrow_type}()
        dtype = np.int64 if arrow_type == pa.large_string() else np.int32
        good = np.arange(0, width * (n + 1), width, dtype=dtype)
        offsets = good.copy()
        data = np.frombuffer(bytes(range(48, 112)) * (width * n // 64 + 1), np.uint8)[: width * n].copy()
        column = pa.Array.from_buffers(arrow_type, n, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
        done = threading.Event()

        def scribble():
            rng = np.random.default_rng(1)
            while not done.is_set():
                at = rng.integers(1, n, 256)
                offsets[at] = rng.integers(-(2**30), 2**30, 256)
                data[rng.integers(0, len(data), 256)] = rng.integers(0, 256, 256)
                offsets[:] = good

        thread = threading.Thread(target=scribble)
        thread.start()
        kind = BytesLabelEncoder if arrow_type == pa.binary() else StringLabelEncoder
        try:
            for _ in range(60):
                encoder = kind()
                for call in (encoder.partial_fit, encoder.transform):
                    try:
                        call(column)
                    except (ValueError, IndexError, UnicodeDecodeError):
                        pass
        finally:
            done.set()
            thread.join()
        """,
        timeout=300,
    )


# A thread that rewrites a column's bytes while it is learnt flips each label
# between two forms of the same length. Whichever form is read, the vocabulary
# must stay sound: no label twice, every class found by transform, every
# state loadable again.
_RACING_WRITER = """
import pickle, threading
import numpy as np, pyarrow as pa
from brantel import BytesLabelEncoder, StringLabelEncoder
n = 50_000
forms = [np.array([b"%060d" % i for i in range(n)], "S64"), np.array([b"%060dZZZZ" % i for i in range(n)], "S64")]
form = {form!r}
if form.startswith("numpy"):
    work = forms[0].copy() if form == "numpy S" else forms[0].astype("U64")
    flips = [f.view(np.uint8) if form == "numpy S" else f.astype("U64").view(np.uint8) for f in forms]
    column, target = work, work.view(np.uint8)
else:
    data = forms[0].view(np.uint8).copy()
    flips, target = [f.view(np.uint8) for f in forms], data
    arrow_type = {{"arrow binary": pa.binary(), "arrow string": pa.string(), "arrow large string": pa.large_string(),
                   "arrow string view": pa.string_view(), "arrow dictionary": pa.string()}}[form]
    if form == "arrow string view":
        offsets = np.arange(0, 64 * (n + 1), 64, dtype=np.int32)
        plain = pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
        column = plain.cast(pa.string_view())  # views into the same data buffer
    else:
        width = np.int64 if arrow_type == pa.large_string() else np.int32
        offsets = np.arange(0, 64 * (n + 1), 64, dtype=width)
        column = pa.Array.from_buffers(arrow_type, n, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
        if form == "arrow dictionary":
            column = pa.DictionaryArray.from_arrays(pa.array(np.arange(n, dtype=np.int32)), column)
kind = BytesLabelEncoder if form in ("numpy S", "arrow binary") else StringLabelEncoder
done = threading.Event()

def flip():
    k = 0
    while not done.is_set():
        np.copyto(target, flips[k & 1])
        k += 1

thread = threading.Thread(target=flip)
thread.start()
try:
    for _ in range(40):
        encoder = kind()
        encoder.partial_fit(column)
        encoder.finalize()
        classes = list(encoder.classes)
        assert len(set(classes)) == len(classes), "a label learnt twice"
        assert encoder.transform(classes).tolist() == list(range(len(classes))), "a class transform cannot find"
        again = pickle.loads(pickle.dumps(encoder))
        assert again.labels == encoder.labels
finally:
    done.set()
    thread.join()
"""


@pytest.mark.parametrize("form", ["numpy S", "numpy U", "arrow binary", "arrow string", "arrow large string",
                                  "arrow string view", "arrow dictionary"])
def test_a_racing_writer_never_corrupts_the_vocabulary(form):
    from conftest import run_python

    run_python(_RACING_WRITER.format(form=form), timeout=300)


# A thread flips a column's first items between two sets of labels while the
# column is read; the items after them never change, and hold the labels of
# both sets. Whatever the flipped items are read as, every unchanging item
# must be learnt and given its own label's code. Each call counts only when
# the writer flipped during it.
_REWRITTEN_IN_PART = """
import threading
import numpy as np, pyarrow as pa
from brantel import BytesLabelEncoder, StringLabelEncoder
from brantel._native import kernels
flipped = 4096
kernels.items_per_thread(flipped)
sets = [np.array([b"%s%07d" % (first, i) for i in range(flipped)], "S8") for first in (b"a", b"b")]
# Long enough that the writer, which needs the interpreter lock, is scheduled
# while the call runs without it, even beside other work on two cores.
unchanging = np.concatenate((sets + sets) * 16)
form, threads = {form!r}, {threads!r}
data = np.concatenate([sets[0], unchanging])
if form == "numpy S":
    column, target, kind = data, data[:flipped].view(np.uint8), BytesLabelEncoder
else:
    buffer = bytearray(data.tobytes())
    offsets = np.arange(0, 8 * (len(data) + 1), 8, dtype=np.int32)
    column = pa.Array.from_buffers(pa.string(), len(data), [None, pa.py_buffer(offsets), pa.py_buffer(buffer)])
    target, kind = np.frombuffer(buffer, np.uint8)[: 8 * flipped], StringLabelEncoder
    unchanging = unchanging.astype(str)
flips, done = [0], threading.Event()

def flip():
    while not done.is_set():
        np.copyto(target, sets[flips[0] & 1].view(np.uint8))
        flips[0] += 1

def raced(call):
    before = flips[0]
    result = call()
    return result if flips[0] != before else None

thread = threading.Thread(target=flip)
thread.start()
try:
    learnt = encoded = rounds = 0
    while (learnt < 30 or encoded < 30) and rounds < 10_000:
        rounds += 1
        encoder = kind()
        result = raced(lambda: kernels.learn_encode(encoder, column, (), False, 0, threads))
        if result is not None:
            learnt += 1
            labels = {{code: label for label, code in encoder.labels.items()}}
            codes = result[0][flipped:]
            assert [labels[c] for c in codes] == unchanging.tolist(), "an unchanging item given another label's code"
        encoder = kind()
        kernels.learn(encoder, column, (), False, threads)
        expected = encoder.transform(unchanging)  # raises when an unchanging label was never learnt
        result = raced(lambda: kernels.encode(encoder, column, (), 2**63, 2**62, threads))
        if result is not None:
            encoded += 1
            assert result[0][flipped:].tolist() == expected.tolist(), "an unchanging item encoded as another label"
    assert learnt >= 30 and encoded >= 30, (learnt, encoded, rounds)
finally:
    done.set()
    thread.join()
"""


# As above, but each item flips between two labels that hash alike, the
# first of which an earlier item holds: a new label is looked for under the
# hash it was read with, and must not be taken for new when its copy turns
# out to be the label held under that hash.
_RACING_COLLIDER = """
import threading
import numpy as np, pyarrow as pa
from brantel import BytesLabelEncoder, StringLabelEncoder
from brantel._native import kernels
seen, held, flipped = {{}}, [], []
k = 0
while len(held) < 300:
    label = b"%07dq" % k
    k += 1
    other = seen.setdefault(kernels.hash_bytes(label), label)
    if other != label:
        held.append(other)
        flipped.append(label)
sets = [np.array(flipped, "S8"), np.array(held, "S8")]
# New labels first, long enough that the writer, which needs the interpreter
# lock, is flipping by the time the pairs are read.
first = np.char.mod("f%07d", np.arange(20_000)).astype("S8")
data = np.concatenate([first, np.array(held, "S8"), sets[0]])
at = len(first) + len(held)
form = {form!r}
if form == "numpy S":
    column, target, kind = data, data[at:].view(np.uint8), BytesLabelEncoder
else:
    buffer = bytearray(data.tobytes())
    offsets = np.arange(0, 8 * (len(data) + 1), 8, dtype=np.int32)
    column = pa.Array.from_buffers(pa.string(), len(data), [None, pa.py_buffer(offsets), pa.py_buffer(buffer)])
    target, kind = np.frombuffer(buffer, np.uint8)[8 * at:], StringLabelEncoder
done = threading.Event()

def flip():
    k = 0
    while not done.is_set():
        np.copyto(target, sets[k & 1].view(np.uint8))
        k += 1

thread = threading.Thread(target=flip)
thread.start()
try:
    for _ in range(400):
        encoder = kind()
        encoder.partial_fit(column)
        encoder.finalize()
        classes = list(encoder.classes)
        assert len(set(classes)) == len(classes), "a label learnt twice"
        assert encoder.transform(classes).tolist() == list(range(len(classes))), "a class transform cannot find"
finally:
    done.set()
    thread.join()
"""


@pytest.mark.parametrize("form", ["numpy S", "arrow string over a bytearray"])
def test_a_racing_writer_of_colliding_labels_never_learns_one_twice(form):
    from conftest import run_python

    run_python(_RACING_COLLIDER.format(form=form), timeout=300)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("form", ["numpy S", "arrow string over a bytearray"])
def test_a_racing_writer_never_costs_the_items_it_leaves_alone(form, threads):
    from conftest import run_python

    run_python(_REWRITTEN_IN_PART.format(form=form, threads=threads), timeout=300)


@pytest.mark.parametrize("encoder_type", [StringLabelEncoder, BytesLabelEncoder])
def test_a_column_of_new_labels_then_repeats(encoder_type):
    # Sections of mostly new labels send the reader from the memo to blocks
    # for a while; the repeats after them bring it back. Codes are in order
    # of first sight, as pandas numbers them.
    rng = np.random.default_rng(3)
    new = np.char.mod("n%07d", np.arange(40_000))
    values = np.concatenate([new, new[rng.integers(0, 40_000, 1_300_000)], np.char.mod("m%07d", np.arange(30_000))])
    if encoder_type is BytesLabelEncoder:
        values = values.astype("S")
    column = pa.array(values.tolist(), pa.string() if encoder_type is StringLabelEncoder else pa.binary())
    expected = pd.factorize(values)[0].tolist()
    encoder = encoder_type()
    assert kernels.learn_encode(encoder, column, (), False, 0)[0].tolist() == expected
    assert kernels.encode(encoder, column, (), 2**63, 2**62)[0].tolist() == expected


def dictionary_of(indices, entries):
    return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), entries)


def not_utf8_dictionary():
    """A str dictionary whose entry 1 is no UTF-8, used after entry 0."""
    offsets = pa.py_buffer(np.array([0, 1, 3, 4], np.int32).tobytes())
    return dictionary_of([0, 0, 1, 2], pa.Array.from_buffers(pa.string(), 3, [None, offsets, pa.py_buffer(b"a\xff\xfeb")]))


def learning(encoder_type, seq, held):
    """Each way of learning `seq` by an encoder holding `held` first: its
    outcome and the labels then held."""
    results = []
    for stop in (None, False, True):
        encoder = encoder_type()
        encoder.partial_fit(held)
        call = (lambda: encoder.partial_fit(seq)) if stop is None else (lambda: one_pass(encoder, seq, stop))
        results.append((outcome(call), typed_labels(encoder)))
    return results


def shifted_back(results, n):
    """`results` of learning with n labels held first that `seq` lacks, as
    an empty encoder would have them."""
    def code(c):
        return c - n if isinstance(c, int) and n <= c < 2**62 else c
    back = []
    for (kind, value), labels in results:
        if kind == "ok" and value is not None:
            value = [[code(c) for c in value[0]] if value[0] is not None else None] + value[1:]
        back.append(((kind, value), [(code(c), t, label) for c, t, label in labels if c >= n]))
    return back


@pytest.mark.parametrize(
    "encoder_type, make, held",
    [
        (StringLabelEncoder, lambda: pd.Series(pd.Categorical(["b", None, "\u4e2d", "b", "a"],
                                                              categories=["a", "unused", "\u4e2d", "b"])), "\U0001f600"),
        (BytesLabelEncoder, lambda: pd.Series(pd.Categorical([b"\xff", b"a", None, b"\xff"],
                                                             categories=[b"a", b"\x00", b"\xff"])), b"held"),
        (StringLabelEncoder, lambda: dictionary_of([2, 4, 0, 3, 1, None, 2],
                                                   pa.array(["b", "\xe9", "b", "\u4e2d", None, "x"])), "held"),
        (BytesLabelEncoder, lambda: dictionary_of([2, 0, None, 3, 1, 2],
                                                  pa.array([b"b", b"\xff", b"b", None, b"b"], pa.binary())), b"held"),
        (StringLabelEncoder, not_utf8_dictionary, "held"),
        (StringLabelEncoder, lambda: pd.Series(LONG_TEXT, dtype="category"), "held"),
        (StringLabelEncoder, lambda: far_dictionary(LONG_TEXT[4900:]), "held"),
        (BytesLabelEncoder, lambda: pa.array(LONG_BLOBS).dictionary_encode(), b"held"),
    ],
    ids=["categorical-str", "categorical-bytes", "arrow-str-repeats", "arrow-bytes-repeats", "arrow-not-utf8",
         "long-categorical", "long-arrow-repeats", "long-arrow-bytes"],
)
def test_dictionary_learnt_in_bulk_agrees_with_one_by_one(encoder_type, make, held):
    # An empty encoder takes a dictionary's entries in bulk; one that holds
    # a label learns them one by one, and must give the same.
    column = make()
    assert learning(encoder_type, column, []) == shifted_back(learning(encoder_type, column, [held]), 1)
    if make is not_utf8_dictionary:
        assert learning(encoder_type, column, [])[0] == (
            (UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
            [(0, str, "a")])
        return
    # Where the encoder holds some of them, as the same values walked as objects.
    values = list(column) if isinstance(column, pd.Series) else column.to_pylist()
    label_type = str if encoder_type is StringLabelEncoder else bytes
    some = [v for v in values if isinstance(v, label_type)][1::2]
    assert learning(encoder_type, column, some) == learning(encoder_type, values, some)
