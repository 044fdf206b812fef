"""Encoders for Dask Series and DataFrames that learn on the workers: ``brantel.dask``.

Needs Dask (from a checkout: ``pip install ".[dask]"``). ``ColumnEncoder`` encodes a
Dask Series as ``brantel.ColumnEncoder`` encodes a column, and
``OrdinalEncoder`` a Dask DataFrame as ``brantel.sklearn.OrdinalEncoder``
encodes a table (it needs scikit-learn too); each holds that in-process
encoder, with the same options, as ``encoder``.

Learning runs where the partitions are. For a Series, each worker learns its
partition into a copy of the vocabulary learnt so far and sends back only the
labels new to it, in order of first sight; the client learns them partition
by partition, in partition order. For a frame, each worker thread learns a
chain of partitions one after another into one table encoder (those it holds,
when the frame is persisted and the order allows), and the chains' encoders
are merged on the workers, then by the client. The codes are those that one
pass over the whole data in order gives. Encoding and decoding are ``map_partitions`` over a copy of the
encoder, pickled once and loaded once in each worker process; they return
Dask objects without computing anything. What is not Dask's (learning a
partition, merging the results, the encoder's transport) is in
``brantel._partitioned``.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Callable
from typing import Any, Self

import numpy as np

try:
    import dask
    import dask.base
    import dask.dataframe as dd
except ImportError as _missing:
    raise ImportError(
        f"brantel.dask needs Dask with its DataFrames (pip install '.[dask]' from a checkout): {_missing}"
    ) from _missing

from brantel._column import ColumnEncoder as _InProcessColumnEncoder
from brantel._partitioned import (
    combine, counts, in_partition, learn_after, learn_partition, loaded, map_partition, merge, transport,
)

__all__ = ["ColumnEncoder", "OrdinalEncoder"]

def _in_graph(encoder: Any) -> Any:
    """The encoder for a task graph, pickled now (learning later does not change what the graph computes): bytes,
    which workers pass on without pickling them again. On a distributed cluster they are sent to every worker
    at once, as Dask advises for large inputs; elsewhere they are one key of the graph."""
    pickled = transport(encoder)
    client = _distributed_client()
    if client is None:
        return dask.delayed(pickled, pure=False)
    return client.scatter(pickled, broadcast=True, hash=False)


def _distributed_client() -> Any:
    """The distributed Client that computes Dask collections here, or None (another scheduler computes them)."""
    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)  # distributed's scheduler is its client's bound get
    return client if type(client).__module__.startswith("distributed") else None


def _learnt(X: Any, encoder: Any, new_encoder: Callable[[], Any]) -> list[Any]:
    """What learning the partitions of X on the workers gives the client to merge, in partition order."""
    parts = X.to_delayed()
    if not counts(encoder):  # each partition learns into the vocabulary so far and sends its new labels
        template = _in_graph(encoder)
        return _computed([dask.delayed(learn_partition)(part, template, n) for n, part in enumerate(parts)])
    # Counts are added up by merging whole encoders, each learnt from partitions of its own, not the earlier ones.
    template = _in_graph(new_encoder())
    where = _where(X) if getattr(encoder, "order", None) != "first_seen" else None
    if where is not None:  # the partitions where they are: merged in any order, which changes no category
        results = _computed(_chained(parts, where, template))
        if len(results) == 1 and results[0] is not None and results[0].error is None:
            return results
    # Consecutive partitions, merged in their order: stops where one pass stops
    return _computed(_chained(parts, _blocks(len(parts)), template))


def _computed(level: list[Any]) -> list[Any]:
    computed = dask.compute(*level)
    return [learnt for part in computed for learnt in (part if isinstance(part, list) else [part])]


def _where(X: Any) -> list[list[int]] | None:
    """The partitions of X that each worker thread holds, in order, where X is held on a distributed cluster
    (persisted); None elsewhere. Learnt where they are, no partition and no encoder travel but to be merged."""
    client = _distributed_client()
    if client is None:
        return None
    from distributed import futures_of, wait

    futures = futures_of(X)  # of a persisted collection, one a partition, keyed (name, number)
    keys = [future.key for future in futures]
    names = {key[0] for key in keys if isinstance(key, tuple) and len(key) == 2}
    if len(names) != 1 or sorted(key[1] for key in keys) != list(range(X.npartitions)):
        return None
    wait(futures)  # where they will be once computed, which learning waits for anyway
    holders: dict[str, list[int]] = {}
    for key, workers in client.who_has(futures).items():
        if not workers:
            return None
        holders.setdefault(sorted(workers)[0], []).append(key[1])
    threads = client.nthreads()
    chains = []
    for worker, held in sorted(holders.items()):
        held.sort()
        count = max(1, threads.get(worker, 1))
        chains += [held[k::count] for k in range(min(count, len(held)))]
    return chains


def _blocks(partitions: int) -> list[list[int]]:
    """The partitions in consecutive blocks, one for each thread that computes them (at most)."""
    client = _distributed_client()
    threads = sum(client.nthreads().values()) if client is not None else dask.config.get("num_workers", None)
    count = max(1, min(partitions, threads or os.cpu_count() or 1))
    return [list(range(partitions * k // count, partitions * (k + 1) // count)) for k in range(count)]


def _chained(parts: list[Any], chains: list[list[int]], template: Any) -> list[Any]:
    """The graph of learning each chain's partitions one after another into one encoder, then of merging
    the chains' encoders on the workers, neighbours first (see ``combine``)."""
    level = []
    for chain in chains:
        learnt = None
        for n in chain:
            learnt = dask.delayed(learn_after)(learnt, parts[n], template, n)
        level.append(learnt)
    while len(level) > 1:
        level = [dask.delayed(combine)(*level[k : k + 2]) for k in range(0, len(level), 2)]
    return level


