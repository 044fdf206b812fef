"""BytesLabelEncoder: learning, finalize, transform, inverse_transform and the views."""

from __future__ import annotations

import array
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brantel.tarvik import BytesLabelEncoder


class MyBytes(bytes):
    pass


class MyByteArray(bytearray):
    pass


class ReversedList(list):
    """A list subclass whose iterator disagrees with its indexing."""

    def __iter__(self):
        return list.__reversed__(self)


class LastStop(StopIteration):
    pass


class EndsWith:
    """An iterator that yields `items` and then raises `end`."""

    def __init__(self, items, end):
        self.items, self.end = list(items), end

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.end


def codes(*values):
    return np.array(values, dtype=np.uint64)


def raised(excinfo):
    return type(excinfo.value), str(excinfo.value)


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


@pytest.fixture
def ba(enc):
    """An encoder that has learnt b"b" (code 0) and b"a" (code 1), never finalized."""
    enc.partial_fit([b"b", b"a"])
    return enc


# ---------------------------------------------------------------- learning


def test_codes_follow_first_sight_across_calls(enc):
    assert enc.partial_fit([b"b", b"a", b"b"]) is None
    assert enc.labels == {b"b": 0, b"a": 1}
    enc.partial_fit([b"c", b"a"])
    assert enc.labels == {b"b": 0, b"a": 1, b"c": 2}
    enc.partial_fit([])
    assert enc.labels == {b"b": 0, b"a": 1, b"c": 2}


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


def test_fit_accumulates_and_takes_seq_by_keyword(enc):
    assert enc.fit([b"a"]) is None
    assert enc.fit(seq=[b"b", b"a"]) is None
    assert enc.labels == {b"a": 0, b"b": 1}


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
    decoded = enc.inverse_transform(enc.transform(items))
    assert [type(x) for x in decoded] == [bytes] * len(items)
    assert decoded.tolist() == [bytes(x) for x in items]


@pytest.mark.parametrize(
    "make_seq",
    [
        lambda: [b"p", b"q", b"r"],
        lambda: (b"p", b"q", b"r"),
        lambda: ReversedList([b"r", b"q", b"p"]),
        lambda: (x for x in [b"p", b"q", b"r"]),
        lambda: iter([b"p", b"q", b"r"]),
        lambda: dict.fromkeys([b"p", b"q", b"r"]),
        lambda: EndsWith([b"p", b"q", b"r"], StopIteration),
        lambda: EndsWith([b"p", b"q", b"r"], LastStop("done")),
        lambda: np.array([b"p", b"q", b"r"]),
    ],
    ids=["list", "tuple", "list-subclass-iterated", "generator", "iterator", "dict", "stop", "stop-subclass", "ndarray-S"],
)
def test_partial_fit_walks_any_iterable(enc, make_seq):
    enc.partial_fit(make_seq())
    assert enc.labels == {b"p": 0, b"q": 1, b"r": 2}


@pytest.mark.parametrize(
    "seq, exc, message, learnt",
    [
        (None, TypeError, "'NoneType' object is not iterable", {}),
        (5, TypeError, "'int' object is not iterable", {}),
        (b"abc", TypeError, "expected bytes, int found", {}),
        (["a"], TypeError, "expected bytes, str found", {}),
        ([memoryview(b"a")], TypeError, "expected bytes, memoryview found", {}),
        ([array.array("b", [1])], TypeError, "expected bytes, array.array found", {}),
        ([b"x", 1, b"y"], TypeError, "expected bytes, int found", {b"x": 0}),
        ([b"x", None, b"y"], TypeError, "expected bytes, NoneType found", {b"x": 0}),
        (EndsWith([b"x", b"y"], KeyError("k")), KeyError, "'k'", {b"x": 0, b"y": 1}),
    ],
    ids=["none", "int", "bytes-object", "str-item", "memoryview-item", "array-item", "int-midway", "none-midway",
         "iterator-raises"],
)
def test_partial_fit_failure_keeps_what_came_before(enc, seq, exc, message, learnt):
    enc.partial_fit([b"x"])
    with pytest.raises(exc) as excinfo:
        enc.partial_fit(seq)
    assert raised(excinfo) == (exc, message)
    assert enc.labels == {b"x": 0, **learnt}
    assert "brantel.tarvik.BytesLabelEncoder.partial_fit" in entries(excinfo)


