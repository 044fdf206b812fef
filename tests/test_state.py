"""Persisted state: __getstate__, __setstate__, pickling and copying."""

from __future__ import annotations

import copy
import copyreg
import itertools
import json
import pickle
import sys
import traceback
import warnings

import numpy as np
import pytest

from brantel._native import kernels
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder
from cases import MyBytes

# Labels with zero bytes, the empty label and str of every storage width.
WORDS = [
    "b", "a", "", "\x00", "a\x00b",
    "caf\xe9", "\xff",  # one byte per character
    "\u03a9\u20ac", "\u65e5\u672c",  # two
    "\U0001f600", "a\U0001f600\xe9\x00",  # four
]

COPIERS = {
    **{f"pickle{p}": (lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p))) for p in range(2, 6)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}

DEPRECATION = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a strict subclass of int "
    "is deprecated, and may be removed in a future version of Python."
)


class MyInt(int):
    pass


class MyStr(str):
    pass



class IntLike:
    """A code that converts through __int__ to whatever it was given."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class RaisingInt:
    def __int__(self):
        raise ZeroDivisionError("no code")


class Items:
    """A mapping-like first item: only items(), returning what `make` returns."""

    def __init__(self, make):
        self.make = make

    def items(self):
        return self.make()


class Seq:
    """Subscriptable by 0 only."""

    def __init__(self, first):
        self.first = first

    def __getitem__(self, index):
        if index != 0:
            raise AssertionError(f"read item {index!r}")
        return self.first


# How a state's entries reach __setstate__: an exact dict is read as it is,
# its keys known to be distinct; any other mapping through items(), each key
# looked up as it comes.
def pairs_of(entries):
    """The (key, code) pairs of a dict, or of a list of them (which may hold keys a dict cannot)."""
    return list(entries.items()) if isinstance(entries, dict) else list(entries)


ENTRY_PATHS = {
    "exact dict": lambda entries: dict(pairs_of(entries)),
    "items()": lambda entries: Items(lambda: pairs_of(entries)),
}


@pytest.fixture(params=ENTRY_PATHS.values(), ids=ENTRY_PATHS.keys())
def entries(request):
    """Makes the first item of a state from its entries (a dict or a list of pairs), for each path in turn."""
    return request.param


def local_str_subclass():
    class Text(str):  # not importable: pickling it by reference is impossible
        pass

    return Text


def fitted(encoder_type, words):
    encoder = encoder_type()
    encoder.partial_fit(words)
    return encoder


def entry_names(info):
    """The function names of a caught exception's traceback, outermost first."""
    return [entry.name for entry in traceback.extract_tb(info.tb)]


# -- round trips -------------------------------------------------------------


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
def test_round_trip(encoder_type, label, assert_no_classes, copier):
    words = [label(w) for w in WORDS]
    if encoder_type is BytesLabelEncoder:
        words.append(b"\xff\x00\x80")  # not UTF-8
    source = fitted(encoder_type, words[:4])
    source.finalize()
    source.partial_fit(words[::-1])  # labels learnt since the last finalize too
    codes = source.transform(words)

    restored = copier(source)
    assert type(restored) is encoder_type and restored is not source
    assert restored.labels == source.labels
    assert_no_classes(restored.classes)
    assert restored.transform(words).tolist() == codes.tolist()
    assert copier(source).inverse_transform(codes).tolist() == words  # finalizes by itself

    source.finalize()
    restored.finalize()
    assert list(restored.classes) == list(source.classes) == sorted(set(words), key=source.labels.get)
    assert restored.inverse_transform(codes).tolist() == words

    n = len(source.labels)
    restored.partial_fit([label("new"), label("newer")])
    assert restored.transform([label("new"), label("newer")]).tolist() == [n, n + 1]
    assert label("new") not in source.labels


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
def test_round_trip_of_new_encoder(encoder_type, label, assert_no_classes, copier):
    restored = copier(encoder_type())
    assert restored.labels == {}
    assert_no_classes(restored.classes)
    restored.partial_fit([label("x")])
    assert restored.labels == {label("x"): 0}


def test_restored_str_labels_are_exact_str():
    source = fitted(StringLabelEncoder, WORDS)
    restored = pickle.loads(pickle.dumps(source))
    assert restored.labels == source.labels
    assert all(type(k) is str for k in restored.labels)


