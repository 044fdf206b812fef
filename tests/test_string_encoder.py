"""StringLabelEncoder: learning, encoding, decoding, views, reference counts
and the hostile inputs that a hash table of str objects has to survive."""

from __future__ import annotations

import sys
import textwrap

import numpy as np
import pytest

from brantel.tarvik import StringLabelEncoder

# Prepended to every script that runs in a fresh interpreter.
PRELUDE = "import sys\nimport numpy as np\nfrom brantel.tarvik import StringLabelEncoder\n"


def run_script(python, body: str):
    return python(PRELUDE + textwrap.dedent(body))


def entry_names(excinfo) -> list[str]:
    """The function names of the traceback entries of a caught exception."""
    names = []
    tb = excinfo.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def codes(*values: int) -> np.ndarray:
    return np.array(values, dtype=np.uint64)


def learnt(*labels: str) -> StringLabelEncoder:
    enc = StringLabelEncoder()
    enc.partial_fit(list(labels))
    return enc


def narrow_copy(s: str) -> str:
    """A distinct object with the characters of s, made through a wider string."""
    return (s + "\U0010ffff")[:-1]


class Label(str):
    """A str subclass that changes nothing."""


# ---------------------------------------------------------------------------
# learning


def test_codes_are_dense_in_order_of_first_sight():
    enc = StringLabelEncoder()
    assert enc.partial_fit(["b", "a", "b"]) is None
    assert enc.labels == {"b": 0, "a": 1}
    assert enc.partial_fit(["c", "a"]) is None
    assert enc.fit(["d", "b"]) is None  # fit accumulates, it does not start over
    assert enc.partial_fit(seq=("e",)) is None
    assert enc.fit(seq=[]) is None
    assert enc.labels == {"b": 0, "a": 1, "c": 2, "d": 3, "e": 4}
    assert enc.transform(["e", "d", "c", "b", "a"]).tolist() == [4, 3, 2, 0, 1]


class _StopHere(StopIteration):
    pass


class _Countdown:
    """An iterator that ends with a subclass of StopIteration."""

    def __init__(self, items):
        self._items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self._items:
            raise _StopHere
        return self._items.pop(0)


class _ListWithOwnIter(list):
    def __iter__(self):
        return iter(["z", "y"])


@pytest.mark.parametrize(
    ("make_seq", "expected"),
    [
        (lambda: "abc", {"a": 0, "b": 1, "c": 2}),
        (lambda: (s for s in ["q", "p", "q"]), {"q": 0, "p": 1}),
        (lambda: ("t", "u", "t"), {"t": 0, "u": 1}),
        (lambda: {"k": 1, "j": 2}, {"k": 0, "j": 1}),
        (lambda: _Countdown(["m", "n"]), {"m": 0, "n": 1}),
        (lambda: _ListWithOwnIter(["a"]), {"z": 0, "y": 1}),
        (lambda: [], {}),
        (lambda: iter(()), {}),
    ],
    ids=["str", "generator", "tuple", "dict", "stopiteration-subclass", "list-subclass", "empty-list", "empty-iter"],
)
def test_partial_fit_walks_any_iterable(make_seq, expected):
    enc = StringLabelEncoder()
    enc.partial_fit(make_seq())
    assert enc.labels == expected


@pytest.mark.parametrize(
    ("seq", "message"),
    [
        (None, "'NoneType' object is not iterable"),
        (1, "'int' object is not iterable"),
        (object(), "'object' object is not iterable"),
    ],
)
def test_partial_fit_refuses_non_iterables(seq, message):
    enc = StringLabelEncoder()
    with pytest.raises(TypeError) as excinfo:
        enc.partial_fit(seq)
    assert str(excinfo.value) == message
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.partial_fit"
    assert enc.labels == {}


def test_partial_fit_passes_on_an_iterator_failure_and_keeps_earlier_items():
    def items():
        yield "a"
        yield "b"
        raise KeyError("boom")

    enc = StringLabelEncoder()
    with pytest.raises(KeyError) as excinfo:
        enc.partial_fit(items())
    assert "brantel.tarvik.StringLabelEncoder.partial_fit" in entry_names(excinfo)
    assert enc.labels == {"a": 0, "b": 1}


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


