# f32 values (little-endian file) -> IEEE binary16 bytes, little-endian, round to nearest even.
import sys
import numpy as np

values = np.fromfile(sys.argv[1], dtype="<f4")
with np.errstate(over="ignore"):
    values.astype("<f2").tofile(sys.argv[2])