def test_default_reduction(encoder_type, label):
    encoder = fitted(encoder_type, [label("a")])
    reduced = encoder.__reduce_ex__(2)
    assert reduced[0] is copyreg.__newobj__ and reduced[1] == (encoder_type,)
    assert reduced[2][0] == {label("a"): 0}
    data = pickle.dumps(encoder, protocol=2)
    assert b"brantel.tarvik" in data and encoder_type.__name__.encode() in data


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
def test_restore_skips_init(encoder_type, label, copier):
    calls = []
    counting = type("Counting", (encoder_type,), {"__init__": lambda self: calls.append(self)})
    globals()["Counting"] = counting  # found by pickle while this test runs
    try:
        source = fitted(counting, [label("a")])
        restored = copier(source)
    finally:
        del globals()["Counting"]
    assert type(restored) is counting and restored.labels == {label("a"): 0}
    assert calls == [source]


@pytest.mark.parametrize("protocol", [0, 1])
def test_protocols_0_and_1_refused(encoder_type, label, protocol):
    encoder = fitted(encoder_type, [label("a")])
    with pytest.raises(TypeError, match=f"^cannot pickle '{encoder_type.__name__}' object$"):
        pickle.dumps(encoder, protocol=protocol)


# -- __getstate__ ------------------------------------------------------------


def test_getstate(encoder_type, label, assert_no_classes):
    encoder = fitted(encoder_type, [label("b"), label("a")])
    state = encoder.__getstate__()
    assert type(state) is tuple and len(state) == 2
    labels, classes = state
    assert type(labels) is dict and labels == {label("b"): 0, label("a"): 1}
    assert all(type(code) is int for code in labels.values())
    assert_no_classes(classes)

    encoder.finalize()
    labels, classes = encoder.__getstate__()
    assert list(classes) == [label("b"), label("a")]
    if encoder_type is StringLabelEncoder:
        assert isinstance(classes, np.ndarray) and classes.dtype == object
    else:
        assert type(classes) is list
    # Each call builds new containers: changing one reaches nothing else.
    labels[label("z")] = 9
    assert encoder.__getstate__()[0] == {label("b"): 0, label("a"): 1}


def test_getstate_keeps_plain_str_labels():
    plain = "".join(["pl", "ain"])
    encoder = fitted(StringLabelEncoder, [plain])
    encoder.finalize()
    labels, classes = encoder.__getstate__()
    assert next(iter(labels)) is plain
    assert classes[0] is plain


@pytest.mark.parametrize("override", ["labels", "classes", "both"])
def test_getstate_reads_views_through_attribute_lookup(encoder_type, label, assert_no_classes, override):
    namespace = {}
    if override in ("labels", "both"):
        namespace["labels"] = property(lambda self: {"own": 7})
    if override in ("classes", "both"):
        namespace["classes"] = property(lambda self: "own classes")
    custom = type("Custom", (encoder_type,), namespace)
    encoder = fitted(custom, [label("a")])
    labels, classes = encoder.__getstate__()
    assert labels == ({"own": 7} if override != "classes" else {label("a"): 0})
    if override == "labels":
        assert_no_classes(classes)
    else:
        assert classes == "own classes"


def test_getstate_propagates_view_failures(encoder_type):
    def fail(message):
        def getter(self):
            raise ZeroDivisionError(message)

        return property(getter)

    both = type("Both", (encoder_type,), {"labels": fail("labels"), "classes": fail("classes")})
    with pytest.raises(ZeroDivisionError, match="^labels$") as info:  # labels is read first
        both().__getstate__()
    assert entry_names(info)[-2:] == [f"brantel.tarvik.{encoder_type.__name__}.__getstate__", "getter"]
    only_classes = type("OnlyClasses", (encoder_type,), {"classes": fail("classes")})
    with pytest.raises(ZeroDivisionError, match="^classes$"):
        only_classes().__getstate__()


# -- str-subclass labels: every pickle written loads again --------------------

STR_SUBCLASS_SOURCES = {
    # A list of numpy.str_ items: a U array itself is read from its buffer as exact str.
    "numpy.str_": lambda words: list(np.array(words)),
    "local subclass": lambda words, text=local_str_subclass(): [text(w) for w in words],
}