WRONG_ITEMS = [
    (1, "int"),
    (1.5, "float"),
    (None, "NoneType"),
    (b"x", "bytes"),
    (bytearray(b"x"), "bytearray"),
    (np.int64(1), "int64"),
    (_OddlyNamed(), "Shown"),
    (_Renamed(), "Renamed"),
    (_Outer.Inner(), "Inner"),
    (_ObjectNamed(), "via-format"),
    (_IntNamed(), "42"),
]
WRONG_ITEM_IDS = [shown for _, shown in WRONG_ITEMS]


@pytest.mark.parametrize(("item", "shown"), WRONG_ITEMS, ids=WRONG_ITEM_IDS)
def test_partial_fit_refuses_a_non_str_item_and_keeps_earlier_items(item, shown):
    enc = StringLabelEncoder()
    with pytest.raises(TypeError) as excinfo:
        enc.partial_fit(["x", item, "y"])
    assert str(excinfo.value) == f"expected str, {shown} found"
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.partial_fit"
    assert enc.labels == {"x": 0}


@pytest.mark.parametrize(("item", "shown"), WRONG_ITEMS, ids=WRONG_ITEM_IDS)
def test_transform_refuses_a_non_str_item(item, shown):
    enc = learnt("x", "y")
    with pytest.raises(TypeError) as excinfo:
        enc.transform(["x", item])
    assert str(excinfo.value) == f"expected str, {shown} found"
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.transform"


def test_a_failing_type_name_lookup_is_passed_on():
    class Nameless(type):
        @property
        def __name__(cls):
            raise LookupError("no name")

    class Item(metaclass=Nameless):
        pass

    enc = StringLabelEncoder()
    with pytest.raises(LookupError, match="^no name$"):
        enc.partial_fit(["x", Item()])
    assert enc.labels == {"x": 0}


def test_fit_calls_partial_fit_through_attribute_lookup():
    class Recording(StringLabelEncoder):
        def partial_fit(self, seq):
            calls.append(seq)
            super().partial_fit(reversed(seq))
            return "ignored"

    calls = []
    enc = Recording()
    words = ["a", "b"]
    assert enc.fit(words) is None
    assert enc.fit(seq=["c"]) is None
    assert calls == [words, ["c"]] and calls[0] is words
    assert enc.labels == {"b": 0, "a": 1, "c": 2}


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda enc: StringLabelEncoder(1), "__init__() takes exactly 0 positional arguments (1 given)"),
        (lambda enc: StringLabelEncoder(x=1), "__init__() got an unexpected keyword argument 'x'"),
        (lambda enc: StringLabelEncoder(a=1, b=2), "__init__() got an unexpected keyword argument 'b'"),
        (lambda enc: enc.finalize(1), "finalize() takes exactly 0 positional arguments (1 given)"),
        (lambda enc: enc.finalize(x=1), "finalize() got an unexpected keyword argument 'x'"),
        (lambda enc: enc.partial_fit(), "partial_fit() takes exactly 1 positional argument (0 given)"),
        (lambda enc: enc.transform(["a"], seq=["a"]), "transform() got multiple values for keyword argument 'seq'"),
    ],
)
def test_argument_refusals(call, message):
    enc = learnt("a")
    with pytest.raises(TypeError) as excinfo:
        call(enc)
    assert str(excinfo.value) == message
    assert enc.labels == {"a": 0}


# ---------------------------------------------------------------------------
# str subclasses and the characters of a label


@pytest.mark.parametrize(
    ("make_first", "make_second"),
    [(Label, str), (str, Label), (np.str_, str), (Label, np.str_)],
    ids=["subclass-first", "plain-first", "numpy-first", "subclass-then-numpy"],
)
def test_first_object_seen_is_the_label_kept(make_first, make_second):
    first = make_first("".join(["ka", "ppa"]))
    second = make_second("".join(["ka", "ppa"]))
    assert first is not second
    enc = StringLabelEncoder()
    enc.partial_fit([first])
    enc.partial_fit([second, second])
    (key,) = enc.labels
    assert key is first
    assert enc.transform([second, first]).tolist() == [0, 0]
    decoded = enc.inverse_transform(enc.transform([second]))
    assert decoded[0] is first
    assert enc.classes[0] is first


