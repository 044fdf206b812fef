"""Encoders across the life of a process: interpreter exit with daemon threads
inside a call, fork while another thread works, address-space exhaustion,
unaligned code buffers, and Ctrl-C during long calls.

Everything that could hang or kill the interpreter runs in a child process with
a time limit, so a regression fails the test instead of the run.
"""

from __future__ import annotations

import os

import numpy as np
import pytest

from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

LIMIT = 60


@pytest.mark.parametrize(
    "call",
    [
        "enc.finalize()",
        "enc.partial_fit(more)",
        "enc.transform(more)",
        "enc.inverse_transform(codes)",
        "(enc.labels, enc.classes, enc.__getstate__())",
        "enc.partial_fit(label(i) for i in range(100))",
    ],
    ids=["finalize", "partial_fit", "transform", "inverse_transform", "views", "generator"],
)
@pytest.mark.parametrize("kind", ["BytesLabelEncoder", "StringLabelEncoder"])
def test_exit_with_daemon_threads_inside_calls(python, kind, call):
    result = python(
        f"""
        import threading, time
        from brantel.tarvik import {kind} as Encoder
        label = (lambda i: b"%d" % i) if Encoder.__name__.startswith("Bytes") else str
        enc = Encoder()
        more = [label(i) for i in range(20000)]
        enc.partial_fit(more)
        codes = enc.transform(more)
        rounds = [0] * 4
        def work(k):
            while True:
                {call}
                rounds[k] += 1
        for k in range(4):
            threading.Thread(target=work, args=(k,), daemon=True).start()
        while min(rounds) < 2:  # every thread at its calls, however slow the machine
            time.sleep(0.001)
        print("done")
        """,
        check=False,
        timeout=LIMIT,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")


def test_forked_child_uses_every_encoder_it_inherited(python):
    python(
        f"""
        import os, sys, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder
        encs = [BytesLabelEncoder(), StringLabelEncoder()]
        labels = [[b"%d" % i for i in range(5000)], [str(i) for i in range(5000)]]
        for enc, some in zip(encs, labels):
            enc.partial_fit(some)
        stop = threading.Event()
        rounds = [0, 0]
        def busy(k, enc, some):
            while not stop.is_set():
                enc.finalize(); enc.partial_fit(some); enc.inverse_transform(enc.transform(some))
                rounds[k] += 1
        threads = [threading.Thread(target=busy, args=(k, *pair)) for k, pair in enumerate(zip(encs, labels))]
        for thread in threads:
            thread.start()
        for _ in range(6):
            # Each fork while both threads are at work: a round of each since the last.
            seen = list(rounds)
            while any(now <= then for now, then in zip(rounds, seen)):
                time.sleep(0.001)
            pid = os.fork()
            if pid == 0:
                # Only this thread exists in the child.
                for enc, some in zip(encs, labels):
                    enc.partial_fit(some[:10] + [some[0] * 2])
                    enc.finalize()
                    assert list(enc.inverse_transform(enc.transform(some[:3]))) == some[:3]
                    assert len(enc.labels) == 5001
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert status == 0, status
        stop.set()
        for thread in threads:
            thread.join()
        """,
        timeout=LIMIT,
    )


# GCC 12's ASan allocator does not take its locks around fork: a child forked
# while the learning thread frees memory may wait forever on one of them.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator is not fork-safe")
@pytest.mark.parametrize(
    "column, kind, threads",
    [
        ('np.array([f"{r}-{i}" for i in range(2000)])', "str", 1),
        ('np.array([b"%d-%d" % (r, i) for i in range(2000)])', "bytes", 1),
        ('pa.array([f"{r}-{i}" for i in range(2000)])', "str", 1),
        ('pa.array([b"%d-%d" % (r, i) for i in range(2000)], type=pa.binary())', "bytes", 4),
    ],
    ids=["numpy str", "numpy bytes", "arrow str", "arrow bytes on 4 threads"],
)
def test_a_child_forked_while_a_column_is_learnt_inherits_whole_encoders(python, column, kind, threads):
    """A thread learns columns of new labels without the interpreter lock, one fresh encoder after another,
    for as long as the children are forked (so that forks meet it inside its gate): every encoder a child
    inherits holds each of its labels once, under its code."""
    result = python(
        f"""
        import os, threading
        import numpy as np
        import pyarrow as pa
        from brantel import ColumnEncoder
        from brantel._native import kernels
        kernels.items_per_thread(256)
        columns = [{column} for r in range(8)]
        learnt = [ColumnEncoder({kind!r})]
        stop, started = threading.Event(), threading.Event()
        def learn():
            while not stop.is_set():
                learnt[:] = [learnt[-1], ColumnEncoder({kind!r}, n_threads={threads})]
                for column in columns:
                    learnt[-1].partial_fit(column)
                    started.set()
        thread = threading.Thread(target=learn)
        thread.start()
        started.wait()
        torn = 0
        for _ in range(150):
            pid = os.fork()
            if pid == 0:
                for encoder in learnt:
                    count, classes = len(encoder), encoder.classes
                    if not (len(classes) == count and encoder.transform(classes).tolist() == list(range(count))
                            and len(encoder.partial_fit(classes)) == count):
                        os._exit(3)
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            torn += status != 0
        stop.set()
        thread.join()
        print(torn)
        """,
        timeout=LIMIT,
    )
    assert result.stdout == "0\n"


@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="a sanitizer runtime reserves the address space")
def test_exhausted_address_space_loses_no_label(python):
    # Learning may fail part way; whatever was learnt decodes to itself.
    python(
        """
        import resource
        import numpy as np
        from brantel.tarvik import BytesLabelEncoder
        enc = BytesLabelEncoder()
        labels = [bytes([i]) * (4 << 20) for i in range(64)]
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (160 << 20), hard))
        failed = 0
        for label in labels:
            try:
                enc.partial_fit([label])
                enc.finalize()
            except MemoryError:
                failed += 1
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert failed > 0, "the limit was never reached"
        n = len(enc.labels)
        codes = np.arange(n, dtype=np.uint64)
        assert list(enc.inverse_transform(codes)) == labels[:n]
        assert enc.classes == labels[:n]
        """,
        timeout=LIMIT,
    )


