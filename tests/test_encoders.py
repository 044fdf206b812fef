"""What StringLabelEncoder and BytesLabelEncoder share: learning, transform, finalize,
inverse_transform and the views. Every test runs for both types (the encoder_type and
label fixtures); what only one type does is in test_string_encoder.py and
test_bytes_encoder.py."""

from __future__ import annotations

import array
import textwrap

import numpy as np
import pytest

from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

TYPES = {"str": StringLabelEncoder, "bytes": BytesLabelEncoder}
# The word each type's messages use for its labels.
KIND = {StringLabelEncoder: "str", BytesLabelEncoder: "bytes"}
# What transform says of a label it never learnt.
UNKNOWN = {StringLabelEncoder: "_Map_base::at", BytesLabelEncoder: "map::at"}
EMPTY = "Invalid shape in axis 0: 0."


def codes(*values: int) -> np.ndarray:
    return np.array(values, dtype=np.uint64)


def entry_names(excinfo) -> list[str]:
    """The function names of the traceback entries of a caught exception, outermost first."""
    names = []
    tb = excinfo.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def entry(encoder_type, member: str) -> str:
    """The name of the traceback entry that a failing call of `member` ends in."""
    return f"brantel.tarvik.{encoder_type.__name__}.{member}"


@pytest.fixture
def learnt(encoder_type, label):
    """Makes an encoder of the current type that has learnt the given words: learnt("b", "a")."""

    def make(*words):
        enc = encoder_type()
        enc.partial_fit([label(w) for w in words])
        return enc

    return make


@pytest.fixture
def counting(encoder_type):
    """A subclass of the current type that counts the calls of its finalize, then runs the real one."""

    class Counting(encoder_type):
        calls = 0

        def finalize(self):
            type(self).calls += 1
            return super().finalize()

    return Counting


class ReversedList(list):
    """A list subclass whose iterator disagrees with its indexing."""

    def __iter__(self):
        return list.__reversed__(self)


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


class LastStop(StopIteration):
    pass


