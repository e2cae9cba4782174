"""lorim96 ECC functions of vumiacq against an independent bit-by-bit model."""
import random

import pytest

import vumiacq

FRAME = 131140
BLOCK = 8196
PART = 8192

# Word bits XORed into each syndrome bit.
SYNDROME_BITS = [
    (0, 1, 3, 4, 6, 8, 10),
    (0, 2, 3, 5, 6, 9, 11),
    (1, 2, 3, 7, 8, 9, 12),
    (4, 5, 6, 7, 8, 9, 13),
]
TABLE = [None, 10, 11, 0, 12, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 15]


def bit(w, k):
    return (w >> k) & 1


def ref_syndrome(w):
    out = []
    for bits in SYNDROME_BITS:
        s = 0
        for k in bits:
            s ^= bit(w, k)
        out.append(s)
    return out


def ref_parity(w):
    p = 0
    for k in range(16):
        p ^= bit(w, k)
    return p


def ref_classify(w):
    """(bit, corrected, flag) or None for a clean word."""
    s = ref_syndrome(w)
    idx = s[0] + 2 * s[1] + 4 * s[2] + 8 * s[3]
    odd = ref_parity(w)
    if idx == 0 and odd == 0:
        return None
    pos = TABLE[idx] if idx else 0
    if odd:
        return pos, w ^ (1 << pos), 1
    return pos, w, 0


