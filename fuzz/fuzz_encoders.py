"""Coverage-guided fuzzing of both label encoders.

Each input is read as a program: which encoder type to drive, then a sequence
of calls (learning, finalize, encoding, decoding, both views, the state
methods, pickling, wrong arguments, columnar inputs) with labels and codes
taken from the input. Columns are pyarrow arrays built from raw buffers
(sliced, chunked, dictionary-encoded, views, nulls, invalid UTF-8, lying
offsets), NumPy U/S arrays and pandas Categoricals, whose items the model
reads as their formats define them. A shadow model predicts what every call
must do; after each call the encoder is checked against it: codes dense, views consistent with each other
and with the model, results and exceptions as predicted. Any mismatch raises
and is reported as a crash.

    python fuzz/fuzz_encoders.py [libFuzzer options] [corpus dirs]   # needs atheris
    python fuzz/fuzz_encoders.py --replay FILE_OR_DIR...             # plain run, no atheris

scripts/fuzz.sh builds the sanitizer module and runs this under atheris.
"""

from __future__ import annotations

import copy
import os
import pickle
import sys

import numpy as np

# The codes the layer's kernels are asked to give missing values and labels not learnt.
MISSING_CODE, UNKNOWN_CODE = 2**64 - 1, 2**64 - 2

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

    def raw(self, limit: int) -> bytes:
        n = self.below(limit + 1)
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk


# Code points of every str kind: ASCII, Latin-1, two-byte and four-byte
# characters, a lone surrogate and NUL.
ALPHABET = "ab\x00z\xe9\xff\u03b1\u03b2\u4e2d\ud800\U0001f600\U0010ffff"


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


# -- the shadow model --------------------------------------------------------------


class Model:
    """What the encoder must hold: label contents -> code, and the table of
    the last finalize."""

    def __init__(self, text: bool):
        self.text = text
        self.codes: dict = {}
        self.table: list = []

    def canon(self, label):
        return str.__str__(label) if self.text else bytes(label)

    def valid(self, item) -> bool:
        return isinstance(item, str) if self.text else isinstance(item, (bytes, bytearray))

    def learn(self, item):
        self.codes.setdefault(self.canon(item), len(self.codes))

    def finalize(self):
        self.table = sorted(self.codes, key=self.codes.__getitem__)