class Sized:
    """A sized iterable that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)


# ---------------------------------------------------------------------------
# learning


def test_codes_are_dense_in_order_of_first_sight(encoder_type, label):
    a, b, c, d, e = (label(w) for w in "abcde")
    enc = encoder_type()
    assert enc.partial_fit([b, a, b]) is None
    assert enc.labels == {b: 0, a: 1}
    assert enc.partial_fit([c, a]) is None
    assert enc.partial_fit([]) is None
    assert enc.labels == {b: 0, a: 1, c: 2}
    assert enc.fit([d, b]) is None  # fit accumulates, it does not start over
    assert enc.partial_fit(seq=(e,)) is None
    assert enc.fit(seq=[a, e]) is None
    assert enc.fit(seq=[]) is None
    labels = enc.labels
    assert type(labels) is dict and labels == {b: 0, a: 1, c: 2, d: 3, e: 4}
    assert all(type(code) is int for code in labels.values())
    assert enc.transform([e, d, c, b, a]).tolist() == [4, 3, 2, 0, 1]


# Each makes an iterable of the labels it is given (p, q, p, r), or of none.
ITERABLES = {
    "list": (list, "pqr"),
    "tuple": (tuple, "pqr"),
    "list-subclass-iterated": (lambda xs: ReversedList(xs[::-1]), "pqr"),
    "generator": (lambda xs: (x for x in xs), "pqr"),
    "iterator": (iter, "pqr"),
    "dict": (dict.fromkeys, "pqr"),
    "stop": (lambda xs: EndsWith(xs, StopIteration), "pqr"),
    "stop-subclass-class": (lambda xs: EndsWith(xs, LastStop), "pqr"),
    "stop-subclass": (lambda xs: EndsWith(xs, LastStop("done")), "pqr"),
    "ndarray": (np.array, "pqr"),
    "empty-list": (lambda xs: [], ""),
    "empty-iterator": (lambda xs: iter(()), ""),
}


@pytest.mark.parametrize(("make_seq", "expected"), ITERABLES.values(), ids=ITERABLES.keys())
def test_partial_fit_walks_any_iterable(encoder_type, label, make_seq, expected):
    enc = encoder_type()
    enc.partial_fit(make_seq([label(w) for w in "pqpr"]))
    assert enc.labels == {label(w): code for code, w in enumerate(expected)}


@pytest.mark.parametrize(
    ("seq", "message"),
    [
        (None, "'NoneType' object is not iterable"),
        (5, "'int' object is not iterable"),
        (object(), "'object' object is not iterable"),
    ],
    ids=["None", "int", "object"],
)
def test_partial_fit_refuses_non_iterables(learnt, label, encoder_type, seq, message):
    enc = learnt("x")
    with pytest.raises(TypeError) as excinfo:
        enc.partial_fit(seq)
    assert str(excinfo.value) == message
    assert entry_names(excinfo)[-1] == entry(encoder_type, "partial_fit")
    assert enc.labels == {label("x"): 0}


def _raising_generator(items, error):
    yield from items
    raise error


@pytest.mark.parametrize("make_seq", [_raising_generator, EndsWith], ids=["generator", "iterator"])
def test_partial_fit_passes_on_an_iterator_failure_and_keeps_earlier_items(encoder_type, label, make_seq):
    enc = encoder_type()
    with pytest.raises(KeyError) as excinfo:
        enc.partial_fit(make_seq([label("a"), label("b")], KeyError("boom")))
    assert str(excinfo.value) == "'boom'"
    assert entry(encoder_type, "partial_fit") in entry_names(excinfo)
    assert enc.labels == {label("a"): 0, label("b"): 1}


class _ShownAs(type):
    @property
    def __name__(cls):
        return "Shown"


class _OddlyNamed(metaclass=_ShownAs):
    pass


class _Renamed:
    pass


_Renamed.__name__ = "Renamed"


class _Outer:
    class Inner:
        pass


class _FormatsDifferently:
    def __str__(self):
        return "via-str"

    def __format__(self, spec):
        return "via-format" + spec


class _NameIsAnObject(type):
    @property
    def __name__(cls):
        return _FormatsDifferently()


class _NameIsAnInt(type):
    @property
    def __name__(cls):
        return 42


class _ObjectNamed(metaclass=_NameIsAnObject):
    pass


class _IntNamed(metaclass=_NameIsAnInt):
    pass


# (id, item, type name shown by StringLabelEncoder, by BytesLabelEncoder); None where the
# item is a label of that type. StringLabelEncoder shows the type's __name__ (looked up,
# then formatted), BytesLabelEncoder the type's C-level name.
WRONG_ITEMS = [
    ("int", 1, "int", "int"),
    ("float", 1.5, "float", "float"),
    ("None", None, "NoneType", "NoneType"),
    ("numpy-int64", np.int64(1), "int64", "numpy.int64"),
    ("memoryview", memoryview(b"x"), "memoryview", "memoryview"),
    ("array", array.array("b", [1]), "array", "array.array"),
    ("name-property", _OddlyNamed(), "Shown", "_OddlyNamed"),
    ("renamed", _Renamed(), "Renamed", "Renamed"),
    ("nested", _Outer.Inner(), "Inner", "Inner"),
    ("name-object", _ObjectNamed(), "via-format", "_ObjectNamed"),
    ("name-int", _IntNamed(), "42", "_IntNamed"),
    ("bytes", b"x", "bytes", None),
    ("bytearray", bytearray(b"x"), "bytearray", None),
    ("numpy-bytes", np.bytes_(b"x"), "bytes_", None),
    ("str", "x", None, "str"),
    ("numpy-str", np.str_("x"), None, "numpy.str_"),
]
WRONG_ITEM_CASES = [
    pytest.param(encoder_type, item, shown, id=f"{kind}-{id}")
    for id, item, *shown_by_type in WRONG_ITEMS
    for (kind, encoder_type), shown in zip(TYPES.items(), shown_by_type)
    if shown is not None
]


@pytest.mark.parametrize(("encoder_type", "item", "shown"), WRONG_ITEM_CASES)
def test_partial_fit_refuses_a_wrong_item_and_keeps_earlier_items(encoder_type, label, item, shown):
    enc = encoder_type()
    with pytest.raises(TypeError) as excinfo:
        enc.partial_fit([label("x"), item, label("y")])
    assert str(excinfo.value) == f"expected {KIND[encoder_type]}, {shown} found"
    assert entry_names(excinfo)[-1] == entry(encoder_type, "partial_fit")
    assert enc.labels == {label("x"): 0}


@pytest.mark.parametrize(("encoder_type", "item", "shown"), WRONG_ITEM_CASES)
def test_transform_refuses_a_wrong_item(encoder_type, label, learnt, assert_no_classes, item, shown):
    enc = learnt("x", "y")
    with pytest.raises(TypeError) as excinfo:
        enc.transform([label("x"), item])
    assert str(excinfo.value) == f"expected {KIND[encoder_type]}, {shown} found"
    assert entry_names(excinfo)[-1] == entry(encoder_type, "transform")
    assert enc.labels == {label("x"): 0, label("y"): 1}
    assert_no_classes(enc.classes)


def test_fit_calls_partial_fit_through_attribute_lookup(encoder_type, label):
    calls = []

    class Recording(encoder_type):
        def partial_fit(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().partial_fit(reversed(args[0]))
            return "ignored"

    enc = Recording()
    words = [label("a"), label("b")]
    assert enc.fit(words) is None
    assert enc.fit(seq=[label("c")]) is None
    assert calls == [((words,), {}), (([label("c")],), {})] and calls[0][0][0] is words
    assert enc.labels == {label("b"): 0, label("a"): 1, label("c"): 2}


def test_fit_passes_on_the_failure_of_partial_fit(encoder_type, label):
    class Failing(encoder_type):
        def partial_fit(self, seq):
            raise LookupError("nope")

    with pytest.raises(LookupError, match="^nope$") as excinfo:
        Failing().fit([label("a")])
    assert entry(encoder_type, "fit") in entry_names(excinfo)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda cls, enc, a: cls(1), "__init__() takes exactly 0 positional arguments (1 given)"),
        (lambda cls, enc, a: cls(x=1), "__init__() got an unexpected keyword argument 'x'"),
        (lambda cls, enc, a: cls(a=1, b=2), "__init__() got an unexpected keyword argument 'b'"),
        (lambda cls, enc, a: enc.finalize(1), "finalize() takes exactly 0 positional arguments (1 given)"),
        (lambda cls, enc, a: enc.finalize(x=1), "finalize() got an unexpected keyword argument 'x'"),
        (lambda cls, enc, a: enc.partial_fit(), "partial_fit() takes exactly 1 positional argument (0 given)"),
        (lambda cls, enc, a: enc.transform([a], seq=[a]), "transform() got multiple values for keyword argument 'seq'"),
    ],
    ids=["init-positional", "init-keyword", "init-keywords", "finalize-positional", "finalize-keyword",
         "partial_fit-none", "transform-twice"],
)
def test_argument_refusals(encoder_type, label, learnt, call, message):
    enc = learnt("a")
    with pytest.raises(TypeError) as excinfo:
        call(encoder_type, enc, label("a"))
    assert str(excinfo.value) == message
    assert enc.labels == {label("a"): 0}


def test_construction_ignores_arguments_meant_for_a_subclass_init(encoder_type, label, learnt, assert_no_classes):
    class WithInit(encoder_type):
        def __init__(self, n, *, name):
            super().__init__()
            self.n, self.name = n, name

    sub = WithInit(3, name="x")
    assert (sub.n, sub.name, sub.labels) == (3, "x", {})
    assert_no_classes(sub.classes)
    enc = learnt("a")
    enc.finalize()
    assert enc.__init__() is None  # starts nothing over
    assert enc.labels == {label("a"): 0} and list(enc.classes) == [label("a")]


# ---------------------------------------------------------------------------
# finalize and the views


def test_finalize_builds_classes_in_code_order(encoder_type, label, assert_no_classes):
    enc = encoder_type()
    assert enc.finalize() is None
    assert_no_classes(enc.classes)
    assert enc.labels == {}

    words = [label(w) for w in ["b", "", "a\x00", "\xff"]]
    enc.partial_fit(words)
    assert len(enc.labels) == 4
    assert_no_classes(enc.classes)  # learning and reading labels do not build them
    enc.finalize()
    enc.finalize()
    assert list(enc.classes) == words

    enc.partial_fit([label("c"), label("b")])
    assert len(enc.labels) == 5
    assert list(enc.classes) == words  # one short until the next finalize
    enc.finalize()
    assert list(enc.classes) == [*words, label("c")]


def test_views_are_new_containers_on_every_read(label, learnt):
    b, a = label("b"), label("a")
    enc = learnt("b", "a")
    enc.finalize()
    first, second = enc.labels, enc.labels
    assert first is not second and first == second == {b: 0, a: 1}
    first[label("z")] = 9
    del second[b]
    assert enc.labels == {b: 0, a: 1}

    classes = enc.classes
    assert classes is not enc.classes
    classes[0] = label("replaced")
    assert list(enc.classes) == [b, a]
    assert enc.transform([a]).tolist() == [1]
    assert enc.inverse_transform(codes(0)).tolist() == [b]


@pytest.mark.parametrize("name", ["labels", "classes"])
@pytest.mark.parametrize("action", ["set", "delete"])
def test_views_are_read_only(encoder_type, label, learnt, name, action):
    enc = learnt("a")
    with pytest.raises(AttributeError) as excinfo:
        if action == "set":
            setattr(enc, name, {})
        else:
            delattr(enc, name)
    assert str(excinfo.value) == f"attribute '{name}' of 'brantel.tarvik.{encoder_type.__name__}' objects is not writable"
    assert enc.labels == {label("a"): 0}


# ---------------------------------------------------------------------------
# transform


SIZED = {
    "list": list,
    "tuple": tuple,
    "list-subclass-iterated": lambda xs: ReversedList(xs[::-1]),
    "sized-iterable": Sized,
    "ndarray": np.array,
    "ndarray-object": lambda xs: np.array(xs, dtype=object),
}


@pytest.mark.parametrize("make_seq", SIZED.values(), ids=SIZED.keys())
def test_transform_returns_uint64_codes_without_finalize(label, learnt, assert_no_classes, make_seq):
    enc = learnt("b", "a")
    words = [label(w) for w in "aba"]
    result = enc.transform(make_seq(words))
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.uint64 and result.shape == (3,) and result.flags.writeable
    assert result.tolist() == [1, 0, 1]
    assert enc.transform(seq=make_seq(words[1:])).tolist() == [0, 1]
    assert_no_classes(enc.classes)  # transform never finalizes


@pytest.mark.parametrize(
    "words",
    [["zz"], ["a", "zz"], ["a", "b", "zz"], ("b", "a", "ab"), ["a\x00"]],
    ids=["alone", "after-known", "last", "tuple", "known-prefix"],
)
def test_transform_refuses_an_unknown_label(encoder_type, label, learnt, assert_no_classes, words):
    enc = learnt("b", "a")
    with pytest.raises(IndexError) as excinfo:
        enc.transform(type(words)(label(w) for w in words))
    assert str(excinfo.value) == UNKNOWN[encoder_type]
    assert entry_names(excinfo)[-1] == entry(encoder_type, "transform")
    assert enc.labels == {label("b"): 0, label("a"): 1}
    assert_no_classes(enc.classes)
    with pytest.raises(IndexError) as excinfo:
        encoder_type().transform([label("")])  # a new encoder knows no label
    assert str(excinfo.value) == UNKNOWN[encoder_type]


@pytest.mark.parametrize(
    ("make_seq", "error", "message"),
    [
        (lambda a: [], ValueError, EMPTY),
        (lambda a: (), ValueError, EMPTY),
        (lambda a: a[:0], ValueError, EMPTY),
        (lambda a: (x for x in [a]), TypeError, "object of type 'generator' has no len()"),
        (lambda a: iter([a]), TypeError, "object of type 'list_iterator' has no len()"),
        (lambda a: None, TypeError, "object of type 'NoneType' has no len()"),
        (lambda a: 5, TypeError, "object of type 'int' has no len()"),
    ],
    ids=["empty-list", "empty-tuple", "empty-label", "generator", "iterator", "None", "int"],
)
def test_transform_refuses_empty_and_unsized_input(
    encoder_type, label, learnt, assert_no_classes, make_seq, error, message
):
    enc = learnt("a")
    with pytest.raises(error) as excinfo:
        enc.transform(make_seq(label("a")))
    assert str(excinfo.value) == message
    assert entry_names(excinfo)[-1] == entry(encoder_type, "transform")
    assert enc.labels == {label("a"): 0}
    assert_no_classes(enc.classes)


def test_transform_asks_the_length_before_iterating(learnt, label):
    events = []

    class Probe(Sized):
        def __len__(self):
            events.append("len")
            return super().__len__()

        def __iter__(self):
            events.append("iter")
            return super().__iter__()

    enc = learnt("a")
    assert enc.transform(Probe([label("a")])).tolist() == [0]
    assert events == ["len", "iter"]


# Runs in a fresh interpreter: a walk that yields more than its length could
# write past the result, which would crash rather than raise.
LYING_PRELUDE = """
import sys
from brantel.tarvik import {kind} as Encoder

