# SPDX-License-Identifier: MIT
"""The one-shot functions, the streaming objects and the errors, held
against the C interface's files and against hand-made token streams."""

import array
import pickle
import random

import pytest

import kolpack
from conftest import CORPUS, corpus_params, sample_text

SIGNATURE = b"ZEVLZSS1"

SMALL_INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "spaces, as the ring starts": b" " * 40,
    "a run longer than a match": b"a" * 5000,
    "all byte values": bytes(range(256)) * 3,
    "text with every line end": sample_text(20000),
    "random bytes": random.Random(7).randbytes(30000),
}


@pytest.mark.parametrize("data", SMALL_INPUTS.values(), ids=SMALL_INPUTS.keys())
def test_small_inputs_match_the_c_interface_and_round_trip(data, c_interface):
    packed = kolpack.compress(data)
    assert packed == c_interface.pack(data)
    assert kolpack.decompress(packed) == data


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_matches_the_c_interface_and_round_trips(path, c_interface):
    data = path.read_bytes()
    packed = kolpack.compress(data)
    assert packed == c_interface.pack(data)
    assert kolpack.decompress(packed) == data
    code, restored = c_interface.unpack(packed)
    assert (code, restored) == (0, data)


def test_every_bytes_like_object_gives_the_same_bytes():
    data = sample_text(5000)
    expected = kolpack.compress(data)
    words = array.array("I")
    words.frombytes(data)
    for value in (bytearray(data), memoryview(data), words, memoryview(b"xx" + data)[2:]):
        assert kolpack.compress(value) == expected
    for value in (bytearray(expected), memoryview(expected), memoryview(b"...." + expected)[4:]):
        assert kolpack.decompress(value) == data


@pytest.mark.parametrize(
    "value, error",
    [("text", TypeError), (12, TypeError), (None, TypeError), (memoryview(b"abcdef")[::2], BufferError)],
    ids=["str", "int", "None", "strided view"],
)
def test_objects_without_contiguous_bytes_are_refused(value, error):
    with pytest.raises(error):
        kolpack.compress(value)
    with pytest.raises(error):
        kolpack.decompress(value)


# Token streams and what they restore to: literals, references into bytes that
# the same reference writes, the ring of spaces at the start, the wrap of the
# write position, and streams that end inside an item.
TOKEN_STREAMS = [
    ("", b""),
    ("00", b""),
    ("07 61 62 63 EE F6", b"abc" * 4),
    ("01 78 EE FF", b"x" * 19),
    ("00 00 0F", b" " * 18),
    ("00 DC F0", b" " * 3),
    ("00 EE F0", b" " * 3),
    (
        "FF 41 42 43 44 45 46 47 48 FF 49 4A 4B 4C 4D 4E 4F 50 03 51 52 FE F1",
        b"ABCDEFGHIJKLMNOPQR" + b"QRQR",
    ),
    ("01", b""),
    ("03 61", b"a"),
    ("01 61 EE", b"a"),
]


@pytest.mark.parametrize("tokens, restored", TOKEN_STREAMS, ids=[t or "nothing" for t, _ in TOKEN_STREAMS])
def test_token_streams_restore_as_the_format_says(tokens, restored, c_interface):
    packed = SIGNATURE + bytes.fromhex(tokens)
    assert kolpack.decompress(packed) == restored
    assert c_interface.unpack(packed) == (0, restored)
    one_at_a_time = kolpack.KolpackDecompressor()
    pieces = [one_at_a_time.decompress(packed[i : i + 1]) for i in range(len(packed))]
    assert b"".join(pieces) + one_at_a_time.flush() == restored


def test_a_stream_cut_anywhere_restores_a_prefix():
    data = sample_text(3000)
    packed = kolpack.compress(data)
    restored = [kolpack.decompress(packed[:cut]) for cut in range(len(SIGNATURE), len(packed) + 1)]
    assert all(data.startswith(r) for r in restored)
    assert restored[-1] == data
    assert [len(r) for r in restored] == sorted(len(r) for r in restored)


NOT_COMPRESSED = {
    "nothing": b"",
    "half a signature": SIGNATURE[:4],
    "one byte short": SIGNATURE[:7],
    "wrong last byte": b"ZEVLZSS2" + bytes(20),
    "other data": b"hello, world\n" * 10,
    "signature in lower case": SIGNATURE.lower() + b"abc",
}


@pytest.mark.parametrize("data", NOT_COMPRESSED.values(), ids=NOT_COMPRESSED.keys())
def test_data_without_the_signature_raises_code_11(data, c_interface):
    with pytest.raises(kolpack.KolpackError) as caught:
        kolpack.decompress(data)
    error = caught.value
    assert (error.code, error.reason) == (11, "not a compressed file")
    assert isinstance(error, OSError)
    assert error.errno is None
    assert "not a compressed file" in str(error) and "11" in str(error)
    assert c_interface.unpack(data)[0] == 11

    streaming = kolpack.KolpackDecompressor()
    with pytest.raises(kolpack.KolpackError) as caught:
        for i in range(len(data)):
            streaming.decompress(data[i : i + 1])
        streaming.flush()
    assert caught.value.code == 11


def test_any_bytes_behind_the_signature_restore_as_the_c_interface_restores_them(c_interface):
    rng = random.Random(13)
    for size in (0, 1, 2, 17, 1000, 50000):
        packed = SIGNATURE + rng.randbytes(size)
        code, expected = c_interface.unpack(packed)
        assert code == 0
        assert kolpack.decompress(packed) == expected
        streaming = kolpack.KolpackDecompressor()
        pieces = [streaming.decompress(packed[i : i + 333]) for i in range(0, len(packed), 333)]
        assert b"".join(pieces) + streaming.flush() == expected


