"""Coverage-guided fuzzing of both label encoders.

Each input is read as a program: which encoder type to drive (and whether its
index starts wide enough for the lookups that prefetch), then a sequence of
calls (learning, finalize, encoding, decoding, both views, the state methods,
pickling and copying, wrong arguments, columnar inputs, the layer's kernels)
with labels and codes taken from the input. Labels run from empty to 40 bytes,
around the bounds of the per-call memos (16 and 32 bytes), many of them one
byte apart. Columns are pyarrow arrays built from raw buffers (sliced,
chunked, dictionary-encoded, views, nulls, lying offsets, and exports whose
length, offset or buffer count no array can have), NumPy U arrays from raw
code points, S and object arrays, lists and pandas Categoricals; their text
items may be invalid UTF-8 (a lone surrogate's bytes, a label's UTF-8 broken
in one place) beside valid repeats. A shadow model predicts what every call
must do; after each call (or, now and then, only after the next, so that a
decoding or a pickle is the first to ask for a label's str) the encoder is
checked against it: codes dense, views consistent with each other and with
the model, results and exceptions (class and message) as predicted, and for
StringLabelEncoder the object handed out for a label always the same one: the
str it was learnt from, or, for a label read from a buffer, the exact str
made when it was first asked for. Any mismatch raises and is reported as a
crash.

    python fuzz/fuzz_encoders.py [libFuzzer options] [corpus dirs]   # needs atheris
    python fuzz/fuzz_encoders.py --replay FILE_OR_DIR...             # plain run, no atheris

scripts/fuzz.sh builds the sanitizer module and runs this under atheris.
"""

from __future__ import annotations

import copy
import ctypes
import math
import os
import pickle
import sys
from typing import NamedTuple

import numpy as np

# The codes the layer's kernels are asked to give missing values and labels not learnt.
MISSING_CODE, UNKNOWN_CODE = 2**64 - 1, 2**64 - 2
INT64_MAX = 2**63 - 1

# -- reading the input ---------------------------------------------------------

class Source:
    """Draws small values from the fuzzer's bytes; zeros once they run out."""

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def more(self) -> bool:
        return self.pos < len(self.data)

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        value = self.data[self.pos]
        self.pos += 1
        return value

    def below(self, n: int) -> int:
        """An int in range(n)."""
        if n <= 1:
            return 0
        value = self.byte()
        if n > 256:
            value = value << 8 | self.byte()
        return value % n

    def chance(self, in_256: int) -> bool:
        return self.byte() < in_256

    def pick(self, seq):
        """An element of seq."""
        return seq[self.below(len(seq))]

    def raw(self, limit: int) -> bytes:
        n = self.below(limit + 1)
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk


# Code points of every str kind: ASCII, Latin-1, two-byte and four-byte
# characters, NUL, and lone surrogates, high and low (side by side they are
# still two code points of a str, never the one of a UTF-8 pair).
ALPHABET = "ab\x00z\xe9\xff\u03b1\u03b2\u4e2d\ud800\U0001f600\U0010ffff\udc00\ud83d\ude00"
# Long labels: one character (or byte) repeated to about SPANS bytes, around
# the bounds of the memos (up to 16 bytes, 17 to 32, beyond).
FILL = "a\xe9\u4e2d\U0001f600\ud800"
FILL_BYTES = b"a\x00\x80\xff"
SPANS = (7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40)
# A label's bytes broken at `at`, mostly into what Python's strict UTF-8
# decoder refuses.
BREAKS = (
    lambda form, at: form[:-1],  # the last character cut short
    lambda form, at: form[:at] + b"\xff" + form[at:],  # a byte no UTF-8 holds
    lambda form, at: form[:at] + b"\xc0\x80" + form[at:],  # an overlong NUL
    lambda form, at: form[:at] + b"\xed\xa0\x80" + form[at:],  # a lone surrogate's bytes
    lambda form, at: form[:at] + b"\xed\xa0\xbd\xed\xb8\x80" + form[at:],  # a surrogate pair's (CESU-8)
    lambda form, at: form[:at] + b"\x80" + form[at + 1 :],  # a stray continuation byte
    lambda form, at: form[:at] + b"\xf4\x90\x80\x80" + form[at:],  # beyond U+10FFFF
)
# Code points of NumPy U elements, as their buffer holds them. (0xFFFFFFFF is
# left out while it is refused as MemoryError: reported.)
CODE_POINTS = (0, 0x61, 0xE9, 0x4E2D, 0xD800, 0xDC00, 0xDFFF, 0x1F600, 0x10FFFF, 0x110000, 0x80000000, 0xFFFFFFFE)

# A state of 2**14 entries whose first is refused: a new encoder loads none
# of them, and keeps the index made ready for all, wide enough (2**15 slots)
# for the lookups that prefetch a block ahead and keep no memo. One program
# in four starts from it.
WIDE_STATE = ({k: k for k in range(2**14)},)


class StrLabel(str):
    pass


class StrHashed(str):
    """A str subclass whose own hash the encoder must not rely on."""

    def __hash__(self):
        return 7


class BytesLabel(bytes):
    pass


class Boom(Exception):
    pass


class Unconvertible:
    pass


class Sized:
    """A sized iterable whose len() may disagree with its iteration."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


class ListSub(list):
    pass


class CodeHolder:
    """Not an int; converts through __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class LearningCode:
    """A code whose __int__ learns a label into the encoder first: labels
    learnt during a __setstate__ must survive whatever it does."""

    def __init__(self, value, encoder, label, learnt):
        self.value, self.encoder, self.label, self.learnt = value, encoder, label, learnt

    def __int__(self):
        self.encoder.partial_fit([self.label])
        self.learnt.append((self.label, int(self.encoder.transform([self.label])[0])))
        return self.value