L = {label}

class Lying:
    def __init__(self, length, items):
        self.length, self.items, self.iterated = length, items, False
    def __len__(self):
        return self.length
    def __iter__(self):
        self.iterated = True
        return iter(self.items)

class ShortList(list):
    def __len__(self):
        return 1

enc = Encoder()
enc.partial_fit([L("a"), L("b")])
"""

LABEL_SOURCE = {StringLabelEncoder: "lambda s: s", BytesLabelEncoder: "lambda s: s.encode('utf-8')"}


def prelude(template: str, encoder_type) -> str:
    return textwrap.dedent(template).format(kind=encoder_type.__name__, label=LABEL_SOURCE[encoder_type])


@pytest.mark.parametrize(
    ("seq", "error", "message"),
    [
        ("Lying(1, [L('a'), L('b'), L('a')])", "RuntimeError", "seq yielded more items than its length (1)"),
        ("ShortList([L('a'), L('b')])", "RuntimeError", "seq yielded more items than its length (1)"),
        ("Lying(2, [L('a'), L('b')] * 2000)", "RuntimeError", "seq yielded more items than its length (2)"),
        ("Lying(3, [L('a')])", "RuntimeError", "seq yielded 1 items, fewer than its length (3)"),
        ("Lying(3, [L('a'), L('b')])", "RuntimeError", "seq yielded 2 items, fewer than its length (3)"),
        ("Lying(1000, [])", "RuntimeError", "seq yielded 0 items, fewer than its length (1000)"),
        ("Lying(2**61, [L('a')])", "MemoryError", "unable to allocate array data."),
        ("Lying(sys.maxsize, [L('a')])", "MemoryError", "unable to allocate array data."),
        ("Lying(0, [L('a')])", "ValueError", EMPTY),
    ],
    ids=["one-more", "list-subclass", "many-more", "two-fewer", "one-fewer", "none", "huge", "maxsize", "zero"],
)
def test_transform_checks_the_length_against_the_walk(python, encoder_type, seq, error, message):
    python(
        prelude(LYING_PRELUDE, encoder_type)
        + f"""
