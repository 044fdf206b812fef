# The native paths of brantel's encoder layer (a second module in the shared
# object of brantel.tarvik, loaded by brantel._native). Private.
from typing import Any

import numpy as np
import numpy.typing as npt

from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

def learn(
    encoder: StringLabelEncoder | BytesLabelEncoder,
    seq: Any,
    missing: tuple[Any, ...],
    stop_at_missing: bool,
    threads: int = 1,
) -> tuple[int, int]: ...
def encode(
    encoder: StringLabelEncoder | BytesLabelEncoder,
    seq: Any,
    missing: tuple[Any, ...],
    unknown_code: int,
    missing_code: int,
    threads: int = 1,
) -> tuple[npt.NDArray[np.uint64], int, int]: ...
def learn_encode(
    encoder: StringLabelEncoder | BytesLabelEncoder,
    seq: Any,
    missing: tuple[Any, ...],
    stop_at_missing: bool,
    missing_code: int,
    threads: int = 1,
) -> tuple[npt.NDArray[np.uint64], int, int]: ...
def size(encoder: StringLabelEncoder | BytesLabelEncoder, /) -> int: ...
def hash_bytes(data: bytes | bytearray | memoryview, key: tuple[int, int, int, int] | None = None, /) -> int: ...
def items_per_thread(n: int, /) -> int: ...
def source(seq: Any, /) -> str: ...
def read_unlocked(seq: Any, /) -> bool: ...

# Labels exported to the buffers of an Arrow array, behind an opaque handle.
def export_labels(encoder: StringLabelEncoder | BytesLabelEncoder, start: int = 0, /) -> Any: ...
def labels_from_buffers(text: bool, offsets: Any, data: Any, /) -> Any: ...
def labels_buffers(handle: Any, /) -> tuple[bytes, bytes]: ...
def labels_length(handle: Any, /) -> int: ...
def arrow_capsules(handle: Any, /) -> tuple[Any, Any]: ...