@pytest.mark.parametrize("make", STR_SUBCLASS_SOURCES.values(), ids=STR_SUBCLASS_SOURCES.keys())
def test_str_subclass_labels_are_stored_as_str(python, make):
    words = make(["b", "a", "\xe9\U0001f600"])
    subclass = type(words[0])
    plain = "".join(["pl", "ain"])
    encoder = StringLabelEncoder()
    encoder.partial_fit(words)
    encoder.partial_fit([plain, "a"])
    encoder.finalize()
    expected = {"b": 0, "a": 1, "\xe9\U0001f600": 2, "plain": 3}

    labels, classes = encoder.__getstate__()
    assert labels == expected and [type(k) for k in labels] == [str] * 4
    assert list(classes) == ["b", "a", "\xe9\U0001f600", "plain"] and [type(c) for c in classes] == [str] * 4
    assert next(k for k in labels if k == "plain") is plain and classes[3] is plain
    # The encoder's own views still show the objects it was given.
    assert type(encoder.classes[0]) is subclass
    assert {type(k) for k in encoder.labels} == {subclass, str}

    data = pickle.dumps(encoder)
    restored = pickle.loads(data)
    assert restored.labels == expected and all(type(k) is str for k in restored.labels)
    python(
        f"""
        import pickle
        encoder = pickle.loads({data!r})
        assert encoder.labels == {expected!r}, encoder.labels
        assert all(type(k) is str for k in encoder.labels)
        encoder.finalize()
        assert list(encoder.classes) == {list(expected)!r}
        assert encoder.transform(["plain", "b"]).tolist() == [3, 0]
        """
    )


def test_encoder_subclass_state():
    text = local_str_subclass()
    plain_subclass = type("PlainSubclass", (StringLabelEncoder,), {})
    encoder = fitted(plain_subclass, [text("a")])
    assert [type(k) for k in encoder.__getstate__()[0]] == [str]
    assert copy.deepcopy(encoder).labels == {"a": 0}

    # A subclass with its own view gets exactly what the view returns.
    own = type("Own", (StringLabelEncoder,), {"labels": property(lambda self: {text("x"): 0})})
    assert [type(k) for k in fitted(own, [text("a")]).__getstate__()[0]] == [text]


# -- __setstate__: where the entries come from ---------------------------------

STATE_SHAPES = {
    "tuple of one": lambda d: (d,),
    "list of one": lambda d: [d],
    "second item ignored": lambda d: (d, object()),
    "list subclass": lambda d: type("L", (list,), {})([d]),
    "mapping": lambda d: {0: d},
    "subscriptable": Seq,
}


@pytest.mark.parametrize("shape", STATE_SHAPES.values(), ids=STATE_SHAPES.keys())
def test_setstate_reads_first_item(encoder_type, label, assert_no_classes, shape):
    encoder = encoder_type()
    assert encoder.__setstate__(shape({label("b"): 0, label("a"): 1})) is None
    assert encoder.labels == {label("b"): 0, label("a"): 1}
    assert_no_classes(encoder.classes)


def test_setstate_keyword(encoder_type, label):
    encoder = encoder_type()
    encoder.__setstate__(state=({label("a"): 0},))
    assert encoder.labels == {label("a"): 0}


@pytest.mark.parametrize(
    "state, error, message",
    [
        (5, TypeError, "'int' object is not subscriptable"),
        ({1: {}}, KeyError, "0"),
        ((None,), AttributeError, "'NoneType' object has no attribute 'items'"),
        ([None, {}], AttributeError, "'NoneType' object has no attribute 'items'"),
        ((5,), AttributeError, "'int' object has no attribute 'items'"),
        (("ab",), AttributeError, "'str' object has no attribute 'items'"),
        ((Items(RaisingInt().__int__),), ZeroDivisionError, "no code"),
        ((Items(lambda: 5),), TypeError, "'int' object is not iterable"),
    ],
)
def test_setstate_first_item_errors(encoder_type, label, state, error, message):
    encoder = fitted(encoder_type, [label("k")])
    with pytest.raises(error) as info:
        encoder.__setstate__(state)
    assert str(info.value) == message
    assert f"brantel.tarvik.{encoder_type.__name__}.__setstate__" in entry_names(info)
    assert encoder.labels == {label("k"): 0}


ITEMS_RESULTS = {
    "list": lambda pairs: Items(lambda: list(pairs)),
    "tuple": lambda pairs: Items(lambda: tuple(pairs)),
    "generator": lambda pairs: Items(lambda: (p for p in pairs)),
    "dict_items": lambda pairs: Items(lambda: dict(pairs).items()),
    "list pairs": lambda pairs: Items(lambda: [list(p) for p in pairs]),
    "iterator pairs": lambda pairs: Items(lambda: [iter(p) for p in pairs]),
    "dict subclass": lambda pairs: type("D", (dict,), {"items": lambda self: pairs})({"ignored": 5}),
}