seq = {seq}
try:
    enc.transform(seq)
except {error} as e:
    assert str(e) == {message!r}, str(e)
else:
    raise AssertionError("no error")
if len(seq) == 0:
    assert not seq.iterated  # refused unread
assert enc.labels == {{L("a"): 0, L("b"): 1}}
assert enc.transform(Lying(2, [L("b"), L("a")])).tolist() == [1, 0]
"""
    )


# ---------------------------------------------------------------------------
# inverse_transform


def test_inverse_transform_decodes_to_an_object_array(label, learnt):
    enc = learnt("w0", "w1", "w2", "w3")
    decoded = enc.inverse_transform(codes(2, 0, 3, 3, 1))
    assert isinstance(decoded, np.ndarray) and decoded.dtype == object and decoded.shape == (5,)
    assert decoded.tolist() == [label(f"w{i}") for i in [2, 0, 3, 3, 1]]
    assert enc.inverse_transform(seq=codes(1)).tolist() == [label("w1")]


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
def test_inverse_transform_accepts_writable_contiguous_size_t_buffers(label, learnt, make_buffer):
    assert learnt("b", "a").inverse_transform(make_buffer()).tolist() == [label("a"), label("b")]


def _read_only():
    array = codes(0, 1)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    ("make_arg", "error", "message"),
    [
        (lambda: [0, 1], TypeError, "a bytes-like object is required, not 'list'"),
        (lambda: 0, TypeError, "a bytes-like object is required, not 'int'"),
        (lambda: codes(0, 1, 1, 0).reshape(2, 2), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda: np.array(0, dtype=np.uint64), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
        (lambda: np.zeros(2), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'double'"),
        (lambda: np.zeros(2, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'long'"),
        (lambda: np.zeros(2, dtype=np.int32), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'int'"),
        (lambda: np.array([1, 0], dtype=">u8"), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned long long'"),
        (lambda: np.zeros(2, dtype=np.uint32), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned int'"),
        (lambda: np.zeros(2, dtype=np.uint8), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned char'"),
        (lambda: bytearray(16), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'unsigned char'"),
        (_read_only, ValueError, "buffer source array is read-only"),
        (lambda: b"\x00" * 8, BufferError, "Object is not writable."),
        (lambda: codes(0, 0, 1, 1)[::2], ValueError, "ndarray is not C-contiguous"),
    ],
    ids=["list", "int", "2-d", "0-d", "float64", "int64", "int32", "big-endian", "uint32", "uint8", "bytearray",
         "read-only", "bytes", "strided"],
)
def test_inverse_transform_refuses_other_buffers_before_finalizing(
    encoder_type, learnt, assert_no_classes, make_arg, error, message
):
    enc = learnt("a", "b")
    with pytest.raises(error) as excinfo:
        enc.inverse_transform(make_arg())
    assert str(excinfo.value) == message
    assert entry_names(excinfo)[-1] == entry(encoder_type, "inverse_transform")
    assert_no_classes(enc.classes)


def test_inverse_transform_finalizes_a_never_finalized_encoder(counting, label):
    b, a = label("b"), label("a")
    enc = counting()
    enc.partial_fit([b, a])
    assert enc.inverse_transform(codes(1, 0, 1)).tolist() == [a, b, a]
    assert counting.calls == 1  # through attribute lookup
    assert list(enc.classes) == [b, a]
    assert enc.inverse_transform(codes(0)).tolist() == [b]
    assert counting.calls == 1  # built already: not again
    with pytest.raises(IndexError):
        counting().inverse_transform(codes(0))
    assert counting.calls == 1  # nothing learnt: nothing to finalize


@pytest.mark.parametrize("empty", [None, codes()], ids=["None", "empty-array"])
def test_inverse_transform_of_nothing_is_refused_after_finalizing(encoder_type, label, counting, empty):
    enc = counting()
    with pytest.raises(ValueError) as excinfo:
        enc.inverse_transform(empty)
    assert str(excinfo.value) == EMPTY
    assert counting.calls == 0  # nothing learnt: nothing to finalize
    enc.partial_fit([label("b"), label("a")])
    with pytest.raises(ValueError) as excinfo:
        enc.inverse_transform(seq=empty)
    assert str(excinfo.value) == EMPTY
    assert entry_names(excinfo)[-1] == entry(encoder_type, "inverse_transform")
    assert counting.calls == 1
    assert list(enc.classes) == [label("b"), label("a")]


def test_a_failing_finalize_override_ends_inverse_transform(encoder_type, label, assert_no_classes):
    class Failing(encoder_type):
        def finalize(self):
            raise OSError("no finalize")

    enc = Failing()
    enc.partial_fit([label("a")])
    for arg in (codes(0), None):
        with pytest.raises(OSError) as excinfo:
            enc.inverse_transform(arg)
        assert str(excinfo.value) == "no finalize"
    assert_no_classes(enc.classes)


@pytest.mark.parametrize(
    ("typecode", "values", "make_encoder", "error"),
    [
        ("Q", [1, 0], lambda cls: cls(), None),
        ("q", [1, 0], lambda cls: cls(), ValueError),
        ("Q", [0, 7], lambda cls: cls(), IndexError),
        ("Q", [0], lambda cls: type("Failing", (cls,), {"finalize": lambda self: 1 / 0})(), ZeroDivisionError),
    ],
    ids=["decoded", "refused", "unknown-code", "finalize-fails"],
)
def test_the_code_buffer_is_released_after_the_call(encoder_type, label, typecode, values, make_encoder, error):
    enc = make_encoder(encoder_type)
    enc.partial_fit([label("b"), label("a")])
    buffer = array.array(typecode, values)
    if error is None:
        assert enc.inverse_transform(buffer).tolist() == [label("a"), label("b")]
    else:
        with pytest.raises(error):
            enc.inverse_transform(buffer)
    buffer.append(0)  # BufferError while an export is still held


# The decoding of codes that the table does not hold runs in a fresh
# interpreter: a read outside the table could crash rather than raise.
DECODING_PRELUDE = """
import numpy as np
from brantel.tarvik import {kind} as Encoder

