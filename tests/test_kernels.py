"""brantel._kernels, the encoder layer's native paths, held against the core's
own partial_fit and transform on the same data.

learn(encoder, seq, missing, stop_at_missing) -> (first_missing_position, missing_count)
encode(encoder, seq, missing, unknown_code, missing_code) -> uint64 array
size(encoder) -> number of labels
"""

from __future__ import annotations

import math
import sys
import traceback

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import brantel
import brantel.tarvik as tarvik
from brantel._native import kernels
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

MISSING = (None,)
TOP = 2**64 - 1


class FloatLike(float):
    pass


class Lying(list):
    """A list whose len() is not its number of items (iteration sees them all)."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


def test_loaded_from_the_shared_object_of_the_core():
    assert sys.modules["brantel._kernels"] is kernels
    assert brantel._kernels is kernels
    assert kernels.__name__ == "brantel._kernels"
    assert kernels.__file__ == tarvik.__file__
    assert sorted(name for name in vars(kernels) if not name.startswith("__")) == [
        "arrow_capsules", "encode", "encoder_buffers", "export_labels", "hash_bytes", "items_per_thread",
        "labels_buffers", "labels_from_buffers", "labels_length", "learn", "learn_encode", "load_labels",
        "memo_labels", "read_unlocked", "size", "source", "state_label_limit"]


def test_refused_without_the_core(python):
    # Loaded straight from the file in a fresh interpreter that never imported brantel.
    result = python(
        f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader("brantel._kernels", {tarvik.__file__!r})
        spec = importlib.util.spec_from_file_location("brantel._kernels", {tarvik.__file__!r}, loader=loader)
        module = importlib.util.module_from_spec(spec)
        try:
            loader.exec_module(module)
        except ImportError as error:
            print(error)
        assert "brantel.tarvik" not in sys.modules
        """
    )
    assert result.stdout == "brantel._kernels needs brantel.tarvik imported in this interpreter\n"


# -- the same as the core where nothing is unknown or missing -------------------

_texts = st.text(st.sampled_from("ab\x00é€😀"), max_size=3)
_chunks = st.lists(st.lists(_texts, max_size=20), min_size=1, max_size=4)


@settings(max_examples=150, deadline=None)
@given(chunks=_chunks, text=st.booleans())
def test_learn_and_encode_agree_with_partial_fit_and_transform(chunks, text):
    make = (lambda s: s) if text else (lambda s: s.encode())
    kind = StringLabelEncoder if text else BytesLabelEncoder
    core, layer = kind(), kind()
    for chunk in chunks:
        labels = [make(s) for s in chunk]
        core.partial_fit(labels)
        assert kernels.learn(layer, labels, MISSING, True) == (-1, 0)
        assert kernels.size(layer) == len(core.labels)
    assert layer.labels == core.labels
    values = [make(s) for chunk in chunks for s in chunk]
    if values:
        codes, missing, unknown = kernels.encode(layer, values, MISSING, TOP, TOP)
        assert codes.dtype == np.uint64 and missing == unknown == 0
        assert codes.tolist() == core.transform(values).tolist()


@settings(max_examples=150, deadline=None)
@given(
    items=st.lists(st.one_of(_texts, st.sampled_from([None, math.nan, np.float64("nan")])), max_size=30),
    learnt=st.lists(_texts, max_size=5),
)
def test_missing_and_unknown_items_get_their_codes(items, learnt):
    # Against the core on the items that are neither missing nor unknown.
    core, layer = StringLabelEncoder(), StringLabelEncoder()
    core.partial_fit(learnt)
    kernels.learn(layer, learnt, MISSING, False)
    codes, missing, unknown = kernels.encode(layer, items, MISSING, 7_000, 9_000)
    labels = core.labels
    expected = [9_000 if not isinstance(x, str) else labels.get(x, 7_000) for x in items]
    assert codes.tolist() == expected
    assert (missing, unknown) == (expected.count(9_000), expected.count(7_000))

    present = [x for x in items if isinstance(x, str)]
    missing_at = [i for i, x in enumerate(items) if not isinstance(x, str)]
    core.partial_fit(present)
    assert kernels.learn(layer, items, MISSING, False) == (missing_at[0] if missing_at else -1, len(missing_at))
    assert layer.labels == core.labels


