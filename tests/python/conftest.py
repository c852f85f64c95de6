# Shared fixtures of the Python tests. The module comes from PYTHONPATH (the
# build folder under ctest); VELL_CORE_LIBRARY names the C library for the
# ctypes reference runs that the bindings' outputs are compared with.
import ctypes
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEMAR = pathlib.Path("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa")


@pytest.fixture(scope="session")
def header_text():
    return (ROOT / "include" / "vellmix_core.h").read_text()


def _ptr(kind):
    return np.ctypeslib.ndpointer(dtype=kind, flags="C_CONTIGUOUS")


class CoreLibrary:
    """The C API through ctypes, with argument types from the header."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        vp, i32, u32 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint32
        f32, f64, u8, i16 = _ptr(np.float32), _ptr(np.float64), _ptr(np.uint8), _ptr(np.int16)
        p32 = _ptr(np.uint32)
        sigs = {
            "vell_renderer_create": (vp, []),
            "vell_renderer_destroy": (None, [vp]),
            "vell_renderer_process": (i32, [vp, f32, vp, u32, u8, u8, u8, u8, f64,
                                            ctypes.c_double, ctypes.c_float, ctypes.c_float, f32]),
            "vell_speaker_renderer_create": (vp, [u32]),
            "vell_speaker_renderer_destroy": (None, [vp]),
            "vell_speaker_renderer_process": (i32, [vp, f32, u32, u32, vp, vp, vp, vp, vp, vp, f64]),
            "vell_binaural_renderer_create": (vp, []),
            "vell_binaural_renderer_destroy": (None, [vp]),
            "vell_binaural_renderer_configure_kernels": (i32, [vp, f64, f64, i16, f64, u32, f64, f64]),
            "vell_binaural_renderer_configure_room": (i32, [vp, u32, u32, vp, vp, p32, f64, u32, f64,
                                                            f64, f64, u32, vp, vp, vp]),
            "vell_binaural_renderer_process": (i32, [vp, f64, f64, f64, ctypes.c_double, f64]),
            "vell_sofa_binaural_create": (vp, []),
            "vell_sofa_binaural_destroy": (None, [vp]),
            "vell_sofa_binaural_configure_kernels": (i32, [vp, f64, f64, i16, f64, u32, f64, f64]),
            "vell_sofa_binaural_configure_field": (i32, [vp, f64, f64, f64, f64, ctypes.c_double]),
            "vell_sofa_binaural_configure_room": (i32, [vp, f64, f64, f64, p32, f64, ctypes.c_double,
                                                        ctypes.c_double, ctypes.c_double, p32, f64,
                                                        i32, i32]),
            "vell_sofa_binaural_set_source": (i32, [vp, u32, f64, u32, ctypes.c_double, u32, u32, u32]),
            "vell_sofa_binaural_process": (i32, [vp, f64, u32, f64, ctypes.c_double]),
        }
        for name, (res, args) in sigs.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
            setattr(self, name[len("vell_"):], fn)


@pytest.fixture(scope="session")
def core():
    path = os.environ.get("VELL_CORE_LIBRARY")
    if not path:
        pytest.skip("VELL_CORE_LIBRARY is not set (ctest sets it)")
    return CoreLibrary(path)


@pytest.fixture
def rng():
    return np.random.default_rng(20261222)


def kernel_arrays(ks):
    """A kernel set's tables as the C API takes them."""
    return (np.ascontiguousarray(ks.analysis_window), np.ascontiguousarray(ks.hybrid_matrix),
            np.ascontiguousarray(ks.entries), np.ascontiguousarray(ks.weights),
            ks.entries.shape[0], np.ascontiguousarray(ks.synthesis_matrix),
            np.ascontiguousarray(ks.synthesis_window))


def as_pairs(z):
    """A complex array as interleaved float64 pairs."""
    return np.ascontiguousarray(np.asarray(z, np.complex128)).view(np.float64).ravel()
