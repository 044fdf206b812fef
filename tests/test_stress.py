"""Thread stress: several threads share one encoder of each type and mix every
operation on them, on lists and on Arrow columns (which are looked up and
learnt without the interpreter lock). They start together behind a barrier, with a
tiny switch interval, in a child interpreter whose watchdog ends it when no
thread makes progress, so that a crash or a deadlock fails the test instead
of the run. Every code a thread
sees must be the one the label ends with, and the encoders must end dense
and consistent.

BRANTEL_STRESS_REPEAT=100 runs the child that many times in a row.
"""

from __future__ import annotations

import os

STRESS = r"""
import copy, faulthandler, os, pickle, random, sys, threading
import numpy as np
import pyarrow as pa
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

THREADS, ROUNDS = 8, 1000
STALL = 60


def beat():
    # A deadlock prints every stack: no thread ended a round for STALL
    # seconds. Every 25th round re-arms the timer, so that a slow machine (or a
    # sanitizer) that makes progress never trips it.
    faulthandler.dump_traceback_later(STALL, exit=True)


beat()
sys.setswitchinterval(1e-6)

texts = [f"label-{i}" for i in range(150)] + ["", "\x00", "\xe9t\xe9", "\u4e2d\u6587", "\U0001f600", "a\x00b"]
vocab = {"str": texts, "bytes": [t.encode("utf-8", "surrogatepass") for t in texts]}
encoders = {"str": StringLabelEncoder(), "bytes": BytesLabelEncoder()}
seen = [{"str": {}, "bytes": {}} for _ in range(THREADS)]
failures = []
barrier = threading.Barrier(THREADS)


def canon(kind, x):
    return str.__str__(x) if kind == "str" else bytes(x)


def check(condition, *what):
    if not condition:
        raise AssertionError(*what)


def note(t, kind, labels, codes):
    mine = seen[t][kind]
    for label, code in zip(labels, codes):
        known = mine.setdefault(canon(kind, label), code)
        check(known == code, "a label changed its code", kind, label, known, code)


def dense(kind, labels):
    codes = sorted(labels.values())
    check(codes == list(range(len(codes))), "codes are not dense", kind, codes)


def worker(t):
    rng = random.Random(t)
    barrier.wait()
    try:
        for r in range(ROUNDS):
            if r % 25 == 0:
                beat()
            kind = rng.choice(("str", "bytes"))
            encoder, words = encoders[kind], vocab[kind]
            batch = rng.sample(words, rng.randint(1, 12))
            if kind == "bytes" and rng.random() < 0.3:
                batch = [bytearray(b) for b in batch]
            seq = pa.array(batch, pa.string() if kind == "str" else pa.binary()) if rng.random() < 0.4 else batch
            op = rng.randrange(9)
            if op == 0:
                encoder.partial_fit(seq)
            elif op == 1:
                encoder.fit(x for x in batch)
            elif op == 2:
                encoder.finalize()
            elif op in (3, 4):
                encoder.partial_fit(seq)
                codes = encoder.transform(seq)
                note(t, kind, batch, codes.tolist())
                if op == 4:
                    if rng.random() < 0.5:
                        encoder.finalize()
                    decoded = encoder.inverse_transform(codes)
                    check([canon(kind, x) for x in decoded] == [canon(kind, x) for x in batch], "round trip", kind)
            elif op == 5:
                labels = encoder.labels
                dense(kind, labels)
                note(t, kind, list(labels), list(labels.values()))
            elif op == 6:
                classes = list(encoder.classes)
                if classes:
                    codes = encoder.transform(classes).tolist()
                    check(codes == list(range(len(classes))), "classes out of code order", kind)
            elif op == 7:
                copied = pickle.loads(pickle.dumps(encoder)) if rng.random() < 0.5 else copy.deepcopy(encoder)
                dense(kind, copied.labels)
                note(t, kind, list(copied.labels), list(copied.labels.values()))
            else:
                encoder.__setstate__(encoder.__getstate__())
    except BaseException as error:
        failures.append((t, repr(error)))
        raise


threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
check(not failures, failures)

for kind, encoder in encoders.items():
    labels = {canon(kind, k): v for k, v in encoder.labels.items()}
    dense(kind, labels)
    for t in range(THREADS):
        for label, code in seen[t][kind].items():
            check(labels[label] == code, "a thread saw another code", kind, label, code, labels[label])
    encoder.finalize()
    classes = [canon(kind, c) for c in encoder.classes]
    check(classes == sorted(labels, key=labels.__getitem__), "classes after finalize", kind)
    every = list(labels)
    codes = encoder.transform(every)
    check(codes.tolist() == [labels[x] for x in every], "final transform", kind)
    check([canon(kind, x) for x in encoder.inverse_transform(codes)] == every, "final round trip", kind)
print("stress ok", {kind: len(e.labels) for kind, e in encoders.items()})
"""


def test_threads_sharing_encoders_end_consistent(python):
    for _ in range(int(os.environ.get("BRANTEL_STRESS_REPEAT", "1"))):
        result = python(STRESS, timeout=1800)  # a last resort: the child's own watchdog sees a deadlock
        assert "stress ok" in result.stdout, result.stdout + result.stderr