class Driver:
    def __init__(self, src: Source):
        from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

        self.src = src
        self.text = src.byte() & 1 == 0
        self.type = StringLabelEncoder if self.text else BytesLabelEncoder
        self.enc = self.type()
        self.model = Model(self.text)
        self.pool = [self.fresh_label() for _ in range(1 + src.below(12))]

    # -- labels ----------------------------------------------------------------

    def fresh_label(self):
        src = self.src
        if self.text:
            text = "".join(ALPHABET[src.below(len(ALPHABET))] for _ in range(src.below(6)))
            wrap = src.below(8)
            return StrLabel(text) if wrap == 0 else StrHashed(text) if wrap == 1 else text
        blob = src.raw(6)
        wrap = src.below(8)
        return BytesLabel(blob) if wrap == 0 else bytearray(blob) if wrap == 1 else blob

    def label(self):
        if self.src.chance(200):
            return self.pool[self.src.below(len(self.pool))]
        return self.fresh_label()

    def wrong_item(self):
        choice = self.src.below(5)
        if choice == 0:
            return None
        if choice == 1:
            return 3
        if choice == 2:
            return b"x" if self.text else "x"
        if choice == 3:
            return memoryview(b"x")
        return Unconvertible()

    def items(self, limit=8):
        out = []
        for _ in range(self.src.below(limit + 1)):
            out.append(self.wrong_item() if self.src.chance(12) else self.label())
        return out

    # -- invariants ----------------------------------------------------------------

    def views(self):
        """Checks both views against the model and each other."""
        enc, model = self.enc, self.model
        labels = enc.labels
        check(type(labels) is dict, "labels is not a dict", type(labels))
        canon = {model.canon(k): v for k, v in labels.items()}
        check(canon == model.codes, "labels disagree with the model", canon, model.codes)
        n = len(model.codes)
        check(sorted(canon.values()) == list(range(n)), "codes are not dense", canon)
        for key in labels:
            check(type(key) is (bytes if not self.text else type(key)), "labels key type", type(key))
        classes = enc.classes
        if self.text:
            check(isinstance(classes, np.ndarray) and classes.ndim == 1, "classes is no 1-d array", classes)
            if not model.table:
                check(classes.dtype == np.float64 and classes.shape == (0,), "empty classes", classes)
            else:
                check(classes.dtype == object, "classes dtype", classes.dtype)
        else:
            check(type(classes) is list, "classes is not a list", type(classes))
            check(all(type(c) is bytes for c in classes), "classes items are not bytes", classes)
        got = [model.canon(c) for c in classes]
        check(got == model.table, "classes disagree with the last finalize", got, model.table)
        for k, label in enumerate(got):
            check(model.codes.get(label) == k, "classes and labels disagree", k, label)
        if self.text and model.table:
            # The table holds the very objects that key the label map.
            keys = {model.canon(k): k for k in labels}
            for element in classes:
                check(element is keys[model.canon(element)], "classes element is not the stored label")

    def expect(self, call, expected):
        """Runs call(); the exception it raises must be of class `expected`
        (None: it must succeed). Returns the result."""
        try:
            result = call()
        except Failure:
            raise
        except BaseException as error:  # noqa: BLE001 - anything unexpected is a finding
            if expected is None or not isinstance(error, expected):
                raise Failure(f"unexpected {type(error).__name__}: {error} (expected {expected})") from error
            return None
        check(expected is None, f"no exception, expected {expected}")
        return result

    # -- operations --------------------------------------------------------------

    def op_learn(self):
        src, model = self.src, self.model
        items = self.items()
        form = src.below(6)
        bad = next((i for i, item in enumerate(items) if not model.valid(item)), None)
        stop = len(items) if bad is None else bad
        expected = None if bad is None else TypeError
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
                events, expected = items[:at], Boom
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
        self.expect(lambda: method(seq=seq) if by_keyword else method(seq), expected)
        for item in events:
            model.learn(item)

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
        expected = None
        codes = []
        if length <= 0:  # len() < 0 is refused by the interpreter
            expected = ValueError
        else:
            for i, item in enumerate(items):
                if i == length:
                    expected = RuntimeError
                    break
                if not model.valid(item):
                    expected = TypeError
                    break
                code = model.codes.get(model.canon(item))
                if code is None:
                    expected = IndexError
                    break
                codes.append(code)
            else:
                if len(items) < length:
                    expected = RuntimeError
        result = self.expect(lambda: self.enc.transform(seq), expected)
        if expected is None:
            check(isinstance(result, np.ndarray), "transform result type", type(result))
            check(result.dtype == np.uintp and result.shape == (length,), "transform result", result.dtype, result.shape)
            check(result.tolist() == codes, "transform codes", result.tolist(), codes)
            check(result.flags.c_contiguous and result.flags.writeable, "transform flags")
            if src.chance(128):
                self.decode(result, codes)

    def decode(self, array, codes):
        """inverse_transform of a valid code buffer, checked."""
        model = self.model
        expected = None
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
            expected = ValueError
        result = self.expect(lambda: self.enc.inverse_transform(array), expected)
        if expected is None:
            check(isinstance(result, np.ndarray) and result.dtype == object, "inverse_transform result", result)
            got = [model.canon(x) for x in result]
            check(got == want, "inverse_transform labels", got, want)
            if not self.text:
                check(all(type(x) is bytes for x in result), "decoded items are not bytes")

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
                self.expect(lambda: pickle.dumps(enc, protocol=src.below(2)), TypeError)
                return
            check(type(other) is self.type, "restored type")
            restored = {model.canon(k): v for k, v in other.labels.items()}
            check(restored == model.codes, "restored labels", restored, model.codes)
            check(len(other.classes) == 0, "restored classes are not empty")
            other.finalize()
            got = [model.canon(c) for c in other.classes]
            check(got == sorted(model.codes, key=model.codes.__getitem__), "restored classes", got)
            return
        if form == 1:
            state = self.expect(enc.__getstate__, None)
            check(type(state) is tuple and len(state) == 2, "state shape", state)
            check({model.canon(k): v for k, v in state[0].items()} == model.codes, "state labels")
            if self.text:
                check(all(type(k) is str for k in state[0]), "state keys are not exact str")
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
        """An item of a column: None (null) or its bytes, for text possibly
        invalid UTF-8 (a lone surrogate, or raw fuzz bytes)."""
        src = self.src
        if src.chance(20):
            return None
        if src.chance(12):
            return src.raw(4)
        label = self.label()
        return str.__str__(label).encode("utf-8", "surrogatepass") if self.text else bytes(label)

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
        """Item i as the offsets say it is: its bytes, None, or ValueError when they lie."""
        if items[i] is None:
            return None
        if offsets[0] <= offsets[i] <= offsets[i + 1] <= offsets[-1]:
            return data[offsets[i] : offsets[i + 1]]
        return ValueError

    def outcomes(self, items):
        """Per item: ("label", value) or the exception class reading it raises."""
        out = []
        for item in items:
            if item is None or isinstance(item, float):
                out.append(TypeError)
            elif isinstance(item, type):
                out.append(item)
            elif self.text and isinstance(item, bytes):
                try:
                    out.append(("label", item.decode("utf-8")))
                except UnicodeDecodeError:
                    out.append(UnicodeDecodeError)
            else:
                out.append(("label", item))
        return out

    def make_column(self):
        """A columnar input and the outcome of each of its items, in order
        (or an exception class when it is refused as a whole)."""
        import pyarrow as pa

        src = self.src
        items = [self.raw_item() for _ in range(src.below(9))]
        form = src.below(7)
        if form <= 1:  # plain, perhaps lying
            array, offsets, data = self.arrow_values(items, lie=form == 1 and src.chance(128))
            if offsets[0] < 0 or offsets[-1] < offsets[0]:
                return array, ValueError
            return array, self.outcomes([self.item_at(items, offsets, data, i) for i in range(len(items))])
        if form == 2:  # views, sliced
            kind = pa.binary_view()
            array = pa.array(items + [b"x" * 13], kind)[: len(items)]
            cut = src.below(len(items) + 1)
            array = array[cut:]
            return (array.view(pa.string_view()) if self.text else array), self.outcomes(items[cut:])
        if form == 3:  # chunked, empty chunks between
            chunks, flat = [], []
            for _ in range(src.below(4)):
                part = [self.raw_item() for _ in range(src.below(4))]
                chunks.append(self.arrow_values(part, lie=False)[0])
                flat += part
            kind = pa.string() if self.text else pa.binary()
            return pa.chunked_array([c.cast(kind) if c.type != kind else c for c in chunks], kind), self.outcomes(flat)
        if form == 4:  # dictionary: entries used in any order, some never
            entries = [self.raw_item() for _ in range(1 + src.below(5))]
            dictionary, offsets, data = self.arrow_values(entries, lie=src.chance(32))
            if offsets[0] < 0 or offsets[-1] < offsets[0]:
                return dictionary, ValueError
            width = ["int8", "uint8", "int16", "int32", "uint32", "int64"][src.below(6)]
            indices = [None if src.chance(20) else src.below(len(entries) + (1 if src.chance(16) else 0))
                       for _ in range(src.below(9))]
            seen = []
            for index in indices:
                if index is None:
                    seen.append(None)
                elif index >= len(entries):
                    seen.append(ValueError)
                else:
                    seen.append(self.item_at(entries, offsets, data, index))
            try:
                array = pa.DictionaryArray.from_arrays(pa.array(indices, getattr(pa, width)()), dictionary,
                                                       safe=False)
            except pa.ArrowInvalid:  # pyarrow checks some lies itself: the entries alone, then
                return dictionary, self.outcomes([self.item_at(entries, offsets, data, i)
                                                  for i in range(len(entries))])
            return array, self.outcomes(seen)
        if form == 5:  # NumPy U or S, perhaps strided
            values = [self.label() for _ in range(src.below(7))]
            array = np.array([str.__str__(v) for v in values] if self.text else [bytes(v) for v in values])
            if not self.text:
                array = array.astype("S") if array.size else np.array([], "S1")
            elif not array.size:
                array = np.array([], "U1")
            array = array[:: 1 + src.below(2)]
            return array, [("label", v) for v in array.tolist()]
        # pandas Categorical: categories in any order, unused ones, NaN
        import pandas as pd

        values = [None if item is None else self.outcomes([item])[0] for item in items]
        values = [v[1] if isinstance(v, tuple) else None for v in values]
        categories = list(dict.fromkeys(v for v in values if v is not None))
        if src.chance(128):
            categories.reverse()
        categories.append("unused" if self.text else b"unused")
        if categories[-1] in categories[:-1]:
            categories.pop()
        column = pd.Series(pd.Categorical(values, categories=categories))
        return column, self.outcomes(list(column))

    def op_column(self):
        """Learns or encodes a columnar input; the model says what must happen."""
        model = self.model
        column, outcomes = self.make_column()
        learn = self.src.chance(160)
        if isinstance(outcomes, type):
            self.expect(lambda: self.enc.partial_fit(column) if learn else self.enc.transform(column), outcomes)
            return
        expected, codes, learnt = None, [], []
        for outcome in outcomes:
            if isinstance(outcome, type):
                expected = outcome
                break
            label = outcome[1]
            if learn:
                learnt.append(label)
                continue
            code = model.codes.get(model.canon(label))
            if code is None:
                expected = IndexError
                break
            codes.append(code)
        if not learn and not outcomes:
            expected = ValueError
        known = set(model.codes)
        result = self.expect(lambda: self.enc.partial_fit(column) if learn else self.enc.transform(column), expected)
        for label in learnt:
            model.learn(label)
        if not learn and expected is None:
            check(result.tolist() == codes, "column codes", result.tolist(), codes)
        # Labels first learnt from a column are exact str or bytes.
        types = {model.canon(k): type(k) for k in self.enc.labels}
        new = {model.canon(label) for label in learnt} - known
        check(all(types[label] is (str if self.text else bytes) for label in new), "column label types", types)

    def op_column_layer(self):
        """The layer's kernels on a columnar input: a null (or NaN) is a missing
        value, left out of learning (or ending it) or given its code; a label
        not learnt gets its code too."""
        from brantel._native import kernels

        model = self.model
        column, outcomes = self.make_column()
        missing = (None,)
        learn, stop = self.src.chance(128), self.src.chance(128)
        if isinstance(outcomes, type):
            self.expect(lambda: kernels.learn(self.enc, column, missing, stop), outcomes)
            return
        expected, learnt, codes, first, count = None, [], [], -1, 0
        for i, outcome in enumerate(outcomes):
            if outcome is TypeError:  # a null: what a column's reader refuses as no label
                first, count = (i if count == 0 else first), count + 1
                codes.append(MISSING_CODE)
                if learn and stop:
                    break
            elif isinstance(outcome, type):
                expected = outcome
                break
            elif learn:
                learnt.append(outcome[1])
            else:
                code = model.codes.get(model.canon(outcome[1]))
                codes.append(UNKNOWN_CODE if code is None else code)
        if learn:
            result = self.expect(lambda: kernels.learn(self.enc, column, missing, stop), expected)
            for label in learnt:
                model.learn(label)
            if expected is None:
                check(result == (first, count), "column layer learning", result, (first, count))
            return
        result = self.expect(lambda: kernels.encode(self.enc, column, missing, UNKNOWN_CODE, MISSING_CODE), expected)
        if expected is None:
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
            # kernels at its very top); below it the choice is what it always
            # was, so kept inputs keep their meaning.
            choice = self.src.byte()
            if choice >= 232:
                (self.op_column_layer if choice >= 248 else self.op_column)()
            else:
                ops[choice % len(ops)]()
            self.views()
            steps += 1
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
