"""Label encoders for ``str`` and ``bytes`` labels, written in C++.

Both types give every distinct label a dense ``uint64`` code in order of first
sight (0, 1, 2, ...) across all learning calls, and never renumber a code.
Every method takes its one argument by position or by keyword; the methods
that only change the encoder return ``None``.
"""

from collections.abc import Buffer, Iterable, Iterator, Mapping
from typing import Any, NoReturn, Protocol, TypeVar, type_check_only

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

# The module's doctest table: empty.
__test__: dict[str, Any]

_T_co = TypeVar("_T_co", covariant=True)

@type_check_only
class _SizedIterable(Protocol[_T_co]):
    """What ``transform`` walks: anything with a length that can be iterated."""

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...

@disjoint_base
class StringLabelEncoder:
    """Learns ``str`` labels and encodes them as ``uint64`` codes.

    The encoder keeps the label objects it is given (the first object seen
    with each content); decoding returns those very objects.
    """

    def __init__(self) -> None:
        """Makes an empty encoder; takes no arguments."""

    def partial_fit(self, seq: Iterable[str]) -> None:
        """Learns the labels of ``seq``; a new label gets the next free code.

        Labels learnt before a failing item stay learnt. Raises ``TypeError``
        for an item that is not a ``str``.
        """

    def fit(self, seq: Iterable[str]) -> None:
        """Same as ``partial_fit(seq)``: it adds to what was learnt, it does not start over."""

    def finalize(self) -> None:
        """Builds the code -> label table that ``classes`` shows and decoding reads."""

    def transform(self, seq: _SizedIterable[str]) -> npt.NDArray[np.uint64]:
        """Encodes ``seq`` (which must have a length) into an array of codes.

        Raises ``IndexError`` for a label that was never learnt and
        ``ValueError`` for an empty ``seq``.
        """

    def inverse_transform(self, seq: Buffer | None) -> npt.NDArray[np.object_]:
        """Decodes a writable, contiguous, one-dimensional ``uint64`` buffer of codes.

        Returns an object array of the encoder's own label objects. Runs
        ``finalize()`` first when the code -> label table was never built.
        Raises ``ValueError`` for an empty buffer or ``None``.
        """

    @property
    def labels(self) -> dict[str, int]:
        """A new dict from each learnt label to its code (in no particular order)."""

    @property
    def classes(self) -> npt.NDArray[np.object_] | npt.NDArray[np.float64]:
        """The labels in code order as of the last ``finalize()``.

        An object array, or an empty ``float64`` array while the table was
        never built (also right after unpickling).
        """

    def __getstate__(self) -> tuple[dict[str, int], npt.NDArray[np.object_] | npt.NDArray[np.float64]]:
        """Returns ``(labels, classes)``; only ``labels`` is read back when loading."""

    def __setstate__(self, state: tuple[Mapping[str, int], *tuple[Any, ...]]) -> None:
        """Adds the ``label -> code`` entries of ``state[0]``; a known label keeps its code."""

    def _reduce_stub(self) -> NoReturn:
        """Takes no part in pickling; always raises ``TypeError``."""

    def _setstate_stub(self, state: object) -> NoReturn:
        """Takes no part in pickling; always raises ``TypeError``."""

@disjoint_base
class BytesLabelEncoder:
    """Learns byte-string labels (``bytes`` or ``bytearray``) and encodes them as ``uint64`` codes.

    The encoder keeps its own copies of the bytes; decoding returns new
    ``bytes`` objects. A ``bytes`` and a ``bytearray`` with the same contents
    are the same label.
    """

    def __init__(self) -> None:
        """Makes an empty encoder; takes no arguments."""

    def partial_fit(self, seq: Iterable[bytes | bytearray]) -> None:
        """Learns the labels of ``seq``; a new label gets the next free code.

        Labels learnt before a failing item stay learnt. Raises ``TypeError``
        for an item that is neither ``bytes`` nor ``bytearray``.
        """

    def fit(self, seq: Iterable[bytes | bytearray]) -> None:
        """Same as ``partial_fit(seq)``: it adds to what was learnt, it does not start over."""

    def finalize(self) -> None:
        """Builds the code -> label table that ``classes`` shows and decoding reads.

        The rebuild runs without the interpreter lock; other calls on the same
        encoder wait until it is done.
        """

    def transform(self, seq: _SizedIterable[bytes | bytearray]) -> npt.NDArray[np.uint64]:
        """Encodes ``seq`` (which must have a length) into an array of codes.

        Raises ``IndexError`` for a label that was never learnt and
        ``ValueError`` for an empty ``seq``.
        """

    def inverse_transform(self, seq: Buffer | None) -> npt.NDArray[np.object_]:
        """Decodes a writable, contiguous, one-dimensional ``uint64`` buffer of codes.

        Returns an object array of new ``bytes`` objects. Runs ``finalize()``
        first when the code -> label table was never built. Raises
        ``ValueError`` for an empty buffer or ``None``.
        """

    @property
    def labels(self) -> dict[bytes, int]:
        """A new dict from each learnt label to its code, in ascending byte order of the labels."""

    @property
    def classes(self) -> list[bytes]:
        """The labels in code order as of the last ``finalize()``; empty while the table was never built."""

    def __getstate__(self) -> tuple[dict[bytes, int], list[bytes]]:
        """Returns ``(labels, classes)``; only ``labels`` is read back when loading."""

    def __setstate__(self, state: tuple[Mapping[bytes, int], *tuple[Any, ...]]) -> None:
        """Adds the ``label -> code`` entries of ``state[0]``; a known label keeps its code."""

    def _reduce_stub(self) -> NoReturn:
        """Takes no part in pickling; always raises ``TypeError``."""

    def _setstate_stub(self, state: object) -> NoReturn:
        """Takes no part in pickling; always raises ``TypeError``."""
