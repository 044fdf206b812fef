"""Leak checks that work on a release interpreter.

Every public operation, each error path and the destruction of an encoder is
run many times in a loop; afterwards sys.getallocatedblocks(), the reference
counts of the label objects involved and the bytes held by glibc malloc
(which also sees the module's C++ allocations) must not have grown. Caches
are tolerated the way CPython's own refleak runs do: after warm-up runs, a
probe fails only when it grew in every measured run.

The default is a quick run. BRANTEL_LEAK_ITERATIONS=100000 runs each
operation that many times in total (set BRANTEL_LEAK_REPORT=FILE to append
the measured growth of every operation to FILE).
"""

from __future__ import annotations

import copy
import ctypes
import gc
import math
import os
import pickle
import sys

import numpy as np
import pytest

from brantel._native import kernels
from brantel.tarvik import StringLabelEncoder

ITERATIONS = int(os.environ.get("BRANTEL_LEAK_ITERATIONS", "500"))
WARMUPS = 2
RUNS = 3
LOOPS = max(1, ITERATIONS // (WARMUPS + RUNS))


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
    ]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _Mallinfo2


def malloc_in_use() -> int:
    """Bytes in use in glibc malloc's heap and its mmapped blocks."""
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def _malloc_probe_sees() -> bool:
    """False where malloc is not glibc's (a sanitizer runtime replaces it)."""
    if _mallinfo2 is None:
        return False
    before = malloc_in_use()
    block = ctypes.create_string_buffer(1 << 20)
    seen = malloc_in_use() - before >= 1 << 20
    del block
    return seen


MALLOC_PROBE = _malloc_probe_sees()


def fresh_str(text: str) -> str:
    """A str built at run time: neither interned nor immortal, so its
    reference count shows every reference the encoder keeps."""
    assert len(text) > 1  # "" and one-character strings are shared singletons
    return (text + "#")[:-1]


def fresh_bytes(text: str) -> bytes:
    return bytes(bytearray(text.encode()))


def measure(fn, watched=()):
    """Runs fn LOOPS times per run; returns {probe: [growth per measured run]}."""
    probes = {f"refcount[{i}]": (lambda o=o: sys.getrefcount(o)) for i, o in enumerate(watched)}
    if MALLOC_PROBE:
        probes["malloc_bytes"] = malloc_in_use
    if sys.getallocatedblocks():  # zero, and blind, under PYTHONMALLOC=malloc
        probes["allocated_blocks"] = sys.getallocatedblocks
    growth = {name: [] for name in probes}
    for run in range(WARMUPS + RUNS):
        gc.collect()
        before = {name: probe() for name, probe in probes.items()}
        for _ in range(LOOPS):
            fn()
        gc.collect()
        after = {name: probe() for name, probe in probes.items()}
        if run >= WARMUPS:
            for name in probes:
                growth[name].append(after[name] - before[name])
    return growth


