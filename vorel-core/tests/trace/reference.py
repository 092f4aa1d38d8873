#!/usr/bin/python3
"""Independent values for the trace tests: XXH64 (seed 0, written from the algorithm's
description), Base64 and SHA-256 from the standard library, and the golden record line."""
import base64
import hashlib
import json

from xxh64_ref import xxh64

assert xxh64(b"") == 0xEF46DB3751D8E999

q = bytes(range(8))
k = bytes(range(100, 110))
qp = bytes([0xFF, 0, 0x80, 7])
tensor = lambda role, name, shape, dtype, qf, b, count: {
    "role": role, "name": name, "shape": shape, "dtype": dtype, "quant_format": qf, "xxhash64": xxh64(b),
    "element_count": count, "byte_count": len(b), "payload": {"Inline": {"base64": base64.b64encode(b).decode()}}}
record = {"record_id": 0, "pulse_idx": 3, "phase": "decode.verify", "op": "attn",
          "tensors": [tensor("Input", "q", [2], "F32", None, q, 2), tensor("Output", "k", [10], "U8", None, k, 10),
                      tensor("Intermediate", "w", [3, 7], "QuantPacked", "tq6_1s", qp, 0)],
          "context_json": "{\"mask\":[0,4]}"}
print("record line:", json.dumps(record, separators=(",", ":")))
big = bytes((i * 7) & 0xFF for i in range(4097))
print("xxh64(4097 bytes (i*7)&255):", xxh64(big))
f32_10 = bytes((i * 7) & 0xFF for i in range(10))
print("xxh64(10 bytes (i*7)&255):", xxh64(f32_10))
hash_input = ("lang=|decoder_audio_context_encoder_windows=8|scheduler_pulse_ms=240|revisable_tail=12|"
              "append=32|rewind=64")
print("sha256:", hashlib.sha256(hash_input.encode()).hexdigest())
