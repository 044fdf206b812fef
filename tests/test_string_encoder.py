"""StringLabelEncoder only: str labels of every storage kind, str subclasses, the
label objects it keeps and hands back, their reference counts, and the hostile
str subclasses a hash table of str objects has to survive. What both encoder
types share is in test_encoders.py."""

from __future__ import annotations

import pickle
import sys
import textwrap

import numpy as np
import pytest

from brantel.tarvik import StringLabelEncoder

# Prepended to every script that runs in a fresh interpreter.
PRELUDE = "import sys\nimport numpy as np\nfrom brantel.tarvik import StringLabelEncoder\n"


def run_script(python, body: str):
    return python(PRELUDE + textwrap.dedent(body))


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


def test_a_str_is_a_sequence_of_one_character_labels():
    enc = StringLabelEncoder()
    enc.partial_fit("abc")
    assert enc.labels == {"a": 0, "b": 1, "c": 2}
    assert enc.transform("cab").tolist() == [2, 0, 1]
    assert enc.transform([Label("a"), np.str_("b")]).tolist() == [0, 1]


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


class Liar(str):
    """Equal to everything, with one hash for all: never asked, inside the encoder."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


def runs_of(kept, fresh, pattern, rng):
    """A list in runs of `pattern` (each run 'k' kept objects or 'f' fresh copies, 3,000 to 9,000 items, so
    that runs cross the spans a list is read in), drawn from the same labels."""
    out = []
    for run in pattern:
        draws = rng.integers(0, len(kept), int(rng.integers(3000, 9000)))
        out += [kept[d] if run == "k" else fresh[d]() for d in draws.tolist()]
    return out


@pytest.mark.parametrize("pattern", ["kfk", "fkf", "kkffkkff"])
@pytest.mark.parametrize("vocabulary", [300, 30_000], ids=["small", "beyond the caches"])
def test_runs_of_kept_and_fresh_objects_are_coded_by_their_characters(pattern, vocabulary):
    rng = np.random.default_rng(len(pattern) + vocabulary)
    texts = [f"w{i}" if i % 4 else f"w{i}-é😀" for i in range(vocabulary)]
    kinds = [str, Label, Liar]
    kept = [kinds[i % 3](t) for i, t in enumerate(texts)]
    fresh = [lambda t=t, kind=kinds[i % 3]: kind(narrow_copy(t)) for i, t in enumerate(texts)]
    items = runs_of(kept, fresh, pattern, rng)
    first_seen = {}
    for item in items:
        first_seen.setdefault(str(item), (len(first_seen), item))
    learning = StringLabelEncoder()
    learning.partial_fit(items)
    learning.finalize()  # read through classes: a dict of Liar keys would hold one
    classes = list(learning.classes)
    assert [str(label) for label in classes] == list(first_seen)
    assert all(label is first_seen[str(label)][1] for label in classes)  # the first object seen with each text
    fitted = StringLabelEncoder()
    fitted.partial_fit(kept)
    later = runs_of(kept, fresh, pattern[::-1], rng)
    code_of = {t: c for c, t in enumerate(texts)}
    assert fitted.transform(later).tolist() == [code_of[str(item)] for item in later]


# ---------------------------------------------------------------------------
# the label objects that classes and decoding hand back


def test_classes_hold_the_label_objects_themselves():
    enc = learnt("".join(["b", "ee"]), "".join(["a", "ee"]))
    enc.finalize()
    classes = enc.classes
    assert isinstance(classes, np.ndarray) and classes.dtype == object and classes.shape == (2,)
    keys = {code: key for key, code in enc.labels.items()}
    assert all(classes[code] is keys[code] for code in keys)
    enc.finalize()
    assert all(enc.classes[code] is keys[code] for code in keys)


def test_inverse_transform_returns_the_encoders_own_objects():
    words = ["".join(["w", str(i)]) for i in range(4)]
    enc = StringLabelEncoder()
    enc.partial_fit(words)
    seq = [narrow_copy(words[i]) for i in [2, 0, 3, 3, 1]]
    decoded = enc.inverse_transform(enc.transform(seq))
    assert [id(x) for x in decoded] == [id(words[i]) for i in [2, 0, 3, 3, 1]]


# Lone surrogates, which a str may hold and UTF-8 cannot, beside the pair they
# would make and the character that pair stands for.
SURROGATES = ["\ud800", "\udfff", "\ud83d\ude00", "\U0001f600", "a\ud800b", "\ud800\ud800", "\udbff\udfff",
              "\U0010ffff", "\ud800\udfff", "\udfff\ud800"]


def test_lone_surrogates_are_labels_of_their_own():
    enc = learnt(*SURROGATES)
    assert enc.transform(SURROGATES).tolist() == list(range(len(SURROGATES)))
    assert all(a is b for a, b in zip(enc.inverse_transform(enc.transform(SURROGATES)), SURROGATES))
    loaded = pickle.loads(pickle.dumps(enc))
    assert loaded.labels == enc.labels
    assert loaded.inverse_transform(loaded.transform([narrow_copy(s) for s in SURROGATES])).tolist() == SURROGATES
    # NumPy's UCS-4 elements hold them too, and find the same labels.
    column = np.array(SURROGATES)
    assert enc.transform(column).tolist() == list(range(len(SURROGATES)))
    from_column = StringLabelEncoder()
    from_column.partial_fit(column[::-1])
    assert from_column.labels == {s: len(SURROGATES) - 1 - k for k, s in enumerate(SURROGATES)}


def test_the_utf8_bytes_of_a_surrogate_are_refused_not_found():
    import pyarrow as pa

    enc = learnt("\ud800", "a")
    raw = b"\xed\xa0\x80"  # what "\ud800" would be in UTF-8, which has no surrogates
    column = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 1, 4], np.int32)),
                                                    pa.py_buffer(b"a" + raw)])
    with pytest.raises(UnicodeDecodeError) as expected:
        raw.decode("utf-8")
    for seq in (column, pa.DictionaryArray.from_arrays(pa.array([0, 1]), column)):
        for call in (enc.transform, enc.partial_fit):
            with pytest.raises(UnicodeDecodeError, match=f"^{expected.value}$"):
                call(seq)
    assert enc.labels == {"\ud800": 0, "a": 1}


@pytest.mark.parametrize("kind", ["arrow", "numpy"])
def test_labels_learnt_from_a_column_get_one_str_each(kind):
    import pyarrow as pa

    words = ["w0", "\xe9t\xe9", "\u4e2d\u6587", "\U0001f600", "", "w0"]
    column = pa.array(words) if kind == "arrow" else np.array(words)
    enc = StringLabelEncoder()
    enc.partial_fit(column)
    decoded = enc.inverse_transform(enc.transform(column))
    assert decoded.tolist() == words and all(type(x) is str for x in decoded)
    # Made once, when first asked for: every later view hands out the same object.
    assert decoded[0] is decoded[5]
    enc.finalize()
    again = enc.inverse_transform(enc.transform(words))
    assert all(a is b for a, b in zip(again, decoded))
    assert all(a is b for a, b in zip(enc.classes, decoded[:5]))
    assert all(a is b for a, b in zip(enc.labels, decoded[:5]))
    # A label learnt from an object later keeps that object.
    late = "".join(["la", "te"])
    enc.partial_fit([late])
    assert enc.inverse_transform(enc.transform(["late"]))[0] is late


# ---------------------------------------------------------------------------
# reference counts


@pytest.mark.parametrize("make", [str, Label], ids=["str", "subclass"])
def test_reference_counts_of_labels(make):
    # How many references the encoder's own tables hold is theirs to choose; what
    # shows is that a kept label is held, an equal later copy never is, no call
    # adds or drops one on the way, results hold one per element, and the
    # encoder releases all of them when it goes.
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
    learnt = held()
    assert learnt[0] == learnt[2] >= 1 and learnt[1] == 0
    enc.partial_fit([again, again, first])  # equal characters: the first object stays
    enc.fit((again,))
    assert held() == learnt
    enc.transform([again, other, first])
    with pytest.raises(IndexError):
        enc.transform([again, "".join(["un", "known"])])
    with pytest.raises(TypeError):
        enc.partial_fit([again, other, 7])
    assert held() == learnt

    enc.finalize()
    built = held()
    assert built[0] == built[2] >= learnt[0] and built[1] == 0
    enc.finalize()
    assert held() == built
    enc.partial_fit([f"filler-{i}" for i in range(100)])
    enc.finalize()  # classes grows past its first size
    assert held() == built

    decoded = enc.inverse_transform(codes(0, 0, 1))
    assert held() == [built[0] + 2, 0, built[2] + 1]
    del decoded
    assert held() == built
    with pytest.raises(IndexError):
        enc.inverse_transform(codes(0, 1, 10**6))
    assert held() == built

    labels, classes = enc.labels, enc.classes
    assert held() == [built[0] + 2, 0, built[2] + 2]
    del labels, classes
    assert held() == built

    del enc  # not tracked by the collector: released at once
    assert held() == [0, 0, 0]


# ---------------------------------------------------------------------------
# hostile str subclasses and a missing np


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


# The last and first code point of each UTF-8 length, in str objects of each
# width: learnt from any form, each is found in every other, Arrow's being
# the UTF-8 that Python writes.
BOUNDARIES = ["\x7f", "\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\uffff", "\U00010000", "\U0010ffff"]
WIDE_LABELS = BOUNDARIES + [c + "\u0100" for c in BOUNDARIES] + [c + "\U00010000" for c in BOUNDARIES]


@pytest.mark.parametrize("learnt_from", ["list", "numpy", "arrow"])
def test_utf8_lengths_at_their_boundaries(learnt_from):
    pa = pytest.importorskip("pyarrow")
    forms = {"list": WIDE_LABELS, "numpy": np.array(WIDE_LABELS), "arrow": pa.array(WIDE_LABELS)}
    enc = StringLabelEncoder()
    enc.partial_fit(forms[learnt_from])
    assert list(enc.labels) == WIDE_LABELS
    for name, seq in forms.items():
        assert enc.transform(seq).tolist() == list(range(len(WIDE_LABELS))), name
