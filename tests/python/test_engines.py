# The four engine classes: argument checks, engine errors, the same output as
# the C API on the same input, and rendering from several threads at once.
import re
import sys
import threading

import numpy as np
import pytest

import vellmix
from conftest import as_pairs, kernel_arrays


# ------------------------------------------------------------------ layouts

def test_layout_table_matches_engine_and_header(header_text):
    documented = {}
    for m in re.finditer(r"^ \*   (\d\.\d(?:\.\d)?) +0x([0-9A-F]+) +(\d+)  ([A-Za-z ]+)$",
                         header_text, re.M):
        documented[m.group(1)] = (int(m.group(2), 16), int(m.group(3)), m.group(4).split())
    assert len(documented) == 10
    assert set(vellmix.layouts) == set(documented)
    for name, bits in vellmix.layouts.items():
        by_name, by_bits = vellmix.SpeakerRenderer(name), vellmix.SpeakerRenderer(bits)
        assert by_bits.layout == name and by_name.bitfield == bits
        assert by_name.channels == vellmix.layout_channel_count(bits) == len(by_name.channel_names)
        assert documented[name] == (bits, by_name.channels, by_name.channel_names)


# ------------------------------------------------------- argument checks

def _spk():
    return vellmix.SpeakerRenderer("5.1")


def _read_only(shape):
    a = np.zeros(shape)
    a.setflags(write=False)
    return a


BAD_ARGUMENTS = [
    ("unknown layout name", lambda: vellmix.SpeakerRenderer("7.1.5"), "unknown speaker layout \"7.1.5\""),
    ("subset bitfield", lambda: vellmix.SpeakerRenderer(0x1E), "unknown speaker layout bitfield 0x1e"),
    ("bool layout", lambda: vellmix.SpeakerRenderer(True), "layout must be a name"),
    ("speaker channels", lambda: _spk().process(np.zeros((64, 15), np.float32)),
     r"pcm must have shape \(frames, 16\) or \(16, frames\), not \(64, 15\)"),
    ("speaker dtype", lambda: _spk().process(np.zeros((64, 16), np.int16)),
     "pcm must be float32 or float64, not int16"),
    ("speaker 1-d", lambda: _spk().process(np.zeros(1024, np.float32)), r"not \(1024,\)"),
    ("metadata without coordinates", lambda: _spk().process(np.zeros((64, 16), np.float32), offsets=[0]),
     "metadata arrays need coordinates"),
    ("coordinates shape", lambda: _spk().process(np.zeros((64, 16), np.float32),
                                                 coordinates=np.zeros((1, 15, 2), np.uint16)),
     r"coordinates must have shape \(1, 15, 3\)"),
    ("negative coordinate", lambda: _spk().process(np.zeros((64, 16), np.float32),
                                                   coordinates=np.full((1, 15, 3), -1)),
     "coordinates value -1 is out of range"),
    ("float coordinates", lambda: _spk().process(np.zeros((64, 16), np.float32),
                                                 coordinates=np.zeros((1, 15, 3))),
     "coordinates must hold integers"),
    ("out shape", lambda: _spk().process(np.zeros((64, 16), np.float32), out=np.zeros((64, 5))),
     r"out must have shape \(64, 6\), not \(64, 5\)"),
    ("out not contiguous", lambda: _spk().process(np.zeros((64, 16), np.float32),
                                                  out=np.zeros((6, 64)).T),
     "out must be C-contiguous"),
    ("out read-only", lambda: _spk().process(np.zeros((64, 16), np.float32), out=_read_only((64, 6))),
     "out must be writeable"),
    ("decoder frame", lambda: vellmix.Decoder().process(np.zeros((5, 1000), np.float32)),
     "pcm must hold 1536 frames"),
    ("decoder lfe", lambda: vellmix.Decoder().process(np.zeros((5, 1536), np.float32), np.zeros(1535)),
     r"lfe must have shape \(1536,\)"),
    ("decoder matrix", lambda: vellmix.Decoder().process(np.zeros((5, 1536), np.float32),
                                                         matrix=np.zeros((15, 2, 5, 22))),
     r"matrix must have shape \(15, 2, 5, 23\)"),
    ("binaural block", lambda: vellmix.BinauralRenderer().process(np.zeros((511, 16)),
                                                                   np.zeros((16, 2, 77), complex)),
     "objects must hold 512 frames"),
    ("ear weights", lambda: vellmix.BinauralRenderer().process(np.zeros((512, 16)),
                                                                np.zeros((16, 2, 76), complex)),
     r"ear_weights must have shape \(16, 2, 77\)"),
    ("sofa position", lambda: vellmix.SofaRenderer().set_source(0, (1.0, 0.0)),
     r"position must have shape \(3,\)"),
    ("sofa input", lambda: vellmix.SofaRenderer().process(np.zeros((64, 15))),
     r"input must have shape \(frames, 16\)"),
    ("none input", lambda: vellmix.SofaRenderer().process(None), "give input, or frames"),
]