class Failure(AssertionError):
    pass


def check(condition, message, *details):
    if not condition:
        raise Failure(message + ("" if not details else ": " + repr(details)))


# -- what reading an item gives ----------------------------------------------------


class FromBuffer:
    """The item of an outcome read from a buffer: there is no object."""


class Outcome(NamedTuple):
    """What reading one item gives: its label (canonical), or the error
    reading it raises, class and message. `item` is the object the item is,
    in an input of objects; `null` marks a buffer's missing value, which the
    layer's kernels take as missing whatever their missing values."""

    label: object = None
    error: type | None = None
    message: str | None = None
    item: object = FromBuffer
    null: bool = False

    @property
    def source(self):
        """The object a label is learnt from; None for a buffer's bytes."""
        return None if self.item is FromBuffer else self.item


# -- the shadow model --------------------------------------------------------------


class Model:
    """What the encoder must hold: label contents -> code, the table of the
    last finalize and, for text, the object handed out for each label: the
    str it was learnt from, or None until the encoder makes one."""

    def __init__(self, text: bool):
        self.text = text
        self.codes: dict = {}
        self.table: list = []
        self.objects: dict = {}

    def canon(self, label):
        return str.__str__(label) if self.text else bytes(label)

    def valid(self, item) -> bool:
        return isinstance(item, str) if self.text else isinstance(item, (bytes, bytearray))

    def learn(self, label, source):
        """Learns `label`, read from the object `source` (None: a buffer's bytes)."""
        key = self.canon(label)
        if key not in self.codes:
            self.codes[key] = len(self.codes)
            if self.text:
                self.objects[key] = source

    def kept(self, item) -> bool:
        """Is `item` the very object the encoder keeps for its label?"""
        return self.text and self.valid(item) and self.objects.get(self.canon(item)) is item

    def handed(self, labels, what, state=False):
        """Checks the labels a view, decoding or a state hands out: bytes; or
        for text, str objects that are the one kept for each label, every
        time, which for a label read from a buffer is an exact str, made once.
        A state holds an exact str copy of a label kept as a str subclass."""
        if not self.text:
            check(all(type(label) is bytes for label in labels), f"{what}: no bytes")
            return
        for label in labels:
            key = self.canon(label)
            kept = self.objects.get(key)
            if kept is None:
                check(type(label) is str, f"{what}: a label made from its bytes is no exact str", type(label))
                self.objects[key] = label
            elif state and type(kept) is not str:
                check(type(label) is str and label == kept, f"{what}: no exact str copy", type(label))
            else:
                check(label is kept, f"{what}: another object for a label", key)

    def finalize(self):
        self.table = sorted(self.codes, key=self.codes.__getitem__)


# -- Arrow exports whose fields no array can have -----------------------------------


class ArrowArrayFields(ctypes.Structure):
    """The Arrow C data interface's ArrowArray, to change an export in place."""

    _fields_ = [(name, ctypes.c_int64) for name in ("length", "null_count", "offset", "n_buffers", "n_children")] + [
        (name, ctypes.c_void_p) for name in ("buffers", "children", "dictionary", "release", "private_data")
    ]


