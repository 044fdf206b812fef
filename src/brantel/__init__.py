"""Fast, exact label encoders for ``str`` and ``bytes`` labels."""

from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

__all__ = ["BytesLabelEncoder", "StringLabelEncoder"]
__version__ = "0.1.0"
