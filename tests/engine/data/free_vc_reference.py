#!/usr/bin/python3
"""Reference samples for the FreeVC synthesizer test, computed in float64 with numpy, independently of the C++.

A small configuration of the network (the full one would take minutes here): the weights are the pseudo-random ones
tests/support/engine_archives.cpp writes (freeVCArchive with seed 13 and scale 2), generated again here in the same
order; the content frames and the speaker embedding come from generators of their own (seeds 21 and 23).
Run with Debian's python: /usr/bin/python3 free_vc_reference.py  It writes free_vc_reference.json beside itself.
"""
import json
import math
import os

import numpy as np
from reference_common import Gen, conv1d, leaky, upsampling_stages

SEED, SCALE, FRAMES_SEED, SPEAKER_SEED, FRAMES = 13, 2.0, 21, 23, 3
H, GIN, PRIOR_LAYERS, FLOW_LAYERS = 8, 6, 2, 2
CH = [16, 12, 8, 8, 4]
UP_RATES, UP_KERNELS = [10, 6, 4, 2], [16, 16, 4, 4]
UP_PADS = [(k - u) // 2 for k, u in zip(UP_KERNELS, UP_RATES)]
RES_KERNELS, RES_DILATIONS = [3, 7, 11], [1, 3, 5]
FLOWS = [6, 4, 2, 0]

gen = Gen(SEED)


def weights(shape, fan_in):
    scale = np.float32(SCALE) / np.float32(math.sqrt(fan_in))
    return gen.uniform(int(np.prod(shape)), scale).reshape(shape)


def conv(out, inp, kernel, bias=True):
    w = weights((out, inp, kernel), inp * kernel)
    b = weights((out,), inp * kernel) if bias else np.zeros(out)
    return w, b


def wavenet_weights(layers):
    return [(conv(2 * H, H, 5), conv(2 * H if i + 1 < layers else H, H, 1)) for i in range(layers)]


def wavenet(x, layers, cond):
    """x [H, L]; cond [2H * layers] or None. The sum of the skip outputs."""
    skip = np.zeros_like(x)
    for i, ((w_in, b_in), (w_rs, b_rs)) in enumerate(layers):
        a = conv1d(x, w_in, b_in, 1, 2)
        if cond is not None:
            a = a + cond[2 * H * i:2 * H * (i + 1), None]
        t = np.tanh(a[:H]) * (1.0 / (1.0 + np.exp(-a[H:])))
        rs = conv1d(t, w_rs, b_rs, 1, 0)
        if i + 1 < len(layers):
            x = x + rs[:H]
            skip = skip + rs[H:]
        else:
            skip = skip + rs
    return skip


# Weights in the order the archive writer draws them.
enc_pre = conv(H, 1024, 1)
enc_layers = wavenet_weights(PRIOR_LAYERS)
enc_proj = conv(2 * H, H, 1)
flows = []
for f in FLOWS:
    pre = conv(H, H // 2, 1)
    cond = conv(2 * H * FLOW_LAYERS, GIN, 1)
    layers = wavenet_weights(FLOW_LAYERS)
    post = conv(H // 2, H, 1)
    flows.append((pre, cond, layers, post))
dec_pre = conv(CH[0], H, 7)
dec_cond = conv(CH[0], GIN, 1)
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
            w1, b1 = conv(c, c, ks)
            w2, b2 = conv(c, c, ks)
            pairs.append((w1, b1, w2, b2))
        blocks.append(pairs)
    stages.append((up_w, up_b, blocks))
post_w, _ = conv(1, CH[4], 7, bias=False)

frames = Gen(FRAMES_SEED).uniform(FRAMES * 1024, 1.0).reshape(FRAMES, 1024)
g = Gen(SPEAKER_SEED).uniform(GIN, 1.0)

x = conv1d(frames.T, *enc_pre, 1, 0)
x = wavenet(x, enc_layers, None)
z = conv1d(x, *enc_proj, 1, 0)[:H]
for (pre, cond, layers, post) in flows:
    z = z[::-1]
    x0, x1 = z[:H // 2], z[H // 2:]
    h = conv1d(x0, *pre, 1, 0)
    c = cond[0][:, :, 0] @ g + cond[1]
    h = wavenet(h, layers, c)
    m = conv1d(h, *post, 1, 0)
    z = np.concatenate([x0, x1 - m])
x = conv1d(z, *dec_pre, 1, 3) + (dec_cond[0][:, :, 0] @ g + dec_cond[1])[:, None]
x = upsampling_stages(x, stages, UP_RATES, UP_PADS, RES_KERNELS, RES_DILATIONS)
x = leaky(x, 0.01)
x = np.tanh(conv1d(x, post_w, np.zeros(1), 1, 3))
samples = x.reshape(-1)
assert samples.size == 480 * FRAMES

STEP = 8
out = {
    "frames": FRAMES,
    "step": STEP,
    "samples": [float("%.9g" % v) for v in samples[::STEP]],
    "sum": float("%.12g" % samples.sum()),
    "sum_of_squares": float("%.12g" % (samples * samples).sum()),
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "free_vc_reference.json"), "w") as f:
    json.dump(out, f, indent=0)
    f.write("\n")
