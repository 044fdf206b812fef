"""The arrays that transform, inverse_transform and StringLabelEncoder.classes return."""

from __future__ import annotations

import array
import re
import builtins
import struct
import sys

import numpy as np
import pytest

import brantel.tarvik as tarvik
from brantel.tarvik import StringLabelEncoder

SIZE_T = struct.calcsize("N")


def fresh_words(n):
    """Distinct str objects made at run time, so that their reference counts move."""
    return ["".join(["word", str(i)]) for i in range(n)]


@pytest.fixture
def fitted(encoder_type, label):
    enc = encoder_type()
    words = [label(w) for w in ["b", "a", "c"]]
    enc.partial_fit(words)
    enc.finalize()
    return enc, words


def results(enc, words):
    """Every array-returning call on a fitted encoder, by name."""
    calls = {
        "transform": lambda: enc.transform(words),
        "inverse_transform": lambda: enc.inverse_transform(enc.transform(words)),
    }
    if isinstance(enc, StringLabelEncoder):
        calls["classes"] = lambda: enc.classes
    return calls


def base_chain(a):
    """The objects from a NumPy array down to the buffer exporter at the end of its bases."""
    chain = [a]
    while True:
        last = chain[-1]
        nxt = last.base if isinstance(last, np.ndarray) else getattr(last, "obj", None)
        if nxt is None:
            return chain
        chain.append(nxt)


def type_name(obj):
    t = type(obj)
    return f"{t.__module__}.{t.__qualname__}"


def test_array_properties(fitted):
    enc, words = fitted
    for which, make in results(enc, words).items():
        a = make()
        assert type(a) is np.ndarray
        assert a.shape == (3,)
        if which == "transform":
            assert a.dtype == np.dtype(f"u{SIZE_T}") == np.uint64
        else:
            assert a.dtype == object
        assert a.strides == (a.itemsize,)
        assert a.flags.c_contiguous and a.flags.aligned and a.flags.writeable, which
        assert not a.flags.owndata, which
        end = base_chain(a)[-1]
        assert type_name(end) == "brantel.tarvik.array", which
        assert repr(type(end)) == "<class 'brantel.tarvik.array'>"
        # Only the methods make result arrays: an empty one cannot be built.
        with pytest.raises(TypeError, match=re.escape("cannot create 'brantel.tarvik.array' instances")):
            type(end)()
    assert not hasattr(tarvik, "array")


def test_values_of_each_result(fitted):
    enc, words = fitted
    assert enc.transform(words).tolist() == [0, 1, 2]
    decoded = enc.inverse_transform(np.array([2, 0, 2], dtype=np.uint64))
    assert decoded.tolist() == [words[2], words[0], words[2]]
    if isinstance(enc, StringLabelEncoder):
        assert all(x is w for x, w in zip(decoded, [words[2], words[0], words[2]]))
        assert enc.classes.tolist() == words


def test_a_view_keeps_the_result_alive(fitted):
    enc, words = fitted
    codes = enc.transform(words * 50)
    decoded = enc.inverse_transform(codes)
    code_view, label_view = codes[1:4], decoded[::2]
    del codes, decoded
    assert code_view.tolist() == [1, 2, 0]
    assert label_view.tolist() == (words * 50)[::2]


def test_results_share_nothing(fitted):
    enc, words = fitted
    for make in results(enc, words).values():
        a, b = make(), make()
        assert not np.shares_memory(a, b)
        expected = b.tolist()
        a[0] = a[1]
        assert b.tolist() == expected
        assert make().tolist() == expected
    assert enc.transform(words).tolist() == [0, 1, 2]
    assert list(enc.classes) == words
    assert enc.labels == {w: i for i, w in enumerate(words)}


def test_transform_output_goes_back_unchanged(fitted):
    enc, words = fitted
    seq = [words[i] for i in (2, 2, 0, 1, 0)]
    codes = enc.transform(seq)
    assert enc.inverse_transform(codes).tolist() == seq
    assert enc.inverse_transform(seq=codes[2:]).tolist() == seq[2:]


# ------------------------------------------------------- element references