def _map_pickled(partition: Any, pickled: bytes, decode: bool, partition_info: dict[str, Any] | None = None) -> Any:
    """Runs on a worker: map_partition by the graph's encoder."""
    number = None if partition_info is None else partition_info["number"]
    return map_partition(partition, loaded(pickled), decode, number)


def _shown(value: Any) -> str:
    module = type(value).__module__.partition(".")[0]
    return type(value).__name__ if module == "builtins" else f"{module} {type(value).__name__}"


class _PartitionedEncoder:
    """Learning, encoding and decoding of a Dask collection by an in-process encoder, partition by partition."""

    _takes: type  # the Dask collection: dd.Series or dd.DataFrame
    _new_encoder: Callable[[], Any]  # an in-process encoder with the options and no vocabulary
    encoder: Any

    def __repr__(self) -> str:
        return f"brantel.dask.{self.encoder!r}"

    def _check(self, data: Any) -> None:
        if not isinstance(data, self._takes):
            raise TypeError(f"{type(self).__name__} takes a Dask {self._takes.__name__}, not {_shown(data)}")

    def fit(self, X: Any) -> Self:
        """Starts a new vocabulary and learns the labels of ``X`` into it, on the workers (see ``partial_fit``)."""
        self._check(X)
        self._learn(X, self._new_encoder(), fitting=True)
        return self

    def partial_fit(self, X: Any) -> Self:
        """Learns the labels of ``X`` that are new, on the workers; computes ``X``, returns the encoder.

        The codes are those that the in-process encoder's ``partial_fit`` over
        the partitions in order gives. An error is raised once the partitions
        before the failing one are learnt, with the partition named.
        """
        self._check(X)
        self._learn(X, self.encoder, fitting=False)
        return self

    def _learn(self, X: Any, encoder: Any, fitting: bool) -> None:
        """Learns the partitions of X into encoder (in place when it has a vocabulary), which becomes self.encoder."""
        try:
            results = _learnt(X, encoder, self._new_encoder)
            for learnt in results:
                if learnt is None:
                    continue
                with in_partition(learnt.number):
                    encoder = merge(encoder, learnt)
                if learnt.error is not None:
                    raise learnt.error
            if all(learnt is None for learnt in results):  # as the in-process encoder takes an empty table
                encoder = encoder.fit(X._meta) if fitting else encoder.partial_fit(X._meta)
        finally:
            self.encoder = encoder

    def transform(self, X: Any) -> Any:
        """The codes of ``X``: a Dask object of its shape, index and names, not computed.

        Errors of the in-process encoder (an unknown label, a missing value)
        are raised when the result is computed, with the partition named.
        """
        return self._map(X, decode=False)

    def fit_transform(self, X: Any) -> Any:
        """``fit(X)`` (computed), then ``transform(X)`` (not computed)."""
        return self.fit(X).transform(X)

    def inverse_transform(self, codes: Any) -> Any:
        """The labels of ``codes`` (as ``transform`` gives them): a Dask object of their shape, not computed."""
        return self._map(codes, decode=True)

    def _map(self, data: Any, decode: bool) -> Any:
        self._check(data)
        meta = map_partition(data._meta, self.encoder, decode)  # also checks that the encoder takes the data
        return data.map_partitions(_map_pickled, _in_graph(self.encoder), decode, meta=meta)


