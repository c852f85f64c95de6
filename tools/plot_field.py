#!/usr/bin/python3
"""Draws a sofa2field report: fit residual against frequency, and the fitted
against the measured interaural time and level differences on the horizontal
plane.

usage: plot_field.py REPORT.json OUT.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: plot_field.py REPORT.json OUT.png\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        report = json.load(f)

    bands = sorted(report["bands"], key=lambda b: abs(b["frequency_hz"]))
    freq = [abs(b["frequency_hz"]) for b in bands]
    fig, (ax_fit, ax_itd, ax_ild) = plt.subplots(3, 1, figsize=(9, 11))
    for ear, name in ((0, "left"), (1, "right")):
        ax_fit.semilogx(freq, [b["residual_db"][ear] for b in bands], "o-", ms=3,
                        label=f"{name}, measured directions")
        if all("holdout_residual_db" in b for b in bands):
            ax_fit.semilogx(freq, [b["holdout_residual_db"][ear] for b in bands], "x--", ms=3,
                            label=f"{name}, held-out directions")
    cut = report.get("fit_settings", {}).get("magnitude_above_hz")
    if cut:
        ax_fit.axvline(cut, color="grey", lw=0.8)
        ax_fit.text(cut, ax_fit.get_ylim()[1], " magnitude only", va="top", fontsize=8)
    ax_fit.set_xlabel("frequency (Hz)")
    ax_fit.set_ylabel("fit residual (dB)")
    ax_fit.set_title(f"{report['source']['file']}: order-5 fit")
    ax_fit.grid(True, which="both", alpha=0.3)
    ax_fit.legend(fontsize=8)

    plane = sorted(report.get("horizontal_plane", []),
                   key=lambda d: (d["azimuth_deg"] + 180.0) % 360.0 - 180.0)
    az = [(d["azimuth_deg"] + 180.0) % 360.0 - 180.0 for d in plane]
    for ax, key, unit in ((ax_itd, "itd_us", "interaural time difference (us, left ear later > 0)"),
                          (ax_ild, "ild_db", "interaural level difference above 1.5 kHz (dB, left over right)")):
        ax.plot(az, [d[key]["measured"] for d in plane], "k.-", label="measured")
        ax.plot(az, [d[key]["fitted"] for d in plane], "r.--", label="field")
        held = [i for i, d in enumerate(plane) if d["held_out"]]
        if held:
            ax.plot([az[i] for i in held], [plane[i][key]["measured"] for i in held], "bo",
                    mfc="none", label="held out")
        ax.set_xlabel("azimuth (degrees, positive = left)")
        ax.set_ylabel(unit)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    if plane:
        ax_itd.set_title(f"horizontal plane (elevation {plane[0]['elevation_deg']:.1f} degrees)")
    fig.tight_layout()
    fig.savefig(argv[2], format="png", dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
