# The host library in Python: fields and the SOFA fit, the streaming
# adapters, ear weights and scene rendering.
import json
import wave

import numpy as np
import pytest

import vellmix
from conftest import KEMAR, ROOT


# ---------------------------------------------------------------- fields

@pytest.fixture(scope="module")
def kemar():
    if not KEMAR.exists():
        pytest.skip(f"{KEMAR} is missing (Debian package libmysofa1)")
    return vellmix.sofa2field(str(KEMAR), holdout=0.1)


def _ears_of(field, position):
    r = vellmix.SofaRenderer(field=field)
    r.configure_room(_dry_room())
    r.set_source(0, position, smooth=False)
    noise = np.random.default_rng(3).uniform(-1, 1, (512 * 8, 16))
    noise[:, 1:] = 0
    ears = np.concatenate([r.process(noise[i:i + 512]) for i in range(0, len(noise), 512)])
    return np.sqrt(np.mean(ears[512:] ** 2, axis=0))


def _dry_room():
    room = vellmix.SofaRoom()
    room.reflections = False
    room.late_reverberation = False
    return room


def test_sofa2field_fits_the_debian_kemar_head(kemar):
    field, report = kemar
    assert field.coefficients.shape == (36, 2, 77) and field.coefficients.dtype == np.complex128
    assert field.delays.shape == (36, 2)
    assert np.isfinite(field.coefficients).all()
    assert report["source"]["file"] == KEMAR.name
    # Unset options are those of `vellmix sofa2field` (README: complex up to 2500 Hz).
    assert report["fit_settings"]["magnitude_above_hz"] == 2500.0
    assert report["fit_settings"]["regularisation"] == 1e-3
    assert report["source"]["measurements"] == (report["fit_figures"]["measured_directions"] +
                                                report["fit_figures"]["held_out_directions"])
    # Held-out directions: the ear delays stay within a few tens of microseconds.
    for ear in ("left", "right"):
        assert report["fit_figures"]["delay_error"]["held_out"][ear]["rms_us"] < 60
    # The fitted head hears a source on the left louder in the left ear, and
    # the mirror image on the right.
    left, right = _ears_of(field, (-1.0, 0.0, 0.0)), _ears_of(field, (1.0, 0.0, 0.0))
    assert 20 * np.log10(left[0] / left[1]) > 6
    assert 20 * np.log10(right[1] / right[0]) > 6


def test_read_sofa_resamples_the_measurements(kemar):
    native = vellmix.read_sofa(str(KEMAR), 0)
    resampled = vellmix.read_sofa(str(KEMAR))
    assert native.original_rate == resampled.original_rate == 44100
    assert (native.sample_rate, resampled.sample_rate) == (44100, 48000)
    assert resampled.count == native.count == kemar[1]["source"]["measurements"]
    assert resampled.ir.shape == (resampled.count, 2, resampled.length)
    assert resampled.directions.shape == (resampled.count, 3)
    assert resampled.length >= native.length * 48000 // 44100
    # Same frequency response before and after resampling: each sample is scaled by the
    # rate ratio, so a measurement's sum of squares shrinks by 44100 / 48000, within 5 %.
    ratio = (np.sum(resampled.ir ** 2, axis=2) / np.sum(native.ir ** 2, axis=2)) * 48000 / 44100
    assert np.all(np.abs(ratio - 1) < 0.05)


def test_sofa2field_errors_name_the_file(tmp_path):
    with pytest.raises(ValueError, match="missing.sofa"):
        vellmix.sofa2field(str(tmp_path / "missing.sofa"))
    bad = tmp_path / "bad.sofa"
    bad.write_bytes(b"not a netcdf file")
    with pytest.raises(ValueError, match="bad.sofa"):
        vellmix.read_sofa(str(bad))


def test_read_sofa_with_timeout_stops_a_looping_reader():
    # A fuzzed file on which libmysofa loops: an error at the deadline.
    loops = ROOT / "tests" / "data" / "sofa_loops.sofa"
    with pytest.raises(ValueError, match="sofa_loops.sofa: the SOFA reader gave no answer within 0.5 s"):
        vellmix.read_sofa(str(loops), timeout=0.5)
    with pytest.raises(ValueError, match="gave no answer within 0.5 s"):
        vellmix.sofa2field(str(loops), timeout=0.5)
    # A good file reads as it does in this process.
    here, there = vellmix.read_sofa(str(KEMAR)), vellmix.read_sofa(str(KEMAR), timeout=60)
    np.testing.assert_array_equal(there.ir, here.ir)
    np.testing.assert_array_equal(there.directions, here.directions)


def test_field_save_and_load_round_trip(tmp_path):
    field = vellmix.default_field()
    field.save(str(tmp_path))
    back = vellmix.load_field(str(tmp_path))
    for name in ("coefficients", "delays", "limits", "band_frequencies"):
        np.testing.assert_array_equal(getattr(back, name), getattr(field, name))
    assert back.reference_distance == field.reference_distance
    with pytest.raises(ValueError):
        vellmix.load_field(str(tmp_path / "nothing here"))