@pytest.fixture
def words_enc():
    enc = StringLabelEncoder()
    words = fresh_words(4)
    enc.fit(words)
    enc.finalize()
    return enc, words


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def test_object_arrays_release_each_element_once(words_enc):
    enc, words = words_enc
    baseline = refcounts(words)
    decoded = enc.inverse_transform(np.array([0, 1, 1, 3, 1], dtype=np.uint64))
    assert refcounts(words) == [b + n for b, n in zip(baseline, [1, 3, 0, 1])]
    view = decoded[1:3]
    del decoded
    assert refcounts(words) == [b + n for b, n in zip(baseline, [1, 3, 0, 1])]
    del view
    assert refcounts(words) == baseline
    classes = enc.classes
    assert refcounts(words) == [b + 1 for b in baseline]
    del classes
    assert refcounts(words) == baseline


def _decode_failing(enc, codes):
    try:
        enc.inverse_transform(codes)
    except IndexError as e:
        return str(e)
    raise AssertionError("inverse_transform did not raise")


def test_failed_decoding_releases_what_it_stored(words_enc):
    enc, words = words_enc
    baseline = refcounts(words)
    message = _decode_failing(enc, np.array([0, 1, 2, 9, 3], dtype=np.uint64))
    assert message == "code 9 is out of range for an encoder with 4 labels"
    assert refcounts(words) == baseline


# ----------------------------------------------------- the np handover


class FakeNumpy:
    """Stands in for numpy: records what asarray is given and returns a marker."""

    def __init__(self):
        self.seen = []

    def asarray(self, buffer):
        view = memoryview(buffer)
        self.seen.append((view.format, view.itemsize, view.ndim, view.shape, view.c_contiguous))
        view.release()
        return "marker"


class RaisingNumpy:
    def asarray(self, buffer):
        raise OSError("asarray refused")


def array_calls(enc, words):
    calls = {
        "transform": lambda: enc.transform(words),
        "inverse_transform": lambda: enc.inverse_transform(np.arange(len(words), dtype=np.uint64)),
    }
    if isinstance(enc, StringLabelEncoder):
        calls["classes"] = lambda: enc.classes
    return calls


def test_np_is_looked_up_at_every_call(fitted, monkeypatch):
    enc, words = fitted
    fake = FakeNumpy()
    monkeypatch.setattr(tarvik, "np", fake)
    calls = array_calls(enc, words)
    assert [call() for call in calls.values()] == ["marker"] * len(calls)
    expected = [("Q" if SIZE_T == 8 else "I", SIZE_T, 1, (3,), True)] + [("O", struct.calcsize("P"), 1, (3,), True)] * (
        len(calls) - 1
    )
    assert fake.seen == expected
    monkeypatch.undo()
    assert all(type(call()) is np.ndarray for call in calls.values())


def test_np_falls_back_to_builtins(fitted, monkeypatch):
    enc, words = fitted
    fake = FakeNumpy()
    monkeypatch.delattr(tarvik, "np")
    monkeypatch.setattr(builtins, "np", fake, raising=False)
    assert [call() for call in array_calls(enc, words).values()] == ["marker"] * len(fake.seen)


def test_np_missing_is_a_name_error(fitted, monkeypatch):
    enc, words = fitted
    monkeypatch.delattr(tarvik, "np")
    monkeypatch.delattr(builtins, "np", raising=False)
    for name, call in array_calls(enc, words).items():
        with pytest.raises(NameError) as excinfo:
            call()
        assert str(excinfo.value) == "name 'np' is not defined", name


@pytest.mark.parametrize(
    "stand_in, exc, message",
    [
        (None, NameError, "name 'np' is not defined"),
        (RaisingNumpy(), OSError, "asarray refused"),
        (object(), AttributeError, "'object' object has no attribute 'asarray'"),
    ],
    ids=["missing", "asarray-raises", "no-asarray"],
)
def test_failed_handover_releases_the_elements(words_enc, monkeypatch, stand_in, exc, message):
    enc, words = words_enc
    baseline = refcounts(words)
    monkeypatch.delattr(builtins, "np", raising=False)
    if stand_in is None:
        monkeypatch.delattr(tarvik, "np")
    else:
        monkeypatch.setattr(tarvik, "np", stand_in)
    for call in array_calls(enc, words).values():
        try:
            call()
        except exc as e:
            assert str(e) == message
        else:
            raise AssertionError("no failure")
    assert refcounts(words) == baseline
    codes = array.array("Q", range(len(words)))
    with pytest.raises(exc):
        enc.inverse_transform(codes)
    codes.append(0)  # BufferError while the failed call still holds its export
    assert refcounts(words) == baseline
