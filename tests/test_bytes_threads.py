"""One BytesLabelEncoder shared by several threads, and Python code calling it back during a walk.

BytesLabelEncoder.finalize rebuilds its table without the interpreter lock, so
these run in a subprocess: a race on the containers may crash, and a lock taken
in the wrong place may hang. faulthandler dumps every thread's stack when the
child hangs, so a deadlock shows where it happened.
"""

from __future__ import annotations

import pytest

TIMEOUT = 240

_PRELUDE = f"""
import faulthandler
import sys
import threading
import traceback

import numpy as np
from brantel.tarvik import BytesLabelEncoder

faulthandler.enable()
faulthandler.dump_traceback_later({TIMEOUT - 30}, exit=True)


def run_threads(work, count, failures):
    threads = [threading.Thread(target=work, args=(t,)) for t in range(count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures, "\\n".join(failures)
"""


def test_threads_sharing_one_encoder(python):
    python(
        _PRELUDE
        + r"""
sys.setswitchinterval(1e-5)
THREADS, ROUNDS, CHUNK = 8, 24, 150

enc = BytesLabelEncoder()
# Enough labels that each finalize spends a while without the interpreter lock.
base = [b"base-%06d" % i for i in range(30000)]
enc.partial_fit(base)
shared = [b"shared-%d" % i for i in range(400)]
barrier = threading.Barrier(THREADS)
failures = []
seen = [{} for _ in range(THREADS)]  # per thread: label -> the code it was given


def check_snapshot(labels, classes):
    assert sorted(labels.values()) == list(range(len(labels))), "codes are not dense"
    for code, lab in enumerate(classes):
        assert labels[lab] == code, (code, lab)


def walk_calling_finalize(items):
    # A walk during which Python code calls back into the encoder.
    for i, item in enumerate(items):
        if i == len(items) // 2:
            enc.finalize()
        yield item


def work(t):
    try:
        mine = seen[t]
        last = -1
        barrier.wait()
        for r in range(ROUNDS):
            own = [b"t%d-r%d-%d" % (t, r, i) for i in range(CHUNK)]
            common = shared[(r * 37 + t * 11) % 300:][:60]
            batch = [x for pair in zip(own[:60], common) for x in pair] + own[60:]
            if r % 4 == 1:
                enc.partial_fit(walk_calling_finalize(batch))
            elif r % 4 == 2:
                enc.fit(tuple(batch))
            else:
                enc.partial_fit(batch)
            codes = enc.transform(own).tolist()
            # This thread alone learns `own`, in this order, after its earlier rounds.
            assert codes == sorted(codes) and len(set(codes)) == CHUNK, "own labels out of first-seen order"
            assert codes[0] > last, "a later round got an earlier code"
            last = codes[-1]
            for lab, code in zip(own + common, codes + enc.transform(common).tolist()):
                assert mine.setdefault(lab, code) == code, ("code changed", lab)
            if (r + t) % 3 == 0:
                enc.finalize()
            back = enc.inverse_transform(np.array(codes[::7] + [0], dtype=np.uint64))
            assert back.tolist() == own[::7] + [base[0]]
            if r % 6 == t % 6:
                classes = enc.classes
                check_snapshot(enc.labels, classes)
            # A code this thread has seen always decodes; a code past every label never does.
            probe = max(mine.values())
            assert enc.inverse_transform(np.array([probe], dtype=np.uint64)).tolist() == [
                next(k for k, v in mine.items() if v == probe)
            ]
            try:
                enc.inverse_transform(np.array([10**9], dtype=np.uint64))
            except IndexError:
                pass
            else:
                raise AssertionError("a code past every label was decoded")
    except BaseException:
        failures.append(traceback.format_exc())
        barrier.abort()


run_threads(work, THREADS, failures)

enc.finalize()
labels, classes = enc.labels, enc.classes
expected_count = len(base) + THREADS * ROUNDS * CHUNK + len(set().union(*[
    {lab for lab in s if lab.startswith(b"shared-")} for s in seen
]))
assert len(labels) == len(classes) == expected_count, (len(labels), len(classes), expected_count)
assert [labels[lab] for lab in classes] == list(range(expected_count))
assert classes[: len(base)] == base
for mine in seen:
    for lab, code in mine.items():
        assert labels[lab] == code, lab
assert enc.inverse_transform(enc.transform(classes)).tolist() == classes
print("ok")
"""
    , timeout=TIMEOUT)