L = {label}

def codes(*values):
    return np.array(values, dtype=np.uint64)

def refused(enc, array, message):
    try:
        enc.inverse_transform(codes(*array))
    except IndexError as e:
        assert str(e) == message, (str(e), message)
        tb = e.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        assert tb.tb_frame.f_code.co_name == "brantel.tarvik.{kind}.inverse_transform"
    else:
        raise AssertionError(f"no error, expected {{message!r}}")

class Counting(Encoder):
    calls = 0
    def finalize(self):
        type(self).calls += 1
        return super().finalize()
"""

DECODING = {
    # Codes of labels learnt after the last finalize: one finalize, then decoding.
    "stale": """
        enc = Counting()
        enc.partial_fit([L("a"), L("b")])
        enc.finalize()
        enc.partial_fit([L("c"), L(""), L("d\\x00")])
        out = enc.inverse_transform(codes(2, 0, 4, 3, 2, 1))
        assert out.tolist() == [L("c"), L("a"), L("d\\x00"), L(""), L("c"), L("b")], out
        assert Counting.calls == 2
        assert list(enc.classes) == [L("a"), L("b"), L("c"), L(""), L("d\\x00")]
        """,
    # Decoding what transform returned works however learning and finalizing interleave.
    "interleaved": """
        enc = Encoder()
        seen = []
        for i in range(6):
            seen.append(L(f"w{i}"))
            enc.partial_fit(seen[-1:])
            if i % 2:
                enc.finalize()
            assert enc.inverse_transform(enc.transform(seen)).tolist() == seen
        """,
    # Codes that no label has.
    "unknown": """
        enc = Counting()
        refused(enc, [0], "code 0 is out of range for an encoder with 0 labels")
        refused(enc, [2**64 - 1], "code 18446744073709551615 is out of range for an encoder with 0 labels")
        enc.finalize()
        refused(enc, [0], "code 0 is out of range for an encoder with 0 labels")
        enc.partial_fit([L("a"), L("b")])
        refused(enc, [0, 2], "code 2 is out of range for an encoder with 2 labels")
        assert list(enc.classes) == [L("a"), L("b")]  # the automatic finalize stays
        refused(enc, [1, 2**63], "code 9223372036854775808 is out of range for an encoder with 2 labels")
        refused(enc, [1, 2**64 - 1], "code 18446744073709551615 is out of range for an encoder with 2 labels")
        refused(enc, [1000000, 0], "code 1000000 is out of range for an encoder with 2 labels")
        """,
    # A stale table and a code beyond every label in one call: one finalize.
    "stale-then-unknown": """
        enc = Counting()
        enc.partial_fit([L("a")])
        enc.finalize()
        enc.partial_fit([L("b"), L("c")])
        refused(enc, [0, 2, 3, 1], "code 3 is out of range for an encoder with 3 labels")
        assert Counting.calls == 2
        assert list(enc.classes) == [L("a"), L("b"), L("c")]
        assert enc.inverse_transform(codes(2, 1, 0)).tolist() == [L("c"), L("b"), L("a")]
        enc.partial_fit([L("d")])
        refused(enc, [3, 4], "code 4 is out of range for an encoder with 4 labels")
        assert Counting.calls == 3
        assert list(enc.classes) == [L("a"), L("b"), L("c"), L("d")]
        """,
    # A finalize that builds nothing is called once per call, then the code is refused.
    "lazy-finalize": """
        class Lazy(Encoder):
            calls = 0
            def finalize(self):
                type(self).calls += 1

        lazy = Lazy()
        lazy.partial_fit([L("a")])
        Encoder.finalize(lazy)
        lazy.partial_fit([L("b")])
        refused(lazy, [1, 1, 0], "code 1 is not in classes (length 1): finalize() did not rebuild it")
        assert Lazy.calls == 1
        assert lazy.inverse_transform(codes(0)).tolist() == [L("a")]
        assert Lazy.calls == 1
        """,
    # Whether it is refused on loading or not, a state whose codes leave a
    # gap never makes classes or decoding read an empty element.
    "gapped-state": """
        gapped = Encoder()
        try:
            gapped.__setstate__(({L("a"): 0, L("b"): 5}, None))
        except ValueError:
            pass
        gapped.finalize()
        classes = gapped.classes
        assert all(c is None or type(c) is type(L("")) for c in classes), classes
        for code in range(len(gapped.labels) + 2):
            try:
                gapped.inverse_transform(codes(code))
            except IndexError:
                pass
        """,
}


@pytest.mark.parametrize("body", DECODING.values(), ids=DECODING.keys())
def test_inverse_transform_of_codes_past_classes(python, encoder_type, body):
    python(prelude(DECODING_PRELUDE, encoder_type) + textwrap.dedent(body))


# ---------------------------------------------------------------------------
# re-entrant callers


def test_walks_may_call_back_into_the_same_encoder(python, encoder_type):
    python(
        prelude(DECODING_PRELUDE, encoder_type)
        + """