@pytest.mark.parametrize("make", ITEMS_RESULTS.values(), ids=ITEMS_RESULTS.keys())
def test_setstate_through_items(encoder_type, label, make):
    encoder = encoder_type()
    encoder.__setstate__((make([(label("b"), 0), (label("a"), 1)]),))
    assert encoder.labels == {label("b"): 0, label("a"): 1}


UNPACK_ERRORS = [
    (lambda k: (k, 0, 1), ValueError, "too many values to unpack (expected 2)"),
    (lambda k: [k, 0, 1], ValueError, "too many values to unpack (expected 2)"),
    (lambda k: itertools.repeat(k), ValueError, "too many values to unpack (expected 2)"),
    (lambda k: (), ValueError, "need more than 0 values to unpack"),
    (lambda k: [], ValueError, "need more than 0 values to unpack"),
    (lambda k: (k,), ValueError, "need more than 1 value to unpack"),
    (lambda k: iter([k]), ValueError, "need more than 1 value to unpack"),
    (lambda k: None, TypeError, "'NoneType' object is not iterable"),
    (lambda k: 5, TypeError, "'int' object is not iterable"),
]


@pytest.mark.parametrize("element, error, message", UNPACK_ERRORS)
def test_setstate_unpacking_errors(encoder_type, label, element, error, message):
    encoder = encoder_type()
    with pytest.raises(error) as info:
        encoder.__setstate__((Items(lambda: [(label("a"), 0), element(label("b")), (label("c"), 1)]),))
    assert str(info.value) == message
    assert encoder.labels == {label("a"): 0}  # loaded before the failure: kept


class Grow:
    def __init__(self, mapping, key):
        self.mapping, self.key = mapping, key

    def __int__(self):
        self.mapping[self.key] = 1
        return 0


class Shrink(Grow):
    def __int__(self):
        del self.mapping[self.key]
        return 0


@pytest.mark.parametrize("change", [Grow, Shrink])
def test_setstate_dict_changed_size(encoder_type, label, change):
    state = {label("a"): None, label("b"): 1}
    state[label("a")] = change(state, label("c") if change is Grow else label("b"))
    encoder = encoder_type()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        encoder.__setstate__((state,))
    assert encoder.labels == {label("a"): 0}


class Append:
    """A code whose conversion appends to (or empties) the items() list."""

    def __init__(self, pairs, extra):
        self.pairs, self.extra = pairs, extra

    def __int__(self):
        if self.extra is None:
            self.pairs.clear()
        else:
            self.pairs.append(self.extra)
        return 0


@pytest.mark.parametrize("grows", [True, False], ids=["grows", "shrinks"])
def test_setstate_rereads_items_length(encoder_type, label, grows):
    pairs = []
    pairs += [(label("a"), Append(pairs, (label("b"), 2) if grows else None)), (label("c"), 1)]
    encoder = encoder_type()
    encoder.__setstate__((Items(lambda: pairs),))
    assert encoder.labels == ({label("a"): 0, label("c"): 1, label("b"): 2} if grows else {label("a"): 0})


# -- __setstate__: keys and codes ---------------------------------------------

KEY_TYPE_ERRORS = [
    (StringLabelEncoder, b"a", "Expected unicode, got bytes"),
    (StringLabelEncoder, MyStr("a"), "Expected unicode, got MyStr"),
    (StringLabelEncoder, np.str_("a"), "Expected unicode, got numpy.str_"),
    (StringLabelEncoder, 1, "Expected unicode, got int"),
    (BytesLabelEncoder, "a", "Expected bytes, got str"),
    (BytesLabelEncoder, bytearray(b"a"), "Expected bytes, got bytearray"),
    (BytesLabelEncoder, MyBytes(b"a"), "Expected bytes, got MyBytes"),
    (BytesLabelEncoder, np.bytes_(b"a"), "Expected bytes, got numpy.bytes_"),
    (BytesLabelEncoder, 1, "Expected bytes, got int"),
]


