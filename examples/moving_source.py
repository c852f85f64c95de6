#!/usr/bin/env python3
"""A source circling the listener, rendered binaurally, and the level
difference between the ears over time.

    python3 examples/moving_source.py [plot.png]

Needs the vellmix module on PYTHONPATH (build/release/python, or the
site-packages folder of an install) and python3-matplotlib.
"""
import sys

import numpy as np

import vellmix

RATE = 48000
BLOCK = 512


def render_circle(seconds=4.0, turns=1.0, field=None):
    """White noise from a source going round the head, starting
    ahead and moving to the left (x right, y ahead, z up). Returns the ears
    (frames, 2) and the source azimuth per frame, degrees, positive left."""
    frames = int(seconds * RATE) // BLOCK * BLOCK
    rng = np.random.default_rng(1)
    noise = rng.uniform(-0.3, 0.3, frames)
    inputs = np.zeros((frames, 16))
    inputs[:, 0] = noise

    stream = vellmix.SofaStream(field=field, room=_dry_room())
    azimuth = 360.0 * turns * np.arange(frames) / frames
    out = []
    for start in range(0, frames, BLOCK):
        a = np.radians(azimuth[start])
        # A new place every block, crossfaded by the engine; azimuth counts
        # to the left, x to the right.
        stream.set_source(start, 0, (-np.sin(a), np.cos(a), 0.0), distance_scale=0)
        out.append(stream.process(inputs[start:start + BLOCK]))
    out.append(stream.flush(planar=False))
    return np.concatenate(out)[:frames], azimuth


def _dry_room():
    room = vellmix.SofaRoom()
    room.reflections = False
    room.late_reverberation = False
    return room


def level_difference(ears, window=4096):
    """Left minus right level in dB over windows of `window` frames, and
    the window centres in seconds."""
    n = len(ears) // window
    blocks = ears[:n * window].reshape(n, window, 2)
    power = np.mean(blocks ** 2, axis=1) + 1e-20
    return (np.arange(n) + 0.5) * window / RATE, 10 * np.log10(power[:, 0] / power[:, 1])


def main():
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1].startswith("-")):
        print(__doc__.strip())
        return 0 if sys.argv[1:] in (["-h"], ["--help"]) else 2
    out = sys.argv[1] if len(sys.argv) > 1 else "moving_source.png"
    ears, azimuth = render_circle()
    times, ild = level_difference(ears)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5))
    top.plot(np.arange(len(azimuth)) / RATE, azimuth)
    top.set_ylabel("azimuth (degrees, left +)")
    bottom.plot(times, ild, marker=".")
    bottom.axhline(0, color="grey", linewidth=0.5)
    bottom.set_ylabel("left - right (dB)")
    bottom.set_xlabel("time (s)")
    fig.suptitle("vellmix " + vellmix.__version__ + ": a source circling the built-in head")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"{out}: level difference {ild.min():+.1f} .. {ild.max():+.1f} dB")


if __name__ == "__main__":
    sys.exit(main())
