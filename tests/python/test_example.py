# The Python example: a source circling the head is heard left, then right.
import importlib.util
import sys

import numpy as np
import pytest

from conftest import ROOT


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("moving_source", ROOT / "examples" / "moving_source.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_circling_source_moves_between_the_ears(example):
    ears, azimuth = example.render_circle(seconds=2.0)
    assert ears.shape == (len(azimuth), 2)
    times, ild = example.level_difference(ears, window=2048)
    at = lambda degrees: ild[np.argmin(np.abs(times - degrees / 360.0 * 2.0))]
    assert at(90) > 6 and at(270) < -6  # left, then right
    assert abs(at(180)) < 3  # behind: both ears alike


def test_example_writes_its_plot(example, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    out = tmp_path / "plot.png"
    monkeypatch.setattr(sys, "argv", ["moving_source.py", str(out)])
    example.main()
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_example_options_are_not_taken_for_the_plot(example, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    for argv, status in ((["--help"], 0), (["-x"], 2), (["a.png", "b.png"], 2)):
        monkeypatch.setattr(sys, "argv", ["moving_source.py"] + argv)
        assert example.main() == status
        assert "moving_source.py [plot.png]" in capsys.readouterr().out
    assert list(tmp_path.iterdir()) == []