def test_a_wrong_signature_is_refused_at_its_eighth_byte():
    decompressor = kolpack.KolpackDecompressor()
    for byte in b"ZEVLZSS":
        assert decompressor.decompress(bytes([byte])) == b""
    with pytest.raises(kolpack.KolpackError) as caught:
        decompressor.decompress(b"0")
    assert caught.value.code == 11
    # The failure stays: later pieces and the end give it again.
    for later in (lambda: decompressor.decompress(b"more"), decompressor.flush):
        with pytest.raises(kolpack.KolpackError) as caught:
            later()
        assert caught.value.code == 11


def test_the_error_survives_pickling():
    error = kolpack.KolpackError(11, "not a compressed file")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is kolpack.KolpackError
    assert (copy.code, copy.reason, str(copy)) == (error.code, error.reason, str(error))


def streaming_inputs():
    params = [pytest.param(sample_text(70000, seed=3), id="text")]
    if CORPUS:
        params.append(pytest.param(CORPUS[0].read_bytes()[:50000], id=CORPUS[0].name))
    return params


@pytest.mark.parametrize("data", streaming_inputs())
def test_the_compressor_fed_one_byte_at_a_time_gives_the_one_shot_bytes(data):
    compressor = kolpack.KolpackCompressor()
    out = [compressor.compress(data[i : i + 1]) for i in range(len(data))]
    out.append(compressor.flush())
    assert b"".join(out) == kolpack.compress(data)


@pytest.mark.parametrize("data", streaming_inputs())
def test_the_decompressor_fed_one_byte_at_a_time_restores_the_data(data):
    packed = kolpack.compress(data)
    decompressor = kolpack.KolpackDecompressor()
    out = [decompressor.decompress(packed[i : i + 1]) for i in range(len(packed))]
    assert not decompressor.eof
    out.append(decompressor.flush())
    assert decompressor.eof
    assert b"".join(out) == data


def test_the_streaming_objects_hand_on_output_as_they_go():
    # Each piece's output comes back with it; only the last group and the
    # bytes that a match could still grow into wait for flush().
    data = sample_text(300000, seed=12)
    compressor = kolpack.KolpackCompressor()
    outputs = [compressor.compress(data[i : i + 8192]) for i in range(0, len(data), 8192)]
    tail = compressor.flush()
    assert all(outputs)
    assert len(tail) < 64
    packed = b"".join(outputs) + tail
    decompressor = kolpack.KolpackDecompressor()
    restored = [decompressor.decompress(packed[i : i + 4096]) for i in range(0, len(packed), 4096)]
    assert all(restored)
    assert b"".join(restored) == data
    assert decompressor.flush() == b""


def test_pieces_of_random_sizes_give_the_same_bytes_both_ways():
    data = sample_text(200000, seed=5)
    packed = kolpack.compress(data)
    rng = random.Random(11)
    for _ in range(5):
        compressor = kolpack.KolpackCompressor()
        decompressor = kolpack.KolpackDecompressor()
        out, restored, pos = [], [], 0
        while pos < len(data):
            size = rng.choice([0, 1, 2, 17, 4096, 65536, 70001])
            piece = data[pos : pos + size]
            pos += size
            out.append(compressor.compress(piece))
        out.append(compressor.flush())
        assert b"".join(out) == packed
        pos = 0
        while pos < len(packed):
            size = rng.choice([0, 1, 3, 8, 9, 8191, 8193, 100000])
            restored.append(decompressor.decompress(packed[pos : pos + size]))
            pos += size
        restored.append(decompressor.flush())
        assert b"".join(restored) == data


def test_max_length_holds_output_back_until_asked():
    data = sample_text(50000, seed=9)
    packed = kolpack.compress(data)
    decompressor = kolpack.KolpackDecompressor()
    restored = bytearray()
    fed = 0
    while fed < len(packed) or not decompressor.needs_input:
        piece = b""
        if decompressor.needs_input:
            piece = packed[fed : fed + 1000]
            fed += len(piece)
        out = decompressor.decompress(piece, max_length=777)
        assert len(out) <= 777
        restored += out
    restored += decompressor.flush()
    assert restored == data


@pytest.mark.parametrize("max_length", ["777", 7.5, None])
def test_a_max_length_that_is_no_integer_is_refused_before_the_data_is_taken(max_length):
    data = sample_text(20000, seed=10)
    packed = kolpack.compress(data)
    decompressor = kolpack.KolpackDecompressor()
    with pytest.raises(TypeError):
        decompressor.decompress(packed[:5000], max_length=max_length)
    # The refused piece was not taken: given again, everything restores.
    restored = decompressor.decompress(packed[:5000]) + decompressor.decompress(packed[5000:])
    assert restored + decompressor.flush() == data


def test_the_streaming_objects_refuse_use_after_their_end():
    compressor = kolpack.KolpackCompressor()
    compressor.compress(b"abc")
    compressor.flush()
    with pytest.raises(ValueError):
        compressor.compress(b"more")
    with pytest.raises(ValueError):
        compressor.flush()

    decompressor = kolpack.KolpackDecompressor()
    decompressor.decompress(kolpack.compress(b"abc"))
    decompressor.flush()
    assert decompressor.unused_data == b""
    with pytest.raises(EOFError):
        decompressor.decompress(b"more")
    with pytest.raises(EOFError):
        decompressor.flush()

