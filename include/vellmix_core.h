/*
 * vellmix-core: object stage of an object-audio decoder and renderers for
 * loudspeakers and headphones. Pure signal processing: no I/O, no logging,
 * no global mutable state.
 *
 * Conventions shared by every engine:
 *  - Each engine lives behind an opaque handle returned by its create call
 *    (null when memory is short).
 *  - Every function accepts a null handle: it touches nothing and returns -1
 *    (thread_count returns 0, destroy does nothing, last_error returns the
 *    engine's fixed null-handle text).
 *  - Status results are 0 on success and -1 on failure. A failing call
 *    changes nothing except the handle's error text.
 *  - Caller arrays are read or written during the call only.
 *  - A handle must be used from one thread at a time; distinct handles are
 *    independent.
 */
#ifndef VELLMIX_CORE_H
#define VELLMIX_CORE_H

#include <stdint.h>

/*
 * Library version. The build checks these against the project version; the
 * major number is also the soname's (libvellmix_core.so.1) and the value of
 * vell_abi_version().
 */
#define VELL_VERSION_MAJOR 1
#define VELL_VERSION_MINOR 0
#define VELL_VERSION_PATCH 0

#if defined(VELL_BUILDING_LIBRARY)
#define VELL_API __attribute__((visibility("default")))
#else
#define VELL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- library */

/** ABI version of this library; always 1. */
VELL_API int32_t vell_abi_version(void);

/** Constant build-information string; never freed by the caller. */
VELL_API const char* vell_build_info(void);

/* ---------------------------------------------------------- object decoder */

/** Opaque object-decoder handle. */
typedef struct vell_renderer vell_renderer;

/** Creates a single-threaded decoder in its silent state; null when memory is short. */
VELL_API vell_renderer* vell_renderer_create(void);

/** Stops and joins the workers, then frees the handle. Null is ignored. */
VELL_API void vell_renderer_destroy(vell_renderer* h);

/** Returns all signal history to silence; keeps threads and the DC-filter setting. */
VELL_API int32_t vell_renderer_reset(vell_renderer* h);

/** Switches the surround band-0 DC filter on (any non-zero value) or off (0). On by default. */
VELL_API int32_t vell_renderer_set_dc_filter(vell_renderer* h, int32_t enable);

/**
 * Sets the number of participants (caller + workers) of later process
 * calls: 0 and 1 mean single-threaded, values above 15 give 15. Existing
 * workers are stopped first. Allocates; never call it concurrently with
 * process on the same handle. When a worker cannot be started it returns -1
 * with "failed to create native worker threads" and leaves a usable
 * single-threaded handle. Success keeps an earlier error text. Between
 * calls the workers wait parked (after a short spin); give the decoder no
 * more participants than there are otherwise idle cores, since every stage
 * waits for all of them.
 */
VELL_API int32_t vell_renderer_set_threads(vell_renderer* h, uint32_t threads);

/** Number of worker threads + 1 (1 when single-threaded); 0 for a null handle. */
VELL_API int32_t vell_renderer_thread_count(const vell_renderer* h);

/**
 * Last error text: "" when none; "null renderer handle" for a null handle.
 * Valid until the next process, reset or set_threads call or destroy.
 */
VELL_API const char* vell_renderer_last_error(const vell_renderer* h);

/**
 * Decodes one 1536-sample frame.
 *  pcm             5 x 1536 planar core-channel samples (not null)
 *  lfe             1536 LFE samples, or null for silence
 *  object_mask     bit i = object i decoded; bits 0..14 only
 *  parameter_bands [15] parameter-band count per object (1,3,5,7,9,12,15,23)
 *  n_dpoints       [15] data points per object (1 or 2)
 *  slope_idx       [15] 0 smooth, 1 steep
 *  dpoint_offsets  [15][2] slot at which each data point takes effect (steep;
 *                  24 and above never do)
 *  matrix          [15][2][5][23] upmix gains (parameter band fastest)
 *  clipgain        object gain and clip level (finite)
 *  phase_new       core-channel input gain of this frame (finite), ramped
 *                  over 256 samples from the last frame's; 0.0625 is unity
 *  output_scale    final output scale (finite)
 *  out             16 x 1536 planar: plane 0 LFE, plane 1 + i object i;
 *                  must not overlap any input
 * Every plane lags its input by 1217 samples. The error text is emptied on
 * entry; a failing call returns -1 and changes nothing else, not even out.
 */