@pytest.mark.parametrize("encoder_type, key, message", KEY_TYPE_ERRORS)
def test_setstate_key_type(encoder_type, key, message, entries):
    if entries is ENTRY_PATHS["exact dict"] and type(key).__hash__ is None:
        pytest.skip("a dict cannot hold an unhashable key")
    good = "g" if encoder_type is StringLabelEncoder else b"g"  # a dict key apart from every bad one
    encoder = encoder_type()
    with pytest.raises(TypeError) as info:
        # The key type is tested before the code is read.
        encoder.__setstate__((entries([(good, 0), (key, object())]),))
    assert str(info.value) == message
    assert encoder.labels == {good: 0}


CODES = {
    "float": (2.9, 2),
    "negative float truncates": (-0.5, 0),
    "bool": (True, 1),
    "int subclass": (MyInt(2), 2),
    "__int__": (IntLike(2), 2),
    "numpy int": (np.int64(2), 2),
    "numpy float": (np.float64(1.9), 1),
}


@pytest.mark.parametrize("value, expected", CODES.values(), ids=CODES.keys())
def test_setstate_code_conversion(encoder_type, label, value, expected, entries):
    state = {label(f"w{i}"): i for i in range(expected)}
    state[label("x")] = value
    encoder = encoder_type()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        encoder.__setstate__((entries(state),))
    assert encoder.labels == {**{label(f"w{i}"): i for i in range(expected)}, label("x"): expected}


CODE_ERRORS = {
    "object": (object(), TypeError, "an integer is required"),
    "str": ("1", TypeError, "an integer is required"),
    "None": (None, TypeError, "an integer is required"),
    "__int__ float": (IntLike(1.0), TypeError, "__int__ returned non-int (type float)"),
    "__int__ str": (IntLike("1"), TypeError, "__int__ returned non-int (type str)"),
    "__int__ raises": (RaisingInt(), ZeroDivisionError, "no code"),
    "2**40": (2**40, OverflowError, "value too large to convert to int"),
    "-2**40": (-(2**40), OverflowError, "value too large to convert to int"),
    "2**31": (2**31, OverflowError, "value too large to convert to int"),
    "-2**31-1": (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    "2**64": (2**64, OverflowError, "value too large to convert to int"),
    "2**100": (2**100, OverflowError, "value too large to convert to int"),
    "__int__ 2**40": (IntLike(2**40), OverflowError, "value too large to convert to int"),
    "float 1e10": (1e10, OverflowError, "value too large to convert to int"),
    "int subclass 2**40": (MyInt(2**40), OverflowError, "value too large to convert to int"),
    "inf": (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    "nan": (float("nan"), ValueError, "cannot convert float NaN to integer"),
}


@pytest.mark.parametrize("value, error, message", CODE_ERRORS.values(), ids=CODE_ERRORS.keys())
def test_setstate_code_errors(encoder_type, label, value, error, message, entries):
    encoder = encoder_type()
    with pytest.raises(error) as info:
        encoder.__setstate__((entries({label("a"): 0, label("x"): value, label("b"): 1}),))
    assert str(info.value) == message
    assert encoder.labels == {label("a"): 0}  # no rollback while the codes stay dense


def test_setstate_int_subclass_from_int_warns(encoder_type, label):
    encoder = encoder_type()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        encoder.__setstate__(({label("a"): IntLike(MyInt(0))},))
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATION.format("MyInt"))]
    assert encoder.labels == {label("a"): 0}


def test_setstate_int_subclass_from_int_as_error(encoder_type, label):
    encoder = encoder_type()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            encoder.__setstate__(({label("a"): 0, label("b"): IntLike(MyInt(1))},))
    assert str(info.value) == DEPRECATION.format("MyInt")
    assert encoder.labels == {label("a"): 0}


class Readd:
    """A code whose conversion takes `key` out of the dict and puts it back: the dict keeps its size, and its
    iteration meets `key` again."""

    def __init__(self, mapping, key):
        self.mapping, self.key = mapping, key

    def __int__(self):
        self.mapping[self.key] = self.mapping.pop(self.key)
        return 1


def test_setstate_key_met_again_keeps_its_first_code(encoder_type, label):
    a, b = label("a"), label("b")
    state = {a: 0, b: None}
    state[b] = Readd(state, a)
    encoder = encoder_type()
    encoder.__setstate__((state,))
    assert list(state) == [b, a]  # a was read twice
    assert encoder.labels == {a: 0, b: 1}


