#!/usr/bin/python3
"""Reference samples for the vocoder test, computed in float64 with numpy, independently of the C++.

The weights are the pseudo-random ones tests/support/engine_archives.cpp writes (vocoderArchive with seed 11 and
scale 2), generated again here in the same order; the frames come from a generator of their own (seed 21).
Run with Debian's python: /usr/bin/python3 vocoder_reference.py  It writes vocoder_reference.json beside itself.
"""
import json
import math
import os

import numpy as np
from reference_common import Gen, conv1d, leaky, upsampling_stages

SEED, SCALE, FRAMES_SEED, FRAMES = 11, 2.0, 21, 3
CH = [512, 256, 128, 64, 32]
UP_RATES, UP_KERNELS, UP_PADS = [10, 8, 2, 2], [20, 16, 4, 4], [5, 4, 1, 1]
RES_KERNELS, RES_DILATIONS = [3, 7, 11], [1, 3, 5]

gen = Gen(SEED)


def weights(shape, fan_in):
    scale = np.float32(SCALE) / np.float32(math.sqrt(fan_in))
    return gen.uniform(int(np.prod(shape)), scale).reshape(shape)


# Weights in the order the archive writer draws them.
pre_w = weights((512, 1024), 1024)
pre_b = weights((512,), 1024)
conv_pre_w = weights((512, 512, 7), 512 * 7)
conv_pre_b = weights((512,), 512 * 7)
stages = []
for i in range(4):
    fan = CH[i] * UP_KERNELS[i] // UP_RATES[i]
    up_w = weights((CH[i], CH[i + 1], UP_KERNELS[i]), fan)
    up_b = weights((CH[i + 1],), fan)
    blocks = []
    for j in range(3):
        pairs = []
        for k in range(3):
            c, ks = CH[i + 1], RES_KERNELS[j]
            w1 = weights((c, c, ks), c * ks)
            b1 = weights((c,), c * ks)
            w2 = weights((c, c, ks), c * ks)
            b2 = weights((c,), c * ks)
            pairs.append((w1, b1, w2, b2))
        blocks.append(pairs)
    stages.append((up_w, up_b, blocks))
post_w = weights((1, 32, 7), 32 * 7)
post_b = weights((1,), 32 * 7)

frames = Gen(FRAMES_SEED).uniform(FRAMES * 1024, 1.0).reshape(FRAMES, 1024)

x = (frames @ pre_w.T + pre_b).T  # [512, n]
x = conv1d(x, conv_pre_w, conv_pre_b, 1, 3)
x = upsampling_stages(x, stages, UP_RATES, UP_PADS, RES_KERNELS, RES_DILATIONS)
x = leaky(x, 0.01)
x = np.tanh(conv1d(x, post_w, post_b, 1, 3))
samples = x.reshape(-1)
assert samples.size == 320 * FRAMES

STEP = 8
out = {
    "frames": FRAMES,
    "step": STEP,
    "samples": [float("%.9g" % v) for v in samples[::STEP]],
    "sum": float("%.12g" % samples.sum()),
    "sum_of_squares": float("%.12g" % (samples * samples).sum()),
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vocoder_reference.json"), "w") as f:
    json.dump(out, f, indent=0)
    f.write("\n")