def leaked(growth):
    """The probes that grew in every measured run: a watched reference count
    by at least one; blocks by half a block and bytes by a byte per loop (a
    leak in an operation costs at least a block of 16 bytes on every call,
    while caches that fill up add a few blocks at random)."""
    bad = {}
    for name, deltas in growth.items():
        limit = {"malloc_bytes": max(64, LOOPS), "allocated_blocks": max(1, LOOPS // 2)}.get(name, 1)
        if all(delta >= limit for delta in deltas):
            bad[name] = deltas
    return bad


def _report(name, growth):
    path = os.environ.get("BRANTEL_LEAK_REPORT")
    if path:
        with open(path, "a") as out:
            out.write(f"{name}\t{ITERATIONS}\t{growth}\n")


@pytest.fixture(autouse=True, scope="module")
def _frozen_heap():
    """Moves every object alive now out of the collector's reach, so that the
    many collections of the probes cost little."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


# -- the operations --------------------------------------------------------------


class Case:
    """An encoder of one type with learnt labels, and the objects to watch."""

    def __init__(self, kind):
        self.kind = kind
        self.text = kind is StringLabelEncoder
        make = fresh_str if self.text else fresh_bytes
        self.a, self.b, self.c = make("alpha"), make("beta"), make("gamma")
        self.unknown = make("never learnt")
        self.wrong = make("other kind")
        self.wrong = self.wrong.encode() if self.text else self.wrong.decode()
        self.encoder = kind()
        self.encoder.fit([self.a, self.b, self.c])
        self.encoder.finalize()
        self.codes = self.encoder.transform([self.a, self.b, self.c, self.a])
        self.state = self.encoder.__getstate__()
        self.watched = (self.a, self.b, self.c, self.unknown, self.wrong, self.encoder, self.codes)


class Boom(Exception):
    pass


def _failing_iter(first):
    yield first
    raise Boom


class _Lying:
    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


def _raises(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc}")


def _ops(c: Case):
    enc = c.encoder
    label_list = [c.a, c.b, c.c]
    uintp = np.uintp
    return {
        # success paths
        "new-encoder-destroyed": lambda: c.kind(),
        "fit-finalize-destroy": lambda: (lambda e: (e.fit(label_list), e.finalize(), e.transform(label_list)))(c.kind()),
        "partial_fit-known": lambda: enc.partial_fit(label_list),
        "partial_fit-tuple": lambda: enc.partial_fit((c.a, c.b)),
        "partial_fit-iterator": lambda: enc.partial_fit(iter(label_list)),
        "partial_fit-keyword": lambda: enc.partial_fit(seq=label_list),
        "fit-known": lambda: enc.fit(label_list),
        "finalize": lambda: enc.finalize(),
        "transform": lambda: enc.transform(label_list),
        "transform-sized-iterable": lambda: enc.transform(_Lying(label_list, 3)),
        "inverse_transform": lambda: enc.inverse_transform(c.codes),
        "inverse_transform-autofinalize": lambda: (lambda e: (e.fit(label_list), e.inverse_transform(c.codes)))(c.kind()),
        "labels": lambda: enc.labels,
        "classes": lambda: enc.classes,
        "classes-empty": lambda: c.kind().classes,
        "getstate": lambda: enc.__getstate__(),
        "setstate-known": lambda: enc.__setstate__(c.state),
        "setstate-fresh": lambda: c.kind().__setstate__(c.state),
        "pickle-round-trip": lambda: pickle.loads(pickle.dumps(enc)),
        "deepcopy": lambda: copy.deepcopy(enc),
        # error paths
        "partial_fit-wrong-item": lambda: _raises(TypeError, enc.partial_fit, [c.a, c.wrong]),
        "partial_fit-none": lambda: _raises(TypeError, enc.partial_fit, None),
        "partial_fit-iterator-raises": lambda: _raises(Boom, enc.partial_fit, _failing_iter(c.a)),
        "partial_fit-no-argument": lambda: _raises(TypeError, enc.partial_fit),
        "partial_fit-two-arguments": lambda: _raises(TypeError, enc.partial_fit, label_list, label_list),
        "partial_fit-unexpected-keyword": lambda: _raises(TypeError, enc.partial_fit, label_list, foo=1),
        "partial_fit-multiple-values": lambda: _raises(TypeError, enc.partial_fit, label_list, seq=label_list),
        "fit-wrong-item": lambda: _raises(TypeError, enc.fit, [c.wrong]),
        "finalize-argument": lambda: _raises(TypeError, enc.finalize, 1),
        "finalize-keyword": lambda: _raises(TypeError, enc.finalize, x=1),
        "init-argument": lambda: _raises(TypeError, c.kind, 1),
        "init-keyword": lambda: _raises(TypeError, c.kind, x=1),
        "transform-unknown": lambda: _raises(IndexError, enc.transform, [c.a, c.unknown]),
        "transform-wrong-item": lambda: _raises(TypeError, enc.transform, [c.a, c.wrong]),
        "transform-empty": lambda: _raises(ValueError, enc.transform, []),
        "transform-no-length": lambda: _raises(TypeError, enc.transform, iter(label_list)),
        "transform-too-many": lambda: _raises(RuntimeError, enc.transform, _Lying(label_list, 2)),
        "transform-too-few": lambda: _raises(RuntimeError, enc.transform, _Lying(label_list, 4)),
        "transform-iterator-raises": lambda: _raises(Boom, enc.transform, _Lying(_failing_iter(c.a), 2)),
        "inverse_transform-list": lambda: _raises(TypeError, enc.inverse_transform, [0, 1]),
        "inverse_transform-2d": lambda: _raises(ValueError, enc.inverse_transform, np.zeros((2, 2), dtype=uintp)),
        "inverse_transform-float": lambda: _raises(ValueError, enc.inverse_transform, np.zeros(2)),
        "inverse_transform-signed": lambda: _raises(ValueError, enc.inverse_transform, np.zeros(2, dtype=np.int64)),
        "inverse_transform-none": lambda: _raises(ValueError, enc.inverse_transform, None),
        "inverse_transform-out-of-range": lambda: _raises(
            IndexError, enc.inverse_transform, np.array([0, 99], dtype=uintp)
        ),
        "inverse_transform-read-only": lambda: _raises(
            (ValueError, BufferError), enc.inverse_transform, np.frombuffer(bytes(16), dtype=uintp)
        ),
        "setstate-none": lambda: _raises(AttributeError, enc.__setstate__, (None,)),
        "setstate-empty": lambda: _raises(IndexError, enc.__setstate__, ()),
        "setstate-wrong-key": lambda: _raises(TypeError, enc.__setstate__, ({c.wrong: 0},)),
        "setstate-none-key": lambda: _raises(TypeError, enc.__setstate__, ({None: 0},)),
        "setstate-bad-code": lambda: _raises(TypeError, c.kind().__setstate__, ({c.a: "zero"},)),
        "setstate-overflow": lambda: _raises(OverflowError, c.kind().__setstate__, ({c.a: 2**40},)),
        "setstate-not-dense": lambda: _raises(ValueError, c.kind().__setstate__, ({c.a: 0, c.b: 5},)),
        "setstate-clash": lambda: _raises(ValueError, c.kind().__setstate__, ({c.a: 0, c.b: 0},)),
        "setstate-unpack": lambda: _raises(ValueError, c.kind().__setstate__, (_Items([(c.a, 0, 1)]),)),
        "reduce-stub": lambda: _raises(TypeError, enc._reduce_stub),
        "pickle-protocol-0": lambda: _raises(TypeError, pickle.dumps, enc, 0),
        # the layer's kernels
        "kernels-learn": lambda: kernels.learn(enc, label_list, (None,), False),
        "kernels-learn-missing": lambda: kernels.learn(enc, [c.a, None, c.b, math.nan], (None,), False),
        "kernels-learn-stop": lambda: kernels.learn(enc, iter([c.a, None, c.b]), (None,), True),
        "kernels-encode": lambda: kernels.encode(enc, [c.a, c.unknown, None, math.nan], (None,), 7, 8),
        "kernels-encode-empty": lambda: kernels.encode(enc, [], (None,), 7, 8),
        "kernels-size": lambda: kernels.size(enc),
        "kernels-learn-wrong-item": lambda: _raises(TypeError, kernels.learn, enc, [c.a, c.wrong], (None,), False),
        "kernels-learn-iterator-raises": lambda: _raises(Boom, kernels.learn, enc, _failing_iter(c.a), (None,), True),
        "kernels-encode-wrong-item": lambda: _raises(TypeError, kernels.encode, enc, [c.wrong], (None,), 7, 8),
        "kernels-encode-too-many": lambda: _raises(RuntimeError, kernels.encode, enc, _Lying(label_list, 2), (), 7, 8),
        "kernels-encode-bad-code": lambda: _raises(OverflowError, kernels.encode, enc, label_list, (), -1, 8),
        "kernels-encode-no-length": lambda: _raises(TypeError, kernels.encode, enc, iter(label_list), (), 7, 8),
    }


class _Items:
    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


_NAMES = sorted(_ops(Case(StringLabelEncoder)))


@pytest.mark.parametrize("name", _NAMES)
def test_operation_does_not_leak(encoder_type, name):
    case = Case(encoder_type)
    fn = _ops(case)[name]
    labels_before = case.encoder.labels
    growth = measure(fn, case.watched)
    _report(f"{encoder_type.__name__}.{name}", growth)
    assert leaked(growth) == {}, growth
    # The loop learnt nothing new and lost nothing.
    assert case.encoder.labels == labels_before


def test_destroyed_encoder_releases_its_labels():
    labels = [fresh_str(f"label {i}") for i in range(50)]
    counts = [sys.getrefcount(x) for x in labels]
    encoder = StringLabelEncoder()
    encoder.fit(labels)
    encoder.finalize()
    assert [sys.getrefcount(x) for x in labels] == [n + 1 for n in counts]  # one each, classes included
    del encoder
    assert [sys.getrefcount(x) for x in labels] == counts


def test_results_release_their_labels():
    label = fresh_str("held")
    encoder = StringLabelEncoder()
    encoder.fit([label])
    encoder.finalize()
    base = sys.getrefcount(label)
    decoded = encoder.inverse_transform(np.zeros(1000, dtype=np.uintp))
    assert sys.getrefcount(label) == base + 1000
    view = decoded[::2]
    del decoded
    assert sys.getrefcount(label) == base + 1000  # the view keeps the buffer alive
    del view
    assert sys.getrefcount(label) == base
    classes = encoder.classes
    assert sys.getrefcount(label) == base + 1
    del classes
    assert sys.getrefcount(label) == base


def test_the_probes_see_a_leak():
    """The measurement itself must be able to fail."""
    kept = []
    label = fresh_str("leaked")
    assert "refcount[0]" in leaked(measure(lambda: kept.append(label), (label,)))
    if MALLOC_PROBE:
        blobs = []
        growth = measure(lambda: blobs.append(ctypes.create_string_buffer(4096)))
        assert "malloc_bytes" in leaked(growth), growth
