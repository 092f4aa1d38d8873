"""Independent log-mel reference in float64 numpy.

usage: mel_reference.py N_MELS ALPHA[,ALPHA...] SAMPLES.f32 [SAMPLES.f32 ...]

For each input (little-endian f32 samples at 16 kHz) writes, as little-endian f64, mel-major:
  INPUT.global       the raw values normalised by the global maximum
  INPUT.float-ALPHA  normalised by the moving average of frame maxima, one file per ALPHA (as given)
and once, beside the first input, INPUT.window and INPUT.filters (n_mels x 201).
"""
import sys

import numpy as np

N_FFT = 400
HOP = 160
SR = 16000


def hz_to_mel(f):
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, f / f_sp, min_log_mel + np.log(np.maximum(f, 1e-300) / 1000.0) / logstep)


def mel_to_hz(m):
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < min_log_mel, m * f_sp, 1000.0 * np.exp((m - min_log_mel) * logstep))


def filterbank(n_mels):
    n_freqs = N_FFT // 2 + 1
    mel_max = float(hz_to_mel(SR / 2.0))
    points = mel_to_hz(np.arange(n_mels + 2, dtype=np.float64) * mel_max / (n_mels + 1))
    freqs = np.arange(n_freqs, dtype=np.float64) * SR / N_FFT
    gaps = np.diff(points)
    lower = (freqs[None, :] - points[:-2, None]) / gaps[:-1, None]
    upper = (points[2:, None] - freqs[None, :]) / gaps[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    area = 2.0 / (points[2:] - points[:-2])
    return weights * area[:, None]


def window():
    j = np.arange(N_FFT, dtype=np.float64)
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * j / (N_FFT - 1))


def log_mel(samples, filters):
    n = len(samples)
    frames = -(-n // HOP)
    if frames == 0:
        return np.zeros((filters.shape[0], 0))
    total = frames * HOP
    pad = N_FFT // 2
    p = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    # Padded position -> source index: reflect at sample 0 and at sample total-1 of the zero-extended
    # input, without repeating the edge; positions past the real samples read zero.
    src = np.where(p < pad, pad - p, np.where(p < total + pad, p - pad, np.maximum(2 * total + pad - p - 2, 0)))
    x = np.where(src < n, samples.astype(np.float64)[np.minimum(src, n - 1)], 0.0)
    spectrum = np.fft.rfft(x * window()[None, :], axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = filters @ power.T
    return np.log10(np.maximum(mel, 1e-10))


def normalise(values, level):
    return (np.maximum(values, level - 8.0) + 4.0) * 0.25


def global_max(values):
    if values.size == 0:
        return values
    return normalise(values, values.max())


def floating(values, alpha):
    out = values.copy()
    level = None
    for t in range(values.shape[1]):
        m = values[:, t].max()
        level = m if level is None else level + alpha * (m - level)
        out[:, t] = normalise(values[:, t], level)
    return out


def main():
    n_mels = int(sys.argv[1])
    alphas = sys.argv[2].split(",")
    filters = filterbank(n_mels)
    inputs = sys.argv[3:]
    window().astype("<f8").tofile(inputs[0] + ".window")
    filters.astype("<f8").tofile(inputs[0] + ".filters")
    for path in inputs:
        samples = np.fromfile(path, dtype="<f4")
        raw = log_mel(samples, filters)
        global_max(raw).astype("<f8").tofile(path + ".global")
        for a in alphas:
            if raw.shape[1] > 0:
                floating(raw, float(a)).astype("<f8").tofile(path + ".float-" + a)
            else:
                raw.astype("<f8").tofile(path + ".float-" + a)


if __name__ == "__main__":
    main()
