#!/usr/bin/python3
"""Reference values for the encoder and adapter tests, computed in float64 with numpy, independently of the C++.

The weights are the same pseudo-random ones the tests write (splitmix64, tests/support/weight_generator.cpp),
generated here again in the same order. Run with Debian's python: /usr/bin/python3 make_reference.py
It writes reference.json beside itself.
"""
import json
import math
import os

import numpy as np
from reference_common import Gen

erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def sigmoid(x):
    return 1.0 / (np.exp(-x) + 1.0)


def layer_norm(x, gamma, beta, axis):
    mean = x.mean(axis=axis, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=axis, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * gamma + beta


INDICES = [i * 64 + (i * 7) % 64 for i in range(16)]


def summary(rows):
    """Per row: 16 values spread over the width, the row sum and the sum of squares."""
    return [[round9(r[i]) for i in INDICES] + [round9(r.sum()), round9((r * r).sum())] for r in rows]


def round9(v):
    return float("%.9g" % v)


# ---- adapter ----

def gru_reference():
    g = Gen(5)
    inpW = g.uniform(512 * 1024, 0.05).reshape(512, 1024)
    inpB = g.uniform(512, 0.1)
    outW = g.uniform(1024 * 512, 0.05).reshape(1024, 512)
    outB = g.uniform(1024, 0.1)
    wIH = [g.uniform(1536 * 512, 0.05).reshape(1536, 512) for _ in range(2)]
    wHH = [g.uniform(1536 * 512, 0.05).reshape(1536, 512) for _ in range(2)]
    bIH = [g.uniform(1536, 0.1) for _ in range(2)]
    bHH = [g.uniform(1536, 0.1) for _ in range(2)]
    frames = Gen(6).uniform(3 * 1024, 1.0).reshape(3, 1024)

    h = [np.zeros(512), np.zeros(512)]
    out = []
    for x in frames:
        v = np.maximum(inpW @ x + inpB, 0.0)
        for l in range(2):
            gi = wIH[l] @ v + bIH[l]
            gh = wHH[l] @ h[l] + bHH[l]
            r = sigmoid(gi[:512] + gh[:512])
            z = sigmoid(gi[512:1024] + gh[512:1024])
            n = np.tanh(r * gh[1024:] + gi[1024:])
            h[l] = z * h[l] + (1 - z) * n
            v = h[l]
        out.append(outW @ v + outB + x)
    return {"frames": summary(out), "h1": [round9(v) for v in h[1][:8]]}


# ---- encoder ----

T = 8
WINDOW = 400 + 320 * (T - 1)
F = 24
EXTRACTOR = [(512, 1, 10, 5)] + [(512, 512, 3, 2)] * 4 + [(512, 512, 2, 2)] * 2


def encoder_weights():
    """The tensors in the order the test writes them, as (name, shape, values)."""
    g = Gen(7)
    out = []

    def add(name, shape, scale):
        out.append((name, shape, g.uniform(int(np.prod(shape)), scale).reshape(shape)))

    for i, (o, c, k, s) in enumerate(EXTRACTOR):
        add(f"conv{i}.weight", [o, c, k], 1.0 / math.sqrt(c * k))
        add(f"conv{i}.ln.gamma", [512], 1.0)
        add(f"conv{i}.ln.beta", [512], 0.2)
    add("pre.ln.gamma", [512], 1.0)
    add("pre.ln.beta", [512], 0.2)
    add("pre.proj.weight", [1024, 512], 0.05)
    add("pre.proj.bias", [1024], 0.1)
    add("pos_conv.weight", [1024, 64, 128], 0.01)
    add("pos_conv.bias", [1024], 0.1)
    add("position_bias", [16, T, T], 1.0)
    for j in range(2):
        add(f"layer{j}.ln1.gamma", [1024], 1.0)
        add(f"layer{j}.ln1.beta", [1024], 0.2)
        add(f"layer{j}.attn.grep_linear.weight", [8, 64], 0.2)
        add(f"layer{j}.attn.grep_linear.bias", [8], 0.2)
        add(f"layer{j}.attn.grep_a", [16, 1, 1], 1.0)
        for p in "qkv":
            add(f"layer{j}.attn.{p}.weight", [1024, 1024], 0.05)
            add(f"layer{j}.attn.{p}.bias", [1024], 0.1)
        add(f"layer{j}.attn.out.weight", [1024, 1024], 0.03)
        add(f"layer{j}.attn.out.bias", [1024], 0.1)
        add(f"layer{j}.ln2.gamma", [1024], 1.0)
        add(f"layer{j}.ln2.beta", [1024], 0.2)
        add(f"layer{j}.ffn.w1.weight", [F, 1024], 0.05)
        add(f"layer{j}.ffn.w1.bias", [F], 0.1)
        add(f"layer{j}.ffn.w2.weight", [1024, F], 0.2)
        add(f"layer{j}.ffn.w2.bias", [1024], 0.1)
    add("final_ln.gamma", [1024], 1.0)
    add("final_ln.beta", [1024], 0.2)
    return {name: v for name, _, v in out}


def encode(w, audio, layers, final_norm, q_scale):
    x = audio[None, :]  # [channels, time]
    for i, (o, c, k, s) in enumerate(EXTRACTOR):
        win = np.lib.stride_tricks.sliding_window_view(x, k, axis=1)[:, ::s, :]
        x = np.einsum("ock,ctk->ot", w[f"conv{i}.weight"], win)
        x = gelu(layer_norm(x, w[f"conv{i}.ln.gamma"][:, None], w[f"conv{i}.ln.beta"][:, None], axis=0))
    assert x.shape == (512, T)
    x = layer_norm(x.T, w["pre.ln.gamma"], w["pre.ln.beta"], axis=1)
    x = x @ w["pre.proj.weight"].T + w["pre.proj.bias"]

    padded = np.pad(x.T, ((0, 0), (64, 64)))
    pos = np.zeros((1024, T))
    for g in range(16):
        win = np.lib.stride_tricks.sliding_window_view(padded[g * 64:(g + 1) * 64], 128, axis=1)[:, :T, :]
        pos[g * 64:(g + 1) * 64] = np.einsum("ock,ctk->ot", w["pos_conv.weight"][g * 64:(g + 1) * 64], win)
    x = x + gelu(pos + w["pos_conv.bias"][:, None]).T

    pb = w["position_bias"]
    for j in range(layers):
        p = f"layer{j}."
        h = layer_norm(x, w[p + "ln1.gamma"], w[p + "ln1.beta"], axis=1)
        heads = lambda t: t.reshape(T, 16, 64).transpose(1, 0, 2)
        gl = heads(h) @ w[p + "attn.grep_linear.weight"].T + w[p + "attn.grep_linear.bias"]
        gs = sigmoid(gl.reshape(16, T, 2, 4).sum(axis=3))
        a, b = gs[:, :, 0:1], gs[:, :, 1:2]
        gate = a * (b * w[p + "attn.grep_a"].reshape(16, 1, 1) - 1.0) + 2.0
        bias = gate * pb
        proj = lambda n: h @ w[p + f"attn.{n}.weight"].T + w[p + f"attn.{n}.bias"]
        q, k, v = heads(proj("q")) * q_scale, heads(proj("k")), heads(proj("v"))
        scores = q @ k.transpose(0, 2, 1) + bias
        scores = np.exp(scores - scores.max(axis=2, keepdims=True))
        scores /= scores.sum(axis=2, keepdims=True)
        o = (scores @ v).transpose(1, 0, 2).reshape(T, 1024)
        x = x + o @ w[p + "attn.out.weight"].T + w[p + "attn.out.bias"]
        f = layer_norm(x, w[p + "ln2.gamma"], w[p + "ln2.beta"], axis=1)
        f = gelu(f @ w[p + "ffn.w1.weight"].T + w[p + "ffn.w1.bias"])
        x = x + f @ w[p + "ffn.w2.weight"].T + w[p + "ffn.w2.bias"]
    if final_norm:
        x = layer_norm(x, w["final_ln.gamma"], w["final_ln.beta"], axis=1)
    return x


def main():
    w = encoder_weights()
    audio = Gen(8).uniform(WINDOW, 0.5)
    ref = {
        "indices": INDICES,
        "gru": gru_reference(),
        "encoder_layers0": summary(encode(w, audio, 0, False, 0.1)),
        "encoder_layers2_final_norm": summary(encode(w, audio, 2, True, 0.1)),
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference.json")
    with open(path, "w") as f:
        json.dump(ref, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
