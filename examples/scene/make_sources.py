#!/usr/bin/env python3
"""Writes the example scene's sources: a few seconds of synthesised sound.

    python3 examples/scene/make_sources.py [FOLDER]

Four 48 kHz 24-bit WAV files next to scene.json (or in FOLDER): a sung-like
tone with vibrato, a stereo pad, a rhythm of noise bursts and a sub-bass
pulse for the LFE. Only the Python standard library is used; the same
files come out on every run.
"""
import math
import os
import random
import struct
import sys
import wave

RATE = 48000
SECONDS = 8.0
N = int(RATE * SECONDS)


def write(path, channels):
    """channels: lists of floats in -1 .. 1, all of length N."""
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(3)
        w.setframerate(RATE)
        frames = bytearray()
        for i in range(N):
            for c in channels:
                v = max(-1.0, min(1.0, c[i]))
                frames += struct.pack("<i", int(round(v * 8388607)))[:3]
        w.writeframes(bytes(frames))


def fade(i, length=4800):
    return min(1.0, i / length, (N - 1 - i) / length)


def voice():
    # A sawtooth-like tone at 220 Hz with 5 Hz vibrato and slow phrases.
    out, phase = [], 0.0
    for i in range(N):
        t = i / RATE
        f = 220.0 * (1.0 + 0.01 * math.sin(2 * math.pi * 5.0 * t))
        phase += 2 * math.pi * f / RATE
        v = sum(math.sin(k * phase) / k for k in range(1, 12))
        env = 0.5 + 0.5 * math.sin(2 * math.pi * 0.5 * t - math.pi / 2)
        out.append(0.12 * env * v * fade(i))
    return out


def pad():
    # A minor chord; the right channel a little detuned.
    notes = [220.0, 261.63, 329.63, 440.0]
    left, right = [], []
    for i in range(N):
        t = i / RATE
        l = sum(math.sin(2 * math.pi * f * t) for f in notes)
        r = sum(math.sin(2 * math.pi * f * 1.003 * t) for f in notes)
        left.append(0.04 * l * fade(i, 24000))
        right.append(0.04 * r * fade(i, 24000))
    return left, right


def rhythm():
    # Noise bursts, four per second, decaying in 60 ms.
    rng = random.Random(7)
    out = []
    for i in range(N):
        since = (i % (RATE // 4)) / RATE
        out.append(0.3 * math.exp(-since / 0.06) * (2 * rng.random() - 1) * fade(i))
    return out


def sub():
    # 45 Hz pulses once a second.
    out = []
    for i in range(N):
        t = i / RATE
        since = t - math.floor(t)
        out.append(0.4 * math.exp(-since / 0.25) * math.sin(2 * math.pi * 45.0 * t) * fade(i))
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    write(os.path.join(folder, "voice.wav"), [voice()])
    write(os.path.join(folder, "pad.wav"), list(pad()))
    write(os.path.join(folder, "rhythm.wav"), [rhythm()])
    write(os.path.join(folder, "sub.wav"), [sub()])
    print("wrote voice.wav, pad.wav, rhythm.wav and sub.wav in", folder)


if __name__ == "__main__":
    main()
