"""Timing and peak-memory measurement, and the machine description."""

from __future__ import annotations

import ctypes
import gc
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable

try:
    _libc = ctypes.CDLL("libc.so.6")
    _malloc_trim = _libc.malloc_trim
    _malloc_trim.argtypes = [ctypes.c_size_t]
except OSError:  # not glibc
    _malloc_trim = None

_release_hooks: list[Callable[[], None]] = []


def add_release_hook(hook: Callable[[], None]) -> None:
    """Registers a callable that hands a library's cached free memory back."""
    _release_hooks.append(hook)


def settle() -> None:
    """Frees what can be freed before a memory measurement."""
    gc.collect()
    for hook in _release_hooks:
        try:
            hook()
        except Exception:
            pass
    if _malloc_trim is not None:
        _malloc_trim(0)


def _status_kib(*keys: str) -> dict[str, int]:
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in keys:
                out[k] = int(v.split()[0])
    return out


def _can_reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


PEAK_RESET = _can_reset_peak()
MEMORY_METHOD = (
    "peak RSS growth of the warm-up call (not timed): gc.collect() + malloc_trim(0) + "
    "pyarrow pool release, then the kernel's peak-RSS counter is reset (write '5' to "
    "/proc/self/clear_refs); growth = VmHWM after the call - VmRSS just before it, with "
    "the input already built and the call's result still alive. Memory that an allocator "
    "already holds free (e.g. polars' own allocator) can be reused without growing RSS, "
    "so this is a lower bound for such libraries."
    if PEAK_RESET
    else "RSS difference after - before the call (peak reset unavailable); a lower bound"
)


@dataclass
class Timing:
    times: list[float] = field(default_factory=list)
    warmup: float = 0.0
    rss_growth: int | None = None
    check: str | None = None
    error: str | None = None

    def summary(self) -> dict[str, Any]:
        if self.error is not None or not self.times:
            return {"available": False, "error": self.error, "check": self.check}
        t = sorted(self.times)
        q = statistics.quantiles(t, n=4, method="inclusive") if len(t) > 1 else [t[0]] * 3
        return {
            "available": True,
            "reps": len(t),
            "warmup_s": self.warmup,
            "rss_growth_bytes": self.rss_growth,
            "check": self.check,
            "median_s": statistics.median(t),
            "q1_s": q[0],
            "q3_s": q[2],
            "min_s": t[0],
            "max_s": t[-1],
            "times_s": [round(x, 9) for x in self.times],
        }


def _warmup_run(fn, make_input, on_result) -> tuple[float, int, str | None]:
    """The first call: timed loosely, its peak RSS growth measured, its result checked."""
    inp = make_input()
    settle()
    if PEAK_RESET:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    base = _status_kib("VmRSS")["VmRSS"]
    seconds, result = _timed_call(fn, inp)
    st = _status_kib("VmRSS", "VmHWM")
    peak = st["VmHWM"] if PEAK_RESET else st["VmRSS"]
    verdict = on_result(result, inp) if on_result is not None else None
    del result, inp
    return seconds, max(0, peak - base) * 1024, verdict


def _timed_call(fn: Callable[[Any], Any], inp: Any) -> tuple[float, Any]:
    """One call of fn(inp) with the collector off; its time in seconds and its result."""
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        result = fn(inp)
        t1 = time.perf_counter_ns()
    finally:
        gc.enable()
    return (t1 - t0) * 1e-9, result


def _one_run(fn: Callable[[Any], Any], make_input: Callable[[], Any]) -> float:
    inp = make_input()
    seconds, result = _timed_call(fn, inp)
    del result, inp  # freed outside the timed region
    return seconds