def test_field_from_arrays_checks_shapes():
    f = vellmix.default_field()
    copy = vellmix.Field(f.coefficients, f.delays, f.limits, f.band_frequencies, 1.0)
    np.testing.assert_array_equal(copy.coefficients, f.coefficients)
    with pytest.raises(ValueError, match=r"coefficients must have shape \(36, 2, 77\)"):
        vellmix.Field(f.coefficients[:35], f.delays, f.limits, f.band_frequencies)


def test_ear_weights_follow_the_field():
    weights, delay = vellmix.ear_weights_from_field(vellmix.default_field(), (-1.0, 0.0, 0.0))
    assert weights.shape == (2, 77) and delay % 64 == 0
    level = np.abs(weights[:, 20:]).mean(axis=1)
    assert level[0] > 1.5 * level[1]  # a source on the left: left ear louder


# ------------------------------------------------------- streaming adapters

def _make_streams():
    coords = np.zeros((15, 3), np.uint16)
    coords[:, 0] = 16384
    weights, _ = vellmix.ear_weights_from_field(vellmix.default_field(), (0.3, 1.0, 0.0))
    matrix = np.zeros((15, 2, 5, 23))
    matrix[0, :, 0, :] = 1.0

    def decoder():
        s = vellmix.DecoderStream()
        for f in range(4):
            assert s.set_side_info(f, object_mask=1, matrix=matrix)
        return s

    def speaker():
        s = vellmix.SpeakerStream("5.1")
        assert s.add_event(0, coords, ramp=64)
        assert s.add_event(3000, coords * 0 + 8000, ramp=500)
        return s

    def binaural():
        s = vellmix.BinauralStream()
        assert s.set_object(0, 0, weights, room_send=0.2)
        assert s.set_object(2000, 1, weights)
        return s

    def sofa():
        s = vellmix.SofaStream()
        assert s.set_source(0, 0, (0.0, 1.0, 0.0))
        assert s.set_source(2500, 0, (-1.0, 0.2, 0.0))
        return s

    return {"decoder": decoder, "speaker": speaker, "binaural": binaural, "sofa": sofa}


@pytest.mark.parametrize("kind", ["decoder", "speaker", "binaural", "sofa"])
def test_stream_output_does_not_depend_on_how_input_is_cut(kind, rng):
    make = _make_streams()[kind]
    whole = make()
    signal = rng.uniform(-0.5, 0.5, (whole.input_channels, 5000)).astype(np.float32)
    first = whole.process(signal)
    assert first.shape == (whole.output_channels, max(0, 5000 - whole.latency))
    one_call = np.concatenate([first, whole.flush()], axis=1)
    assert one_call.shape[1] == 5000 + whole.tail
    assert whole.output_position == one_call.shape[1]

    pieces, cut = make(), 0
    parts = []
    for n in (1, 63, 700, 0, 2048, 1, 5000):
        n = min(n, 5000 - cut)
        got = pieces.process(signal[:, cut:cut + n].T)  # interleaved this time
        assert got.shape[1] == pieces.output_channels
        parts.append(got.T)
        cut += n
    parts.append(pieces.flush(capacity=333))  # bounded flushes until empty
    while True:
        more = pieces.flush(capacity=333)
        if more.shape[1] == 0:
            break
        parts.append(more)
    np.testing.assert_array_equal(np.concatenate(parts, axis=1), one_call)

    pieces.reset()
    assert pieces.input_position == 0 and pieces.output_position == 0


def test_decoder_stream_round_trip_is_aligned(rng):
    s = _make_streams()["decoder"]()
    signal = np.zeros((6, 1536 * 4), np.float32)
    signal[0] = rng.uniform(-0.5, 0.5, 1536 * 4)
    signal[5] = rng.uniform(-0.5, 0.5, 1536 * 4)
    out = np.concatenate([s.process(signal), s.flush()], axis=1)[:, :1536 * 4]
    np.testing.assert_array_equal(out[0], signal[5])  # the LFE, exactly and in step
    # Object 0 is core channel 0 once the first frame's upmix ramp is over.
    assert np.abs(out[1, 1536:] - signal[0, 1536:]).max() < 2e-3
    assert not out[2:].any()


def test_stream_control_errors():
    s = vellmix.SofaStream()
    with pytest.raises(ValueError):
        s.set_source(0, 16, (0.0, 1.0, 0.0))
    s.process(np.zeros((16, 640), np.float32))
    with pytest.raises(ValueError):
        s.set_source(100, 0, (0.0, 1.0, 0.0))  # earlier than the input already given
    with pytest.raises(ValueError, match="unknown key"):
        vellmix.BinauralStream(room={"room_delay": [1, 1, 1, 1]})
    with pytest.raises(ValueError, match=r"input must have shape \(frames, 6\)"):
        vellmix.DecoderStream().process(np.zeros((5, 100), np.float32))


# ------------------------------------------------------------------ scenes

def _write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