VELL_API int32_t vell_renderer_process(vell_renderer* h, const float* pcm, const float* lfe,
                                       uint32_t object_mask, const uint8_t* parameter_bands,
                                       const uint8_t* n_dpoints, const uint8_t* slope_idx,
                                       const uint8_t* dpoint_offsets, const double* matrix,
                                       double clipgain, float phase_new, float output_scale,
                                       float* out);

/* -------------------------------------------------------- speaker renderer */

/** Opaque speaker-renderer handle. */
typedef struct vell_speaker_renderer vell_speaker_renderer;

/**
 * Output channel count of a layout bitfield: 2, 4, 6, 8, 8, 10, 10, 12, 14
 * or 16 for the listed layouts 0x1, 0x7, 0xF, 0x1F, 0x40F, 0xA0F, 0x41F,
 * 0xA1F, 0xA9F and 0xE9F; 0 for any other value (subsets and supersets
 * included).
 */
VELL_API int32_t vell_speaker_layout_channel_count(uint32_t bitfield);

/**
 * Creates a renderer bound to one listed layout, with every object silent
 * and no ramp running. Null for an unlisted bitfield or short memory.
 */
VELL_API vell_speaker_renderer* vell_speaker_renderer_create(uint32_t bitfield);

/** Frees the handle. Null is ignored. */
VELL_API void vell_speaker_renderer_destroy(vell_speaker_renderer* h);

/** Returns all gains and ramps to silence and empties the error text; keeps the layout. */
VELL_API int32_t vell_speaker_renderer_reset(vell_speaker_renderer* h);

/**
 * Error text of the last process call: "" when it succeeded; "speaker
 * renderer handle is null" for a null handle.
 */
VELL_API const char* vell_speaker_renderer_last_error(const vell_speaker_renderer* h);

/**
 * Renders sample_count frames (a multiple of 32, 0 allowed) of 16
 * interleaved floats (value 0 LFE, value 1 + o object o) into
 * sample_count * channel_count interleaved doubles in the layout's channel
 * order, overwriting all of out. Where the layout has an LFE, channel 3 is
 * the LFE input exactly; the stereo layout drops it.
 *
 * Metadata: metadata_count events with nondecreasing offsets (0 ..
 * sample_count). Per event k: offsets[k], ramp_durations[k] (samples),
 * coordinates[45k + 3o ..] the Q15 x, y, z of object o (at most 32767), and
 * optionally regions[15k + o] (0..6; null means 0), elevation_flags[15k + o]
 * (null means set) and gains[15k + o] (finite; null means 1.0). An event
 * takes effect at the 32-sample block boundary nearest its offset (a half
 * block rounds down); one on the final boundary governs the next call. Gains
 * ramp linearly over the ramp duration rounded to whole blocks, and ramps
 * carry over between calls. With metadata_count 0 the metadata pointers are
 * not read.
 *
 * Every argument and event is checked before anything changes; a failed
 * call leaves out and the renderer state untouched. Never allocates.
 */
VELL_API int32_t vell_speaker_renderer_process(vell_speaker_renderer* h, const float* pcm,
                                               uint32_t sample_count, uint32_t metadata_count,
                                               const uint32_t* offsets,
                                               const uint32_t* ramp_durations,
                                               const uint16_t* coordinates,
                                               const uint8_t* regions,
                                               const uint8_t* elevation_flags,
                                               const double* gains, double* out);

/* ------------------------------------------------------ binaural renderer */

/*
 * Mixes 16 object signals into two ear signals in a 77-band hybrid
 * filter-bank domain, with a parametric room. The caller supplies every
 * table: the kernel set (filter banks), per-object ear weights on each
 * process call, and the room. Process fails until both a kernel set and a
 * room are installed. Complex values are pairs of doubles, real part first.
 * The error text is emptied by reset and by each successful configuration;
 * a successful process leaves an earlier message in place.
 */

/** Opaque binaural-renderer handle. */
typedef struct vell_binaural_renderer vell_binaural_renderer;

/** Creates an unconfigured binaural renderer; null when memory is short. */
VELL_API vell_binaural_renderer* vell_binaural_renderer_create(void);

/** Frees the handle. Null is ignored. */
VELL_API void vell_binaural_renderer_destroy(vell_binaural_renderer* h);

/**
 * Returns all signal history and the room state to silence and empties the
 * error text; keeps the kernel set and the room configuration.
 */
VELL_API int32_t vell_binaural_renderer_reset(vell_binaural_renderer* h);

/**
 * Last error text: "" when none; "null binaural renderer handle" for a null
 * handle. The text stays owned by the renderer.
 */
VELL_API const char* vell_binaural_renderer_last_error(const vell_binaural_renderer* h);