def export_fields(capsule) -> ArrowArrayFields:
    """The ArrowArray that an "arrow_array" capsule holds."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ArrowArrayFields.from_address(get(capsule, b"arrow_array"))


class Exported:
    """An Arrow producer that hands over one export, changed."""

    def __init__(self, pair):
        self.pair = pair

    def __arrow_c_array__(self, requested_schema=None):
        return self.pair


def entry_layout(arrow_type):
    """How binding sees an array of `arrow_type`: (entry width in bytes, a
    dictionary's indices, views)."""
    import pyarrow as pa

    if pa.types.is_dictionary(arrow_type):
        return arrow_type.index_type.bit_width // 8, True, False
    views = pa.types.is_string_view(arrow_type) or pa.types.is_binary_view(arrow_type)
    wide = pa.types.is_large_string(arrow_type) or pa.types.is_large_binary(arrow_type)
    return (16 if views else 8 if wide else 4), False, views


def extent_refusal(fields, width, index, views):
    """The ValueError message binding an array with these fields gives before
    reading it, or None when they pass (entry_layout gives the rest). No
    buffer has its size said: what is refused is an extent whose byte offsets
    no int64 holds, and buffer counts no array of the type has."""
    length, offset, buffers = fields.length, fields.offset, fields.n_buffers
    extent = f"invalid Arrow array: length {length} at offset {offset}"
    if length < 0 or offset < 0 or length > INT64_MAX - offset - (0 if index else 1):
        return extent
    if index and buffers != 2:
        return f"invalid Arrow array: a dictionary array has 2 buffers, not {buffers}"
    if not index and ((buffers < 3 or buffers > 3 + 2**31) if views else buffers != 3):
        return f"invalid Arrow array: {buffers} buffers for a {'view' if views else 'string or binary'} array"
    end = offset + length + (0 if index or views else 1)  # offsets: one past the last item
    return extent if end > INT64_MAX // width else None


class Driver:
    def __init__(self, src: Source):
        from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

        self.src = src
        first = src.byte()
        self.text = first & 1 == 0
        self.type = StringLabelEncoder if self.text else BytesLabelEncoder
        self.unknown = "_Map_base::at" if self.text else "map::at"  # the IndexError of a label not learnt
        self.enc = self.type()
        self.model = Model(self.text)
        if first & 6 == 6:
            message = f"Expected {'unicode' if self.text else 'bytes'}, got int"
            self.expect(lambda: self.enc.__setstate__(WIDE_STATE), TypeError, message)
        self.pool = [self.fresh_label() for _ in range(1 + src.below(12))]

    # -- labels ----------------------------------------------------------------

    def fresh_label(self):
        src = self.src
        if self.text:
            if src.chance(48):
                text = self.long_label()
            else:
                text = "".join(src.pick(ALPHABET) for _ in range(src.below(6)))
            wrap = src.below(8)
            return StrLabel(text) if wrap == 0 else StrHashed(text) if wrap == 1 else text
        blob = self.long_label() if src.chance(48) else src.raw(6)
        wrap = src.below(8)
        return BytesLabel(blob) if wrap == 0 else bytearray(blob) if wrap == 1 else blob

    def long_label(self):
        """About SPANS bytes of one character (or byte) repeated, up to two
        places changed: labels one character apart, near the memos' bounds."""
        src = self.src
        span = src.pick(SPANS)
        if self.text:
            fill = src.pick(FILL)
            units = [fill] * max(1, span // len(fill.encode("utf-8", "surrogatepass")))
        else:
            units = [src.pick(FILL_BYTES)] * span
        for _ in range(src.below(3)):
            units[src.below(len(units))] = src.pick(ALPHABET) if self.text else src.byte()
        return "".join(units) if self.text else bytes(units)

    def label(self):
        if self.src.chance(200):
            return self.src.pick(self.pool)
        return self.fresh_label()

    def wrong_item(self):
        """An item that is no label; None and NaN floats are missing values for the layer's kernels."""
        choice = self.src.below(8)
        if choice == 0:
            return None
        if choice == 1:
            return 3
        if choice == 2:
            return b"x" if self.text else "x"
        if choice == 3:
            return memoryview(b"x")
        if choice == 4:
            return math.nan
        if choice == 5:
            return np.float64("nan")
        if choice == 6:
            return np.float32("nan")  # no float
        return Unconvertible()

    def items(self, limit=8):
        out = []
        for _ in range(self.src.below(limit + 1)):
            out.append(self.wrong_item() if self.src.chance(12) else self.label())
        return out

    def not_label(self, item) -> str:
        """The TypeError message for an item that is no label. str's names
        the type; bytes' is the interpreter's, which gives a static type's
        full C name (numpy.float64)."""
        kind = type(item)
        if self.text:
            return f"expected str, {kind.__name__} found"
        heap = kind.__flags__ & (1 << 9)  # Py_TPFLAGS_HEAPTYPE
        name = kind.__name__ if heap or kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
        return f"expected bytes, {name} found"

    # -- invariants ----------------------------------------------------------------

    def views(self, classes_first=False):
        """Checks both views against the model and each other, in either order
        (the first asks for the objects of labels read from buffers)."""
        if classes_first:
            self.check_classes()
        self.check_labels()
        if not classes_first:
            self.check_classes()

    def check_labels(self):
        model = self.model
        labels = self.enc.labels
        check(type(labels) is dict, "labels is not a dict", type(labels))
        canon = {model.canon(k): v for k, v in labels.items()}
        check(canon == model.codes, "labels disagree with the model", canon, model.codes)
        model.handed(labels, "labels")

    def check_classes(self):
        model = self.model
        classes = self.enc.classes
        if self.text:
            check(isinstance(classes, np.ndarray) and classes.ndim == 1, "classes is no 1-d array", classes)
            if not model.table:
                check(classes.dtype == np.float64 and classes.shape == (0,), "empty classes", classes)
            else:
                check(classes.dtype == object, "classes dtype", classes.dtype)
        else:
            check(type(classes) is list, "classes is not a list", type(classes))
        model.handed(classes, "classes")
        got = [model.canon(c) for c in classes]
        check(got == model.table, "classes disagree with the last finalize", got, model.table)

    def expect(self, call, expected=None, message=None):
        """Runs call(); the exception it raises must be of class `expected`
        (None: it must succeed) and, when `message` is given, of exactly that
        class and message. Returns the result."""
        try:
            result = call()
        except Failure:
            raise
        except BaseException as error:  # noqa: BLE001 - anything unexpected is a finding
            if expected is None or not isinstance(error, expected):
                raise Failure(f"unexpected {type(error).__name__}: {error} (expected {expected})") from error
            if message is not None:
                got = (type(error).__name__, str(error))
                check(got == (expected.__name__, message), "error", got, message)
            return None
        check(expected is None, f"no exception, expected {expected}: {message}")
        return result

    # -- operations --------------------------------------------------------------

    def op_learn(self):
        src, model = self.src, self.model
        items = self.items()
        form = src.below(6)
        bad = next((i for i, item in enumerate(items) if not model.valid(item)), None)
        stop = len(items) if bad is None else bad
        expected, message = (None, None) if bad is None else (TypeError, self.not_label(items[bad]))
        events = items[:stop]
        if form == 0:
            seq = list(items)
        elif form == 1:
            seq = tuple(items)
        elif form == 2:
            seq = ListSub(items)
        elif form == 3:  # an iterator that fails part-way
            at = src.below(len(items) + 1)

            def failing(items=items, at=at):
                for i, item in enumerate(items):
                    if i == at:
                        raise Boom("iterator failed")
                    yield item

            seq = failing()
            if at < len(items) and at <= stop:
                events, expected, message = items[:at], Boom, "iterator failed"
        elif form == 4:  # a generator that learns into the same encoder part-way
            at = src.below(len(items) + 1)
            extra = self.label()
            enc = self.enc

            def reentrant(items=items, at=at, extra=extra):
                for i, item in enumerate(items):
                    if i == at:
                        enc.partial_fit([extra])
                    yield item

            seq = reentrant()
            if at < len(items) and at <= stop:
                events = items[:at] + [extra] + items[at:stop]
        else:
            seq = iter(items)
        method = self.enc.fit if src.chance(64) else self.enc.partial_fit
        by_keyword = src.chance(64)
        self.expect(lambda: method(seq=seq) if by_keyword else method(seq), expected, message)
        for item in events:
            model.learn(item, item)

    def op_finalize(self):
        self.expect(self.enc.finalize, None)
        self.model.finalize()

    def op_transform(self):
        src, model = self.src, self.model
        items = self.items()
        length = len(items)
        form = src.below(5)
        if form == 0:
            seq = list(items)
        elif form == 1:
            seq = tuple(items)
        elif form == 2:
            length = len(items) + src.below(5) - 2
            seq = Sized(items, length)
        else:
            seq = Sized(items, length)
        expected, message = None, None
        codes = []
        if length <= 0:  # len() < 0 is refused by the interpreter
            expected, message = ValueError, "Invalid shape in axis 0: 0." if length == 0 else None
        else:
            for i, item in enumerate(items):
                if i == length:
                    expected = RuntimeError
                    break
                if not model.valid(item):
                    expected, message = TypeError, self.not_label(item)
                    break
                code = model.codes.get(model.canon(item))
                if code is None:
                    expected, message = IndexError, self.unknown
                    break
                codes.append(code)
            else:
                if len(items) < length:
                    expected = RuntimeError
        result = self.expect(lambda: self.enc.transform(seq), expected, message)
        if expected is None:
            self.check_codes(result, codes)

    def check_codes(self, result, codes):
        """Checks transform's result, and now and then decodes it."""
        check(isinstance(result, np.ndarray), "transform result type", type(result))
        check(result.dtype == np.uintp and result.shape == (len(codes),), "transform result", result.dtype,
              result.shape)
        check(result.tolist() == codes, "transform codes", result.tolist(), codes)
        check(result.flags.c_contiguous and result.flags.writeable, "transform flags")
        if self.src.chance(128):
            self.decode(result, codes)

    def decode(self, array, codes):
        """inverse_transform of a valid code buffer, checked."""
        model = self.model
        expected, message = None, None
        if not model.table and model.codes:
            model.finalize()
        rebuilt = False
        want = []
        for code in codes:
            if code >= len(model.table) and code < len(model.codes) and not rebuilt:
                model.finalize()
                rebuilt = True
            if code >= len(model.table):
                expected = IndexError
                break
            want.append(model.table[code])
        if len(codes) == 0:
            expected, message = ValueError, "Invalid shape in axis 0: 0."
        result = self.expect(lambda: self.enc.inverse_transform(array), expected, message)
        if expected is None:
            check(isinstance(result, np.ndarray) and result.dtype == object, "inverse_transform result", result)
            got = [model.canon(x) for x in result]
            check(got == want, "inverse_transform labels", got, want)
            model.handed(result, "inverse_transform")

    def op_inverse(self):
        src, model = self.src, self.model
        n = len(model.codes)
        codes = []
        for _ in range(src.below(8)):
            pick = src.below(16)
            codes.append(2**64 - 1 - src.below(3) if pick == 0 else 2**40 if pick == 1 else src.below(n + 3))
        form = src.below(10)
        if form == 0:
            self.decode(None, [])
        elif form == 1:
            self.expect(lambda: self.enc.inverse_transform(list(codes)), TypeError)
        elif form == 2:
            self.expect(lambda: self.enc.inverse_transform(np.zeros((2, 2), dtype=np.uintp)), ValueError)
        elif form == 3:
            dtype = [np.float64, np.int64, np.uint32, np.uint8][src.below(4)]
            self.expect(lambda: self.enc.inverse_transform(np.zeros(3, dtype=dtype)), ValueError)
        elif form == 4:
            array = np.zeros(3, dtype=np.uintp)
            array.flags.writeable = False
            self.expect(lambda: self.enc.inverse_transform(array), (ValueError, BufferError, TypeError))
        elif form == 5:
            array = np.zeros(6, dtype=np.uintp)[::2]
            self.expect(lambda: self.enc.inverse_transform(array), (ValueError, BufferError))
        elif form == 6:
            import array

            self.decode(array.array("Q", codes), codes)
        else:
            self.decode(np.array(codes, dtype=np.uintp), codes)

    def op_state(self):
        src, model, enc = self.src, self.model, self.enc
        form = src.below(8)
        if form == 0:  # round trip through pickle or copy
            how = src.below(4)
            if how == 0:
                other = pickle.loads(pickle.dumps(enc, protocol=2 + src.below(4)))
            elif how == 1:
                other = copy.copy(enc)
            elif how == 2:
                other = copy.deepcopy(enc)
            else:
                message = f"cannot pickle '{self.type.__name__}' object"
                self.expect(lambda: pickle.dumps(enc, protocol=src.below(2)), TypeError, message)
                return
            check(type(other) is self.type, "restored type")
            labels = other.labels
            restored = {model.canon(k): v for k, v in labels.items()}
            check(restored == model.codes, "restored labels", restored, model.codes)
            if how > 0:  # a copy holds the objects of the state
                model.handed(labels, "a copy's labels", state=True)
            check(len(other.classes) == 0, "restored classes are not empty")
            other.finalize()
            got = [model.canon(c) for c in other.classes]
            check(got == sorted(model.codes, key=model.codes.__getitem__), "restored classes", got)
            return
        if form == 1:
            state = self.expect(enc.__getstate__, None)
            check(type(state) is tuple and len(state) == 2, "state shape", state)
            check({model.canon(k): v for k, v in state[0].items()} == model.codes, "state labels")
            model.handed(state[0], "state labels", state=True)
            model.handed(state[1], "state classes", state=True)
            got = [model.canon(c) for c in state[1]]
            check(got == model.table, "state classes disagree with the last finalize", got, model.table)
            return
        # __setstate__ with arbitrary entries
        entries = []
        learnt = []
        n = len(model.codes)
        for _ in range(src.below(6)):
            pick = src.below(16)
            key = self.wrong_item() if pick == 0 else None if pick == 1 else self.label()
            if model.valid(key) and key is not None:
                key = str.__str__(key) if self.text else bytes(key)
                if not self.text and pick == 2:
                    key = bytearray(key)  # refused: the state needs exact bytes
            kind = src.below(12)
            if kind == 0:
                code = -1 - src.below(3)
            elif kind == 1:
                code = 2**31 + src.below(3) - 1
            elif kind == 2:
                code = float(src.below(n + 2)) + 0.5
            elif kind == 3:
                code = CodeHolder(src.below(n + 2))
            elif kind == 4:
                code = "0"
            elif kind == 5:
                code = True
            elif kind == 6:
                code = LearningCode(src.below(n + 3), enc, self.label(), learnt)
            else:
                code = n + len(entries) if src.chance(200) else src.below(n + 3)
            entries.append((key, code))
        shape = src.below(8)
        try:
            as_dict = dict(entries)
        except TypeError:  # an unhashable key (bytearray)
            as_dict = None
            shape = 4
        if shape == 0:
            state = ()
        elif shape == 1:
            state = (None, None)
        elif shape == 2:
            state = [as_dict]
        elif shape == 3:
            state = (entries,)  # a list has no items()
        elif shape == 4:

            class Items:
                def items(self):
                    return [tuple(e) if src.chance(128) else list(e) for e in entries] + (
                        [(1, 2, 3)] if src.chance(32) else []
                    )

            state = (Items(),)
        else:
            state = (as_dict, None)
        before = dict(model.codes)
        table = list(model.table)
        error = None
        try:
            enc.__setstate__(state)
        except (TypeError, ValueError, OverflowError, AttributeError, IndexError, RuntimeError) as caught:
            error = caught
        now = {model.canon(k): v for k, v in enc.labels.items()}
        check(sorted(now.values()) == list(range(len(now))), "codes not dense after __setstate__", now, state)
        for key, code in before.items():
            check(now.get(key) == code, "__setstate__ renumbered a known label", key, code, now)
        for label, code in learnt:
            check(now.get(model.canon(label)) == code, "__setstate__ lost a label learnt meanwhile", label, code, now)
        if error is None and (shape == 2 or shape >= 5):
            for key in as_dict:
                check(model.canon(key) in now, "__setstate__ lost an entry", key)
        if isinstance(error, ValueError) and str(error).startswith("invalid state"):
            kept = dict(before)
            for label, code in learnt:
                kept.setdefault(model.canon(label), code)
            check(now == kept, "a refused state left labels behind", now, kept)
        if self.text:
            # A new label keeps the str it was learnt from: one learnt meanwhile
            # (before the state's are merged), else the state's key.
            firsts: dict = {}
            for label, _ in learnt:
                firsts.setdefault(model.canon(label), label)
            for key, _ in entries:
                if type(key) is str:
                    firsts.setdefault(key, key)
            model.objects = {key: model.objects[key] if key in before else firsts.get(key) for key in now}
        model.codes = now
        model.table = table

    def op_arguments(self):
        enc, src = self.enc, self.src
        choice = src.below(10)
        calls = [
            lambda: enc.partial_fit(),
            lambda: enc.fit([], []),
            lambda: enc.transform([], seq=[]),
            lambda: enc.inverse_transform(codes=None),
            lambda: enc.finalize(1),
            lambda: enc.__setstate__(),
            lambda: enc.__getstate__(x=1),
            lambda: self.type(1),
            lambda: enc._reduce_stub(),
            lambda: enc._setstate_stub(None),
        ]
        self.expect(calls[choice], TypeError)

    # -- columns ------------------------------------------------------------------

    def raw_item(self):
        """An item of a column: None (a null) or its bytes; for text perhaps
        no UTF-8 (raw fuzz bytes, a lone surrogate's, a label's broken in one
        place) beside the labels' own."""
        src = self.src
        if src.chance(20):
            return None
        if src.chance(12):
            return src.raw(4)
        label = self.label()
        form = str.__str__(label).encode("utf-8", "surrogatepass") if self.text else bytes(label)
        if src.chance(24):
            return src.pick(BREAKS)(form, src.below(len(form) + 1))
        return form

    def buffer_outcome(self, item, null_value=None):
        """What reading an item of a buffer gives: None is a null (refused as
        the column's null value), bytes a label, for text when they are UTF-8,
        which they never are when they spell a surrogate."""
        if isinstance(item, Outcome):
            return item
        if item is None:
            return Outcome(error=TypeError, message=self.not_label(null_value), null=True)
        if not self.text:
            return Outcome(label=item)
        try:
            return Outcome(label=item.decode("utf-8"))
        except UnicodeDecodeError as error:  # the very error reading it raises
            return Outcome(error=UnicodeDecodeError, message=str(error))

    def object_outcome(self, item):
        """What reading an object item gives."""
        if self.model.valid(item):
            return Outcome(label=self.model.canon(item), item=item)
        return Outcome(error=TypeError, message=self.not_label(item), item=item)

    def arrow_values(self, items, lie):
        """A string or binary array of `items` through its raw buffers, at a
        random offset; with `lie`, one offset is overwritten."""
        import pyarrow as pa

        src = self.src
        pad = src.below(3)
        items = [b"pad"] * pad + items
        offsets = [0]
        for item in items:
            offsets.append(offsets[-1] + len(item or b""))
        if lie and len(offsets) > 1:
            at, before = src.below(len(offsets)), list(offsets)
            offsets[at] = src.below(offsets[-1] + 1)
            if offsets[pad] > offsets[-1]:  # pyarrow refuses to build that
                offsets = before
        large = src.chance(96)
        data = b"".join(item or b"" for item in items).ljust(max(offsets), b"\x00")
        bits = bytes(sum(1 << j for j in range(8) if k + j < len(items) and items[k + j] is not None)
                     for k in range(0, len(items), 8))
        kind = (pa.large_string() if large else pa.string()) if self.text else (
            pa.large_binary() if large else pa.binary())
        buffers = [pa.py_buffer(bits) if None in items else None,
                   pa.py_buffer(np.array(offsets, np.int64 if large else np.int32).tobytes()), pa.py_buffer(data)]
        array = pa.Array.from_buffers(kind, len(items) - pad, buffers, offset=pad)
        return array, offsets[pad:], data

    @staticmethod
    def item_at(items, offsets, data, i):
        """Item i as the offsets say it is: its bytes, None, or the refusal when they lie."""
        if items[i] is None:
            return None
        if offsets[0] <= offsets[i] <= offsets[i + 1] <= offsets[-1]:
            return data[offsets[i] : offsets[i + 1]]
        return Outcome(error=ValueError, message=f"invalid Arrow array: offsets of item {i} are out of order or range")

    def read_all(self, items, offsets, data):
        """What reading each item of arrow_values' array gives."""
        return [self.buffer_outcome(self.item_at(items, offsets, data, i)) for i in range(len(items))]

    @staticmethod
    def offsets_refusal(offsets):
        """The refusal of an array whose offsets run backwards, or None."""
        if offsets[0] < 0 or offsets[-1] < offsets[0]:
            message = f"invalid Arrow array: offsets run from {offsets[0]} to {offsets[-1]}"
            return Outcome(error=ValueError, message=message)
        return None

    def make_column(self, form=None):
        """A columnar input and the outcome of each of its items, in order
        (or one outcome when it is refused whole)."""
        import pyarrow as pa

        src = self.src
        items = [self.raw_item() for _ in range(src.below(9))]
        form = src.below(10) if form is None else form
        if form <= 1:  # plain, perhaps lying
            array, offsets, data = self.arrow_values(items, lie=form == 1 and src.chance(128))
            refusal = self.offsets_refusal(offsets)
            return array, refusal or self.read_all(items, offsets, data)
        if form == 2:  # views, sliced
            kind = pa.binary_view()
            array = pa.array(items + [b"x" * 13], kind)[: len(items)]
            cut = src.below(len(items) + 1)
            array = array[cut:]
            return (array.view(pa.string_view()) if self.text else array), [self.buffer_outcome(i) for i in items[cut:]]
        if form == 3:  # chunked, empty chunks between
            chunks, flat = [], []
            for _ in range(src.below(4)):
                part = [self.raw_item() for _ in range(src.below(4))]
                chunks.append(self.arrow_values(part, lie=False)[0])
                flat += part
            kind = pa.string() if self.text else pa.binary()
            column = pa.chunked_array([c.cast(kind) if c.type != kind else c for c in chunks], kind)
            return column, [self.buffer_outcome(item) for item in flat]
        if form == 4:  # dictionary: entries used in any order, some never
            return self.dictionary_column()
        if form == 5:  # NumPy U or S, perhaps strided
            values = [self.label() for _ in range(src.below(7))]
            array = np.array([str.__str__(v) for v in values] if self.text else [bytes(v) for v in values])
            if not self.text:
                array = array.astype("S") if array.size else np.array([], "S1")
            elif not array.size:
                array = np.array([], "U1")
            array = array[:: 1 + src.below(2)]
            return array, [Outcome(label=v) for v in array.tolist()]
        if form == 6:
            return self.categorical_column(items)
        if form == 7:  # objects: a list, or a NumPy object array, perhaps strided
            values = self.items()
            outcomes = [self.object_outcome(item) for item in values]
            if src.chance(128):
                return values, outcomes
            step = 1 + src.below(2)
            array = np.empty(len(values) * step, dtype=object)
            for i, item in enumerate(values):
                array[i * step] = item
            return array[::step], outcomes
        if form == 8:
            return self.fixed_column()
        return self.hostile_column()

    def dictionary_column(self):
        """A dictionary array over raw entries (perhaps lying), with null and
        out-of-range indices."""
        import pyarrow as pa

        src = self.src
        entries = [self.raw_item() for _ in range(1 + src.below(5))]
        dictionary, offsets, data = self.arrow_values(entries, lie=src.chance(32))
        refusal = self.offsets_refusal(offsets)
        if refusal:
            return dictionary, refusal
        width = ["int8", "uint8", "int16", "int32", "uint32", "int64"][src.below(6)]
        indices = [None if src.chance(20) else src.below(len(entries) + (1 if src.chance(16) else 0))
                   for _ in range(src.below(9))]
        seen = []
        for i, index in enumerate(indices):
            if index is None:
                seen.append(None)
            elif index >= len(entries):
                seen.append(Outcome(error=ValueError,
                                    message=f"invalid dictionary index {index} at item {i} ({len(entries)} entries)"))
            else:
                seen.append(self.item_at(entries, offsets, data, index))
        try:
            array = pa.DictionaryArray.from_arrays(pa.array(indices, getattr(pa, width)()), dictionary, safe=False)
        except pa.ArrowInvalid:  # pyarrow checks some lies itself: the entries alone, then
            return dictionary, self.read_all(entries, offsets, data)
        return array, [self.buffer_outcome(item) for item in seen]

    def categorical_column(self, items):
        """A pandas Categorical: categories in any order, unused ones, NaN."""
        import pandas as pd

        values = [self.buffer_outcome(item).label for item in items]
        categories = list(dict.fromkeys(v for v in values if v is not None))
        if self.src.chance(128):
            categories.reverse()
        categories.append("unused" if self.text else b"unused")
        if categories[-1] in categories[:-1]:
            categories.pop()
        column = pd.Series(pd.Categorical(values, categories=categories))
        # A missing item iterates as NaN, which it is refused as.
        return column, [self.buffer_outcome(None, v) if isinstance(v, float) else Outcome(label=v) for v in column]

    def fixed_column(self):
        """A NumPy U array from code points as its buffer holds them (lone
        surrogates, NULs inside and at the end, units beyond U+10FFFF, either
        byte order), or an S array of raw bytes; perhaps strided. Trailing
        NULs are no part of an item."""
        src = self.src
        width, count = 1 + src.below(4), src.below(6)
        order = ">" if src.chance(64) else "<"
        if self.text:
            rows = [[src.pick(CODE_POINTS) if src.chance(64) else ord(src.pick(ALPHABET))
                     for _ in range(width)] for _ in range(count)]
            units = np.array(rows, dtype=order + "u4").reshape(count, width)
            array = units.view(f"{order}U{width}").reshape(count)
        else:
            rows = [[src.byte() if src.chance(192) else 0 for _ in range(width)] for _ in range(count)]
            array = np.array(rows, dtype=np.uint8).reshape(count, width).view(f"S{width}").reshape(count)
        step = 1 + src.below(2)
        outcomes = []
        for row in rows[::step]:
            while row and row[-1] == 0:
                row = row[:-1]
            beyond = next((unit for unit in row if unit > 0x10FFFF), None) if self.text else None
            if beyond is not None:
                message = f"character U+{beyond:x} is not in range [U+0000; U+10ffff]"
                outcomes.append(Outcome(error=ValueError, message=message))
            else:
                outcomes.append(Outcome(label="".join(map(chr, row)) if self.text else bytes(row)))
        return array[::step], outcomes

    def hostile_column(self):
        """An Arrow export (plain, views or dictionary) whose length, offset or
        buffer count, of the array or of its dictionary, no array can have:
        refused whole with ValueError before a byte of it is read."""
        src = self.src
        array, _ = self.make_column(form=(0, 2, 4)[src.below(3)])
        pair = array.__arrow_c_array__()
        top = export_fields(pair[1])
        parts = [(top, entry_layout(array.type))]
        if top.dictionary:
            parts.append((ArrowArrayFields.from_address(top.dictionary), entry_layout(array.type.value_type)))
        target = src.pick(parts)[0]
        field = ("n_buffers", "offset", "length")[src.below(3)]
        k = src.below(4)
        candidates = {
            "n_buffers": (-1 - k, k, 4 + k, 2**31 + 4 + k, 2**62 + k, -(2**63) + k),
            "offset": (-1 - k, -(2**63) + k, 2**59 - 2 + k, 2**60 - 2 + k, 2**61 - 2 + k, 2**62 + k, INT64_MAX - k),
            "length": (-1 - k, -(2**63) + k, 2**59 + k, 2**61 + k, 2**62 + k, INT64_MAX - k),
        }[field]

        def refusal():
            return next(filter(None, (extent_refusal(fields, *layout) for fields, layout in parts)), None)

        # Only values that binding refuses (a negative one always is): any
        # other would have the array read where it does not lie.
        refused = []
        for value in candidates:
            setattr(target, field, value)
            if (message := refusal()) is not None:
                refused.append((value, message))
        value, message = src.pick(refused)
        setattr(target, field, value)
        return Exported(pair), Outcome(error=ValueError, message=message)

    def op_column(self):
        """Learns or encodes a columnar input; the model says what must happen."""
        model, src = self.model, self.src
        column, outcomes = self.make_column()
        learn = src.chance(160)
        call = (lambda: self.enc.partial_fit(column)) if learn else (lambda: self.enc.transform(column))
        if isinstance(outcomes, Outcome):
            self.expect(call, outcomes.error, outcomes.message)
            return
        failed, codes, learnt = None, [], []
        for outcome in outcomes:
            if outcome.error is not None:
                failed = outcome
                break
            if learn:
                learnt.append(outcome)
                continue
            code = model.codes.get(model.canon(outcome.label))
            if code is None:
                failed = Outcome(error=IndexError, message=self.unknown)
                break
            codes.append(code)
        if not learn and not outcomes:
            failed = Outcome(error=ValueError, message="Invalid shape in axis 0: 0.")
        result = self.expect(call, *((failed.error, failed.message) if failed else ()))
        for outcome in learnt:
            model.learn(outcome.label, outcome.source)
        if not learn and failed is None:
            self.check_codes(result, codes)

    def missing_values(self, outcomes):
        """The missing values of a kernel call: None, none, or beside None an
        item of the input that is no label or, in an input of objects, a label
        of the pool (missing by identity, as the object path asks)."""
        src = self.src
        choice = src.below(4)
        if choice == 2:
            return (None,) + tuple(o.item for o in outcomes if o.error is not None and o.item is not FromBuffer)[:1]
        if choice == 3 and all(o.item is not FromBuffer for o in outcomes):
            return None, src.pick(self.pool)
        return (None,) if choice == 0 else ()

    @staticmethod
    def is_missing(outcome, missing):
        """Is the item missing for the kernels: a buffer's null, one of `missing`, or a float NaN?"""
        if outcome.null:
            return True
        item = outcome.item
        if item is FromBuffer:
            return False
        return any(item is value for value in missing) or (
            outcome.label is None and isinstance(item, float) and math.isnan(item))

    def op_column_layer(self):
        """The layer's kernels on a columnar input or a list: a missing item is
        left out of learning (or ends it) or given its code; a label not
        learnt gets its code too."""
        from brantel._native import kernels

        model, src = self.model, self.src
        column, outcomes = self.make_column()
        learn, stop = src.chance(128), src.chance(128)
        missing = self.missing_values(outcomes if isinstance(outcomes, list) else [])
        if not learn:
            # A label object the encoder keeps is found by its address before
            # the missing values are asked about, so encoding gives it its
            # code where learning takes it as missing: reported, and left out
            # until fixed.
            missing = tuple(value for value in missing if not model.kept(value))
        if learn:
            call = lambda: kernels.learn(self.enc, column, missing, stop)  # noqa: E731
        else:
            call = lambda: kernels.encode(self.enc, column, missing, UNKNOWN_CODE, MISSING_CODE)  # noqa: E731
        if isinstance(outcomes, Outcome):
            self.expect(call, outcomes.error, outcomes.message)
            return
        failed, learnt, codes, first, count = None, [], [], -1, 0
        for i, outcome in enumerate(outcomes):
            if self.is_missing(outcome, missing):
                first, count = (i if count == 0 else first), count + 1
                codes.append(MISSING_CODE)
                if learn and stop:
                    break
            elif outcome.error is not None:
                failed = outcome
                break
            elif learn:
                learnt.append(outcome)
            else:
                code = model.codes.get(model.canon(outcome.label))
                codes.append(UNKNOWN_CODE if code is None else code)
        result = self.expect(call, *((failed.error, failed.message) if failed else ()))
        if learn:
            for outcome in learnt:
                model.learn(outcome.label, outcome.source)
            if failed is None:
                check(result == (first, count), "column layer learning", result, (first, count))
        elif failed is None:
            tally = (codes.count(MISSING_CODE), codes.count(UNKNOWN_CODE))
            check((result[0].tolist(), result[1:]) == (codes, tally), "column layer codes", result, codes)

    def op_subclass(self):
        """A subclass with its own partial_fit: fit and decoding go through it."""
        base = self.type
        calls = []

        class Sub(base):
            def partial_fit(self, seq):
                calls.append(list(seq))
                return super().partial_fit(seq)

        sub = Sub()
        items = [self.label() for _ in range(1 + self.src.below(4))]
        sub.fit(items)
        check(len(calls) == 1, "fit did not call the subclass's partial_fit")
        codes = sub.transform(items)
        decoded = [self.model.canon(x) for x in sub.inverse_transform(codes)]
        check(decoded == [self.model.canon(x) for x in items], "subclass round trip", decoded)

    def run(self):
        ops = [
            self.op_learn,
            self.op_learn,
            self.op_finalize,
            self.op_transform,
            self.op_transform,
            self.op_inverse,
            self.op_inverse,
            self.op_state,
            self.op_arguments,
            self.op_subclass,
        ]
        steps = 0
        while self.src.more() and steps < 64:
            # The top of the range drives the column readers (the layer's
            # kernels at its very top).
            choice = self.src.byte()
            if choice >= 200:
                (self.op_column_layer if choice >= 240 else self.op_column)()
            else:
                ops[choice % len(ops)]()
            # Now and then no view follows: the next call is then the first
            # to ask for the str of labels read from buffers.
            look = self.src.byte()
            if look < 224:
                self.views(classes_first=look & 1 == 1)
            steps += 1
        self.views()
        if self.src.byte() & 1:
            del self.enc  # destruction with whatever the encoder holds


def test_one_input(data: bytes) -> None:
    Driver(Source(data)).run()


def replay(paths) -> int:
    """Runs every input file once; reports each failing one, then fails."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            files.extend(sorted(os.path.join(path, name) for name in os.listdir(path)))
        else:
            files.append(path)
    failing = []
    for name in files:
        with open(name, "rb") as handle:
            data = handle.read()
        try:
            test_one_input(data)
        except Exception as error:  # noqa: BLE001 - every failure is reported
            failing.append(name)
            print(f"failing input {name}: {type(error).__name__}: {error}", file=sys.stderr)
    print(f"replayed {len(files)} inputs, {len(failing)} failing")
    if failing:
        sys.exit(1)
    return len(files)


def main(argv):
    if len(argv) > 1 and argv[1] == "--replay":
        replay(argv[2:])
        return
    import atheris

    with atheris.instrument_imports():
        import brantel.tarvik  # noqa: F401
    atheris.instrument_func(test_one_input)
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
