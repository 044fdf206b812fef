"""A vocabulary's labels as Arrow, both ways.

``ArrowLabels`` holds the labels of a core encoder from some code on, copied
once from its arena by ``brantel._kernels`` into the two buffers of Arrow's
large-string (``str``) or large-binary (``bytes``) layout: any Arrow reader
takes it through the PyCapsule interface (``__arrow_c_array__``), and the
kernels learn it from its buffers. It pickles as those two buffers, checked
when loaded. ``arrow_array`` and ``arrow_kind`` read what a caller gives as
Arrow (needs pyarrow).
"""

from __future__ import annotations

from typing import Any

from brantel._native import kernels as _kernels
from brantel.tarvik import StringLabelEncoder

__all__ = ["ArrowLabels", "arrow_array", "arrow_kind", "pyarrow"]


class ArrowLabels:
    """Labels in code order, in the buffers of an Arrow array (no Python object per label)."""

    __slots__ = ("_handle", "kind")

    def __init__(self, handle: Any, kind: str) -> None:
        self._handle = handle
        self.kind = kind

    @classmethod
    def of(cls, core: Any, start: int = 0) -> ArrowLabels:
        """The labels of a core encoder from code `start` on; ValueError for a str label with a lone surrogate."""
        return cls(_kernels.export_labels(core, start), "str" if isinstance(core, StringLabelEncoder) else "bytes")

    @classmethod
    def from_buffers(cls, kind: Any, offsets: Any, data: Any) -> ArrowLabels:
        """Labels given as the layout's int64 offsets and bytes; ValueError for buffers that are none."""
        if kind not in ("str", "bytes"):
            raise ValueError(f"the labels' kind must be 'str' or 'bytes', not {kind!r}")
        return cls(_kernels.labels_from_buffers(text=kind == "str", offsets=offsets, data=data), kind)

    def buffers(self) -> tuple[bytes, bytes]:
        """The int64 offsets (from 0, one more than the labels) and the labels' bytes end to end."""
        return _kernels.labels_buffers(self._handle)

    def __len__(self) -> int:
        return _kernels.labels_length(self._handle)

    def __arrow_c_array__(self, requested_schema: Any = None) -> tuple[Any, Any]:
        # Always the labels' own type: a consumer that asked for another one casts.
        return _kernels.arrow_capsules(self._handle)

    def __reduce__(self) -> tuple[Any, ...]:
        return (ArrowLabels.from_buffers, (self.kind, *self.buffers()))

    def __repr__(self) -> str:
        return f"<ArrowLabels of {len(self)} {self.kind} labels>"


def pyarrow() -> Any:
    """The pyarrow module, which reading Arrow input and files needs."""
    try:
        import pyarrow as pa  # type: ignore[import-untyped]
    except ImportError as missing:
        raise ImportError(f"Arrow arrays and files need pyarrow (pip install pyarrow): {missing}") from missing
    return pa


def arrow_array(data: Any) -> Any:
    """A pyarrow Array of what the caller gives: one, a chunked one, or any Arrow producer (polars, ...)."""
    pa = pyarrow()
    if isinstance(data, pa.ChunkedArray):
        return data.combine_chunks()
    if isinstance(data, pa.Array):
        return data
    if hasattr(type(data), "__arrow_c_array__"):
        return pa.array(data)
    if hasattr(type(data), "__arrow_c_stream__"):
        return pa.chunked_array(data).combine_chunks()
    raise TypeError(f"expected an Arrow array (pyarrow, polars or any Arrow producer), not {type(data).__name__}")


def arrow_kind(type_: Any) -> str:
    """The kind of labels an Arrow type holds; TypeError for one that holds none."""
    pa = pyarrow()
    types = pa.types
    if types.is_string(type_) or types.is_large_string(type_) or types.is_string_view(type_):
        return "str"
    if types.is_binary(type_) or types.is_large_binary(type_) or types.is_binary_view(type_):
        return "bytes"
    if types.is_integer(type_) or types.is_floating(type_) or types.is_boolean(type_):
        return "number"
    raise TypeError(f"an Arrow array of {type_} holds no labels: expected text, binary or numbers")