@pytest.fixture
def scene(tmp_path, rng):
    _write_wav(tmp_path / "tone.wav", 0.5 * np.sin(2 * np.pi * 440 * np.arange(24000) / 48000))
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"objects": [{
        "file": "tone.wav",
        "keyframes": [{"time": 0, "position": {"x": 0.5, "y": 0.0}}]}]}))
    return path


def test_render_scene_to_speakers_and_headphones(scene):
    five = vellmix.render(scene, "5.1")
    assert five.shape == (24000, 6) and five.dtype == np.float32
    level = np.sqrt(np.mean(five.astype(np.float64) ** 2, axis=0))
    assert level[2] > 0.3 and np.delete(level, 2).max() < 1e-4 * level[2]  # centre only
    ears = vellmix.render(str(scene), "binaural")
    assert ears.shape == (24000, 2)
    left, right = np.sqrt(np.mean(ears.astype(np.float64) ** 2, axis=0))
    assert left > 0.05 and abs(20 * np.log10(left / right)) < 1  # ahead: both ears alike
    room = vellmix.render(scene, "sofa", room="none", tail=0.5)
    assert room.shape == (24000 + 24000, 2)


def test_render_errors(scene, tmp_path):
    with pytest.raises(ValueError, match="unknown target"):
        vellmix.render(scene, "7.1.5")
    with pytest.raises(ValueError, match="room applies to the sofa target only"):
        vellmix.render(scene, "5.1", room="none")
    broken = tmp_path / "broken.json"
    broken.write_text('{"objects": [{"file": "tone.wav", "keyframes": []}]}')
    with pytest.raises(ValueError, match="broken.json: objects\\[0\\].keyframes"):
        vellmix.render(broken, "2.0")
    (tmp_path / "tone.wav").write_bytes(b"RIFF\0\0\0\0WAVE")
    with pytest.raises(ValueError, match="tone.wav: not a readable sound file"):
        vellmix.render(scene, "2.0")


def _stream_vs_engine_cases(rng):
    weights = rng.normal(size=(2, 77)) + 1j * rng.normal(size=(2, 77))
    coords = rng.integers(0, 32768, (15, 3)).astype(np.uint16)
    matrix = rng.uniform(-1, 1, (15, 2, 5, 23))
    room = dict(room_delays=[5, 7, 11, 13], feedback_matrix=np.eye(4) * 0.5,
                line_gains=np.full((64, 4), 0.7 + 0j), late_gains=np.ones((64, 4)),
                ear_gains=np.ones((2, 64, 4)) * (1 + 0.5j), late_delay=2)

    def decoder(frames):
        s = vellmix.DecoderStream()
        for f in range(frames // 1536 + 2):
            s.set_side_info(f, object_mask=0b11, matrix=matrix)
        e = vellmix.Decoder()
        return s, lambda x: np.concatenate(
            [e.process(x[:5, i:i + 1536], x[5, i:i + 1536], object_mask=0b11, matrix=matrix)
             for i in range(0, frames, 1536)], axis=1), 1217

    def speaker(frames):
        s = vellmix.SpeakerStream("7.1.4")
        s.add_event(0, coords, ramp=100)
        e = vellmix.SpeakerRenderer("7.1.4")
        return s, lambda x: e.process(x, coordinates=coords[None], ramp_durations=[100]), 0

    def binaural(frames):
        s = vellmix.BinauralStream(room=room)
        s.set_object(0, 2, weights, room_send=0.5)
        e = vellmix.BinauralRenderer()
        e.configure_room(**room)
        w, sends = np.zeros((16, 2, 77), complex), np.zeros(16)
        w[2], sends[2] = weights, 0.5
        return s, lambda x: np.concatenate(
            [e.process(x[:, i:i + 512], w, sends) for i in range(0, frames, 512)], axis=1), 961

    def sofa(frames):
        s = vellmix.SofaStream()
        s.set_source(0, 3, (0.5, 1.0, 0.3), smooth=False)
        e = vellmix.SofaRenderer()
        e.set_source(3, (0.5, 1.0, 0.3), smooth=False)
        return s, lambda x: np.concatenate(
            [e.process(x[:, i:i + 512]) for i in range(0, frames, 512)], axis=1), 0

    return {"decoder": decoder, "speaker": speaker, "binaural": binaural, "sofa": sofa}


@pytest.mark.parametrize("kind", ["decoder", "speaker", "binaural", "sofa"])
def test_stream_is_its_engine_without_the_latency(kind, rng):
    # 12 decoder frames = 36 binaural blocks = 72 speaker blocks.
    frames = 1536 * 12
    stream, engine, lag = _stream_vs_engine_cases(rng)[kind](frames)
    x = rng.uniform(-0.5, 0.5, (stream.input_channels, frames)).astype(np.float32)
    want = engine(x if kind != "binaural" and kind != "sofa" else x.astype(np.float64))
    got = stream.process(x)
    n = min(got.shape[1], want.shape[1] - lag)
    assert n > frames // 2 and np.abs(want[:, lag:lag + n]).max() > 0.01
    np.testing.assert_array_equal(got[:, :n], want[:, lag:lag + n].astype(np.float32))