def test_fit_reaches_partial_fit_through_attribute_lookup():
    calls = []

    class Recording(BytesLabelEncoder):
        def partial_fit(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().partial_fit(*args, **kwargs)
            return "ignored"

    enc = Recording()
    seq = [b"a", b"b"]
    assert enc.fit(seq) is None
    assert calls == [((seq,), {})]
    assert calls[0][0][0] is seq
    assert enc.labels == {b"a": 0, b"b": 1}


def test_fit_propagates_the_failure_of_partial_fit():
    class Failing(BytesLabelEncoder):
        def partial_fit(self, seq):
            raise LookupError("nope")

    with pytest.raises(LookupError, match="^nope$") as excinfo:
        Failing().fit([b"a"])
    assert "brantel.tarvik.BytesLabelEncoder.fit" in entries(excinfo)


def test_learning_keeps_no_reference_to_items(enc):
    items = [bytes([120, i]) for i in range(3)] + [bytearray(b"zz")]
    before = [sys.getrefcount(x) for x in items]
    enc.partial_fit(items)
    enc.partial_fit(iter(items))
    enc.transform(items)
    enc.transform(ReversedList(items))
    with pytest.raises(IndexError):
        enc.transform(items + [b"unknown"])
    with pytest.raises(TypeError):
        enc.partial_fit(items + [None])
    assert [sys.getrefcount(x) for x in items] == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BytesLabelEncoder(1), "__init__() takes exactly 0 positional arguments (1 given)"),
        (lambda: BytesLabelEncoder(x=1), "__init__() got an unexpected keyword argument 'x'"),
        (lambda: BytesLabelEncoder().finalize(1), "finalize() takes exactly 0 positional arguments (1 given)"),
        (lambda: BytesLabelEncoder().partial_fit(), "partial_fit() takes exactly 1 positional argument (0 given)"),
        (lambda: BytesLabelEncoder().transform([b"a"], seq=[b"a"]),
         "transform() got multiple values for keyword argument 'seq'"),
    ],
    ids=["init-positional", "init-keyword", "finalize-positional", "partial_fit-none", "transform-twice"],
)
def test_argument_refusals(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_construction_ignores_arguments_meant_for_a_subclass_init(enc):
    class WithInit(BytesLabelEncoder):
        def __init__(self, n, *, name):
            super().__init__()
            self.n, self.name = n, name

    sub = WithInit(3, name="x")
    assert (sub.n, sub.name, sub.labels, sub.classes) == (3, "x", {}, [])
    enc.partial_fit([b"a"])
    enc.finalize()
    assert enc.__init__() is None
    assert (enc.labels, enc.classes) == ({b"a": 0}, [b"a"])


# ---------------------------------------------------------------- finalize


def test_finalize_builds_classes_in_code_order(enc):
    assert enc.finalize() is None
    assert enc.classes == []
    enc.partial_fit([b"b", b"", b"a\x00", b"\xff"])
    assert enc.classes == []
    enc.finalize()
    enc.finalize()
    assert enc.classes == [b"b", b"", b"a\x00", b"\xff"]
    enc.partial_fit([b"c"])
    assert enc.classes == [b"b", b"", b"a\x00", b"\xff"]
    enc.finalize()
    assert enc.classes == [b"b", b"", b"a\x00", b"\xff", b"c"]


# ---------------------------------------------------------------- transform


class Sized:
    """A sized iterable that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "seq, expected",
    [
        ([b"a", b"b", b"a"], [1, 0, 1]),
        ((bytearray(b"b"),), [0]),
        ([MyBytes(b"a"), MyByteArray(b"b")], [1, 0]),
        (ReversedList([b"a", b"b", b"b"]), [0, 0, 1]),
        (Sized([b"b", b"a"]), [0, 1]),
        (np.array([b"a", b"b"]), [1, 0]),
        (np.array([b"a", bytearray(b"b")], dtype=object), [1, 0]),
    ],
    ids=["list", "tuple-bytearray", "subclass-items", "list-subclass-iterated", "sized-iterable", "ndarray-S",
         "ndarray-object"],
)
def test_transform_without_finalize(ba, seq, expected):
    result = ba.transform(seq)
    assert result.dtype == np.uint64
    assert result.tolist() == expected
    assert ba.classes == []


@pytest.mark.parametrize(
    "seq, exc, message",
    [
        ([b"zz"], IndexError, "map::at"),
        ([b"a", b"b", b"zz"], IndexError, "map::at"),
        ([b"a\x00"], IndexError, "map::at"),
        ([None], TypeError, "expected bytes, NoneType found"),
        ([b"a", "a"], TypeError, "expected bytes, str found"),
        (b"ab", TypeError, "expected bytes, int found"),
        ([], ValueError, "Invalid shape in axis 0: 0."),
        ((), ValueError, "Invalid shape in axis 0: 0."),
        ((x for x in [b"a"]), TypeError, "object of type 'generator' has no len()"),
        (None, TypeError, "object of type 'NoneType' has no len()"),
    ],
    ids=["unknown", "unknown-last", "prefix-unknown", "none-item", "str-item", "bytes-object", "empty-list",
         "empty-tuple", "generator", "none"],
)
def test_transform_refusals(ba, seq, exc, message):
    with pytest.raises(exc) as excinfo:
        ba.transform(seq)
    assert raised(excinfo) == (exc, message)
    assert "brantel.tarvik.BytesLabelEncoder.transform" in entries(excinfo)
    assert ba.labels == {b"b": 0, b"a": 1}
    assert ba.classes == []


def test_transform_on_a_new_encoder_knows_no_label(enc):
    with pytest.raises(IndexError) as excinfo:
        enc.transform([b""])
    assert str(excinfo.value) == "map::at"


def test_transform_does_not_evaluate_items_before_the_length():
    events = []

    class Probe(Sized):
        def __len__(self):
            events.append("len")
            return super().__len__()

        def __iter__(self):
            events.append("iter")
            return super().__iter__()

    enc = BytesLabelEncoder()
    enc.partial_fit([b"a"])
    assert enc.transform(Probe([b"a"])).tolist() == [0]
    assert events == ["len", "iter"]


# ------------------------------------------------------- inverse_transform


def test_inverse_transform_finalizes_a_never_built_table(ba):
    result = ba.inverse_transform(codes(1, 0))
    assert result.dtype == object
    assert result.tolist() == [b"a", b"b"]
    assert [type(x) for x in result] == [bytes, bytes]
    assert ba.classes == [b"b", b"a"]


def test_round_trip_keeps_exact_bytes(enc):
    seq = [b"b", bytearray(b"a"), b"", b"a\x00b", b"\x00", b"\xff\x00", MyBytes(b"b"), b""]
    enc.fit(seq)
    decoded = enc.inverse_transform(enc.transform(seq))
    assert decoded.tolist() == [bytes(x) for x in seq]
    assert [len(x) for x in decoded] == [len(x) for x in seq]
    assert all(type(x) is bytes for x in decoded)


@pytest.mark.parametrize(
    "make_buffer",
    [
        lambda: codes(1, 0),
        lambda: np.array([1, 0], dtype=np.uintp),
        lambda: np.array([1, 0], dtype=np.ulonglong),
        lambda: array.array("Q", [1, 0]),
        lambda: array.array("L", [1, 0]),
        lambda: memoryview(bytearray(codes(1, 0).tobytes())).cast("Q"),
        lambda: codes(9, 1, 0)[1:],
        lambda: codes(1, 0, 1, 0).reshape(2, 2)[0],
    ],
    ids=["uint64", "uintp", "ulonglong", "array-Q", "array-L", "memoryview-Q", "slice", "row"],
)
def test_inverse_transform_accepts_contiguous_size_t_buffers(ba, make_buffer):
    assert ba.inverse_transform(make_buffer()).tolist() == [b"a", b"b"]


def _read_only():
    a = codes(0, 1)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "make_arg, exc, message",
    [
        (lambda: [0, 1], TypeError, "a bytes-like object is required, not 'list'"),
        (lambda: 0, TypeError, "a bytes-like object is required, not 'int'"),
        (lambda: np.zeros((2, 2), dtype=np.uint64), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda: np.array(0, dtype=np.uint64), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 0)"),
        (lambda: np.zeros(2), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'double'"),
        (lambda: np.zeros(2, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'long'"),
        (lambda: np.zeros(2, dtype=np.int32), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'int'"),
        (lambda: np.array([1, 0], dtype=">u8"), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned long long'"),
        (lambda: np.zeros(2, dtype=np.uint32), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned int'"),
        (lambda: bytearray(16), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'unsigned char'"),
        (_read_only, ValueError, "buffer source array is read-only"),
        (lambda: b"\x00" * 8, BufferError, "Object is not writable."),
        (lambda: codes(0, 1, 0, 1)[::2], ValueError, "ndarray is not C-contiguous"),
    ],
    ids=["list", "int", "2d", "0d", "double", "long", "int32", "big-endian", "uint32", "bytearray", "read-only", "bytes",
         "strided"],
)
def test_inverse_transform_refusals_come_before_finalize(ba, make_arg, exc, message):
    with pytest.raises(exc) as excinfo:
        ba.inverse_transform(make_arg())
    assert raised(excinfo) == (exc, message)
    assert "brantel.tarvik.BytesLabelEncoder.inverse_transform" in entries(excinfo)
    assert ba.classes == []


@pytest.mark.parametrize("arg", [None, np.zeros(0, dtype=np.uint64)], ids=["none", "empty"])
def test_inverse_transform_of_nothing_refuses_after_finalize(ba, arg):
    with pytest.raises(ValueError) as excinfo:
        ba.inverse_transform(arg)
    assert str(excinfo.value) == "Invalid shape in axis 0: 0."
    assert ba.classes == [b"b", b"a"]


@pytest.mark.parametrize("arg", [None, np.zeros(0, dtype=np.uint64)], ids=["none", "empty"])
def test_inverse_transform_of_nothing_on_a_new_encoder(enc, arg):
    with pytest.raises(ValueError) as excinfo:
        enc.inverse_transform(arg)
    assert str(excinfo.value) == "Invalid shape in axis 0: 0."


class CountingFinalize(BytesLabelEncoder):
    def __init__(self):
        super().__init__()
        self.finalized = 0

    def finalize(self):
        self.finalized += 1
        return super().finalize()


def test_automatic_finalize_goes_through_attribute_lookup():
    enc = CountingFinalize()
    enc.partial_fit([b"b", b"a"])
    assert enc.inverse_transform(codes(0, 1, 0)).tolist() == [b"b", b"a", b"b"]
    assert enc.finalized == 1
    # A built table is used as it is: no further finalize.
    assert enc.inverse_transform(codes(1)).tolist() == [b"a"]
    assert enc.finalized == 1
    # Nothing learnt, nothing to finalize.
    empty = CountingFinalize()
    with pytest.raises(IndexError):
        empty.inverse_transform(codes(0))
    assert empty.finalized == 0


def test_failing_finalize_override_ends_inverse_transform():
    class Failing(BytesLabelEncoder):
        def finalize(self):
            raise KeyError("boom")

    enc = Failing()
    enc.partial_fit([b"a"])
    for arg in (codes(0), None):
        with pytest.raises(KeyError) as excinfo:
            enc.inverse_transform(arg)
        assert str(excinfo.value) == "'boom'"
    assert enc.classes == []


@pytest.mark.parametrize(
    "typecode, values, make_encoder, exc",
    [
        ("Q", [1, 0], BytesLabelEncoder, None),
        ("q", [1, 0], BytesLabelEncoder, ValueError),
        ("Q", [0, 7], BytesLabelEncoder, IndexError),
        ("Q", [0], lambda: type("Failing", (BytesLabelEncoder,), {"finalize": lambda self: 1 / 0})(), ZeroDivisionError),
    ],
    ids=["decoded", "refused", "unknown-code", "finalize-fails"],
)
def test_the_code_buffer_is_released_after_the_call(typecode, values, make_encoder, exc):
    enc = make_encoder()
    enc.partial_fit([b"b", b"a"])
    buffer = array.array(typecode, values)
    if exc is None:
        assert enc.inverse_transform(buffer).tolist() == [b"a", b"b"]
    else:
        with pytest.raises(exc):
            enc.inverse_transform(buffer)
    buffer.append(0)  # BufferError while an export is still held


# The decoding of codes that the table does not hold runs in a subprocess: a
# read outside the table could crash rather than raise.
_PRELUDE = """
import numpy as np
from brantel.tarvik import BytesLabelEncoder

def codes(*values):
    return np.array(values, dtype=np.uint64)

def expect(exc, message, fn, *args):
    try:
        fn(*args)
    except exc as e:
        assert str(e) == message, repr(str(e))
    else:
        raise AssertionError(f"{fn} did not raise {exc.__name__}")

class Counting(BytesLabelEncoder):
    finalized = 0

    def finalize(self):
        self.finalized += 1
        super().finalize()
"""


@pytest.mark.parametrize(
    "body",
    [
        # Codes of labels learnt after the last finalize: one finalize, then decoding.
        """
        enc = Counting()
        enc.partial_fit([b"a", b"b"])
        enc.finalize()
        enc.partial_fit([b"c", b"", b"d\\x00"])
        out = enc.inverse_transform(codes(2, 0, 4, 3, 2, 1))
        assert out.tolist() == [b"c", b"a", b"d\\x00", b"", b"c", b"b"], out
        assert enc.finalized == 2
        assert enc.classes == [b"a", b"b", b"c", b"", b"d\\x00"]
        """,
        # Decoding what transform returned works however learning and finalizing interleave.
        """
        enc = BytesLabelEncoder()
        seen = []
        for i in range(6):
            seen.append(b"w%d" % i)
            enc.partial_fit(seen[-1:])
            if i % 2:
                enc.finalize()
            assert enc.inverse_transform(enc.transform(seen)).tolist() == seen
        """,
        # Codes that no label has.
        """
        enc = Counting()
        expect(IndexError, "code 0 is out of range for an encoder with 0 labels", enc.inverse_transform, codes(0))
        enc.finalize()
        expect(IndexError, "code 0 is out of range for an encoder with 0 labels", enc.inverse_transform, codes(0))
        enc.partial_fit([b"a", b"b"])
        expect(IndexError, "code 2 is out of range for an encoder with 2 labels", enc.inverse_transform, codes(0, 2))
        assert enc.classes == [b"a", b"b"]
        expect(IndexError, "code 18446744073709551615 is out of range for an encoder with 2 labels",
               enc.inverse_transform, codes(1, 2**64 - 1))
        expect(IndexError, "code 1000000 is out of range for an encoder with 2 labels",
               enc.inverse_transform, codes(1000000, 0))
        """,
        # A stale table and a code beyond every label in one call: at most one finalize.
        """
        enc = Counting()
        enc.partial_fit([b"a"])
        enc.finalize()
        enc.partial_fit([b"b", b"c"])
        expect(IndexError, "code 3 is out of range for an encoder with 3 labels",
               enc.inverse_transform, codes(0, 2, 3, 1))
        assert enc.finalized <= 2
        assert enc.inverse_transform(codes(2, 1, 0)).tolist() == [b"c", b"b", b"a"]
        """,
    ],
    ids=["stale", "interleaved", "unknown", "stale-then-unknown"],
)
def test_codes_beyond_the_table(python, body):
    import textwrap

    python(_PRELUDE + textwrap.dedent(body))


@pytest.mark.parametrize(
    "length, items, exc, message",
    [
        (1, [b"a", b"b"], RuntimeError, "seq yielded more items than its length (1)"),
        (2, [b"a", b"b", b"a", b"b"] * 1000, RuntimeError, "seq yielded more items than its length (2)"),
        (3, [b"a", b"b"], RuntimeError, "seq yielded 2 items, fewer than its length (3)"),
        (1000, [], RuntimeError, "seq yielded 0 items, fewer than its length (1000)"),
        (2**61, [b"a"], MemoryError, "unable to allocate array data."),
        (sys.maxsize, [b"a"], MemoryError, "unable to allocate array data."),
    ],
    ids=["one-more", "many-more", "one-fewer", "none", "huge", "maxsize"],
)
def test_transform_with_a_lying_length(python, length, items, exc, message):
    python(
        _PRELUDE
        + f"""
class Liar:
    def __len__(self):
        return {length}

    def __iter__(self):
        return iter({items!r})

enc = BytesLabelEncoder()
enc.partial_fit([b"a", b"b"])
expect({exc.__name__}, {message!r}, enc.transform, Liar())
assert enc.labels == {{b"a": 0, b"b": 1}}
assert enc.transform([b"b", b"a"]).tolist() == [1, 0]
"""
    )


# ---------------------------------------------------------------- views


def test_labels_are_in_unsigned_byte_order(enc):
    learnt = [b"b", b"\xff", b"a", b"\xff\x00", b"ab", b"", b"a\x00", b"\x7f", b"\x80", b"A", b"a"]
    enc.partial_fit(learnt)
    labels = enc.labels
    assert list(labels) == [b"", b"A", b"a", b"a\x00", b"ab", b"b", b"\x7f", b"\x80", b"\xff", b"\xff\x00"]
    assert labels == {label: code for code, label in enumerate(dict.fromkeys(learnt))}
    assert all(type(v) is int for v in labels.values())


def test_views_are_new_containers_on_every_read(ba):
    ba.finalize()
    first, second = ba.labels, ba.labels
    assert first == second and first is not second
    first[b"new"] = 7
    del second[b"a"]
    classes = ba.classes
    assert type(classes) is list
    assert classes is not ba.classes
    classes.append(b"new")
    classes[0] = b"changed"
    assert ba.labels == {b"b": 0, b"a": 1}
    assert ba.classes == [b"b", b"a"]
    assert ba.transform([b"a"]).tolist() == [1]


def test_views_never_finalize(ba):
    assert ba.labels == {b"b": 0, b"a": 1}
    assert ba.classes == []
    ba.finalize()
    ba.partial_fit([b"c"])
    assert len(ba.labels) == 3
    assert ba.classes == [b"b", b"a"]


@pytest.mark.parametrize("name", ["labels", "classes"])
def test_views_are_read_only(ba, name):
    message = f"attribute '{name}' of 'brantel.tarvik.BytesLabelEncoder' objects is not writable"
    with pytest.raises(AttributeError) as excinfo:
        setattr(ba, name, {})
    assert str(excinfo.value) == message
    with pytest.raises(AttributeError) as excinfo:
        delattr(ba, name)
    assert str(excinfo.value) == message
    assert ba.labels == {b"b": 0, b"a": 1}
