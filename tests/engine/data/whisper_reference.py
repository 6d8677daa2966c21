#!/usr/bin/python3
"""Reference values for the Whisper tests, computed in float64 with numpy, independently of the C++.

The model is the tiny one tests/support/whisper_model_writer.cpp writes (WhisperDimensions::tiny(), writeRandomWhisperModel
with seed 7): its weights are drawn again here, in the same order and at the same scales, from the same splitmix64
stream as tests/support/weight_generator.cpp. The take is 512000 samples of that stream (seed 31, scale 0.5), so two
windows, the second mostly padding. The front end uses numpy's FFT (the C++ multiplies by a DFT table), and the decoder
runs every step on all tokens so far (the C++ keeps keys and values between steps).

Run with Debian's python: /usr/bin/python3 whisper_reference.py  It writes whisper_reference.json beside itself.
"""
import json
import math
import os

import numpy as np
from reference_common import Gen

SEED, TAKE_SEED, TAKE_SCALE, TAKE_SAMPLES = 7, 31, 0.5, 512000
D, ENC_LAYERS, ENC_HEADS, ENC_FFN = 64, 2, 4, 128
DEC_LAYERS, DEC_HEADS, DEC_FFN = 2, 4, 128
MAX_TARGET, VOCAB, EOT, SOT, NO_TIMESTAMPS = 32, 259, 256, 257, 258
SUPPRESS, BEGIN_SUPPRESS = [121], [32, 215, 229, 244, 256]
WINDOW, N_FFT, HOP, N_MELS = 480000, 400, 160, 80
LOG_MEL_STEP, ENCODED_STEP = 101, 37

f32 = np.float32


def tensor_list():
    """(name, shape, scale, is a norm weight) in WhisperTensor order."""
    w = f32(1.0) / np.sqrt(f32(D))
    out = []

    def attention(p):
        out.extend([(p + ".q_proj.weight", (D, D), w, False), (p + ".q_proj.bias", (D,), f32(0.1), False),
                    (p + ".k_proj.weight", (D, D), w, False), (p + ".v_proj.weight", (D, D), w, False),
                    (p + ".v_proj.bias", (D,), f32(0.1), False), (p + ".out_proj.weight", (D, D), w, False),
                    (p + ".out_proj.bias", (D,), f32(0.1), False)])

    def norm(p):
        out.extend([(p + ".weight", (D,), f32(0.1), True), (p + ".bias", (D,), f32(0.1), False)])

    def feed_forward(p, ffn):
        out.extend([(p + "fc1.weight", (ffn, D), w, False), (p + "fc1.bias", (ffn,), f32(0.1), False),
                    (p + "fc2.weight", (D, ffn), f32(1.0) / np.sqrt(f32(ffn)), False),
                    (p + "fc2.bias", (D,), f32(0.1), False)])

    e = "model.encoder."
    out.extend([(e + "conv1.weight", (D, 80, 3), f32(1.0) / np.sqrt(f32(240.0)), False),
                (e + "conv1.bias", (D,), f32(0.1), False),
                (e + "conv2.weight", (D, D, 3), f32(1.0) / np.sqrt(f32(3 * D)), False),
                (e + "conv2.bias", (D,), f32(0.1), False),
                (e + "embed_positions.weight", (1500, D), f32(0.5), False)])
    for i in range(ENC_LAYERS):
        p = e + "layers.%d." % i
        attention(p + "self_attn")
        norm(p + "self_attn_layer_norm")
        feed_forward(p, ENC_FFN)
        norm(p + "final_layer_norm")
    norm(e + "layer_norm")
    d = "model.decoder."
    out.extend([(d + "embed_tokens.weight", (VOCAB, D), f32(1.0), False),
                (d + "embed_positions.weight", (MAX_TARGET, D), f32(4.0), False)])
    for i in range(DEC_LAYERS):
        p = d + "layers.%d." % i
        attention(p + "self_attn")
        norm(p + "self_attn_layer_norm")
        attention(p + "encoder_attn")
        norm(p + "encoder_attn_layer_norm")
        feed_forward(p, DEC_FFN)
        norm(p + "final_layer_norm")
    norm(d + "layer_norm")
    return out


gen = Gen(SEED)
W = {}
for name, shape, scale, norm_weight in tensor_list():
    v = gen.uniform(int(np.prod(shape)), scale)
    if norm_weight:
        v = (v.astype(np.float32) + f32(1.0)).astype(np.float64)
    W[name] = v.reshape(shape)

erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, p):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * W[p + ".weight"] + W[p + ".bias"]


def linear(x, p):
    return x @ W[p + ".weight"].T + W[p + ".bias"]


def softmax(s):
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    return s / s.sum(axis=-1, keepdims=True)


def attention(x, memory, p, heads, causal):
    hd = D // heads
    q = linear(x, p + ".q_proj")
    k = memory @ W[p + ".k_proj.weight"].T
    v = linear(memory, p + ".v_proj")
    out = np.zeros_like(q)
    for h in range(heads):
        cols = slice(h * hd, (h + 1) * hd)
        s = q[:, cols] @ k[:, cols].T / math.sqrt(hd)
        if causal:
            s = s + np.triu(np.full(s.shape, -np.inf), 1)
        out[:, cols] = softmax(s) @ v[:, cols]
    return linear(out, p + ".out_proj")


def hz_to_mel(f):
    return np.where(f < 1000.0, f * 3.0 / 200.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0))


def mel_to_hz(m):
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp(np.log(6.4) / 27.0 * (m - 15.0)))