LABEL_GROUPS = {
    "one-byte": ["e", "é", "ée", "eé", "ÿ"],
    "two-byte": ["αβ", "αγ", "βα", "α"],
    "four-byte": ["😀😁", "😀😂", "😀", "😁😀"],
    "embedded-nul": ["a\x00b", "a\x00c", "a", "a\x00", "\x00"],
    # The same 4 bytes of character data, so the same hash, in all three kinds.
    "same-bytes-other-kind": ["\x00\x01\x01\x00", "\u0100\x01", "\U00010100"],
    "same-byte-length": ["abcd", "αβ", "😀"],
    "empty": ["", " ", "\x00\x00"],
    "lone-surrogates": ["\ud800", "\udfff", "\ud800\udfff"],
}


@pytest.mark.parametrize("group", LABEL_GROUPS.values(), ids=LABEL_GROUPS.keys())
def test_labels_are_matched_by_their_characters(group):
    enc = StringLabelEncoder()
    enc.partial_fit(group)
    assert enc.labels == {label: code for code, label in enumerate(group)}
    copies = [narrow_copy(label) for label in reversed(group)]
    enc.partial_fit(copies)  # equal characters: nothing new
    assert len(enc.labels) == len(group)
    encoded = enc.transform(copies)
    assert encoded.tolist() == list(reversed(range(len(group))))
    decoded = enc.inverse_transform(encoded)
    assert all(got is want for got, want in zip(decoded, reversed(group)))


def test_many_labels_keep_their_codes_as_the_table_grows():
    words = [f"w{i}-é" if i % 3 else f"w{i}-😀" for i in range(20000)]
    enc = StringLabelEncoder()
    enc.partial_fit(words)
    enc.partial_fit(words[::-1])
    assert enc.transform([narrow_copy(w) for w in words]).tolist() == list(range(len(words)))
    enc.finalize()
    assert list(enc.classes) == words


# ---------------------------------------------------------------------------
# finalize and the views


def _is_empty_classes(array) -> bool:
    return isinstance(array, np.ndarray) and array.dtype == np.float64 and array.shape == (0,)


def test_finalize_builds_classes_from_labels():
    enc = StringLabelEncoder()
    assert enc.finalize() is None
    assert _is_empty_classes(enc.classes)
    assert enc.labels == {}

    enc.partial_fit(["b", "a"])
    assert _is_empty_classes(enc.classes)  # learning alone does not build them
    enc.finalize()
    classes = enc.classes
    assert isinstance(classes, np.ndarray) and classes.dtype == object and classes.shape == (2,)
    assert classes.tolist() == ["b", "a"]
    keys = {code: key for key, code in enc.labels.items()}
    assert all(classes[code] is keys[code] for code in keys)

    enc.finalize()
    assert enc.classes.tolist() == ["b", "a"]
    assert all(enc.classes[code] is keys[code] for code in keys)

    enc.partial_fit(["c", "a"])
    assert len(enc.labels) == 3
    assert enc.classes.tolist() == ["b", "a"]  # one short until the next finalize
    enc.finalize()
    assert enc.classes.tolist() == ["b", "a", "c"]


def test_views_are_new_containers_on_every_read():
    enc = learnt("b", "a")
    enc.finalize()
    first, second = enc.labels, enc.labels
    assert first is not second and first == second == {"b": 0, "a": 1}
    first["z"] = 9
    del first["b"]
    assert second == {"b": 0, "a": 1} == enc.labels

    classes = enc.classes
    assert classes is not enc.classes
    classes[0] = "replaced"
    assert enc.classes.tolist() == ["b", "a"]
    assert enc.inverse_transform(codes(0)).tolist() == ["b"]


@pytest.mark.parametrize("name", ["labels", "classes"])
@pytest.mark.parametrize("action", ["set", "delete"])
def test_views_are_read_only(name, action):
    enc = learnt("a")
    with pytest.raises(AttributeError) as excinfo:
        if action == "set":
            setattr(enc, name, {})
        else:
            delattr(enc, name)
    assert str(excinfo.value) == f"attribute '{name}' of 'brantel.tarvik.StringLabelEncoder' objects is not writable"
    assert enc.labels == {"a": 0}


# ---------------------------------------------------------------------------
# transform


