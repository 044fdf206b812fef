"""Fast, exact label encoders for ``str`` and ``bytes`` labels.

``StringLabelEncoder`` and ``BytesLabelEncoder`` are the core encoders of the
native module ``brantel.tarvik``. ``ColumnEncoder`` is built on them for what
real columns hold: unknown labels, missing values, chosen code dtypes, empty
chunks. ``brantel.sklearn`` has a scikit-learn transformer for tables.
``brantel.load`` reads an encoder written by its ``save`` (an Arrow file).
"""

# The native module first: its import steps, which refuse a second
# interpreter, run before anything else is loaded.
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder  # isort: skip
from brantel._column import ColumnEncoder, MissingValueError, UnknownCodeError, UnknownLabelError
from brantel._load import load

__all__ = [
    "BytesLabelEncoder",
    "ColumnEncoder",
    "MissingValueError",
    "StringLabelEncoder",
    "UnknownCodeError",
    "UnknownLabelError",
    "load",
]
__version__ = "0.1.0"

