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
    "loop",
    [
        "[enc.finalize() for _ in iter(int, 1)]",
        "[enc.partial_fit(more) for _ in iter(int, 1)]",
        "[enc.transform(more) for _ in iter(int, 1)]",
        "[enc.inverse_transform(codes) for _ in iter(int, 1)]",
        "[(enc.labels, enc.classes, enc.__getstate__()) for _ in iter(int, 1)]",
        "[enc.partial_fit(label(i) for i in range(100)) for _ in iter(int, 1)]",
    ],
    ids=["finalize", "partial_fit", "transform", "inverse_transform", "views", "generator"],
)
@pytest.mark.parametrize("kind", ["BytesLabelEncoder", "StringLabelEncoder"])
def test_exit_with_daemon_threads_inside_calls(python, kind, loop):
    result = python(
        f"""
        import threading, time
        from brantel.tarvik import {kind} as Encoder
        label = (lambda i: b"%d" % i) if Encoder.__name__.startswith("Bytes") else str
        enc = Encoder()
        more = [label(i) for i in range(20000)]
        enc.partial_fit(more)
        codes = enc.transform(more)
        for _ in range(4):
            threading.Thread(target=lambda: {loop}, daemon=True).start()
        time.sleep(0.2)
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
        def busy(enc, some):
            while not stop.is_set():
                enc.finalize(); enc.partial_fit(some); enc.inverse_transform(enc.transform(some))
        threads = [threading.Thread(target=busy, args=pair) for pair in zip(encs, labels)]
        for thread in threads:
            thread.start()
        time.sleep(0.1)
        for _ in range(6):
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
# holds the interpreter lock. Each call is first timed whole, in a child of its
# own, its input grown until the call lasts far longer than the interrupted
# call may: a call that never looked for signals would otherwise pass by
# ending on its own.
_INTERRUPTED = """
import os, signal, subprocess, sys, time
import numpy as np
from brantel.tarvik import {kind} as Encoder

label = (lambda i: b"label-%d" % i) if Encoder.__name__.startswith("Bytes") else (lambda i: "label-%d" % i)
enc = Encoder()
grow = int(sys.argv[2])
{setup}
interrupt = sys.argv[1] == "interrupt"
if interrupt:
    # A background job may start with SIGINT ignored: take it as a terminal would.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    subprocess.Popen(["sh", "-c", "sleep 0.2; kill -INT %d" % os.getpid()])
start = time.perf_counter()
try:
    {call}
except KeyboardInterrupt:
    assert interrupt
else:
    assert not interrupt, "the call ended before it was interrupted"
print(time.perf_counter() - start)
if interrupt:
    learnt = enc.labels
    assert sorted(learnt.values()) == list(range(len(learnt))), "codes are not dense"
    enc.finalize()
    assert [learnt[x] for x in enc.classes] == list(range(len(learnt)))
    print(len(learnt))
"""
# The interrupted call must end this soon after it starts (the signal comes
# at 0.2 s); the whole call must take at least twice as long.
INTERRUPTED_WITHIN = 1.0


@pytest.mark.parametrize(
    "setup, call",
    [
        ("", "enc.partial_fit(label(i) for i in iter(int, 1))"),
        ("items = [label(i) for i in range(1_000_000)] * (8 * grow)", "enc.partial_fit(items)"),
        (
            "items = [label(i % 1000) for i in range(1_000_000)] * (30 * grow); enc.partial_fit(items[:1000])",
            "enc.transform(items)",
        ),
        (
            "enc.partial_fit([label(i) for i in range(10**6)]); codes = np.arange(10**7 * grow, dtype=np.uint64) * 7919 % 10**6",
            "enc.inverse_transform(codes)",
        ),
    ],
    ids=["learn-iterator", "learn-list", "transform-list", "inverse_transform"],
)
@pytest.mark.parametrize("kind", ["BytesLabelEncoder", "StringLabelEncoder"])
def test_long_calls_stop_at_ctrl_c(python, kind, setup, call):
    code = _INTERRUPTED.format(kind=kind, setup=setup, call=call)
    script = f"import sys; sys.argv[1:] = [{{}}, {{}}]; exec({code!r})"
    grow = 1
    if "iter(int, 1)" not in call:  # an endless call needs no timing
        while float(python(script.format("'whole'", grow), timeout=LIMIT * 3).stdout) < 2 * INTERRUPTED_WITHIN:
            assert grow < 16, "the call stays too short to interrupt"
            grow *= 2
    took, learnt = python(script.format("'interrupt'", grow), timeout=LIMIT).stdout.split()
    assert float(took) < INTERRUPTED_WITHIN and int(learnt) > 0