def many_labels(label):
    """Enough labels for the index to be built past the caches' size, with every storage width."""
    words = [label(w) for w in WORDS] + [label(f"w{i}") for i in range(40_000)]
    if label("") == "":
        words += ["\ud800", "a\udfff"]  # lone surrogates
    else:
        words += [b"\xff\x00\x80", b"\xed\xa0\x80"]  # not UTF-8
    return words


@pytest.mark.parametrize("shuffled", [False, True], ids=["code order", "shuffled"])
def test_setstate_in_bulk_equals_learning(encoder_type, label, entries, shuffled):
    words = many_labels(label)
    learnt = fitted(encoder_type, words)
    pairs = list(learnt.labels.items())
    if shuffled:
        np.random.default_rng(21).shuffle(pairs)
    loaded = encoder_type()
    loaded.__setstate__((entries(dict(pairs)),))
    assert loaded.labels == learnt.labels
    assert list(loaded.labels) == list(learnt.labels)  # in the view's order, whatever the state's
    codes = learnt.transform(words)
    assert loaded.transform(words).tolist() == codes.tolist()
    learnt.finalize()
    loaded.finalize()
    assert loaded.inverse_transform(codes).tolist() == words
    loaded.partial_fit([label("new")])
    assert loaded.labels[label("new")] == len(words)


# Entries whose codes are exact ints are staged without running Python code;
# between them, codes that convert (bool, __int__, NumPy, float) and keys
# beyond ASCII. Each tail ends the state with one more entry.
MIXED_TAILS = {
    "none": [],
    "2**31 - 1": [("x", 2**31 - 1)],
    "2**31": [("x", 2**31)],
    "-(2**31)": [("x", -(2**31))],
    "-1": [("x", -1)],
    "None key": [(None, 9)],
    "float code": [("x", 9.5)],
}


@pytest.mark.parametrize("tail", MIXED_TAILS.values(), ids=MIXED_TAILS.keys())
def test_setstate_mixed_entries_equal_items_path(encoder_type, label, tail):
    words = ["a", "b", "c", "é", "日本", "d", "e", "\U0001f600", "f", "g"]
    codes = [0, True, IntLike(2), 3, np.int64(4), 5, 6.0, 7, MyInt(8), 9]
    pairs = [(label(w), code) for w, code in zip(words, codes)]
    pairs += [(None if key is None else label(key), code) for key, code in tail]

    def outcome(first_item):
        encoder = encoder_type()
        try:
            encoder.__setstate__((first_item,))
        except Exception as error:
            return encoder.labels, (type(error), str(error))
        return encoder.labels, None

    through_dict = outcome(dict(pairs))
    assert through_dict == outcome(Items(lambda: pairs))
    if not tail:
        assert through_dict == ({label(w): i for i, w in enumerate(words)}, None)


# -- __setstate__ on an encoder that has labels --------------------------------


def test_setstate_merges(encoder_type, label, entries):
    a, b, c, d = (label(w) for w in "abcd")
    encoder = fitted(encoder_type, [a, b])
    encoder.finalize()
    # Known labels keep their code, whatever the state says for them.
    merged = {b: 0, c: 2, a: -1, d: 3}
    encoder.__setstate__((entries(merged),))
    assert encoder.labels == {a: 0, b: 1, c: 2, d: 3}
    assert list(encoder.classes) == [a, b]  # untouched until finalize
    encoder.__setstate__((entries(merged),))  # again: nothing changes
    assert encoder.labels == {a: 0, b: 1, c: 2, d: 3}
    assert encoder.inverse_transform(np.array([3, 0], dtype=np.uintp)).tolist() == [d, a]
    encoder.finalize()
    assert list(encoder.classes) == [a, b, c, d]
    encoder.partial_fit([label("e")])
    assert encoder.labels[label("e")] == 4


def test_setstate_merges_a_restored_state(encoder_type, label):
    source = fitted(encoder_type, [label(w) for w in ["x", "y"]])
    target = fitted(encoder_type, [label(w) for w in ["x", "y", "z"]])
    target.__setstate__(source.__getstate__())
    assert target.labels == {label("x"): 0, label("y"): 1, label("z"): 2}


def test_setstate_references(entries):
    key = "".join(["ref", "count"])
    base = sys.getrefcount(key)
    encoder = StringLabelEncoder()
    with pytest.raises(ValueError):
        encoder.__setstate__((entries({key: 1}),))  # refused: the label is dropped again
    assert sys.getrefcount(key) == base
    encoder.__setstate__((entries({key: 0}),))
    assert sys.getrefcount(key) == base + 1
    encoder.__setstate__((entries({key: 3}),))  # known: the pair is dropped
    assert sys.getrefcount(key) == base + 1
    del encoder
    assert sys.getrefcount(key) == base