def test_transform_returns_uint64_codes_without_finalize():
    enc = learnt("b", "a")
    result = enc.transform(["a", "b", "a"])
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.uint64 and result.shape == (3,) and result.flags.writeable
    assert result.tolist() == [1, 0, 1]
    assert enc.transform(("b",)).tolist() == [0]
    assert enc.transform("ab").tolist() == [1, 0]  # a str is a sized iterable of characters
    assert enc.transform([Label("a"), np.str_("b")]).tolist() == [1, 0]
    assert enc.transform(seq=["b"]).tolist() == [0]
    assert _is_empty_classes(enc.classes)  # transform never finalizes


@pytest.mark.parametrize("seq", [["zz"], ["a", "zz"], ("b", "a", "ab")], ids=["alone", "after-known", "tuple"])
def test_transform_refuses_an_unknown_label(seq):
    enc = learnt("b", "a")
    with pytest.raises(IndexError) as excinfo:
        enc.transform(seq)
    assert str(excinfo.value) == "_Map_base::at"
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.transform"
    assert enc.labels == {"b": 0, "a": 1}
    with pytest.raises(IndexError, match="^_Map_base::at$"):
        StringLabelEncoder().transform(["a"])


@pytest.mark.parametrize(
    ("seq", "error", "message"),
    [
        ([], ValueError, "Invalid shape in axis 0: 0."),
        ((), ValueError, "Invalid shape in axis 0: 0."),
        ("", ValueError, "Invalid shape in axis 0: 0."),
        ((s for s in ["a"]), TypeError, "object of type 'generator' has no len()"),
        (iter(["a"]), TypeError, "object of type 'list_iterator' has no len()"),
        (None, TypeError, "object of type 'NoneType' has no len()"),
        (5, TypeError, "object of type 'int' has no len()"),
    ],
    ids=["empty-list", "empty-tuple", "empty-str", "generator", "iterator", "None", "int"],
)
def test_transform_refuses_empty_and_unsized_input(seq, error, message):
    enc = learnt("a")
    with pytest.raises(error) as excinfo:
        enc.transform(seq)
    assert str(excinfo.value) == message
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.transform"


def test_transform_checks_the_length_against_the_walk(python):
    run_script(
        python,
        """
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

        enc = StringLabelEncoder()
        enc.partial_fit(["a", "b"])
        for seq, message in [
            (Lying(1, ["a", "b", "a"]), "seq yielded more items than its length (1)"),
            (ShortList(["a", "b"]), "seq yielded more items than its length (1)"),
            (Lying(3, ["a"]), "seq yielded 1 items, fewer than its length (3)"),
            (Lying(4, []), "seq yielded 0 items, fewer than its length (4)"),
        ]:
            try:
                enc.transform(seq)
            except RuntimeError as e:
                assert str(e) == message, (str(e), message)
            else:
                raise AssertionError(f"no error for {message!r}")
        assert enc.transform(Lying(2, ["b", "a"])).tolist() == [1, 0]

        empty = Lying(0, ["a"])
        try:
            enc.transform(empty)
        except ValueError as e:
            assert str(e) == "Invalid shape in axis 0: 0."
        else:
            raise AssertionError("no error for a length of 0")
        assert not empty.iterated
        assert enc.labels == {"a": 0, "b": 1}
        """,
    )


# ---------------------------------------------------------------------------
# inverse_transform


def test_inverse_transform_returns_the_encoders_own_objects():
    words = ["".join(["w", str(i)]) for i in range(4)]
    enc = StringLabelEncoder()
    enc.partial_fit(words)
    seq = [narrow_copy(words[i]) for i in [2, 0, 3, 3, 1]]
    decoded = enc.inverse_transform(enc.transform(seq))
    assert isinstance(decoded, np.ndarray) and decoded.dtype == object and decoded.shape == (5,)
    assert [id(x) for x in decoded] == [id(words[i]) for i in [2, 0, 3, 3, 1]]
    assert enc.inverse_transform(seq=codes(1)).tolist() == ["w1"]
    # A writable, contiguous size_t buffer of another exporter is accepted too.
    assert enc.inverse_transform(memoryview(bytearray(codes(3, 0).tobytes())).cast("Q")).tolist() == ["w3", "w0"]


@pytest.fixture
def counting_type():
    """A subclass that counts the calls of its finalize (then runs the real one)."""

    class Counting(StringLabelEncoder):
        calls = 0

        def finalize(self):
            type(self).calls += 1
            return super().finalize()

    return Counting


