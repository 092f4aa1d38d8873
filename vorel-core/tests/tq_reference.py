#!/usr/bin/python3
"""Reference encoder of the TurboQuant block formats, in numpy float32 one operation at a time.

Blocks are processed side by side (axis 0); every sum runs over the values in index order, so
each element sees exactly the scalar sequence of rounded binary32 operations.

  tq_reference.py encode BLOCKS.f32 OUT_PREFIX [--rotated]
      encodes consecutive 32-value blocks; writes OUT_PREFIX.<format> for tq3_1s, tq4_1s, tq6_1s,
      tq8_1s. With --rotated the input is already in the rotated domain.
  tq_reference.py tables OUT.f32
      writes the tables as binary32: signs, inv_sqrt32, scale search, tq3, tq4, tq6 centroids,
      tq6 boundaries, tq3 and tq4 boundaries
  tq_reference.py halfprod SCALES.u16 OUT.u16
      for each fp16 scale, the 16 fp16 products fp16(tq4 centroid) * scale
"""
import sys

import numpy as np

F = np.float32


def f32(values):
    return np.array([F(v) for v in values.split()], dtype=np.float32)


SIGNS = f32("1 -1 1 -1 1 1 -1 1  -1 -1 1 -1 1 1 -1 1  -1 -1 1 -1 1 -1 -1 1  -1 1 1 -1 1 -1 -1 1")
INV_SQRT32 = F("0.1767766952966369")
SEARCH = f32("0.6 0.7 0.8 0.9 1.0 1.1 1.2 1.35 1.5")
TQ3_C = f32("-1.996684 -1.291398 -0.740341 -0.247508 0.230106 0.725222 1.277503 1.988943")
TQ3_B = f32("-1.644041 -1.01587 -0.493925 -0.008701 0.477664 1.001363 1.633223")
_TQ4_NEG = "-2.73259 -2.069017 -1.618046 -1.256231 -0.94234 -0.656759 -0.388048 -0.128395"
TQ4_C = np.concatenate([f32(_TQ4_NEG), -f32(_TQ4_NEG)[::-1]])
TQ4_B = f32("-2.400804 -1.843532 -1.437139 -1.099286 -0.79955 -0.522404 -0.258222 0.0 "
            "0.258222 0.522404 0.79955 1.099286 1.437139 1.843532 2.400804")
_TQ6_C_UPPER = f32("""0.03319237 0.09962796 0.16621658 0.23306198 0.3002706 0.36795256 0.4362232 0.5052043
    0.57502586 0.6458277 0.7177621 0.7909962 0.8657154 0.9421272 1.0204667 1.1010023 1.184045 1.2699577
    1.3591713 1.4522033 1.549685 1.6524005 1.761343 1.8778005 2.0034897 2.1407795 2.293078 2.4655693
    2.666752 2.9121559 3.2355387 3.7397132""")
_TQ6_B_UPPER = f32("""0.06641016 0.13292228 0.19963928 0.2666663 0.33411157 0.40208787 0.4707138 0.5401151
    0.6104268 0.6817949 0.75437915 0.8283558 0.9039213 0.98129696 1.0607345 1.1425236 1.2270013 1.3145645
    1.4056873 1.5009441 1.6010427 1.7068717 1.8195717 1.9406451 2.0721347 2.2169287 2.3793235 2.5661607
    2.789454 3.0738473 3.487626""")
TQ6_C = np.concatenate([-_TQ6_C_UPPER[::-1], _TQ6_C_UPPER])
TQ6_B = np.concatenate([-_TQ6_B_UPPER[::-1], f32("0.0"), _TQ6_B_UPPER])
TINY = F("1e-10")

FORMATS = {"tq3_1s": (TQ3_C, TQ3_B, 3), "tq4_1s": (TQ4_C, TQ4_B, 4), "tq6_1s": (TQ6_C, TQ6_B, 6), "tq8_1s": None}


def rotate(x):
    v = x * SIGNS
    for h in (1, 2, 4, 8, 16):
        lo = np.array([i for i in range(32) if not i & h])
        a = v[:, lo].copy()
        b = v[:, lo + h].copy()
        v[:, lo] = a + b
        v[:, lo + h] = a - b
    return v * INV_SQRT32