# -- hostile states, each in its own interpreter --------------------------------

HOSTILE_SCRIPT = """
import json
import numpy as np
from brantel.tarvik import {kind}

L = (lambda s: s) if {kind}.__name__ == "StringLabelEncoder" else (lambda s: s.encode())
encoder = {kind}()
encoder.partial_fit([L(w) for w in {known!r}])
encoder.finalize()
classes_before = list(encoder.classes)
def through(state):  # the same entries through items(), on the path that looks each key up
    if {through_items} and type(state) is tuple and state and type(state[0]) is dict:
        entries = list(state[0].items())
        return (type("Items", (), {{"items": lambda self: entries}})(),) + state[1:]
    return state

try:
    encoder.__setstate__(through({state}))
except Exception as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = None

expected = {{L(w): code for w, code in {expected!r}.items()}}
assert encoder.labels == expected, encoder.labels
assert list(encoder.classes) == classes_before, encoder.classes
order = sorted(expected, key=expected.get)
n = len(order)
if n:  # an empty result is refused by design
    assert encoder.inverse_transform(np.arange(n, dtype=np.uintp)).tolist() == order
for code in (n, n + 1, 2**64 - 1):
    try:
        encoder.inverse_transform(np.array([code], dtype=np.uintp))
    except IndexError:
        pass
    else:
        raise AssertionError(f"decoded code {{code}}, which no label has")
encoder.finalize()
assert list(encoder.classes) == order, encoder.classes
if n:
    assert encoder.transform(order).tolist() == list(range(n))
encoder.partial_fit([L("new")])
assert encoder.labels[L("new")] == n
encoder.finalize()
assert list(encoder.classes) == order + [L("new")]
assert encoder.inverse_transform(np.array([n], dtype=np.uintp)).tolist() == [L("new")]
print(json.dumps(outcome))
"""

NONE_KEY = {
    "StringLabelEncoder": "Expected unicode, got NoneType",
    "BytesLabelEncoder": "expected bytes, NoneType found",
}
OUT_OF_RANGE = "invalid state: code {} is out of range for {} labels"
SHARED = "invalid state: code {} belongs to more than one label"

# id: (labels known before, state expression, (error, message) or None, labels after)
HOSTILE_STATES = {
    "empty tuple": ([], "()", ("IndexError", "tuple index out of range"), {}),
    "empty list": (["a"], "[]", ("IndexError", "list index out of range"), {"a": 0}),
    "None key": ([], "({None: 0},)", ("TypeError", NONE_KEY), {}),
    "None key after an entry": (["a"], "({L('b'): 1, None: 2},)", ("TypeError", NONE_KEY), {"a": 0, "b": 1}),
    "None key, bad code": ([], "({None: object()},)", ("TypeError", "an integer is required"), {}),
    "negative code": ([], "({L('a'): -1},)", ("ValueError", OUT_OF_RANGE.format(-1, 1)), {}),
    "most negative code": (
        ["a"],
        "({L('b'): 1, L('c'): -2**31},)",
        ("ValueError", OUT_OF_RANGE.format(-(2**31), 3)),
        {"a": 0},
    ),
    "code n": ([], "({L('a'): 1},)", ("ValueError", OUT_OF_RANGE.format(1, 1)), {}),
    "largest code": (
        [],
        "({L('a'): 0, L('b'): 2**31 - 1},)",
        ("ValueError", OUT_OF_RANGE.format(2**31 - 1, 2)),
        {},
    ),
    "code past the known labels": (
        ["a", "b"],
        "({L('c'): 5},)",
        ("ValueError", OUT_OF_RANGE.format(5, 3)),
        {"a": 0, "b": 1},
    ),
    "one code, two labels": ([], "({L('a'): 1, L('b'): 1},)", ("ValueError", SHARED.format(1)), {}),
    "code of a known label": (["a", "b"], "({L('c'): 1},)", ("ValueError", SHARED.format(1)), {"a": 0, "b": 1}),
    "code of a known label, dense before": (
        ["a"],
        "({L('b'): 1, L('c'): 0, L('d'): 2},)",
        ("ValueError", SHARED.format(0)),
        {"a": 0},
    ),
    "code of a known label, gap before": (
        ["a"],
        "({L('b'): 2, L('c'): 0},)",
        ("ValueError", SHARED.format(0)),
        {"a": 0},
    ),
    "entry error, gap before": (
        ["a"],
        "({L('b'): 2, L('c'): object()},)",
        ("TypeError", "an integer is required"),
        {"a": 0},
    ),
    "gap through items()": (
        [],
        "(type('M', (), {'items': lambda self: iter([(L('a'), 0), (L('b'), 3)])})(),)",
        ("ValueError", OUT_OF_RANGE.format(3, 2)),
        {},
    ),
    "gap filled later": ([], "({L('b'): 1, L('a'): 0},)", None, {"a": 0, "b": 1}),
    "known label, hostile code": (["a"], "({L('a'): -1, L('b'): 1},)", None, {"a": 0, "b": 1}),
}


