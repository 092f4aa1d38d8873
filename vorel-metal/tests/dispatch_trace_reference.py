"""Reference of the diagnostic trace lines for the fixture of dispatch_trace_test.cpp.

XXH64 (seed 0) comes from the trace tests' reference; prints one line per expected
value: "digest <len> <hex>" for the digest table, then the expected trace lines.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vorel-core", "tests", "trace"))
from xxh64_ref import xxh64  # noqa: E402

assert xxh64(b"") == 0xEF46DB3751D8E999


def hx(data):
    return "h%016x" % xxh64(bytes(data))


def rows(data, count, row_len):
    if count == 0 or row_len == 0:
        return "[]"
    return "[" + ",".join(hx(data[r * row_len:(r + 1) * row_len]) for r in range(count)) + "]"


def pattern(n, mul, add):
    return bytes((i * mul + add) & 255 for i in range(n))


def f32s(values):
    return struct.pack("<%df" % len(values), *values)


out = []
for n in (0, 1, 3, 4, 8, 31, 32, 33, 64, 100, 4097):
    out.append("digest %d %s" % (n, hx(pattern(n, 7, 0))))

# QA dispatch: B=2, in_dim=64, start_row=1, out_rows=3, N=2, qbytes=24; weights of 4 rows.
B, R, S, N, Q = 2, 3, 1, 2, 24
w_scales = pattern(4 * N * 4, 7, 1)
w_codes = pattern(4 * N * Q, 5, 3)
a_scales = pattern(B * N * 4, 11, 2)
a_codes = pattern(B * N * Q, 13, 4)
a_scales_later = bytes([a_scales[0] ^ 0xFF]) + a_scales[1:]  # changed after the GPU copy
outv = [i + 0.5 for i in range(B * R)]
out_bytes = bytearray(f32s(outv))
out_bytes[16:20] = struct.pack("<I", 0x7FC00000)  # element 4 never written
params = struct.pack("<7I", N * 32, R, B, S, N, Q, Q)
ws_off, ws_len = S * N * 4, R * N * 4
wq_off, wq_len = S * N * Q, R * N * Q
out.append(
    "[qa-dispatch-trace] idx=0 route=qa_mul_mm fn=tq6_1s_mul_mm_prerot_qa_nr1_16 variant=Some(Nr1_16) "
    "batch_rows=2 in_dim=64 start_row=1 out_rows=3 blocks_per_row=2 qbytes=24 "
    "params=[n_k=64,n_r0=3,n_r1=2,start=1,blocks=2,wq=24,aq=24] ph=%s ws=%s@%d+%d wq=%s@%d+%d "
    "as_cpu=%s@0+%d as_gpu=%s ac_cpu=%s@0+%d ac_gpu=%s out=%s out_len=32 poison_left=1 alias=0x0"
    % (hx(params), hx(w_scales[ws_off:ws_off + ws_len]), ws_off, ws_len, hx(w_codes[wq_off:wq_off + wq_len]),
       wq_off, wq_len, hx(a_scales_later), B * N * 4, hx(a_scales), hx(a_codes), B * N * Q, hx(a_codes),
       hx(out_bytes)))

# Plain quantiser: B=2, W=64, N=2.
hidden = f32s([0.25 * i - 3.0 for i in range(2 * 64)])
q_scales = pattern(2 * 2 * 4, 3, 9)
q_codes = pattern(2 * 2 * 24, 17, 5)
ph4 = struct.pack("<I", 2)
out.append(
    "[qa-act-quant-trace] idx=7 fn=tq6_activation_quantize batch_rows=2 hidden_dim=64 blocks_per_row=2 "
    "ph=%s hidden=%s scales=%s codes=%s hidden_rows=%s scale_rows=%s code_rows=%s"
    % (hx(ph4), hx(hidden), hx(q_scales), hx(q_codes), rows(hidden, 2, 256), rows(q_scales, 2, 8),
       rows(q_codes, 2, 48)))

# SiLU quantiser: B=1, W=32, N=1.
gate = f32s([0.5 * i for i in range(32)])
up = f32s([1.0 - i for i in range(32)])
s_scales = pattern(4, 19, 1)
s_codes = pattern(24, 23, 2)
ph1 = struct.pack("<I", 1)
out.append(
    "[qa-quant-trace] idx=8 fn=tq6_silu_mul_activation_quantize batch_rows=1 intermediate_dim=32 "
    "blocks_per_row=1 ph=%s gate=%s up=%s scales=%s codes=%s scale_rows=%s code_rows=%s"
    % (hx(ph1), hx(gate), hx(up), hx(s_scales), hx(s_codes), rows(s_scales, 1, 4), rows(s_codes, 1, 24)))

# f32 output: 3 rows of 2 values, with and without a label.
f_out = f32s([1.5 * i for i in range(6)])
out.append("[f32-output-trace] idx=1 fn=tq1s_rms_norm label=final_norm batch_rows=3 row_width=2 out=%s rows=%s"
           % (hx(f_out), rows(f_out, 3, 8)))
out.append("[f32-output-trace] idx=2 fn=tq1s_rms_norm label=- batch_rows=3 row_width=2 out=%s rows=%s"
           % (hx(f_out), rows(f_out, 3, 8)))

sys.stdout.write("\n".join(out) + "\n")