def inv_scale(d):
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        return np.where(d > TINY, F(1) / d, F(0)).astype(np.float32)


def codes_of(v, inv, bounds):
    # Number of boundaries at or below each normalised value.
    u = v * np.repeat(inv, 16, axis=1)
    return (u[:, :, None] >= bounds[None, None, :]).sum(axis=2)


def indexed_sum(terms, lo, hi):
    acc = np.zeros(terms.shape[0], dtype=np.float32)
    for j in range(lo, hi):
        acc = acc + terms[:, j]
    return acc


def encode_centroids(v, cents, bounds):
    n = v.shape[0]
    sq = v * v
    rms = np.stack([np.sqrt(indexed_sum(sq, 0, 16) * F(0.0625)), np.sqrt(indexed_sum(sq, 16, 32) * F(0.0625))], 1)
    best_err = np.full(n, np.inf, dtype=np.float32)
    best = rms.copy()
    for m in SEARCH:
        d = rms * m
        q = codes_of(v, inv_scale(d), bounds)
        r = v - np.repeat(d, 16, axis=1) * cents[q]
        err = indexed_sum(r * r, 0, 32)
        better = err < best_err
        best_err = np.where(better, err, best_err)
        best = np.where(better[:, None], d, best)
    d = best
    for _ in range(6):
        c = cents[codes_of(v, inv_scale(d), bounds)]
        vc = v * c
        cc = c * c
        for h in range(2):
            num = indexed_sum(vc, 16 * h, 16 * h + 16)
            den = indexed_sum(cc, 16 * h, 16 * h + 16)
            with np.errstate(divide="ignore", invalid="ignore"):
                d[:, h] = np.where(den > TINY, num / den, d[:, h])
    return d, codes_of(v, inv_scale(d), bounds)


def encode_tq8(v):
    a = np.stack([np.abs(v[:, :16]).max(axis=1), np.abs(v[:, 16:]).max(axis=1)], 1)
    d = np.where(a > TINY, a / F(127), F(0)).astype(np.float32)
    dd = np.repeat(d, 16, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        quot = (v / dd).astype(np.float64)
    r = np.trunc(quot + np.copysign(0.5, quot))  # halves away from zero; exact in f64
    r = np.clip(np.nan_to_num(r), -127, 127)
    return d, np.where(dd > TINY, r + 128, 128).astype(np.int64)


def pack(q, bits):
    # Code j at bits j*bits .. j*bits+bits-1 of one little-endian number per block.
    n = q.shape[0]
    out = np.zeros((n, 32 * bits // 8), dtype=np.uint8)
    for j in range(32):
        for k in range(bits):
            bit = j * bits + k
            out[:, bit // 8] |= (((q[:, j] >> k) & 1) << (bit % 8)).astype(np.uint8)
    return out


def encode(x, name, rotated):
    v = x if rotated else rotate(x)
    if FORMATS[name] is None:
        d, q = encode_tq8(v)
        bits = 8
    else:
        cents, bounds, bits = FORMATS[name]
        d, q = encode_centroids(v, cents, bounds)
    with np.errstate(over="ignore"):
        scales = d.astype(np.float16).view(np.uint8).reshape(-1, 4)
    return np.concatenate([scales, pack(q, bits)], axis=1)


def main(argv):
    if argv[1] == "encode":
        x = np.fromfile(argv[2], dtype="<f4").astype(np.float32).reshape(-1, 32)
        for name in FORMATS:
            encode(x, name, "--rotated" in argv).tofile(f"{argv[3]}.{name}")
    elif argv[1] == "tables":
        parts = [SIGNS, [INV_SQRT32], SEARCH, TQ3_C, TQ4_C, TQ6_C, TQ6_B, TQ3_B, TQ4_B]
        np.concatenate([np.asarray(p, dtype=np.float32) for p in parts]).astype("<f4").tofile(argv[2])
    elif argv[1] == "halfprod":
        scales = np.fromfile(argv[2], dtype="<u2").view(np.float16)
        c16 = TQ4_C.astype(np.float16)
        with np.errstate(over="ignore"):
            products = np.stack([c16 * s for s in scales])
        products.astype(np.float16).view("<u2").tofile(argv[3])
    else:
        raise SystemExit(f"unknown command {argv[1]}")


if __name__ == "__main__":
    main(sys.argv)
