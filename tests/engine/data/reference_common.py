"""What the reference scripts share: the tests' pseudo-random weights and the plain convolutions they check against.

Imported by the *_reference.py scripts beside it; run those with Debian's python (/usr/bin/python3).
"""
import numpy as np

GAMMA = np.uint64(0x9E3779B97F4A7C15)


class Gen:
    """splitmix64 as in WeightGenerator: uniform float32 values in [-scale, scale)."""

    def __init__(self, seed):
        self.seed = np.uint64(seed)
        self.count = 0

    def uniform(self, n, scale):
        with np.errstate(over="ignore"):
            k = np.arange(self.count + 1, self.count + n + 1, dtype=np.uint64)
            z = self.seed + k * GAMMA
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            z = z ^ (z >> np.uint64(31))
        self.count += n
        u = (z >> np.uint64(40)).astype(np.float32) * np.float32(1.0 / 16777216.0)
        unit = np.float32(2.0) * u - np.float32(1.0)
        return (np.float32(scale) * unit).astype(np.float64)


def leaky(x, slope):
    return np.where(x >= 0, x, slope * x)


def conv1d(x, w, b, dilation, pad):
    """x [in, L], w [out, in, K]: stride 1, the given padding at both ends."""
    k_size = w.shape[2]
    xp = np.pad(x, ((0, 0), (pad, pad)))
    length = xp.shape[1] - dilation * (k_size - 1)
    out = np.zeros((w.shape[0], length))
    for k in range(k_size):
        out += w[:, :, k] @ xp[:, k * dilation:k * dilation + length]
    return out + b[:, None]


def conv_transpose1d(x, w, b, stride, pad):
    """x [in, L], w [in, out, K]: input t feeds outputs stride * t + k, then `pad` cut from both ends."""
    length = x.shape[1]
    k_size = w.shape[2]
    full = np.zeros((w.shape[1], (length - 1) * stride + k_size))
    for k in range(k_size):
        full[:, k:k + stride * (length - 1) + 1:stride] += w[:, :, k].T @ x
    return full[:, pad:full.shape[1] - pad] + b[:, None]


def upsampling_stages(x, stages, rates, pads, res_kernels, res_dilations):
    """The decoder stack the vocoder and the FreeVC synthesizer share: per stage a leaky ReLU, a transposed
    convolution, then the mean of the residual blocks (one per kernel size, one conv pair per dilation)."""
    for i, (up_w, up_b, blocks) in enumerate(stages):
        x = leaky(x, 0.1)
        x = conv_transpose1d(x, up_w, up_b, rates[i], pads[i])
        total = None
        for j, pairs in enumerate(blocks):
            r = x
            for k, (w1, b1, w2, b2) in enumerate(pairs):
                d = res_dilations[k]
                ks = res_kernels[j]
                t = conv1d(leaky(r, 0.1), w1, b1, d, d * (ks - 1) // 2)
                t = conv1d(leaky(t, 0.1), w2, b2, 1, (ks - 1) // 2)
                r = t + r
            total = r if total is None else total + r
        x = total / 3.0
    return x
