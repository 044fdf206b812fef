"""Encode a partitioned Dask dataset on worker processes.

1. Learn the vocabulary in partition order: each worker finds the distinct
   labels of its partition in order of first appearance (``pandas.unique``),
   and the client feeds them to ``partial_fit`` partition by partition. Only
   the distinct labels travel, and the codes are the ones that one pass over
   the whole column in order would give.
2. Encode every partition on the workers with ``map_partitions``: the encoder
   goes into the task graph once and reaches each worker process pickled.
3. Check the result against encoding the whole dataset in this process.

The local cluster is small (two worker processes), keeps its scratch files in
a temporary directory, and is shut down on exit.
"""

from __future__ import annotations

import logging
import os
import tempfile

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster

from brantel import StringLabelEncoder


def make_frame(rows: int, seed: int = 3) -> pd.DataFrame:
    """Words drawn from a skewed vocabulary, so that later partitions still bring new words."""
    rng = np.random.default_rng(seed)
    vocabulary = np.array([f"word-{i:04d}" for i in range(3_000)], dtype=object)
    ranks = np.minimum(rng.zipf(1.3, size=rows), len(vocabulary)) - 1
    return pd.DataFrame({"word": vocabulary[ranks], "value": rng.random(rows)})


def distinct_in_order(words: pd.Series) -> list[str]:
    """The distinct labels of one partition, in order of first appearance."""
    return [str(word) for word in pd.unique(words)]


def encode_partition(words: pd.Series, encoder: StringLabelEncoder) -> pd.DataFrame:
    """Runs on a worker: the codes of one partition, and which process made them.

    ``transform`` refuses an empty input with ValueError, so an empty
    partition (as filtering can leave) is handled here.
    """
    if len(words) == 0:
        codes = np.empty(0, dtype=np.uint64)
    else:
        codes = encoder.transform(words)
    return pd.DataFrame({"code": codes, "pid": os.getpid()}, index=words.index)


def main() -> None:
    frame = make_frame(rows=40_000)
    partitioned = dd.from_pandas(frame, npartitions=8, sort=False)

    with (
        tempfile.TemporaryDirectory(prefix="brantel-dask-") as scratch,
        dask.config.set({"temporary-directory": scratch}),
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            local_directory=scratch,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        worker_pids = set(client.run(os.getpid).values())
        print(f"cluster: {len(worker_pids)} worker processes")

        # 1. Vocabulary, partition by partition, in partition order.
        per_partition = [dask.delayed(distinct_in_order)(part) for part in partitioned["word"].to_delayed()]
        encoder = StringLabelEncoder()
        for labels in dask.compute(*per_partition):
            encoder.partial_fit(labels)
        print(f"learnt {len(encoder.labels)} labels from {partitioned.npartitions} partitions")

        # 2. Encode on the workers; the delayed encoder is one key of the graph.
        meta = pd.DataFrame({"code": np.empty(0, dtype=np.uint64), "pid": np.empty(0, dtype=np.int64)})
        encoded = partitioned["word"].map_partitions(encode_partition, dask.delayed(encoder), meta=meta).compute()

        # An empty partition goes through as well.
        empty = partitioned[partitioned["value"] > 2.0]["word"]
        nothing = empty.map_partitions(encode_partition, dask.delayed(encoder), meta=meta).compute()

    # 3. The same job in this process, with no cluster.
    whole = StringLabelEncoder()
    whole.fit(frame["word"])
    expected = whole.transform(frame["word"])

    if encoder.labels != whole.labels:
        raise SystemExit("vocabulary learnt by partitions differs from the one-process vocabulary")
    print("vocabulary learnt by partitions equals the one-process vocabulary: ok")
    if not np.array_equal(encoded["code"].to_numpy(), expected) or not encoded.index.equals(frame.index):
        raise SystemExit("codes from the workers differ from the one-process codes")
    print(f"codes of all {len(encoded)} rows from the workers equal the one-process codes: ok")
    if not set(encoded["pid"]) <= worker_pids or os.getpid() in set(encoded["pid"]):
        raise SystemExit("partitions were not encoded on the worker processes")
    print(f"partitions encoded in worker processes {sorted(set(encoded['pid']))}: ok")
    if len(nothing) != 0:
        raise SystemExit("encoding empty partitions should give no rows")
    print("empty partitions encode to empty results: ok")

    decoded = whole.inverse_transform(encoded["code"].to_numpy(copy=True))
    if list(decoded) != list(frame["word"]):
        raise SystemExit("decoding the worker codes did not give the words back")
    print("decoding the worker codes gives the words back: ok")
    print("cluster shut down")


if __name__ == "__main__":
    main()
