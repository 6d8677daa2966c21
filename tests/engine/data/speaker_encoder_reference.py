#!/usr/bin/python3
"""Reference values for the speaker-encoder tests, computed without the C++ code.

Run with Debian's python and numpy (apt-get install python3-numpy):

    /usr/bin/python3 tests/engine/data/speaker_encoder_reference.py > tests/engine/data/speaker_encoder_reference.json

The weights and signals come from the same splitmix64 stream as tests/support/weight_generator.cpp, drawn in the
same order as the test draws them, so both sides see bit-identical inputs. Everything here is float64 and uses
numpy's FFT for the short-time transform, so it shares no arithmetic with the C++ (float32 DFT tables, Eigen).
"""
import json
import math

import numpy as np

WEIGHT_SEED = 20240611
SIGNAL_SEED = 77
# Scales keep the gates in their working range for mel powers of about 1.
SCALES = {"bias": 0.1, "weight": 0.1, "linear": 0.1, "mel": 0.02, "signal": 0.1}


class Generator:
    """splitmix64 as in WeightGenerator: uniform(n, scale) = scale * (2 * (bits >> 40) / 2^24 - 1) in float32."""

    GOLDEN = np.uint64(0x9E3779B97F4A7C15)

    def __init__(self, seed):
        self.state = np.uint64(seed)

    def uniform(self, n, scale):
        with np.errstate(over="ignore"):
            z = self.state + self.GOLDEN * np.arange(1, n + 1, dtype=np.uint64)
            self.state = z[-1] if n else self.state
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            z = z ^ (z >> np.uint64(31))
        u = (z >> np.uint64(40)).astype(np.float32) * np.float32(1.0 / 16777216.0)
        return np.float32(scale) * (np.float32(2.0) * u - np.float32(1.0))


def weights():
    g = Generator(WEIGHT_SEED)
    w = {}
    for i in range(3):
        inputs = 40 if i == 0 else 256
        w[f"bias_ih_l{i}"] = g.uniform(1024, SCALES["bias"]).astype(np.float64)
        w[f"bias_hh_l{i}"] = g.uniform(1024, SCALES["bias"]).astype(np.float64)
        w[f"weight_ih_l{i}"] = g.uniform(1024 * inputs, SCALES["weight"]).astype(np.float64).reshape(1024, inputs)
        w[f"weight_hh_l{i}"] = g.uniform(1024 * 256, SCALES["weight"]).astype(np.float64).reshape(1024, 256)
    w["linear.weight"] = g.uniform(256 * 256, SCALES["linear"]).astype(np.float64).reshape(256, 256)
    w["linear.bias"] = g.uniform(256, SCALES["linear"]).astype(np.float64)
    w["mel_basis"] = np.abs(g.uniform(40 * 201, SCALES["mel"])).astype(np.float64).reshape(40, 201)
    return w


def signal(noise, n):
    """Noise under a rising envelope, so the partials of one signal differ."""
    envelope = np.array([0.5 + i / n for i in range(n)]).astype(np.float32)
    return (envelope * noise[:n]).astype(np.float64)


def partial_starts(n):
    frames = math.ceil((n + 1) / 160)
    starts = list(range(0, max(frames - 160 + 77 + 1, 1), 77)) or [0]
    if len(starts) >= 2 and (n - 160 * starts[-1]) / 25600 < 0.75:
        starts.pop()
    return starts, max(n, (starts[-1] + 160) * 160)


def mel_frames(x, w):
    m = len(x)
    padded = np.concatenate([np.zeros(200), x, np.zeros(200)])
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    frames = np.stack([padded[160 * f: 160 * f + 400] * window for f in range(m // 160 + 1)])
    spectrum = np.fft.rfft(frames, n=400, axis=1)
    return (np.abs(spectrum) ** 2) @ w["mel_basis"].T


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def embed(x, w):
    starts, required = partial_starts(len(x))
    x = np.concatenate([x, np.zeros(max(required - len(x), 0))])
    mels = mel_frames(x, w)
    h = [np.zeros((len(starts), 256)) for _ in range(3)]
    c = [np.zeros((len(starts), 256)) for _ in range(3)]
    for t in range(160):
        inp = np.stack([mels[s + t] for s in starts])
        for l in range(3):
            z = inp @ w[f"weight_ih_l{l}"].T + h[l] @ w[f"weight_hh_l{l}"].T + w[f"bias_ih_l{l}"] + w[f"bias_hh_l{l}"]
            i, f, g, o = sigmoid(z[:, :256]), sigmoid(z[:, 256:512]), np.tanh(z[:, 512:768]), sigmoid(z[:, 768:])
            c[l] = i * g + f * c[l]
            h[l] = np.tanh(c[l]) * o
            inp = h[l]
    e = np.maximum(h[2] @ w["linear.weight"].T + w["linear.bias"], 0.0)
    e = e / np.maximum(np.linalg.norm(e, axis=1, keepdims=True), 1e-12)
    total = e.sum(axis=0)
    return total / max(np.linalg.norm(total), 1e-12), starts


def short(values):
    return [float(f"{v:.7g}") for v in values]


def main():
    w = weights()
    noise = Generator(SIGNAL_SEED).uniform(40000, SCALES["signal"])
    out = {"weight_seed": WEIGHT_SEED, "signal_seed": SIGNAL_SEED, "scales": SCALES}
    x16 = signal(noise, 16000)
    mels = mel_frames(np.concatenate([x16, np.zeros(9600)]), w)
    out["mel_frames_of_16000_padded"] = {str(f): short(mels[f]) for f in (0, 37, 100, 160)}
    for n in (16000, 40000):
        e, starts = embed(signal(noise, n), w)
        out[f"embedding_{n}"] = {"starts": starts, "values": short(e)}
    print(json.dumps(out, indent=None, separators=(",", ":")))


if __name__ == "__main__":
    main()
