import numpy as np


def test_round_trip(encoder_type, label):
    enc = encoder_type()
    words = [label(w) for w in ["b", "a", "b", "c"]]
    enc.partial_fit(words)
    codes = enc.transform(words)
    assert codes.dtype == np.uint64
    assert codes.tolist() == [0, 1, 0, 2]
    assert list(enc.inverse_transform(codes)) == words