def time_systems(
    systems: dict[str, Callable[[Any], Any]],
    make_input: Callable[[], Any],
    reference: str,
    *,
    budget_s: float,
    min_reps: int,
    max_reps: int,
    ref_min_reps: int,
    slow_s: float = 2.0,
    checker: Callable[[str, Any, Any], str] | None = None,
    settled: float = 0.02,
) -> dict[str, Timing]:
    """Times every system on the same input, interleaved round by round.

    Each system gets one warm-up call (whose peak memory is measured and whose
    result is checked by checker(name, result, input)), then as many timed
    calls as fit in budget_s (at least min_reps, at most max_reps; the
    reference at least ref_min_reps).  A system whose warm-up took more than
    slow_s seconds gets 2 timed calls, more than 4*slow_s only 1: such a
    system is many times slower than the reference and its ratio needs no
    precision.  A system stops early once it has its least count of calls
    and their interquartile range is within `settled` of their median: more
    calls would not move the median.  Rounds interleave the systems, in a
    rotating order, so that drift of the machine hits all of them alike.
    """
    res = {name: Timing() for name in systems}
    reps: dict[str, int] = {}
    least: dict[str, int] = {}
    for name, fn in systems.items():
        on_result = None if checker is None else (lambda r, i, _n=name: checker(_n, r, i))
        try:
            res[name].warmup, res[name].rss_growth, res[name].check = _warmup_run(fn, make_input, on_result)
        except Exception as exc:  # a peer that refuses this input
            res[name].error = f"{type(exc).__name__}: {str(exc).splitlines()[0][:160]}"
            res[name].check = f"n/a ({type(exc).__name__})"
            continue
        est = max(res[name].warmup, 1e-7)
        lo = ref_min_reps if name == reference else min_reps
        reps[name] = max(lo, min(max_reps, int(budget_s / est)))
        if name != reference and est > slow_s:
            reps[name] = 1 if est > 4 * slow_s else 2
        least[name] = min(lo, reps[name])
    names = list(reps)
    rounds = max(reps.values(), default=0)
    for r in range(rounds):
        shift = r % max(1, len(names))
        for name in names[shift:] + names[:shift]:
            times = res[name].times
            if len(times) < reps[name] and not (len(times) >= max(least[name], 3) and _spread(times) <= settled):
                times.append(_one_run(systems[name], make_input))
    return res


def _spread(times: list[float]) -> float:
    """The interquartile range of the times over their median."""
    q = statistics.quantiles(times, n=4, method="inclusive")
    return (q[2] - q[0]) / q[1]


def machine_description() -> dict[str, Any]:
    import numpy as np

    info: dict[str, Any] = {}
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=10).stdout
        for line in lscpu.splitlines():
            k, _, v = line.partition(":")
            k = k.strip()
            if k in ("CPU family", "Model", "L2 cache", "L3 cache", "Hypervisor vendor", "CPU max MHz"):
                info["lscpu_" + k.lower().replace(" ", "_")] = v.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    info["cpu_model"] = cpu
    info["logical_cpus"] = os.cpu_count()
    try:
        info["usable_cpus"] = len(os.sched_getaffinity(0))
    except AttributeError:
        pass
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
        info["memory_gib"] = round(kib / 2**20, 1)
    except (OSError, ValueError, IndexError):
        pass
    info["os"] = platform.platform()
    info["python"] = sys.version.split()[0]
    info["python_implementation"] = platform.python_implementation()
    versions = {"numpy": np.__version__}
    for mod in ("pandas", "sklearn", "pyarrow", "polars", "matplotlib", "psutil", "brantel"):
        try:
            m = __import__(mod)
            versions["scikit-learn" if mod == "sklearn" else mod] = getattr(m, "__version__", "?")
        except ImportError:
            versions[mod] = None
    info["versions"] = versions
    try:
        import brantel.tarvik as tarvik

        info["brantel_module"] = tarvik.__file__
    except ImportError:
        pass
    try:
        import polars as pl

        info["polars_threads"] = pl.thread_pool_size()
    except Exception:
        pass
    try:
        import pyarrow as pa

        info["pyarrow_cpu_count"] = pa.cpu_count()
        info["pyarrow_memory_pool"] = pa.default_memory_pool().backend_name
    except Exception:
        pass
    try:
        import threadpoolctl

        info["blas"] = [
            {k: d.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
            for d in threadpoolctl.threadpool_info()
        ]
    except Exception:
        pass
    try:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        info["git_commit"] = subprocess.run(
            ["git", "-C", root, "rev-parse", "--short", "HEAD"],
            capture_output=True, text=True, timeout=10,
        ).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        pass
    return info