def test_inverse_transform_finalizes_a_never_finalized_encoder(counting_type):
    Counting = counting_type
    enc = Counting()
    enc.partial_fit(["b", "a"])
    assert enc.inverse_transform(codes(1, 0)).tolist() == ["a", "b"]
    assert Counting.calls == 1
    assert enc.classes.tolist() == ["b", "a"]
    enc.inverse_transform(codes(0))
    assert Counting.calls == 1  # built already: not again


@pytest.mark.parametrize("empty", [None, codes()], ids=["None", "empty-array"])
def test_inverse_transform_of_nothing_is_refused_after_finalizing(empty, counting_type):
    Counting = counting_type
    enc = Counting()
    with pytest.raises(ValueError, match=r"^Invalid shape in axis 0: 0\.$"):
        enc.inverse_transform(empty)
    assert Counting.calls == 0  # nothing learnt: nothing to finalize
    enc.partial_fit(["b", "a"])
    with pytest.raises(ValueError, match=r"^Invalid shape in axis 0: 0\.$") as excinfo:
        enc.inverse_transform(empty)
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.inverse_transform"
    assert Counting.calls == 1
    assert enc.classes.tolist() == ["b", "a"]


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
        (lambda: np.zeros(2), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'double'"),
        (lambda: np.zeros(2, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'long'"),
        (lambda: np.zeros(2, dtype=np.uint32), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned int'"),
        (lambda: np.zeros(2, dtype=np.uint8), ValueError,
         "Buffer dtype mismatch, expected 'size_t' but got 'unsigned char'"),
        (_read_only, ValueError, "buffer source array is read-only"),
        (lambda: codes(0, 0, 1, 1)[::2], ValueError, "ndarray is not C-contiguous"),
    ],
    ids=["list", "int", "2-d", "float64", "int64", "uint32", "uint8", "read-only", "strided"],
)
def test_inverse_transform_refuses_other_buffers(make_arg, error, message):
    enc = learnt("a", "b")
    with pytest.raises(error) as excinfo:
        enc.inverse_transform(make_arg())
    assert str(excinfo.value) == message
    assert entry_names(excinfo)[-1] == "brantel.tarvik.StringLabelEncoder.inverse_transform"


def test_inverse_transform_of_codes_past_classes(python):
    run_script(
        python,
        """
        def refused(enc, array, message):
            try:
                enc.inverse_transform(np.array(array, dtype=np.uint64))
            except IndexError as e:
                assert str(e) == message, (str(e), message)
                tb = e.__traceback__
                while tb.tb_next is not None:
                    tb = tb.tb_next
                assert tb.tb_frame.f_code.co_name == "brantel.tarvik.StringLabelEncoder.inverse_transform"
            else:
                raise AssertionError(f"no error, expected {message!r}")

        # Nothing learnt: no code is known.
        enc = StringLabelEncoder()
        refused(enc, [0], "code 0 is out of range for an encoder with 0 labels")
        refused(enc, [2**64 - 1], "code 18446744073709551615 is out of range for an encoder with 0 labels")

        # A code that no label has, after a good one.
        enc.partial_fit(["a", "b"])
        refused(enc, [0, 2], "code 2 is out of range for an encoder with 2 labels")
        refused(enc, [1, 2**63], "code 9223372036854775808 is out of range for an encoder with 2 labels")
        assert enc.classes.tolist() == ["a", "b"]  # the automatic finalize stays

        # Codes learnt after the last finalize: one rebuild through finalize, then decoded.
        class Counting(StringLabelEncoder):
            calls = 0
            def finalize(self):
                type(self).calls += 1
                return super().finalize()

        enc = Counting()
        enc.partial_fit(["a"])
        enc.finalize()
        enc.partial_fit(["b", "c"])
        assert enc.inverse_transform(np.array([2, 1, 2, 0], dtype=np.uint64)).tolist() == ["c", "b", "c", "a"]
        assert Counting.calls == 2
        assert enc.classes.tolist() == ["a", "b", "c"]
        enc.partial_fit(["d"])
        refused(enc, [3, 4], "code 4 is out of range for an encoder with 4 labels")
        assert Counting.calls == 3
        assert enc.classes.tolist() == ["a", "b", "c", "d"]

        # A finalize that builds nothing is called once per call, then the code is refused.
        class Lazy(StringLabelEncoder):
            calls = 0
            def finalize(self):
                type(self).calls += 1

        lazy = Lazy()
        lazy.partial_fit(["a"])
        StringLabelEncoder.finalize(lazy)
        lazy.partial_fit(["b"])
        refused(lazy, [1, 1, 0], "code 1 is not in classes (length 1): finalize() did not rebuild it")
        assert Lazy.calls == 1
        assert lazy.inverse_transform(np.array([0], dtype=np.uint64)).tolist() == ["a"]
        assert Lazy.calls == 1

        # A failing finalize ends the call with its exception.
        class Failing(StringLabelEncoder):
            def finalize(self):
                raise OSError("no finalize")

        failing = Failing()
        failing.partial_fit(["a"])
        try:
            failing.inverse_transform(np.array([0], dtype=np.uint64))
        except OSError as e:
            assert str(e) == "no finalize"
        else:
            raise AssertionError("finalize was not called")

        # Whether it is refused on loading or not, a state whose codes leave a
        # gap never makes classes or decoding read an empty element.
        gapped = StringLabelEncoder()
        try:
            gapped.__setstate__(({"a": 0, "b": 5}, None))
        except ValueError:
            pass
        gapped.finalize()
        classes = gapped.classes
        assert all(c is None or isinstance(c, str) for c in classes), classes
        for code in range(len(gapped.labels) + 2):
            try:
                gapped.inverse_transform(np.array([code], dtype=np.uint64))
            except IndexError:
                pass
        """,
    )


# ---------------------------------------------------------------------------
# reference counts


@pytest.mark.parametrize("make", [str, Label], ids=["str", "subclass"])
def test_reference_counts_of_labels(make):
    first = make("".join(["alp", "ha"]))
    again = make("".join(["alp", "ha"]))
    other = make(f"beta-{len(first)}")
    assert first is not again

    def counts():
        return [sys.getrefcount(first), sys.getrefcount(again), sys.getrefcount(other)]

    start = counts()

    def held():
        return [now - then for now, then in zip(counts(), start)]

    enc = StringLabelEncoder()
    enc.partial_fit([first, other])
    assert held() == [1, 0, 1]
    enc.partial_fit([again, again, first])  # equal characters: the first object stays
    enc.fit((again,))
    assert held() == [1, 0, 1]
    enc.transform([again, other, first])
    with pytest.raises(IndexError):
        enc.transform([again, "".join(["un", "known"])])
    with pytest.raises(TypeError):
        enc.partial_fit([again, other, 7])
    assert held() == [1, 0, 1]

    enc.finalize()  # the code -> label table shares the vocabulary's references
    assert held() == [1, 0, 1]
    enc.finalize()
    assert held() == [1, 0, 1]
    enc.partial_fit([f"filler-{i}" for i in range(100)])
    enc.finalize()  # classes grows
    assert held() == [1, 0, 1]

    decoded = enc.inverse_transform(codes(0, 0, 1))
    assert held() == [3, 0, 2]
    del decoded
    assert held() == [1, 0, 1]
    with pytest.raises(IndexError):
        enc.inverse_transform(codes(0, 1, 10**6))
    assert held() == [1, 0, 1]

    labels, classes = enc.labels, enc.classes
    assert held() == [3, 0, 3]
    del labels, classes
    assert held() == [1, 0, 1]

    del enc  # not tracked by the collector: released at once
    assert held() == [0, 0, 0]


# ---------------------------------------------------------------------------
# hostile str subclasses and re-entrant callers


def test_overridden_hash_and_eq_never_run_inside_the_table(python):
    run_script(
        python,
        """
        calls = []

        class RaisingHash(str):
            def __hash__(self):
                calls.append("hash")
                raise ZeroDivisionError("hash")

        class CallbackHash(str):
            def __hash__(self):
                calls.append("hash")
                enc.partial_fit(more)  # enough to make the table grow
                return 0

        class ConstantHash(str):
            def __hash__(self):
                calls.append("hash")
                return 0

        class AlwaysEqual(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                calls.append("eq")
                return True

        class NeverEqual(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                calls.append("eq")
                return False

        class RaisingEqual(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                calls.append("eq")
                raise ZeroDivisionError("eq")

        more = [f"from-hash-{i}" for i in range(3000)]
        kinds = [RaisingHash, CallbackHash, ConstantHash, AlwaysEqual, NeverEqual, RaisingEqual]
        for cls in kinds:
            words = [f"w{i}-{'é' if i % 2 else 'α'}" for i in range(1500)]
            hostile = [cls(w) for w in words]
            enc = StringLabelEncoder()
            # Even positions are first seen as the subclass, odd ones as str.
            enc.partial_fit(hostile[::2])
            enc.partial_fit(words)
            enc.partial_fit(hostile)
            enc.partial_fit(hostile[::-1])
            order = words[::2] + words[1::2]
            expected = [order.index(w) for w in words]
            assert enc.transform(hostile).tolist() == expected, cls
            assert enc.transform(words).tolist() == expected, cls
            enc.finalize()
            decoded = enc.inverse_transform(enc.transform(words))
            for i, got in enumerate(decoded):
                kept = hostile[i] if i % 2 == 0 else words[i]
                assert got is kept, (cls, i)
            assert [type(c) for c in enc.classes] == [cls] * 750 + [str] * 750, cls
            assert calls == [], (cls, calls[:5])
            assert sys.exc_info()[0] is None

            # The labels view is a dict: building it hashes the keys.
            if cls is RaisingHash:
                try:
                    enc.labels
                except ZeroDivisionError as e:
                    tb = e.__traceback__
                    names = []
                    while tb is not None:
                        names.append(tb.tb_frame.f_code.co_name)
                        tb = tb.tb_next
                    assert "brantel.tarvik.StringLabelEncoder.labels.__get__" in names, names
                else:
                    raise AssertionError("the raising __hash__ did not surface")
            else:
                view = enc.labels
                assert sorted(view.values()) == list(range(len(view)))
                assert len(view) == 1500
            if cls is CallbackHash:
                assert enc.transform([more[0], more[-1]]).tolist() == [1500, 4499]
                assert sorted(enc.labels.values()) == list(range(4500))
            calls.clear()
            assert enc.transform(words).tolist() == expected, cls
            assert calls == []
        """,
    )


def test_walks_may_call_back_into_the_same_encoder(python):
    run_script(
        python,
        """
        enc = StringLabelEncoder()
        seen = {}

        def items():
            yield "a"
            enc.partial_fit(["b", "a"])
            enc.finalize()
            seen["classes"] = enc.classes.tolist()
            yield "c"
            seen["codes"] = enc.transform(["a", "b", "c"]).tolist()
            enc.partial_fit(f"x{i}" for i in range(3000))  # grows the table mid-walk
            seen["decoded"] = enc.inverse_transform(np.array([2, 0], dtype=np.uint64)).tolist()
            seen["labels"] = len(enc.labels)
            yield "b"
            enc.fit(["late"])
            yield "d"

        assert enc.partial_fit(items()) is None
        assert seen == {"classes": ["a", "b"], "codes": [0, 1, 2], "decoded": ["c", "a"], "labels": 3003}
        labels = enc.labels
        assert sorted(labels.values()) == list(range(3005))
        assert [labels[k] for k in ["a", "b", "c", "x0", "x2999", "late", "d"]] == [0, 1, 2, 3, 3002, 3003, 3004]
        enc.finalize()
        assert all(labels[c] == k for k, c in enumerate(enc.classes))

        # transform's walk learning the very label it is about to yield
        class Sized:
            def __len__(self):
                return 4
            def __iter__(self):
                yield "a"
                enc.partial_fit(["new"])
                yield "new"
                enc.finalize()
                yield "b"
                assert enc.transform(["new"]).tolist() == [3005]
                yield "new"

        assert enc.transform(Sized()).tolist() == [0, 3005, 1, 3005]

        # a finalize override that learns before building
        class Learner(StringLabelEncoder):
            def finalize(self):
                self.partial_fit(["late"])
                super().finalize()

        learner = Learner()
        learner.partial_fit(["a", "b"])
        assert learner.inverse_transform(np.array([1, 0], dtype=np.uint64)).tolist() == ["b", "a"]
        assert learner.classes.tolist() == ["a", "b", "late"]
        """,
    )


def test_traceback_entry_of_a_failing_classes_read(python):
    run_script(
        python,
        """
        import brantel.tarvik as tarvik
        enc = StringLabelEncoder()
        tarvik.np = None
        try:
            enc.classes
        except AttributeError as e:
            tb = e.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            assert tb.tb_frame.f_code.co_name == "brantel.tarvik.StringLabelEncoder.classes.__get__"
        else:
            raise AssertionError("classes did not look np up")
        """,
    )