def mel_filters():
    freqs = np.linspace(0.0, 8000.0, N_FFT // 2 + 1)
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), N_MELS + 2))
    filters = np.zeros((N_MELS, freqs.size))
    for m in range(N_MELS):
        rise = (freqs - points[m]) / (points[m + 1] - points[m])
        fall = (points[m + 2] - freqs) / (points[m + 2] - points[m + 1])
        filters[m] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (points[m + 2] - points[m])
    return filters


def log_mel(window):
    """[3000 frames, 80 bins], as the C++ lays it out."""
    padded = np.pad(window, N_FFT // 2, mode="reflect")
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)
    frames = np.stack([padded[f * HOP:f * HOP + N_FFT] for f in range(1 + WINDOW // HOP)])[:-1]
    power = np.abs(np.fft.rfft(frames * hann, axis=1)) ** 2
    x = np.log10(np.maximum(power @ mel_filters().T, 1e-10))
    x = np.maximum(x, x.max() - 8.0)
    return (x + 4.0) / 4.0


def conv1d(x, w, b, stride):
    """x [L, in], w [out, in, 3], padding 1 at both ends."""
    xp = np.pad(x, ((1, 1), (0, 0)))
    length = (x.shape[0] + 2 - 3) // stride + 1
    out = np.zeros((length, w.shape[0]))
    for k in range(3):
        out += xp[k:k + stride * (length - 1) + 1:stride] @ w[:, :, k].T
    return out + b


def encode(mel):
    e = "model.encoder."
    x = gelu(conv1d(mel, W[e + "conv1.weight"], W[e + "conv1.bias"], 1))
    x = gelu(conv1d(x, W[e + "conv2.weight"], W[e + "conv2.bias"], 2))
    x = x + W[e + "embed_positions.weight"]
    for i in range(ENC_LAYERS):
        p = e + "layers.%d." % i
        h = layer_norm(x, p + "self_attn_layer_norm")
        x = x + attention(h, h, p + "self_attn", ENC_HEADS, False)
        h = layer_norm(x, p + "final_layer_norm")
        x = x + linear(gelu(linear(h, p + "fc1")), p + "fc2")
    return layer_norm(x, e + "layer_norm")


def logits(tokens, encoded):
    """The last token's logits, the decoder run afresh over every token so far."""
    d = "model.decoder."
    x = W[d + "embed_tokens.weight"][tokens] + W[d + "embed_positions.weight"][:len(tokens)]
    for i in range(DEC_LAYERS):
        p = d + "layers.%d." % i
        h = layer_norm(x, p + "self_attn_layer_norm")
        x = x + attention(h, h, p + "self_attn", DEC_HEADS, True)
        h = layer_norm(x, p + "encoder_attn_layer_norm")
        x = x + attention(h, encoded, p + "encoder_attn", DEC_HEADS, False)
        h = layer_norm(x, p + "final_layer_norm")
        x = x + linear(gelu(linear(h, p + "fc1")), p + "fc2")
    return layer_norm(x, d + "layer_norm")[-1] @ W[d + "embed_tokens.weight"].T


def greedy(encoded):
    """New tokens, the first step's logits, and per step the four highest logits' ids, rules or not."""
    tokens = [SOT, NO_TIMESTAMPS]
    first, steps = None, []
    while len(tokens) - 2 < MAX_TARGET // 2:
        z = logits(tokens, encoded)
        if first is None:
            first = z
        allowed = np.zeros(VOCAB, dtype=bool)
        allowed[:EOT + 1] = True
        allowed[SUPPRESS] = False
        if len(tokens) == 2:
            allowed[BEGIN_SUPPRESS] = False
        masked = np.where(allowed, z, -np.inf)
        best = int(np.argmax(masked))
        runner_up = np.max(np.delete(masked, best))
        # A winner by a hair could go the other way in float32: the script refuses such a model.
        assert masked[best] - runner_up > 1e-3 * np.abs(z).max(), "too close a call; pick other seeds"
        steps.append([int(i) for i in np.argsort(-z)[:4]])
        if best == EOT:
            break
        tokens.append(best)
    return tokens[2:], first, steps


take = Gen(TAKE_SEED).uniform(TAKE_SAMPLES, TAKE_SCALE)
windows = []
for start in range(0, TAKE_SAMPLES, WINDOW):
    window = np.zeros(WINDOW)
    part = take[start:start + WINDOW]
    window[:part.size] = part
    mel = log_mel(window)
    encoded = encode(mel)
    tokens, first, steps = greedy(encoded)
    text = bytes(tokens).decode("utf-8", errors="replace")
    windows.append({
        "log_mel": [float("%.9g" % v) for v in mel.reshape(-1)[::LOG_MEL_STEP]],
        "encoded": [float("%.9g" % v) for v in encoded.reshape(-1)[::ENCODED_STEP]],
        "first_logits": [float("%.9g" % v) for v in first],
        "tokens": tokens,
        "text": text,
        # What the rules set aside: the first window's first step passes over 244, 229 and 215 (begin_suppress_tokens)
        # and 258 (above <|endoftext|>), its fourteenth over 121 (suppress_tokens).
        "top_ids": steps,
    })

out = {
    "model_seed": SEED,
    "take_seed": TAKE_SEED,
    "take_scale": TAKE_SCALE,
    "take_samples": TAKE_SAMPLES,
    "log_mel_step": LOG_MEL_STEP,
    "encoded_step": ENCODED_STEP,
    "windows": windows,
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "whisper_reference.json"), "w") as f:
    json.dump(out, f, indent=0, ensure_ascii=False)
    f.write("\n")