@pytest.mark.parametrize("make_call, message", [c[1:] for c in BAD_ARGUMENTS],
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_value_error(make_call, message):
    with pytest.raises(ValueError, match=message):
        make_call()


def test_closed_handle_raises_value_error():
    with vellmix.SpeakerRenderer("2.0") as r:
        pass
    with pytest.raises(ValueError, match="closed"):
        r.process(np.zeros((32, 16), np.float32))


# ---------------------------------------------------------- engine errors

ENGINE_ERRORS = [
    ("speaker block rule", lambda: _spk(), lambda r: r.process(np.zeros((48, 16), np.float32)),
     "sample_count must be a multiple of 32"),
    ("speaker coordinate", lambda: _spk(),
     lambda r: r.process(np.zeros((64, 16), np.float32), coordinates=np.full((1, 15, 3), 32768)),
     "Q15 object coordinate is above 32767"),
    ("speaker offsets", lambda: _spk(),
     lambda r: r.process(np.zeros((64, 16), np.float32), coordinates=np.zeros((2, 15, 3), int),
                         offsets=[32, 0]),
     "metadata offsets must be nondecreasing"),
    ("speaker region", lambda: _spk(),
     lambda r: r.process(np.zeros((64, 16), np.float32), coordinates=np.zeros((1, 15, 3), int),
                         regions=np.full((1, 15), 7)),
     "region index is above 6"),
    ("decoder finite", lambda: vellmix.Decoder(),
     lambda r: r.process(np.zeros((5, 1536), np.float32), clipgain=float("nan")),
     "clipgain, phase_new, and output_scale must be finite"),
    ("decoder mask", lambda: vellmix.Decoder(),
     lambda r: r.process(np.zeros((5, 1536), np.float32), object_mask=1 << 15),
     "object_mask contains an object index above 14"),
    ("decoder bands", lambda: vellmix.Decoder(),
     lambda r: r.process(np.zeros((5, 1536), np.float32), object_mask=1,
                         parameter_bands=np.full(15, 2)),
     "unsupported parameter-band count"),
    ("binaural gain", lambda: vellmix.BinauralRenderer(),
     lambda r: r.process(np.zeros((512, 16)), np.zeros((16, 2, 77), complex), output_gain=np.inf),
     "invalid binaural process arguments"),
    ("binaural room", lambda: vellmix.BinauralRenderer(),
     lambda r: r.configure_room(room_delays=[0, 0, 0, 0], feedback_matrix=np.zeros((4, 4)),
                                line_gains=np.zeros((64, 4), complex), late_gains=np.zeros((64, 4)),
                                ear_gains=np.zeros((2, 64, 4), complex)),
     "binaural room delay must be positive"),
    ("sofa block rule", lambda: vellmix.SofaRenderer(), lambda r: r.process(np.zeros((100, 16))),
     "sofa binaural process requires 64-sample alignment"),
    ("sofa source", lambda: vellmix.SofaRenderer(), lambda r: r.set_source(16, (0.0, 1.0, 0.0)),
     "invalid sofa binaural source update"),
    ("sofa damping", lambda: vellmix.SofaRenderer(),
     lambda r: r.configure_room(**{**_room_kwargs(vellmix.SofaRoom()), "damping": 1.0}),
     "invalid sofa binaural room configuration"),
    ("sofa finish", lambda: vellmix.SofaRenderer(), lambda r: r.finish(65),
     "invalid sofa binaural finish request"),
]


def _room_kwargs(room):
    names = ("size", "listener", "wall_gains", "late_line_lengths", "late_line_gains",
             "speed_of_sound", "damping", "late_output_gain", "allpass_lengths",
             "allpass_coefficients", "reflections", "late_reverberation")
    return {n: getattr(room, n) for n in names}


@pytest.mark.parametrize("make, call, message", [c[1:] for c in ENGINE_ERRORS],
                         ids=[c[0] for c in ENGINE_ERRORS])
def test_engine_errors_carry_last_error(make, call, message):
    r = make()
    with pytest.raises(vellmix.EngineError) as err:
        call(r)
    assert str(err.value) == message == r.last_error
    assert isinstance(err.value, RuntimeError)


# ------------------------------------------ the same output as the C API

def _speaker_events(rng, count, frames):
    offsets = np.sort(rng.integers(0, frames + 1, count)).astype(np.uint32)
    return dict(offsets=offsets,
                ramp_durations=rng.integers(0, 300, count).astype(np.uint32),
                coordinates=rng.integers(0, 32768, (count, 15, 3)).astype(np.uint16),
                regions=rng.integers(0, 7, (count, 15)).astype(np.uint8),
                elevation_flags=rng.integers(0, 2, (count, 15)).astype(np.uint8),
                gains=rng.uniform(-1.5, 1.5, (count, 15)))


def test_speaker_matches_c_api_in_every_arrangement(core, rng):
    frames = 512
    pcm = rng.uniform(-1, 1, (frames, 16)).astype(np.float32)
    calls = [_speaker_events(rng, 3, frames), {}]
    h = core.speaker_renderer_create(0xA1F)
    reference = []
    for ev in calls:
        out = np.full(frames * 12, np.nan)
        if ev:
            rc = core.speaker_renderer_process(
                h, pcm.ravel(), frames, len(ev["offsets"]), ev["offsets"].ctypes.data,
                ev["ramp_durations"].ctypes.data, ev["coordinates"].ctypes.data, ev["regions"].ctypes.data,
                ev["elevation_flags"].ctypes.data, ev["gains"].ctypes.data, out)
        else:
            rc = core.speaker_renderer_process(h, pcm.ravel(), frames, 0, None, None, None,
                                               None, None, None, out)
        assert rc == 0
        reference.append(out.reshape(frames, 12))
    core.speaker_renderer_destroy(h)

    for arrange in (lambda x: x, lambda x: np.ascontiguousarray(x.T), lambda x: x.astype(np.float64),
                    lambda x: x[::-1][::-1].T):
        r = vellmix.SpeakerRenderer("7.1.4")
        for ev, want in zip(calls, reference):
            given = arrange(pcm)
            got = r.process(given, **ev)
            if given.shape[0] == 16:
                got = got.T
            assert got.dtype == np.float64
            np.testing.assert_array_equal(got, want)


def _decoder_side_info(rng):
    return dict(object_mask=0b101000000010011,
                parameter_bands=rng.choice([1, 3, 5, 7, 9, 12, 15, 23], 15).astype(np.uint8),
                n_dpoints=rng.integers(1, 3, 15).astype(np.uint8),
                slope_idx=rng.integers(0, 2, 15).astype(np.uint8),
                dpoint_offsets=rng.integers(0, 30, (15, 2)).astype(np.uint8),
                matrix=rng.uniform(-1, 1, (15, 2, 5, 23)))


def test_decoder_matches_c_api(core, rng):
    frames = [(rng.uniform(-0.5, 0.5, (5, 1536)).astype(np.float32),
               rng.uniform(-0.5, 0.5, 1536).astype(np.float32), _decoder_side_info(rng))
              for _ in range(3)]
    h = core.renderer_create()
    reference = []
    for pcm, lfe, si in frames:
        out = np.empty(16 * 1536, np.float32)
        assert core.renderer_process(h, pcm.ravel(), lfe.ctypes.data, si["object_mask"],
                                     si["parameter_bands"], si["n_dpoints"], si["slope_idx"],
                                     si["dpoint_offsets"].ravel(), si["matrix"].ravel(), 0.8,
                                     0.0625, 1.0, out) == 0
        reference.append(out.reshape(16, 1536))
    core.renderer_destroy(h)
    for threads in (1, 3):
        planar, interleaved = vellmix.Decoder(threads=threads), vellmix.Decoder(threads=threads)
        for (pcm, lfe, si), want in zip(frames, reference):
            np.testing.assert_array_equal(planar.process(pcm, lfe, clipgain=0.8, **si), want)
            np.testing.assert_array_equal(
                interleaved.process(pcm.T.astype(np.float64), lfe, clipgain=0.8, **si).T, want)


def _random_weights(rng):
    return rng.normal(size=(16, 2, 77)) + 1j * rng.normal(size=(16, 2, 77))


def test_binaural_matches_c_api(core, rng):
    ks = vellmix.default_kernel_set()
    blocks = [(rng.uniform(-1, 1, (512, 16)), _random_weights(rng), rng.uniform(0, 1, 16))
              for _ in range(3)]
    h = core.binaural_renderer_create()
    assert core.binaural_renderer_configure_kernels(h, *kernel_arrays(ks)) == 0
    rng_room = np.random.default_rng(5)
    room = dict(room_delays=np.array([7, 11, 13, 17], np.uint32),
                feedback_matrix=rng_room.uniform(-0.4, 0.4, (4, 4)),
                line_gains=rng_room.uniform(0, 0.8, (64, 4)) + 0j,
                late_gains=rng_room.uniform(0, 1, (64, 4)),
                ear_gains=rng_room.normal(size=(2, 64, 4)) + 1j * rng_room.normal(size=(2, 64, 4)))
    assert core.binaural_renderer_configure_room(
        h, 64, 0, None, None, room["room_delays"], room["feedback_matrix"].ravel(), 3,
        as_pairs(room["line_gains"]), room["late_gains"].ravel(), as_pairs(room["ear_gains"]),
        0, None, None, None) == 0
    reference = []
    for objects, weights, sends in blocks:
        out = np.empty(1024)
        assert core.binaural_renderer_process(h, objects.ravel(), as_pairs(weights), sends, 0.5,
                                              out) == 0
        reference.append(out.reshape(512, 2))
    core.binaural_renderer_destroy(h)

    r = vellmix.BinauralRenderer()
    r.configure_room(late_delay=3, **room)
    for (objects, weights, sends), want in zip(blocks, reference):
        # Weights given as float64 pairs are the same as complex ones.
        pairs = np.stack([weights.real, weights.imag], axis=-1)
        np.testing.assert_array_equal(r.process(objects, pairs, sends, 0.5), want)


def _sofa_reference(core, sources, blocks):
    ks, field, room = vellmix.default_kernel_set(), vellmix.default_field(), vellmix.SofaRoom()
    h = core.sofa_binaural_create()
    assert core.sofa_binaural_configure_kernels(h, *kernel_arrays(ks)) == 0
    assert core.sofa_binaural_configure_field(h, as_pairs(field.coefficients),
                                              np.ascontiguousarray(field.delays).ravel(),
                                              np.ascontiguousarray(field.limits),
                                              np.ascontiguousarray(field.band_frequencies),
                                              field.reference_distance) == 0
    f64 = lambda v: np.asarray(v, np.float64)
    u32 = lambda v: np.asarray(v, np.uint32)
    assert core.sofa_binaural_configure_room(
        h, f64(room.size), f64(room.listener), f64(room.wall_gains), u32(room.late_line_lengths),
        f64(room.late_line_gains), room.speed_of_sound, room.damping, room.late_output_gain,
        u32(room.allpass_lengths), f64(room.allpass_coefficients), 1, 1) == 0
    out = []
    for i, block in enumerate(blocks):
        for s, pos, scale in sources(i):
            assert core.sofa_binaural_set_source(h, s, f64(pos), scale, 1.0, 1, 0, 1) == 0
        buf = np.empty(2 * len(block))
        n = core.sofa_binaural_process(h, np.ascontiguousarray(block).ravel(), len(block), buf, 0.7)
        out.append(buf[:2 * n].reshape(n, 2))
    core.sofa_binaural_destroy(h)
    return np.concatenate(out)


def _moving_sources(i):
    # Two sources; the first circles the listener, one update per block.
    a = 0.4 * i
    return [(0, (np.sin(a), np.cos(a), 0.1), 1), (5, (-1.0, 0.5, -0.2), 2)] if i % 2 == 0 else \
        [(0, (np.sin(a), np.cos(a), 0.1), 1)]


def _sofa_module(blocks, sources=_moving_sources):
    """Renders blocks through the module; the ears as (frames, 2)."""
    r = vellmix.SofaRenderer()
    out = []
    for i, block in enumerate(blocks):
        for s, pos, scale in sources(i):
            r.set_source(s, pos, distance_scale=scale)
        got = r.process(block, gain=0.7)
        out.append(got.T if block.shape[0] == 16 else got)
    return np.concatenate(out)


def test_sofa_matches_c_api(core, rng):
    blocks = [rng.uniform(-1, 1, (n, 16)) for n in (512, 64, 448, 512, 512, 128)]
    want = _sofa_reference(core, _moving_sources, blocks)
    assert len(want) == sum(map(len, blocks)) - vellmix.SofaRenderer.withheld_frames
    np.testing.assert_array_equal(_sofa_module(blocks), want)
    np.testing.assert_array_equal(_sofa_module([np.ascontiguousarray(b.T) for b in blocks]), want)


def test_sofa_withholds_then_finish_drains():
    r = vellmix.SofaRenderer()
    r.set_source(0, (0.0, 1.0, 0.0), smooth=False)
    impulse = np.zeros((512, 16))
    impulse[0, 0] = 1.0
    got = [r.process(impulse), r.process(None, frames=512), r.finish(512), r.finish(512)]
    assert [len(g) for g in got] == [0, 63, 512, 512]
    ears = np.concatenate(got)
    # Output frame k is input frame k: the impulse's direct sound arrives
    # after the head's own ear delay only, within the first slot.
    assert np.argmax(np.abs(ears[:, 0])) < 64
    assert np.abs(ears[:64]).max() > 100 * np.abs(ears[-64:]).max()


def test_out_argument_is_written_in_place():
    r = vellmix.SpeakerRenderer("5.1")
    pcm = np.zeros((64, 16), np.float32)
    pcm[:, 0] = 0.25  # the LFE reaches channel 3 whatever the metadata
    out = np.full((64, 6), np.nan)
    assert r.process(pcm, out=out) is out
    np.testing.assert_array_equal(out[:, 3], 0.25)
    out32 = np.full((64, 6), np.nan, np.float32)  # converted on the way out
    assert r.process(pcm, out=out32) is out32
    np.testing.assert_array_equal(out32[:, 3], 0.25)


# -------------------------------------------------------- decoder round trip

def test_decoder_round_trip_is_the_input_1217_frames_later(rng):
    # Core channel c routed to object c with gain 1: each object is its
    # channel, delayed; the upmix gains ramp up during the first frame.
    matrix = np.zeros((15, 2, 5, 23))
    for c in range(3):
        matrix[c, :, c, :] = 1.0
    d = vellmix.Decoder()
    signal = rng.uniform(-0.5, 0.5, (5, 1536 * 5)).astype(np.float32)
    out = np.concatenate([d.process(signal[:, 1536 * f:1536 * (f + 1)], object_mask=0b111,
                                    matrix=matrix) for f in range(5)], axis=1)
    for c in range(3):
        got, want = out[1 + c, 1536 * 2:], signal[c, 1536 * 2 - 1217:-1217]
        assert np.abs(got - want).max() < 2e-3
    assert not out[4:].any()


# ------------------------------------------------------------- threads

def test_parallel_rendering_from_threads_matches_serial(rng):
    jobs = [[rng.uniform(-1, 1, (512, 16)) for _ in range(12)] for _ in range(4)]
    shifted = lambda k: (lambda i: [(k, (np.cos(0.3 * i + k), np.sin(0.3 * i), 0.0), 1)])
    serial = [_sofa_module(blocks, shifted(k)) for k, blocks in enumerate(jobs)]
    results = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(k):
        start.wait()
        results[k] = _sofa_module(jobs[k], shifted(k))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        np.testing.assert_array_equal(got, want)


def test_one_handle_shared_by_threads_stays_consistent(rng):
    # Calls on one handle are serialised: two threads pushing blocks through
    # one speaker renderer without ramps give the sum of what each block
    # renders alone, whatever the interleaving.
    coords = np.zeros((1, 15, 3), np.uint16)
    coords[0, :, 0] = 16384
    r = vellmix.SpeakerRenderer("3.1")
    r.process(np.zeros((32, 16), np.float32), coordinates=coords)
    blocks = [rng.uniform(-1, 1, (4096, 16)).astype(np.float32) for _ in range(16)]
    outs = [None] * len(blocks)

    def work(half):
        for i in range(half, len(blocks), 2):
            outs[i] = r.process(blocks[i])

    threads = [threading.Thread(target=work, args=(h,)) for h in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    alone = vellmix.SpeakerRenderer("3.1")
    alone.process(np.zeros((32, 16), np.float32), coordinates=coords)
    for b, got in zip(blocks, outs):
        np.testing.assert_array_equal(got, alone.process(b))


@pytest.mark.parametrize("make", [vellmix.SofaStream, vellmix.BinauralStream], ids=["sofa", "binaural"])
def test_processing_releases_the_interpreter(make):
    # With thread switching forced only every 1000 s, another Python thread
    # runs while `stream.process` is under way only if the call itself gives
    # the interpreter up.
    stream = make()
    signal = np.zeros((16, 48000 * 10), np.float32)
    state = {"inside": False, "seen": None}
    entered = threading.Event()

    def render():
        state["inside"] = True
        entered.set()
        stream.process(signal)
        state["inside"] = False

    def watch():
        entered.wait()
        state["seen"] = state["inside"]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        threads = [threading.Thread(target=watch), threading.Thread(target=render)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert state["seen"] is True