@pytest.mark.parametrize(
    "body",
    [
        # A learning call made inside partial_fit's walk takes effect at once.
        """
        def items():
            yield b"a"
            enc.partial_fit([b"x"])
            assert enc.labels == {b"a": 0, b"x": 1}
            enc.finalize()
            assert enc.classes == [b"a", b"x"]
            assert enc.transform([b"x", b"a"]).tolist() == [1, 0]
            assert enc.inverse_transform(np.array([1], dtype=np.uint64)).tolist() == [b"x"]
            yield b"b"
            enc.fit([b"y", b"b"])
            yield b"y"
            yield b"c"

        enc.partial_fit(items())
        assert enc.labels == {b"a": 0, b"x": 1, b"b": 2, b"y": 3, b"c": 4}
        enc.finalize()
        assert enc.classes == [b"a", b"x", b"b", b"y", b"c"]
        """,
        # transform finds a label that its own walk caused to be learnt.
        """
        enc.partial_fit([b"a"])

        class Teaching:
            def __len__(self):
                return 3

            def __iter__(self):
                yield b"a"
                enc.partial_fit([b"late"])
                enc.finalize()
                yield b"late"
                assert enc.transform([b"late"]).tolist() == [1]
                yield b"a"

        assert enc.transform(Teaching()).tolist() == [0, 1, 0]
        """,
        # The automatic finalize of inverse_transform may itself call back into the encoder.
        """
        class Nested(BytesLabelEncoder):
            def finalize(self):
                super().finalize()
                assert self.inverse_transform(np.array([0], dtype=np.uint64)).tolist() == [b"a"]
                self.partial_fit([b"b"])

        enc = Nested()
        enc.partial_fit([b"a"])
        assert enc.inverse_transform(np.array([0, 0], dtype=np.uint64)).tolist() == [b"a", b"a"]
        assert enc.labels == {b"a": 0, b"b": 1}
        """,
        # A walk in one thread calls finalize while other threads wait on the encoder.
        """
        import threading

        enc.partial_fit([b"w%05d" % i for i in range(50000)])
        go = threading.Event()

        def items():
            for i in range(200):
                if i % 20 == 0:
                    go.set()
                    enc.finalize()
                yield b"walk%d" % i

        def other():
            go.wait()
            for i in range(200):
                enc.partial_fit([b"other%d" % i])
                enc.finalize()

        th = threading.Thread(target=other)
        th.start()
        enc.partial_fit(items())
        th.join()
        enc.finalize()
        labels = enc.labels
        assert len(labels) == 50400
        assert [labels[lab] for lab in enc.classes] == list(range(50400))
        walk = [labels[b"walk%d" % i] for i in range(200)]
        assert walk == sorted(walk)
        """,
    ],
    ids=["partial_fit", "transform", "finalize-override", "walk-and-thread"],
)
def test_reentrant_calls_during_a_walk(python, body):
    import textwrap

    python(_PRELUDE + "enc = BytesLabelEncoder()\n" + textwrap.dedent(body), timeout=TIMEOUT)


def test_layer_kernels_wait_for_a_rebuild(python):
    # brantel._kernels read the same containers: they too must wait at the gate.
    python(
        _PRELUDE
        + r"""
from brantel._native import kernels

sys.setswitchinterval(1e-5)
enc = BytesLabelEncoder()
enc.partial_fit([b"base-%06d" % i for i in range(30000)])
barrier = threading.Barrier(6)
failures = []


def finalizer():
    barrier.wait()
    for _ in range(30):
        enc.finalize()


def worker(t):
    try:
        barrier.wait()
        for r in range(30):
            own = [b"k%d-%d-%d" % (t, r, i) for i in range(100)]
            assert kernels.learn(enc, own + [None], (None,), False) == (100, 1)
            codes = kernels.encode(enc, own + [b"never", None], (None,), 2**63, 2**62)[0].tolist()
            assert codes[-2:] == [2**63, 2**62] and codes[:-2] == sorted(codes[:-2]), codes
            assert kernels.size(enc) > codes[-3]
    except Exception:
        failures.append(traceback.format_exc())


threads = [threading.Thread(target=finalizer) for _ in range(2)]
threads += [threading.Thread(target=worker, args=(t,)) for t in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures[0]
labels = enc.labels
assert sorted(labels.values()) == list(range(len(labels))) == list(range(30000 + 4 * 30 * 100))
"""
    )