def part_start(k):
    return (k // 16) * FRAME + (k % 16) * BLOCK + 3


def put(buf, off, w):
    buf[off] = w & 0xFF
    buf[off + 1] = w >> 8


CLEAN = [w for w in range(65536) if ref_classify(w) is None]


def clean_capture(length, rng):
    buf = bytearray(length)
    frames = 0 if length == 2 else -(-(length - 2) // FRAME)
    for k in range(16 * frames):
        start = part_start(k)
        words = [rng.choice(CLEAN) for _ in range(PART // 2)]
        chunk = bytearray()
        for w in words:
            chunk += bytes((w & 0xFF, w >> 8))
        buf[start:start + PART] = chunk
    return buf


def test_word_functions_match_model_for_every_word():
    for w in range(65536):
        assert list(vumiacq.syndrome(w)) == ref_syndrome(w), w
        assert vumiacq.global_parity(w) == ref_parity(w), w
    for s in range(16):
        bits = [(s >> i) & 1 for i in range(4)]
        assert vumiacq.syndrome_to_index(bytes(bits)) == TABLE[s]


def test_every_word_in_one_frame_is_classified_like_the_model():
    # One frame holds 16 parts of 4096 words: exactly the 65536 words.
    buf = bytearray(FRAME)
    expected = []
    for w in range(65536):
        k, j = divmod(w, 4096)
        off = part_start(k) + 2 * j
        put(buf, off, w)
        c = ref_classify(w)
        if c is not None:
            expected.append((2 * j, off, w, c[1], c[0], c[2]))
    assert vumiacq.ecc_check(bytes(buf)) == expected
    fixed = vumiacq.ecc_correct(bytes(buf))
    assert isinstance(fixed, bytearray) and len(fixed) == FRAME
    for rec in expected:
        off, corrected, flag = rec[1], rec[3], rec[5]
        want = corrected if flag else rec[2]
        assert fixed[off] | fixed[off + 1] << 8 == want


@pytest.mark.parametrize("frames", [1, 6])
def test_random_single_and_double_flips(frames):
    rng = random.Random(frames)
    length = frames * FRAME
    clean = clean_capture(length, rng)
    dirty = bytearray(clean)
    chosen = {}
    while len(chosen) < 300:
        k = rng.randrange(16 * frames)
        off = part_start(k) + 2 * rng.randrange(PART // 2)
        if off in chosen:
            continue
        w = dirty[off] | dirty[off + 1] << 8
        flips = rng.sample(range(14), rng.choice((1, 2)))
        for b in flips:
            w ^= 1 << b
        put(dirty, off, w)
        chosen[off] = (k, len(flips))
    expected = []
    for off in sorted(chosen):
        k, _ = chosen[off]
        w = dirty[off] | dirty[off + 1] << 8
        pos, corrected, flag = ref_classify(w)
        expected.append((off - part_start(k), off, w, corrected, pos, flag))
    got = vumiacq.ecc_check(dirty)
    assert got == expected
    assert all(r[5] == (chosen[r[1]][1] == 1) for r in got)

    fixed = vumiacq.ecc_correct(dirty)
    for off, (_, nflips) in chosen.items():
        want = clean if nflips == 1 else dirty
        assert fixed[off:off + 2] == want[off:off + 2]
    untouched = set()
    for off in chosen:
        untouched.update((off, off + 1))
    diff = [i for i in range(0, length, 997) if i not in untouched and fixed[i] != dirty[i]]
    assert diff == []


def valid_lengths():
    out = [2]
    for f in range(1, 7):
        out += [(f - 1) * FRAME + 131135, f * FRAME, f * FRAME + 2]
    return out


def invalid_lengths():
    out = [0, 1, 3, 131134]
    for f in range(1, 7):
        out += [(f - 1) * FRAME + 131134, f * FRAME + 3]
    return out + [6 * FRAME + 3, 7 * FRAME]


@pytest.mark.parametrize("length", valid_lengths())
def test_valid_lengths_give_no_records_for_clean_data(length):
    data = bytes(length)  # all-zero words are clean
    assert vumiacq.ecc_check(data) == []
    assert vumiacq.ecc_correct(data) == bytearray(length)


@pytest.mark.parametrize("length", invalid_lengths())
def test_invalid_lengths_raise_value_error_naming_the_length(length):
    for fn in (vumiacq.ecc_check, vumiacq.ecc_correct):
        with pytest.raises(ValueError, match=rf"\b{length} bytes"):
            fn(bytes(length))


def test_worked_examples():
    buf = bytearray(FRAME)
    put(buf, 8199, 55)  # first word of part 1
    put(buf, 131133, 3)  # last word of part 15
    put(buf, 3, 16384)  # first word of part 0
    assert vumiacq.ecc_check(buf) == [
        (0, 3, 16384, 16385, 0, 1),
        (0, 8199, 55, 54, 0, 1),
        (8190, 131133, 3, 3, 2, 0),
    ]
    fixed = vumiacq.ecc_correct(buf)
    assert fixed[8199:8201] == bytes((54, 0))
    assert fixed[131133:131135] == bytes((3, 0))
    assert fixed[3:5] == bytes((1, 64))


def test_capture_argument_forms():
    numpy = pytest.importorskip("numpy")
    buf = bytearray(FRAME)
    put(buf, 8199, 55)
    want = [(0, 8199, 55, 54, 0, 1)]
    for form in (bytes(buf), buf, memoryview(buf), numpy.frombuffer(bytes(buf), numpy.uint8)):
        assert vumiacq.ecc_check(form) == want
        assert vumiacq.ecc_correct(raw_bytes=form)[8199] == 54
    assert vumiacq.ecc_check([0, 0]) == []
    assert vumiacq.ecc_check((0, 0)) == []


@pytest.mark.parametrize(
    "value, error",
    [
        ("ab", TypeError),
        ([0, 256], OverflowError),
        ([0, -1], OverflowError),
        ([0, "a"], TypeError),
        ([0, 1.0], TypeError),
        (12, TypeError),
        (None, TypeError),
    ],
)
def test_capture_conversion_errors(value, error):
    for fn in (vumiacq.ecc_check, vumiacq.ecc_correct):
        with pytest.raises(error):
            fn(value)


def test_word_argument_errors():
    assert vumiacq.syndrome(data=65535) == bytes(ref_syndrome(65535))
    assert vumiacq.global_parity(data=1) == 1
    for bad, error in ((-1, OverflowError), (65536, OverflowError), ("1", TypeError), (1.5, TypeError)):
        with pytest.raises(error):
            vumiacq.syndrome(bad)
        with pytest.raises(error):
            vumiacq.global_parity(bad)
    with pytest.raises(TypeError):
        vumiacq.syndrome()


@pytest.mark.parametrize(
    "s, want",
    [
        (b"\x01\x01\x00\x00", 0),
        (bytearray(b"\x01\x00\x00\x00"), 10),
        ([1, 1, 1, 1], 15),
        ((0, 0, 0, 0), None),
        ([2, 0, 0, 0], 11),
        ([0, 0, 0, 2], None),
        ([255, 255, 255, 255], None),
    ],
)
def test_syndrome_to_index(s, want):
    assert vumiacq.syndrome_to_index(s=s) == want


@pytest.mark.parametrize(
    "s, error",
    [("abcd", TypeError), (b"\x00\x00\x00", TypeError), ([0, 0, 0, 0, 0], TypeError),
     ([0, 0, 0, 256], OverflowError), ([0, 0, 0, None], TypeError), (5, TypeError)],
)
def test_syndrome_to_index_errors(s, error):
    with pytest.raises(error):
        vumiacq.syndrome_to_index(s)


def test_signatures_and_documentation():
    assert vumiacq.syndrome.__text_signature__ == "(data)"
    assert vumiacq.global_parity.__text_signature__ == "(data)"
    assert vumiacq.syndrome_to_index.__text_signature__ == "(s)"
    assert vumiacq.ecc_check.__text_signature__ == "(raw_bytes)"
    assert vumiacq.ecc_correct.__text_signature__ == "(raw_bytes)"
    assert vumiacq.ecc_check.__doc__.startswith("Check a raw lorim96 capture with its error-correcting code.\n")
    assert vumiacq.ecc_correct.__doc__.startswith("Correct the single errors of a raw lorim96 capture.\n")
    assert vumiacq.syndrome.__doc__.startswith("Calculate the syndrome for a given 16-bit data word.\n")
    assert vumiacq.syndrome_to_index.__doc__ == (
        "Convert a syndrome to an index based on the corrections.\n\n"
        "# Arguments\n* `s` - bit position or None."
    )
    gp_line = vumiacq.global_parity.__doc__.split("\n")[3]
    nbsp_terms = [t for t in gp_line.split(" xor ") if t.startswith("\u00a0")]
    assert nbsp_terms == ["\u00a0d(%d)" % i for i in (1, 3, 4, 6, 8, 9)]