@pytest.mark.parametrize("through_items", [False, True], ids=["exact dict", "items()"])
@pytest.mark.parametrize("known, state, outcome, after", HOSTILE_STATES.values(), ids=HOSTILE_STATES.keys())
def test_hostile_state(python, encoder_type, known, state, outcome, after, through_items):
    kind = encoder_type.__name__
    script = HOSTILE_SCRIPT.format(kind=kind, known=known, state=state, expected=after, through_items=through_items)
    result = python(script)
    if outcome is not None:
        error, message = outcome
        outcome = [error, message[kind] if isinstance(message, dict) else message]
    assert json.loads(result.stdout.splitlines()[-1]) == outcome


# -- the pickling stubs ----------------------------------------------------------


@pytest.mark.parametrize(
    "call, member",
    [
        (lambda e: e._reduce_stub(), "_reduce_stub"),
        (lambda e: e._setstate_stub(None), "_setstate_stub"),
        (lambda e: e._setstate_stub(state=({},)), "_setstate_stub"),
    ],
)
def test_pickling_stubs(encoder_type, label, call, member):
    encoder = fitted(encoder_type, [label("a")])
    with pytest.raises(TypeError) as info:
        call(encoder)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    assert entry_names(info)[-1] == f"brantel.tarvik.{encoder_type.__name__}.{member}"
    assert encoder.labels == {label("a"): 0}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e._reduce_stub(1), "_reduce_stub() takes exactly 0 positional arguments (1 given)"),
        (lambda e: e._setstate_stub(), "_setstate_stub() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_pickling_stubs_bind_first(encoder_type, call, message):
    with pytest.raises(TypeError) as info:
        call(encoder_type())
    assert str(info.value) == message


def test_labels_learnt_while_the_state_is_read_are_kept(encoder_type, label):
    encoder = encoder_type()
    encoder.fit([label("a")])

    class Code:
        def __int__(self):
            encoder.partial_fit([label("r")])  # learnt mid-call: code 1
            return 2

    encoder.__setstate__(({label("x"): Code()},))
    assert encoder.labels == {label("a"): 0, label("r"): 1, label("x"): 2}
    # A refused state drops only what it brought, never what was learnt meanwhile.
    with pytest.raises(ValueError) as refused:
        encoder.__setstate__(({label("y"): 3, label("z"): 1},))
    assert str(refused.value) == "invalid state: code 1 belongs to more than one label"
    assert encoder.labels == {label("a"): 0, label("r"): 1, label("x"): 2}


@pytest.mark.parametrize("cls, labels", [(StringLabelEncoder, ["a", "b", "c"]), (BytesLabelEncoder, [b"a", b"b", b"c"])])
def test_no_state_is_written_that_its_codes_cannot_hold(cls, labels):
    """A state's codes are signed 32-bit: at most 2**31 labels (codes 0 to 2**31 - 1). The limit is
    lowered here so that the refusal is seen without 2**31 labels."""
    encoder = cls()
    encoder.partial_fit(labels)
    before = kernels.state_label_limit(2)
    try:
        assert before == 2**31
        message = f"^cannot pickle {cls.__name__} of 3 labels: a state's codes are signed 32-bit ints, so it holds at most 2 labels$"
        for write in (pickle.dumps, copy.copy, lambda encoder: encoder.__getstate__()):
            with pytest.raises(OverflowError, match=message):
                write(encoder)
        kernels.state_label_limit(3)  # as many labels as the limit: written
        assert pickle.loads(pickle.dumps(encoder)).transform(labels).tolist() == [0, 1, 2]
    finally:
        kernels.state_label_limit(before)