/**
 * Installs a kernel set (the same format serves the SOFA renderer):
 *  - analysis_window, 640: element 10*i + j weights sample i of the block
 *    j slots old (j = 0 the current block);
 *  - hybrid_matrix, 2496 (1248 complex): complex (13*p + t)*16 + s, plane
 *    p = 2*band + part (band 0..2, part 0 real, 1 imaginary), tap t slots
 *    ago, hybrid band s;
 *  - entries, 4 int16 per entry (source hybrid band 0..76, source part,
 *    target filter-bank band 0..63, target part; part 0 real, other
 *    imaginary) with one weight each, entry_count >= 1, applied in order;
 *  - synthesis_matrix, 32768 (16384 complex): row r 0..255, column band l
 *    at complex 64*r + l;
 *  - synthesis_window, 2560: index 40*k + 4*l + m.
 * Fails with "invalid binaural kernel configuration" for a null table, a
 * zero entry_count or a band out of range, and with "binaural renderer out
 * of memory"; a failed call keeps the previous set. Success restarts all
 * history and the room state; the room configuration is kept.
 */
VELL_API int32_t vell_binaural_renderer_configure_kernels(
    vell_binaural_renderer* h, const double* analysis_window, const double* hybrid_matrix,
    const int16_t* entries, const double* weights, uint32_t entry_count,
    const double* synthesis_matrix, const double* synthesis_window);

/**
 * Installs the parametric room, run once per slot on hybrid bands 0..63:
 * allpass_count allpasses (delays in slots >= 1, coefficients), four room
 * lines (room_delays, at least one > 0; D = the largest) with a 4x4
 * row-major feedback_matrix, a late read at late_delay mod D slots,
 * line_gains (256 complex, [band][line]), late_gains (256, [band][line]),
 * ear_gains (512 complex, [ear][band][line]) and tap_count taps (delays mod
 * D, 64 complex gains and a 4x4 line mix each). band_count must be 64.
 * Allpass and tap arrays may be null when their count is 0.
 * Messages, checked in this order: "invalid binaural room configuration",
 * "binaural allpass delay must be positive", "binaural room delay must be
 * positive"; "binaural renderer out of memory" when the delay lines cannot
 * be allocated. A failed call keeps the previous room and all state.
 * Success restarts all history and the room state.
 */
VELL_API int32_t vell_binaural_renderer_configure_room(
    vell_binaural_renderer* h, uint32_t band_count, uint32_t allpass_count,
    const uint32_t* allpass_delays, const double* allpass_coefficients,
    const uint32_t* room_delays, const double* feedback_matrix, uint32_t late_delay,
    const double* line_gains, const double* late_gains, const double* ear_gains,
    uint32_t tap_count, const uint32_t* tap_delays, const double* tap_gains,
    const double* tap_matrices);

/**
 * Renders exactly 512 frames: objects holds 512 frames of 16 interleaved
 * samples (8192), ear_weights 2464 complex [object][ear][hybrid band],
 * room_sends 16, and output receives 512 frames of 2 interleaved ears
 * (1024), scaled by output_gain. Never allocates. The output lags the input
 * by the latency of the kernel set. Fails with "binaural renderer is not
 * configured" (checked first), or "invalid binaural process arguments" for
 * a null array or a non-finite output_gain; a failed call writes nothing.
 */
VELL_API int32_t vell_binaural_renderer_process(vell_binaural_renderer* h, const double* objects,
                                                const double* ear_weights,
                                                const double* room_sends, double output_gain,
                                                double* output);

/* ------------------------------------------------- SOFA binaural renderer */

/**
 * Opaque SOFA binaural-renderer handle. Renders 16 sources placed around a
 * listener in a box-shaped room to two ears at 48 kHz, from a head-related
 * field given as spherical-harmonic coefficients (orders 0..5) per ear and
 * hybrid band. Needs a kernel set, a field and a room before it renders;
 * every successful configuration and reset restarts from silence, forgets
 * all sources (set them again) and empties the error text. Failures return
 * -1 and change nothing but the error text; "sofa binaural renderer out of
 * memory" reports an allocation that failed, the previous state stays usable.
 */
typedef struct vell_sofa_binaural vell_sofa_binaural;

/** Creates an unconfigured renderer; null when memory is short. */
VELL_API vell_sofa_binaural* vell_sofa_binaural_create(void);

/** Frees the handle. Null is ignored. */
VELL_API void vell_sofa_binaural_destroy(vell_sofa_binaural* h);

/**
 * Returns to silence and forgets sources; keeps the configuration. The next
 * 961 rendered frames are discarded again. Returns 0, or -1 for a null handle.
 */