def _long_list(kind, objects, missing_every, vocab):
    """Items over `vocab` labels (some beyond ASCII) in several spans: the labels' own objects
    (shared), equal copies (fresh, as a file reader makes them), or runs of each, a missing value
    every so often. 40,000 labels take an index beyond the caches, read ahead of its lookups."""
    rng = np.random.default_rng(5)
    texts = [f"w{i}" if i % 7 else f"\u00e9\u20ac{i}" for i in range(vocab)]
    labels = texts if kind is str else [text.encode() for text in texts]
    n = max(9_000, 3 * vocab)
    draws = rng.zipf(1.3, n) % vocab
    shared = [labels[d] for d in draws]
    fresh = [(label + "!")[:-1] if kind is str else bytes(bytearray(label)) for label in shared]
    items = {"shared": shared, "fresh": fresh,
             "runs": [(shared if (i // 640) % 3 else fresh)[i] for i in range(n)]}[objects]
    for at in range(missing_every // 2, len(items), missing_every or len(items) + 1):
        items[at] = None if at % 2 else math.nan
    return items, labels


@pytest.mark.parametrize("label_missing", [False, True], ids=["none", "one-label-object"])
@pytest.mark.parametrize("stop", [False, True], ids=["skip", "stop"])
@pytest.mark.parametrize("missing_every", [0, 1_500], ids=["present", "missing"])
@pytest.mark.parametrize("objects", ["shared", "fresh", "runs"])
@pytest.mark.parametrize("vocab", [700, 40_000])
@pytest.mark.parametrize("kind", [str, bytes])
def test_one_pass_agrees_with_learning_then_encoding(kind, vocab, objects, missing_every, stop, label_missing):
    items, labels = _long_list(kind, objects, missing_every, vocab)
    missing = (None, labels[3]) if label_missing else MISSING  # a label missing by identity
    encoder_type = StringLabelEncoder if kind is str else BytesLabelEncoder
    one, two = encoder_type(), encoder_type()
    codes, first, count = kernels.learn_encode(one, items, missing, stop, 2**62)
    assert (first, count) == kernels.learn(two, items, missing, stop)
    assert one.labels == two.labels
    expected = kernels.encode(two, items, missing, TOP, 2**62)[0]
    if stop and first >= 0:  # no codes from where learning stopped
        expected[first:] = 0
    assert codes.tolist() == expected.tolist()
    # Encoding alone, against the labels themselves.
    learnt = two.labels
    expected = [2**62 if x != x or any(x is m for m in missing) else learnt.get(x, TOP) for x in items]
    assert kernels.encode(two, items, missing, TOP, 2**62)[0].tolist() == expected


@pytest.mark.parametrize(
    "items, stop, result, learnt",
    [
        pytest.param([], True, (-1, 0), [], id="empty"),
        pytest.param(["a", "b", "a"], True, (-1, 0), ["a", "b"], id="no missing"),
        pytest.param(["a", None, "b", None], True, (1, 1), ["a"], id="stop at the first"),
        pytest.param(["a", None, "b", None], False, (1, 2), ["a", "b"], id="skip and count"),
        pytest.param([None, math.nan], False, (0, 2), [], id="only missing"),
        pytest.param(iter(["x", None, "y"]), True, (1, 1), ["x"], id="iterator"),
        pytest.param(("x", math.nan, "y"), False, (1, 1), ["x", "y"], id="tuple"),
    ],
)
def test_learn(items, stop, result, learnt):
    encoder = StringLabelEncoder()
    assert kernels.learn(encoder, items, MISSING, stop) == result
    assert encoder.labels == {label: code for code, label in enumerate(learnt)}


SENTINEL = "NA"


@pytest.mark.parametrize(
    "item, missing",
    [
        pytest.param(None, True, id="None"),
        pytest.param(math.nan, True, id="nan"),
        pytest.param(-math.nan, True, id="negative nan"),
        pytest.param(np.float64("nan"), True, id="numpy float64 nan"),
        pytest.param(FloatLike("nan"), True, id="float subclass nan"),
        pytest.param(SENTINEL, True, id="object of the tuple"),
        pytest.param("".join(["N", "A"]), False, id="equal to it, another object"),
    ],
)
def test_missing_items(item, missing):
    encoder = StringLabelEncoder()
    assert kernels.learn(encoder, [item], (None, SENTINEL), False) == ((0, 1) if missing else (-1, 0))
    assert kernels.encode(encoder, [item], (None, SENTINEL), 5, 6)[0].tolist() == [6 if missing else 0]


@pytest.mark.parametrize(
    "item",
    [
        pytest.param(1.5, id="float"),
        pytest.param(np.float32("nan"), id="float32 nan: no float"),
        pytest.param(math.inf, id="inf"),
        pytest.param(1, id="int"),
        pytest.param(b"a", id="bytes"),
    ],
)
def test_other_items_fail_as_in_the_core(item):
    core, layer = StringLabelEncoder(), StringLabelEncoder()
    with pytest.raises(TypeError) as expected:
        core.partial_fit(["a", item])
    with pytest.raises(TypeError) as caught:
        kernels.learn(layer, ["a", item], MISSING, False)
    assert str(caught.value) == str(expected.value)
    assert layer.labels == core.labels == {"a": 0}
    with pytest.raises(TypeError) as caught:
        kernels.encode(layer, ["a", item], MISSING, 0, 0)
    assert str(caught.value) == str(expected.value)


def test_bytes_items():
    encoder = BytesLabelEncoder()
    assert kernels.learn(encoder, [b"x", bytearray(b"y"), None, b""], MISSING, False) == (2, 1)
    codes, missing, unknown = kernels.encode(encoder, [bytearray(b"x"), b"", b"q", math.nan], MISSING, 8, 9)
    assert (codes.tolist(), missing, unknown) == ([0, 2, 8, 9], 1, 1)
    with pytest.raises(TypeError, match="^expected bytes, str found$"):
        kernels.learn(encoder, ["x"], MISSING, False)


def test_encode_empty_and_extreme_codes():
    encoder = StringLabelEncoder()
    empty, missing, unknown = kernels.encode(encoder, [], MISSING, 0, 0)
    assert empty.dtype == np.uint64 and empty.shape == (0,) and missing == unknown == 0
    assert kernels.encode(encoder, ["q", None], MISSING, TOP, 0)[0].tolist() == [TOP, 0]


@pytest.mark.parametrize(
    "seq, error, message, as_transform",
    [
        pytest.param(Lying(["a", "a"], 1), RuntimeError, "seq yielded more items than its length (1)", True, id="more"),
        pytest.param(Lying(["a"], 3), RuntimeError, "seq yielded 1 items, fewer than its length (3)", True, id="fewer"),
        pytest.param(iter(["a"]), TypeError, "object of type 'list_iterator' has no len()", True, id="no length"),
        # transform refuses a length of 0 before it walks
        pytest.param(Lying(["a"], 0), RuntimeError, "seq yielded more items than its length (0)", False, id="more than 0"),
    ],
)
def test_encode_walk_fails_as_transform(seq, error, message, as_transform):
    encoder = StringLabelEncoder()
    encoder.partial_fit(["a"])
    if as_transform:
        with pytest.raises(error) as expected:
            encoder.transform(seq)
        assert str(expected.value) == message
    with pytest.raises(error) as caught:
        kernels.encode(encoder, seq, MISSING, 0, 0)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda e: kernels.learn(e, []), TypeError, "learn() missing required argument 'missing' (pos 3)", id="learn count"),
        pytest.param(lambda e: kernels.learn(e, [], [None], True), TypeError, "learn() argument 3 must be tuple, not list", id="learn missing"),
        pytest.param(lambda e: kernels.learn(3, [], (), True), TypeError, "expected a StringLabelEncoder or BytesLabelEncoder, not int", id="learn encoder"),
        pytest.param(lambda e: kernels.encode(e, [], (), 0), TypeError, "encode() missing required argument 'missing_code' (pos 5)", id="encode count"),
        pytest.param(lambda e: kernels.encode(e, [], (), "0", 0), TypeError, "a code must be an int, not str", id="code type"),
        pytest.param(lambda e: kernels.encode(e, [], (), 0, -1), OverflowError, "can't convert negative value to size_t", id="negative code"),
        pytest.param(lambda e: kernels.encode(e, [], (), 2**64, 0), OverflowError, "Python int too large to convert to C size_t", id="code too big"),
        pytest.param(lambda e: kernels.encode([], [], (), 0, 0), TypeError, "expected a StringLabelEncoder or BytesLabelEncoder, not list", id="encode encoder"),
        pytest.param(lambda e: kernels.size(None), TypeError, "expected a StringLabelEncoder or BytesLabelEncoder, not NoneType", id="size encoder"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call(StringLabelEncoder())
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "function, arguments",
    [
        ("learn", {"missing": MISSING, "stop_at_missing": False, "threads": 2}),
        ("encode", {"missing": MISSING, "unknown_code": 7, "missing_code": 8, "threads": 2}),
        ("learn_encode", {"missing": MISSING, "stop_at_missing": False, "missing_code": 8, "threads": 2}),
    ],
)
def test_kernels_take_their_arguments_by_keyword(function, arguments):
    seq = ["b", None, "a", "b"]
    results = []
    for call in (lambda e: getattr(kernels, function)(e, seq, *arguments.values()),
                 lambda e: getattr(kernels, function)(encoder=e, seq=seq, **arguments)):
        encoder = StringLabelEncoder()
        if function == "encode":
            encoder.partial_fit(["a"])
        result = call(encoder)
        results.append([part.tolist() if isinstance(part, np.ndarray) else part for part in result])
    assert results[0] == results[1]
    # The interpreter's own keyword-binding text, which 3.13 reworded.
    unexpected = (f"'thread' is an invalid keyword argument for {function}\\(\\)"
                  f"|{function}\\(\\) got an unexpected keyword argument 'thread'\\. Did you mean 'threads'\\?")
    with pytest.raises(TypeError, match=f"^({unexpected})$"):
        getattr(kernels, function)(StringLabelEncoder(), seq, thread=1, **{k: v for k, v in arguments.items() if k != "threads"})


@pytest.mark.parametrize("function", ["learn", "encode"])
def test_traceback_names_the_kernel(function):
    encoder = StringLabelEncoder()
    arguments = {"learn": ([1], MISSING, True), "encode": ([1], MISSING, 0, 0)}[function]
    with pytest.raises(TypeError) as caught:
        getattr(kernels, function)(encoder, *arguments)
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-1] == f"brantel._kernels.{function}"


def test_subclasses_are_encoders():
    class Derived(BytesLabelEncoder):
        def partial_fit(self, seq):  # not what the kernels run
            raise AssertionError

    encoder = Derived()
    assert kernels.learn(encoder, [b"a", b"b"], MISSING, False) == (-1, 0)
    assert kernels.size(encoder) == 2
    assert kernels.encode(encoder, [b"b"], MISSING, 0, 0)[0].tolist() == [1]


def test_an_iterator_that_learns_into_the_encoder():
    encoder = StringLabelEncoder()

    def items():
        yield "a"
        encoder.partial_fit(["z"])  # between two items of the walk
        yield "b"

    assert kernels.learn(encoder, items(), MISSING, False) == (-1, 0)
    assert encoder.labels == {"a": 0, "z": 1, "b": 2}


def _columns_of(labels):
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    return {
        "list": list(labels),
        "arrow": pa.array(labels),
        "NumPy U": np.array(labels),
        "pandas str": pd.Series(labels, dtype="str"),
        "pandas objects": pd.Series(labels, dtype=object),
    }


@pytest.mark.parametrize("form", ["list", "arrow", "NumPy U", "pandas str", "pandas objects"])
@pytest.mark.parametrize("function", ["encode", "learn_encode"])
def test_codes_written_into_out(function, form):
    labels = [f"w{n % 37}" for n in range(5_000)] + [None]
    seq = _columns_of(labels)[form]
    arguments = (MISSING, 7, TOP) if function == "encode" else (MISSING, False, TOP)

    def run(**out):
        encoder = StringLabelEncoder()
        encoder.partial_fit([f"w{n}" for n in range(0, 37, 2)])
        return getattr(kernels, function)(encoder, seq, *arguments, threads=2, **out)

    expected = run()
    table = np.zeros((len(labels), 3), order="F")  # a column of another array's memory, as brantel.sklearn's
    out = table[:, 1].view(np.uint64)
    result = run(out=out)
    assert result[0] is out and result[1:] == expected[1:]
    assert out.tolist() == expected[0].tolist()
    assert not table[:, [0, 2]].any()


def test_out_of_no_items():
    out = np.empty(0, dtype=np.uint64)
    assert kernels.encode(StringLabelEncoder(), [], MISSING, 0, 0, out=out)[0] is out


@pytest.mark.parametrize(
    "out, error, message",
    [
        pytest.param(np.zeros(3, np.uint64), ValueError, "out has room for 3 codes, not the 2 of seq", id="length"),
        pytest.param(np.zeros(2, np.int32), ValueError, "Buffer dtype mismatch, expected 'size_t' but got 'int'",
                     id="dtype"),
        pytest.param(np.zeros((2, 2), np.uint64)[:, 0], ValueError, "ndarray is not C-contiguous", id="strided"),
        pytest.param(b"0123456789abcdef", BufferError, "Object is not writable.", id="read-only"),
    ],
)
def test_out_refused(out, error, message):
    for function, arguments in (("encode", (MISSING, 0, 0)), ("learn_encode", (MISSING, False, 0))):
        with pytest.raises(error) as caught:
            getattr(kernels, function)(StringLabelEncoder(), ["a", "b"], *arguments, out=out)
        assert str(caught.value) == message


def test_out_of_a_call_made_while_another_is_reading_its_length():
    inner_out = np.full(1, 99, dtype=np.uint64)

    class Measured(list):
        def __len__(self):
            assert kernels.encode(encoder, ["b"], MISSING, 0, 0)[0].tolist() == [1]  # an array of its own
            assert kernels.encode(encoder, ["a"], MISSING, 0, 0, out=inner_out)[0] is inner_out
            return super().__len__()

    encoder = StringLabelEncoder()
    encoder.partial_fit(["a", "b"])
    out = np.zeros(3, dtype=np.uint64)
    assert kernels.encode(encoder, Measured(["b", "a", "b"]), MISSING, 0, 0, out=out)[0] is out
    assert out.tolist() == [1, 0, 1] and inner_out.tolist() == [0]