enc = Encoder()
seen = {}

def items():
    yield L("a")
    enc.partial_fit([L("b"), L("a")])
    enc.finalize()
    seen["classes"] = list(enc.classes)
    yield L("c")
    seen["codes"] = enc.transform([L("a"), L("b"), L("c")]).tolist()
    enc.partial_fit(L(f"x{i}") for i in range(3000))  # grows the table mid-walk
    seen["decoded"] = enc.inverse_transform(codes(2, 0)).tolist()
    seen["labels"] = len(enc.labels)
    yield L("b")
    enc.fit([L("late")])
    yield L("d")

assert enc.partial_fit(items()) is None
assert seen == {
    "classes": [L("a"), L("b")], "codes": [0, 1, 2], "decoded": [L("c"), L("a")], "labels": 3003
}, seen
labels = enc.labels
assert sorted(labels.values()) == list(range(3005))
assert [labels[L(k)] for k in ["a", "b", "c", "x0", "x2999", "late", "d"]] == [0, 1, 2, 3, 3002, 3003, 3004]
enc.finalize()
assert all(labels[c] == k for k, c in enumerate(enc.classes))

# transform's walk learning the very label it is about to yield
class Walk:
    def __len__(self):
        return 4
    def __iter__(self):
        yield L("a")
        enc.partial_fit([L("new")])
        yield L("new")
        enc.finalize()
        yield L("b")
        assert enc.transform([L("new")]).tolist() == [3005]
        yield L("new")

