# Sustain rows after a last audio row: bf16 values (little-endian u16 files) in, bf16 rows out.
#   sustain_rows.py LAST PREV|- N SIGMA DECAY SLOT OUT [products|square]
# decay^i by repeated products (default) or by square-and-multiply of the integer power.
# f32 arithmetic is emulated by rounding every f64 result to f32 (exact for one operation).
import math
import struct
import sys

M64 = (1 << 64) - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_of_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def widen(b):
    if (b & 0x7FFF) > 0x7F80:
        b |= 0x40
    return f32_of_bits(b << 16)


def narrow(v):
    x = struct.unpack("<I", struct.pack("<f", v))[0]
    if (x & 0x7FFFFFFF) > 0x7F800000:
        return (x >> 16) | 0x40
    return ((x + 0x7FFF + ((x >> 16) & 1)) >> 16) & 0xFFFF


def read_u16(path):
    data = open(path, "rb").read()
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


last = read_u16(sys.argv[1])
prev = None if sys.argv[2] == "-" else read_u16(sys.argv[2])
n, sigma, decay, slot = int(sys.argv[3]), f32(float(sys.argv[4])), f32(float(sys.argv[5])), int(sys.argv[6])

state = ((slot * 40503) & M64) ^ 16045690984503111693


def xorshift():
    global state
    state ^= (state << 13) & M64
    state ^= state >> 7
    state ^= (state << 17) & M64
    return state


square = len(sys.argv) > 8 and sys.argv[8] == "square"


def power(i):
    if not square:
        d = 1.0
        for _ in range(i):
            d = f32(d * decay)
        return d
    r, b = 1.0, decay
    while i:
        if i & 1:
            r = f32(r * b)
        b = f32(b * b)
        i >>= 1
    return r


out = []
for i in range(n):
    if sigma <= 0 and prev is None:
        out.extend(last)
        continue
    step = f32(power(i) * float(i + 1))
    for k, b in enumerate(last):
        v = widen(b)
        if prev is not None:
            v = f32(v + f32(step * f32(v - widen(prev[k]))))
        if sigma > 0:
            u1 = max((xorshift() >> 11) * 2.0**-53, 1e-12)
            u2 = (xorshift() >> 11) * 2.0**-53
            z = f32(math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2))
            v = f32(v + f32(sigma * z))
        out.append(narrow(v))

open(sys.argv[7], "wb").write(struct.pack("<%dH" % len(out), *out))