VELL_API int32_t vell_sofa_binaural_reset(vell_sofa_binaural* h);

/**
 * Last error text: "" when none, "null handle" for a null handle. Successful
 * set_source, process and finish calls leave an earlier message in place.
 */
VELL_API const char* vell_sofa_binaural_last_error(const vell_sofa_binaural* h);

/**
 * Installs a kernel set, same format as the binaural renderer's. Fails with
 * "invalid sofa binaural kernel configuration" for a null table, entry_count
 * 0, or an entry whose source band is outside 0..76 or target band outside
 * 0..63.
 */
VELL_API int32_t vell_sofa_binaural_configure_kernels(
    vell_sofa_binaural* h, const double* analysis_window, const double* hybrid_matrix,
    const int16_t* entries, const double* weights, uint32_t entry_count,
    const double* synthesis_matrix, const double* synthesis_window);

/**
 * Installs the head-related field: field_coefficients 11088 doubles (complex
 * [coefficient 0..35][ear 0..1][band 0..76], ear 0 left), delay_coefficients
 * 72 ([coefficient][ear], samples), delay_limits 4 (ear 0 lower, upper, ear 1
 * lower, upper), band_frequencies 77 (Hz). Coefficient l*l + l + m is the
 * real spherical harmonic of degree l, order m, with azimuth atan2(-x, y) and
 * the Condon-Shortley phase. Fails with "invalid sofa binaural field
 * configuration" for a null array, a reference_distance that is not finite
 * and > 0, or delay limits that are not finite with
 * 0 <= lower <= upper <= 16384 for each ear.
 */
VELL_API int32_t vell_sofa_binaural_configure_field(vell_sofa_binaural* h,
                                                    const double* field_coefficients,
                                                    const double* delay_coefficients,
                                                    const double* delay_limits,
                                                    const double* band_frequencies,
                                                    double reference_distance);

/**
 * Installs the room: size and listener position in metres (walls at 0 and at
 * the size), six wall gains (x low, x high, y low, y high, z low, z high),
 * four late lines and two allpasses (lengths in samples, gains), speed of
 * sound, damping and late output gain. Fails with "invalid sofa binaural room
 * configuration" for a null array, speed_of_sound not > 0, damping outside
 * [0, 1), or, with late reverberation on, a line or allpass length of 0.
 */
VELL_API int32_t vell_sofa_binaural_configure_room(
    vell_sofa_binaural* h, const double* room_size, const double* listener_position,
    const double* wall_gains, const uint32_t* late_line_lengths, const double* late_line_gains,
    double speed_of_sound, double damping, double late_output_gain,
    const uint32_t* allpass_lengths, const double* allpass_coefficients,
    int32_t reflections_enabled, int32_t late_reverberation_enabled);

/**
 * Places source 0..15 relative to the listener (x right, y ahead, z up, in
 * units scaled by distance_scale 0..2) and builds its direct path and, with
 * reflections on, six wall reflections; lfe renders it as a low-frequency
 * channel, active 0 silences it. With smooth set, once output has started,
 * the new paths fade in over 8 slots and the reverberation send over 512
 * samples. Paths whose delay is not finite or does not fit the renderer's
 * delay ring are left out. Errors: "sofa binaural renderer is not
 * configured", then "invalid sofa binaural source update".
 */
VELL_API int32_t vell_sofa_binaural_set_source(vell_sofa_binaural* h, uint32_t source,
                                               const double* position, uint32_t distance_scale,
                                               double gain, uint32_t active, uint32_t lfe,
                                               uint32_t smooth);

/**
 * Renders sample_count (64..512, a multiple of 64) frames of 16 interleaved
 * doubles (null input renders silence) and writes stereo frames (left,
 * right) times gain. The first 961 rendered frames after a reset or
 * configuration are discarded, so early calls write fewer frames. Returns the
 * number of frames written, or -1 ("sofa binaural renderer is not
 * configured", then "sofa binaural process requires 64-sample alignment").
 * Never allocates.
 */
VELL_API int32_t vell_sofa_binaural_process(vell_sofa_binaural* h, const double* input,
                                            uint32_t sample_count, double* output, double gain);

/**
 * Renders sample_count frames of silence with gain 1 to drain the tails;
 * capacity must be at least sample_count. Returns the frames written, or -1
 * ("invalid sofa binaural finish request" for a bad count, null output or
 * small capacity). Never allocates.
 */
VELL_API int32_t vell_sofa_binaural_finish(vell_sofa_binaural* h, uint32_t sample_count,
                                           double* output, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VELLMIX_CORE_H */