class ColumnEncoder(_PartitionedEncoder):
    """Encodes a Dask Series of labels into integer codes, and back, as ``brantel.ColumnEncoder`` does.

    ColumnEncoder(kind="str", *, unknown="error", missing="error", dtype=...)

    The options are ``brantel.ColumnEncoder``'s; ``encoder`` is that
    in-process encoder, holding the vocabulary (it encodes pandas data too).
    ``fit`` and ``partial_fit`` compute the Series; ``transform``,
    ``fit_transform`` (after its fit) and ``inverse_transform`` give Dask Series
    with the input's index and name, not computed. With ``unknown="learn"``,
    ``transform`` first learns the Series (computed), then encodes it.
    """

    _takes = dd.Series

    def __init__(self, kind: str = "str", **options: Any) -> None:
        self._new_encoder = functools.partial(_InProcessColumnEncoder, kind, **options)
        self.encoder: _InProcessColumnEncoder = self._new_encoder()

    @property
    def classes(self) -> np.ndarray:
        """The labels in code order (element k has code k)."""
        return self.encoder.classes

    def __len__(self) -> int:
        """The number of labels learnt."""
        return len(self.encoder)

    def transform(self, X: Any) -> Any:
        if self.encoder.unknown == "learn":
            self.partial_fit(X)
        return super().transform(X)

    transform.__doc__ = _PartitionedEncoder.transform.__doc__


class OrdinalEncoder(_PartitionedEncoder):
    """Encodes each column of a Dask DataFrame into integer codes, and back, as ``brantel.sklearn.OrdinalEncoder`` does.

    OrdinalEncoder(**params): the parameters are ``brantel.sklearn.OrdinalEncoder``'s.

    ``encoder`` is that in-process transformer (fitted by ``fit``), holding
    the vocabulary of each column (it encodes pandas frames too);
    ``categories_`` is its. ``fit`` and ``partial_fit`` compute the frame;
    ``transform``, ``fit_transform`` (after its fit) and ``inverse_transform``
    give Dask DataFrames with the input's index and column names, not
    computed. Needs scikit-learn.
    """

    _takes = dd.DataFrame

    def __init__(self, **params: Any) -> None:
        from brantel.sklearn import OrdinalEncoder as InProcessOrdinalEncoder

        self._new_encoder = functools.partial(InProcessOrdinalEncoder, **params)
        self.encoder = self._new_encoder()

    @property
    def categories_(self) -> list[np.ndarray]:
        """The categories of each column in code order."""
        return self.encoder.categories_