def test_threads_reading_columns_into_one_encoder(python):
    # Arrow and NumPy columns are looked up without the interpreter lock, as
    # readers of the vocabulary: learning on other threads waits for them,
    # and every thread sees dense, stable codes.
    python(
        _PRELUDE
        + r"""
import pyarrow as pa

sys.setswitchinterval(1e-5)
THREADS, ROUNDS = 6, 12
enc = BytesLabelEncoder()
barrier = threading.Barrier(THREADS)
failures = []
shared = [b"shared-%04d" % i for i in range(2000)]


def column(t, r):
    own = [b"t%d-r%d-%05d" % (t, r, i) for i in range(3000)]
    mixed = [x for pair in zip(own, shared) for x in pair] + own[len(shared):]
    kind = (t + r) % 4
    if kind == 0:
        return own, mixed, pa.array(mixed, pa.binary())
    if kind == 1:
        return own, mixed, pa.chunked_array([mixed[:1000], mixed[1000:]], pa.binary_view())
    if kind == 2:
        return own, mixed, pa.array(mixed).dictionary_encode()
    return own, mixed, np.array(mixed)


# Built before the threads start: pyarrow's own kernels are not what is tested.
columns = [[column(t, r) for r in range(ROUNDS)] for t in range(THREADS)]


def work(t):
    try:
        barrier.wait()
        last = -1
        for r in range(ROUNDS):
            own, mixed, col = columns[t][r]
            if r % 3 == 1:
                enc.partial_fit(mixed)  # the object walk, between native reads
            else:
                enc.partial_fit(col)
            codes = enc.transform(col).tolist()
            assert codes == enc.transform(mixed).tolist()
            mine = enc.transform(own).tolist()
            assert mine == sorted(mine) and len(set(mine)) == len(own) and mine[0] > last
            last = mine[-1]
            if r % 4 == t % 4:
                enc.finalize()
                labels = enc.labels
                assert sorted(labels.values()) == list(range(len(labels)))
            back = enc.inverse_transform(np.array(codes[::97], dtype=np.uint64)).tolist()
            assert back == mixed[::97]
    except BaseException:
        failures.append(traceback.format_exc())
        barrier.abort()


run_threads(work, THREADS, failures)
labels = enc.labels
assert len(labels) == THREADS * ROUNDS * 3000 + len(shared)
assert sorted(labels.values()) == list(range(len(labels)))
print("ok")
"""
        , timeout=TIMEOUT)


def test_a_waiting_writer_goes_before_new_readers(python):
    # Threads encode a column without the interpreter lock, one section a
    # call, as readers of the vocabulary, while one-item partial_fit calls
    # wait for the readers inside. A reader that starts after the writer began
    # to wait must wait behind it: none of its calls may end before the
    # writer's does, or a stream of readers could keep the writer out for
    # good. With the switch interval that long, the interpreter lock changes
    # hands only where a thread gives it up, so the writer's mark and its wait
    # at the gate are one step for the readers. The readers make a set number
    # of calls, so a writer kept out gets in when they are done.
    python(
        _PRELUDE
        + r"""
import time

sys.setswitchinterval(1000)
READERS, CALLS = 4, 100
enc = BytesLabelEncoder()
column = np.array([b"label-%05d" % i for i in range(1 << 14)])
enc.partial_fit(column)
started, ended = [0], []
failures = []


def read(t):
    try:
        for _ in range(CALLS):
            started[0] += 1
            ticket = started[0]
            enc.transform(column)
            ended.append(ticket)
    except BaseException:
        failures.append(traceback.format_exc())


threads = [threading.Thread(target=read, args=(t,)) for t in range(READERS)]
for thread in threads:
    thread.start()
overtaken = waited = writes = 0
while len(ended) < READERS * CALLS and not failures:
    time.sleep(0)  # the readers take their turn
    mark, seen = started[0], len(ended)
    enc.partial_fit([b"new-%d" % writes])
    writes += 1
    after = ended[seen:]
    waited += bool(after)
    overtaken += sum(ticket > mark for ticket in after)
for thread in threads:
    thread.join()
assert not failures, failures[0]
assert waited > 0, "the writer never met a reader"
assert overtaken == 0, f"{overtaken} calls that began after a waiting writer ended before it ({writes} writes)"
"""
        , timeout=TIMEOUT)