@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="a sanitizer runtime reserves the address space")
def test_a_state_label_without_room_for_its_form_is_a_memory_error(python):
    # The labels' room is taken first (twice the 96 MiB label), then the room
    # for the label's UTF-8 form, which the limit leaves no space for.
    python(
        """
        import resource
        from brantel.tarvik import StringLabelEncoder
        label = "\u00e9" * (96 << 20)
        enc = StringLabelEncoder()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (288 << 20), hard))
        try:
            enc.__setstate__(({"a": 0, label: 1},))
        except MemoryError:
            pass
        else:
            raise AssertionError("the state was loaded without its label")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert enc.labels == {"a": 0}
        """,
        timeout=LIMIT,
    )


@pytest.mark.parametrize("offset", [1, 3, 7])
def test_unaligned_code_buffers_are_read_exactly(encoder_type, label, offset):
    enc = encoder_type()
    enc.partial_fit([label("a"), label("b"), label("c")])
    raw = bytearray(8 * 4 + offset)
    codes = np.frombuffer(raw, np.uint64, offset=offset, count=4)
    assert codes.ctypes.data % 8 != 0
    codes[:] = [2, 0, 1, 2]
    assert list(enc.inverse_transform(codes)) == [label("c"), label("a"), label("b"), label("c")]


# Ctrl-C as the terminal sends it: SIGINT from another process, while the call
# holds the interpreter lock. Each call's input ends in an item the call
# refuses, so that a call which never looks for signals shows itself by
# reaching it, however fast the machine: the test sees how far the call got,
# not how long it took. The call is long by its work (long labels, each
# hashed and compared, or many codes), within a few hundred MB.
_INTERRUPTED = """
import os, signal, subprocess, sys, time
import numpy as np
from brantel.tarvik import {kind} as Encoder

def label(i, filler=0):
    text = "label-%d-" % i + "x" * filler
    return text.encode() if Encoder.__name__.startswith("Bytes") else text

def alike(labels):
    # Equal labels in objects of their own: a str object that the encoder
    # keeps is known by its address, any other is hashed and compared.
    return [x[:1] + x[1:] for x in labels]

enc = Encoder()
{setup}

def run():
    {call}

calling = False
def interrupt(signum, frame):
    # As the default handler, but only during the call: a signal that comes
    # after it ended is not this test's.
    if calling:
        raise KeyboardInterrupt

# A background job may start with SIGINT ignored: take it as a terminal would.
signal.signal(signal.SIGINT, interrupt)
kill = "import os, signal, sys, time; print(flush=True); sys.stdin.readline(); os.kill(%d, signal.SIGINT); print(time.monotonic())"
killer = subprocess.Popen([sys.executable, "-c", kill % os.getpid()], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
killer.stdout.readline()  # started, waiting for the word
start = time.monotonic()
calling = True
try:
    os.write(killer.stdin.fileno(), b"now\\n")
    run()
except KeyboardInterrupt as error:
    calling = False
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code is not run.__code__:
        tb = tb.tb_next
    outcome = "interrupted" if tb is not None else "early"  # else the signal came before the call began
except Exception:
    calling = False
    outcome = "ended"
end = time.monotonic()
sent = float(killer.communicate()[0])
if outcome == "interrupted":
    learnt = enc.labels
    assert sorted(learnt.values()) == list(range(len(learnt))), "codes are not dense"
    enc.finalize()
    assert [learnt[x] for x in enc.classes] == list(range(len(learnt)))
print(outcome, (sent - start) / (end - start))
"""

ATTEMPTS = 3


@pytest.mark.parametrize(
    "setup, call",
    [
        ("", "enc.partial_fit(label(i) for i in iter(int, 1))"),
        (
            "labels = [label(i, 16 << 10) for i in range(64)]; items = (labels + alike(labels)) * 4096 + [None]",
            "enc.partial_fit(items)",
        ),
        (
            "labels = [label(i, 16 << 10) for i in range(64)]; enc.partial_fit(labels); "
            "items = alike(labels) * 8192 + [label(-1)]",
            "enc.transform(items)",
        ),
        (
            "enc.partial_fit([label(i) for i in range(64)]); codes = np.arange(1 << 24, dtype=np.uint64) % 64; "
            "codes[-1] = 64",
            "enc.inverse_transform(codes)",
        ),
    ],
    ids=["learn-iterator", "learn-list", "transform-list", "inverse_transform"],
)
@pytest.mark.parametrize("kind", ["BytesLabelEncoder", "StringLabelEncoder"])
def test_long_calls_stop_at_ctrl_c(python, kind, setup, call):
    # An attempt tells nothing when the signal came before the call began or
    # late in it (the killer was slow to be scheduled): then it is made again.
    script = _INTERRUPTED.format(kind=kind, setup=setup, call=call)
    for _ in range(ATTEMPTS):
        outcome, sent_at = python(script, timeout=LIMIT).stdout.split()
        assert not (outcome == "ended" and float(sent_at) < 0.5), "the call ran to its end after Ctrl-C"
        if outcome == "interrupted":
            return
    raise AssertionError(f"Ctrl-C never came early in the call ({outcome} at {float(sent_at):.2f} of it)")