assert enc.transform(Walk()).tolist() == [0, 3005, 1, 3005]

# a finalize override that learns before building
class Learner(Encoder):
    def finalize(self):
        self.partial_fit([L("late")])
        super().finalize()

learner = Learner()
learner.partial_fit([L("a"), L("b")])
assert learner.inverse_transform(codes(1, 0)).tolist() == [L("b"), L("a")]
assert list(learner.classes) == [L("a"), L("b"), L("late")]
""",
    )


def test_labels_that_collide_under_an_unseeded_hash_stay_linear(python, encoder_type):
    # 2**18 labels made of the blocks "Aa" and "BB", which all share one value
    # of the polynomial hash h = 31 * h + c. A table keyed by such a hash would
    # probe quadratically (about 3 * 10**10 steps); the seeded hash spreads
    # them, so learning them is as quick as any other 2**18 labels.
    python(
        f"""
        import itertools
        from brantel.tarvik import {encoder_type.__name__} as Encoder
        labels = ["".join(blocks) for blocks in itertools.product(("Aa", "BB"), repeat=18)]
        h = lambda s: __import__("functools").reduce(lambda h, c: (31 * h + ord(c)) % 2**32, s, 0)
        assert h(labels[0]) == h(labels[-1]) == h(labels[12345])
        if Encoder.__name__.startswith("Bytes"):
            labels = [s.encode() for s in labels]
        enc = Encoder()
        enc.partial_fit(labels)
        assert enc.transform(labels[::-1]).tolist() == list(range(len(labels)))[::-1]
        """,
        timeout=60,
    )


def test_labels_never_learnt_are_missed_at_every_table_size(python, encoder_type):
    # A lookup ends at an empty slot, so a table must never fill up: at a power
    # of two labels (where a table one label fuller would be full) a missing
    # label must still be missed, through the list path, a column and a
    # loaded state.
    python(
        f"""
        import pickle
        import pyarrow as pa
        from brantel.tarvik import {encoder_type.__name__} as Encoder
        label = (lambda i: b"%d" % i) if Encoder.__name__.startswith("Bytes") else (lambda i: "%d" % i)
        for k in range(15):
            for n in {{2**k - 1, 2**k, 2**k + 1}} - {{0}}:
                encoder = Encoder()
                encoder.partial_fit([label(i) for i in range(n)])
                for target in (encoder, pickle.loads(pickle.dumps(encoder))):
                    for seq in ([label(-1)], pa.array([label(-1)])):
                        try:
                            target.transform(seq)
                        except IndexError:
                            continue
                        raise AssertionError(f"a label never learnt was found among {{n}}")
        """,
        timeout=60,
    )


def test_labels_each_far_longer_than_all_before(python, encoder_type):
    # Each label is 16 times the bytes of all before it, so the vocabulary's
    # store must grow to the size asked for, not by its usual step; learnt
    # from a list and (the shorter ones) from a NumPy column, each reads back
    # whole. In a child: a store too small is written past.
    python(
        f"""
        import numpy as np
        from brantel.tarvik import {encoder_type.__name__} as Encoder
        sizes = [1, 300, 5000, 80_000, 1_500_000, 24_000_000]
        labels = [bytes([65 + k]) * n for k, n in enumerate(sizes)]
        if Encoder.__name__.startswith("String"):
            labels = [label.decode() for label in labels]
        for seq in (labels, np.array(labels[:4])):
            enc = Encoder()
            for k in range(len(seq)):
                enc.partial_fit(seq[k:k + 1])
            enc.finalize()
            learnt = labels[:len(seq)]
            assert list(enc.classes) == learnt
            assert enc.transform(learnt).tolist() == list(range(len(learnt)))
        """,
        timeout=120,
    )
