/*
 * vellmix-core: the object stage of an object-audio decoder, and renderers
 * for loudspeakers and headphones. Pure signal processing: no I/O, no
 * logging, no global mutable state, no sample-rate setting (the rates below
 * assume 48 kHz; only the SOFA renderer depends on it).
 *
 * The four engines and how they chain:
 *
 *   core PCM + side information --> decoder (vell_renderer_*)
 *        --> 16 planes: LFE + 15 objects, 1217 frames late
 *        --> speaker renderer (vell_speaker_renderer_*): loudspeaker feeds
 *         or binaural renderer (vell_binaural_renderer_*): two ears
 *         or SOFA renderer (vell_sofa_binaural_*): two ears, in a room
 *
 *   engine            block per process call       latency   sample type
 *   decoder           exactly 1536 frames          1217      float in/out
 *   speaker renderer  any multiple of 32 (0 too)   0         float in, double out
 *   binaural          exactly 512 frames           961 *     double in/out
 *   SOFA              64..512, multiple of 64      0 **      double in/out
 *
 *   *  with the kernel set the host library builds (vellmix_host); the
 *      engine adds whatever delay the caller's kernel set has.
 *   ** the engine withholds the first 961 frames after every reset or
 *      configuration, so output frame k lines up with input frame k; drain
 *      the tail with vell_sofa_binaural_finish.
 *
 * Conventions shared by every engine:
 *  - Each engine lives behind an opaque handle returned by its create call
 *    (null when memory is short).
 *  - Every function accepts a null handle: it touches nothing and returns -1
 *    (thread_count returns 0, destroy does nothing, last_error returns the
 *    engine's fixed null-handle text).
 *  - Status results are 0 on success and -1 on failure. A failing call
 *    changes nothing except the handle's error text, which last_error
 *    returns (a fixed English sentence, quoted below for each failure).
 *  - Caller arrays are read or written during the call only, never kept.
 *    Array sizes below count elements of the pointed-to type.
 *  - Complex values are two doubles, real part first.
 *  - Multichannel signals are interleaved (frame-major) except the
 *    decoder's, which are planar (channel-major).
 *  - A slot is 64 consecutive samples (1.333 ms at 48 kHz); filter-bank
 *    engines count delays in slots.
 *  - A handle must be used from one thread at a time; distinct handles are
 *    independent and may run on different threads at once.
 *  - No call throws. Only create, the configuration calls and
 *    vell_renderer_set_threads allocate; process, finish, reset and
 *    vell_sofa_binaural_set_source never do.
 */
#ifndef VELLMIX_CORE_H
#define VELLMIX_CORE_H

#include <stdint.h>

/*
 * Library version, written only here: the build takes the project version
 * from these lines. The major number is also the soname's
 * (libvellmix_core.so.1) and the value of vell_abi_version().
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

/** ABI version of this library; always 1 (equal to VELL_VERSION_MAJOR). */
VELL_API int32_t vell_abi_version(void);

/**
 * Constant build-information string, never freed by the caller:
 * "vellmix-core abi=1 compiler=GCC fft=fixed64 speaker=double binaural=double".
 */
VELL_API const char* vell_build_info(void);

/* ---------------------------------------------------------- object decoder */

/*
 * Decodes the objects of one frame from the five core channels (indices
 * 0..4; 3 and 4 are the surround channels), the optional LFE and the frame's
 * joint-object side information, in a 64-band filter-bank domain.
 *
 *   vell_renderer* d = vell_renderer_create();
 *   vell_renderer_set_threads(d, 4);           // optional
 *   per frame: vell_renderer_process(d, pcm, lfe, mask, ..., out);
 *   vell_renderer_destroy(d);
 *
 * The surround pair (3 and 4) is turned by -90 degrees in every band before
 * the upmix (band 0 through the DC filter, when on), at the same latency as
 * the other channels; an encoder therefore carries it turned by +90 degrees
 * (vellmix encode does). Channels 0..2 are taken as they come (vellmix
 * encode writes L, R, C there).
 *
 * A frame is 1536 samples per channel (24 slots). Every output plane lags
 * its input by 1217 samples: the first 1217 output samples after create or
 * reset are the silent history, and the last 1217 input samples of a stream
 * come out only when one more frame (of silence) is processed.
 */

/** Opaque object-decoder handle. */
typedef struct vell_renderer vell_renderer;

/** Creates a single-threaded decoder in its silent state; null when memory is short. */
VELL_API vell_renderer* vell_renderer_create(void);

/** Stops and joins the workers, then frees the handle. Null is ignored. */
VELL_API void vell_renderer_destroy(vell_renderer* h);

/**
 * Returns all signal history to silence (the next frame decodes like the
 * first after create: upmix gains ramp up from 0, input gain from 0.0625);
 * keeps threads and the DC-filter setting. Returns 0, or -1 for null.
 */
VELL_API int32_t vell_renderer_reset(vell_renderer* h);

/**
 * Switches the surround band-0 DC filter on (enable non-zero) or off
 * (enable 0). On by default. Returns 0, or -1 for a null handle.
 */
VELL_API int32_t vell_renderer_set_dc_filter(vell_renderer* h, int32_t enable);

/**
 * Sets the number of participants (caller + workers) of later process
 * calls: threads 0 and 1 mean single-threaded, values above 15 give 15.
 * Existing workers are stopped first. Allocates; never call it concurrently
 * with process on the same handle. When a worker cannot be started it
 * returns -1 with "failed to create native worker threads" and leaves a
 * usable single-threaded handle. Success keeps an earlier error text.
 * Between calls the workers wait parked (after a short spin); give the
 * decoder no more participants than there are otherwise idle cores, since
 * every stage waits for all of them. Output is identical for any count.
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
 * Decodes one 1536-sample frame. Arrays of objects outside object_mask, the
 * second data point of a one-point object and parameter bands at or above
 * an object's count are never read.
 *  pcm             5 x 1536 floats, planar: core channel c (0..4; 3 and 4
 *                  the surround pair) at c*1536 .. c*1536 + 1535; not null
 *  lfe             1536 LFE samples, or null for silence
 *  object_mask     bit i set = object i (0..14) decoded; bits 15..31 must be 0.
 *                  Planes of objects outside the mask come out zero.
 *  parameter_bands [15] parameter-band count per object: 1, 3, 5, 7, 9, 12,
 *                  15 or 23 (the bands split the 64 filter-bank bands,
 *                  finer at low frequencies)
 *  n_dpoints       [15] upmix data points per object in this frame: 1 or 2
 *  slope_idx       [15] 0 = smooth: gains move linearly from the last
 *                  frame's, reaching data point 0 at the frame's end (with
 *                  two points: at slot 11, then point 1 at slot 23);
 *                  1 = steep: gains step at the slots in dpoint_offsets.
 *                  After create or reset the last frame's gains are 0, so
 *                  objects fade in over the first frame (smooth)
 *  dpoint_offsets  [15][2] slot 0..23 at which data point 0 and 1 take effect
 *                  (steep only; 24 and above never take effect in the frame)
 *  matrix          [15][2][5][23] doubles: upmix gain of object, data point,
 *                  core channel, parameter band (parameter band fastest);
 *                  1.0 takes the channel at unity
 *  clipgain        object gain and clip level (finite; 1.0 = unity): an
 *                  object sample v in -1..1 becomes v * clipgain, beyond
 *                  that +-clipgain
 *  phase_new       gain of the five core channels in this frame (finite),
 *                  ramped over 256 samples from the last frame's value;
 *                  0.0625 is unity (a channel taken with upmix gain 1.0 and
 *                  clipgain 1.0 comes out at its input level)
 *  output_scale    final scale of every output sample, LFE included (finite;
 *                  1.0 = unity); the LFE is clipped to +-1 before it
 *  out             16 x 1536 floats, planar: plane 0 the LFE, plane 1 + i
 *                  object i; every sample is written. Must not overlap any
 *                  input.
 * Every plane lags its input by 1217 samples. The error text is emptied on
 * entry; a failing call returns -1 and changes nothing else, not even out.
 * Messages, checked in this order: "null pointer passed to
 * vell_renderer_process" (lfe may be null), "object_mask contains an object
 * index above 14", "clipgain, phase_new, and output_scale must be finite",
 * then per decoded object "unsupported parameter-band count", "n_dpoints
 * must be 1 or 2", "slope_idx must be 0 or 1". Never allocates.
 */
VELL_API int32_t vell_renderer_process(vell_renderer* h, const float* pcm, const float* lfe,
                                       uint32_t object_mask, const uint8_t* parameter_bands,
                                       const uint8_t* n_dpoints, const uint8_t* slope_idx,
                                       const uint8_t* dpoint_offsets, const double* matrix,
                                       double clipgain, float phase_new, float output_scale,
                                       float* out);

/* -------------------------------------------------------- speaker renderer */

/*
 * Pans 15 objects onto one of ten loudspeaker layouts and passes the LFE
 * through. No latency, no filtering: each output frame depends only on the
 * same input frame and the gains in force.
 *
 * Coordinates are Q15 (a value v means v / 32768; 0 .. 32767, never 1.0) in
 * a cube room seen from above, the listener at the centre of the floor:
 *   x  0 = left wall             .. 32767 = right wall
 *   y  0 = front (screen) wall   .. 32767 = back wall
 *   z  0 = ear height (the plane of the main speakers) .. 32767 = top plane
 * So (16384, 0, 0) is the centre speaker, (0, 0, 0) front left, (0, 32767,
 * 0) back left, (16384, 16384, 32767) straight overhead.
 *
 * Layouts: the bitfield names speaker groups (bit 0 L/R, 1 C, 2 LFE, 3
 * Ls/Rs, 4 Lb/Rb, 7 Lw/Rw, 9 Ltf/Rtf, 10 Ltm/Rtm, 11 Ltb/Rtb); only these
 * ten exact values are layouts. Output channel order:
 *
 *   name   bitfield  ch  channels 0, 1, 2, ...
 *   2.0    0x1        2  L R
 *   3.1    0x7        4  L R C LFE
 *   5.1    0xF        6  L R C LFE Ls Rs
 *   7.1    0x1F       8  L R C LFE Lb Rb Ls Rs
 *   5.1.2  0x40F      8  L R C LFE Ls Rs Ltm Rtm
 *   5.1.4  0xA0F     10  L R C LFE Ls Rs Ltf Rtf Ltb Rtb
 *   7.1.2  0x41F     10  L R C LFE Lb Rb Ls Rs Ltm Rtm
 *   7.1.4  0xA1F     12  L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb
 *   9.1.4  0xA9F     14  L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Lw Rw
 *   9.1.6  0xE9F     16  L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Ltm Rtm Lw Rw
 *
 * (WAV files store channels in channel-mask order; the host library's
 * writer reorders, so its 9.1.4 and 9.1.6 files hold Lw Rw after Lb Rb and
 * 9.1.6's unmasked Ltm Rtm last. `vellmix layouts` lists the file order.)
 *
 * Wherever there is an LFE it is channel 3 and carries the LFE input exactly.
 * Speaker positions (x, y, z): L (0,0,0), R (32767,0,0), C (16384,0,0), Lb/Rb
 * at y 32767, Ls/Rs at y 16384 when the layout has Lb/Rb, else at y 32767,
 * Lw/Rw at y 5285; the tops at z 32767, x 7928 / 24840, with Ltf/Rtf at y
 * 7928, Ltm/Rtm at 16384 and Ltb/Rtb at 24840. On 5.1, 5.1.2 and 5.1.4,
 * whose surrounds stand at the back, the floor uses 2y (capped), so an
 * object at half depth already plays from the surrounds.
 *
 * Panning: constant power (sine/cosine) between the two neighbouring
 * speakers of a row along x and between the two neighbouring rows along y,
 * on the floor plane and on the top plane separately.
 *
 * Regions (per object, 0..6) confine the object to a speaker subset, panned
 * within it; the LFE is in none. On 9.1.4 and 9.1.6:
 *   0  every speaker
 *   1  all but the back pair Lb Rb
 *   2  all but the surrounds and wides Ls Rs Lw Rw
 *   3  C, Lb Rb and the tops
 *   4  the front row L R C and the tops
 *   5  Ls Rs Lb Rb and the tops (behind the front row, no wides)
 *   6  L R C, Lw Rw and the top front pair Ltf Rtf
 * Smaller layouts keep what they have of each subset: on 2.0 every region is
 * L R; on 3.1 region 3 is C alone and the others L R C; on 5.1 regions 0..2
 * are all speakers, 3 is C Ls Rs, 4 and 6 L R C, 5 Ls Rs; on 7.1 regions 1
 * and 2 leave out Lb Rb and Ls Rs respectively; 5.1.x and 7.1.x add the tops
 * to regions 3, 4 and 5, and 5.1.4 and 7.1.4 add Ltf Rtf to region 6.
 *
 * Elevation flag (per object): when set (the default) and the region holds
 * top speakers, z blends floor and top gains as cos(pi/2 z) and sin(pi/2 z)
 * (z = 32767 plays from the tops only). When clear, or on a layout or
 * region without tops, the object plays from the floor whatever its z.
 *
 * Level: layouts with few speakers attenuate objects the further back and
 * higher they are (weight min(1, y/0.6 + clamp((z-0.2)/0.8, 0, 1)), used
 * even with the flag clear), by up to 4.5 dB on 2.0 and 3.1, 3 dB on 5.1,
 * 2.25 on 5.1.2, 1.5 on 7.1 and 5.1.4, 0.75 on 7.1.2 and none on the rest;
 * then times the object's gain.
 */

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
 * Creates a renderer bound to one listed layout for its whole life, with
 * every object silent and no ramp running (objects stay silent until the
 * first metadata event). Null for an unlisted bitfield or short memory.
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
 * interleaved floats in pcm (value 0 LFE, value 1 + o object o; 16 *
 * sample_count floats) into sample_count * channel_count interleaved
 * doubles in out, in the layout's channel order, overwriting all of out.
 * Where the layout has an LFE, channel 3 is the LFE input exactly; the
 * stereo layout drops it.
 *
 * Metadata: metadata_count events, each a snapshot of all 15 objects, with
 * nondecreasing offsets (0 .. sample_count). Per event k:
 *  offsets[k]          sample within this call where the event applies
 *  ramp_durations[k]   samples over which gains glide to the new values
 *                      (0..16 = at once; rounded to whole 32-sample blocks)
 *  coordinates[45k + 3o + 0, 1, 2]  Q15 x, y, z of object o (0..32767)
 *  regions[15k + o]    region 0..6 (array may be null: all 0)
 *  elevation_flags[15k + o]  non-zero = set (array may be null: all set)
 *  gains[15k + o]      linear object gain, finite, any sign (null: all 1.0)
 * An event takes effect at the 32-sample block boundary nearest its offset
 * (a half block rounds down); one on the final boundary governs the next
 * call. Gains ramp linearly from wherever they are; ramps and gains carry
 * over between calls, so consecutive calls render one continuous signal.
 * An object between events keeps its last targets. With metadata_count 0
 * the metadata pointers are not read.
 *
 * Every argument and event is checked before anything changes; a failed
 * call leaves out and the renderer state untouched. Messages: "null PCM
 * pointer passed to vell_speaker_renderer_process", "sample_count must be a
 * multiple of 32", "metadata arrays are null while metadata_count is
 * nonzero", "metadata offset exceeds sample_count", "metadata offsets must
 * be nondecreasing", "region index is above 6", "object gain is not finite",
 * "Q15 object coordinate is above 32767". Never allocates.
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
 * room are installed.
 *
 *   vell_binaural_renderer* b = vell_binaural_renderer_create();
 *   vell_binaural_renderer_configure_kernels(b, ...);  // vellmix_host builds a set
 *   vell_binaural_renderer_configure_room(b, ...);     // all gains 0: dry
 *   per 512 frames: vell_binaural_renderer_process(b, objects, w, sends, 1.0, out);
 *
 * Hybrid bands 0..15 split filter-bank bands 0..2 (8 + 4 + 4 bands), hybrid
 * bands 16..76 are filter-bank bands 3..63 (band b centred near (b + 0.5) *
 * 375 Hz at 48 kHz). The output lags the input by the kernel set's latency
 * (961 frames with the host library's set); the engine does not compensate
 * it. The error text is emptied by reset and by each successful
 * configuration; a successful process leaves an earlier message in place.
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
 * Installs a kernel set (the same format serves the SOFA renderer); the
 * renderer keeps its own copy:
 *  - analysis_window, 640: element 10*i + j weights sample i of the block
 *    j slots old (j = 0 the current block);
 *  - hybrid_matrix, 2496 (1248 complex): complex (13*p + t)*16 + s, plane
 *    p = 2*band + part (band 0..2, part 0 real, 1 imaginary), tap t slots
 *    ago, hybrid band s;
 *  - entries, 4 int16 per entry (source hybrid band 0..76, source part,
 *    target filter-bank band 0..63, target part; part 0 real, other
 *    imaginary) with one weight each in weights, entry_count >= 1, applied
 *    in order: they fold the 77 hybrid bands back into 64 bands;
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
 * Installs the parametric room, run once per slot on hybrid bands 0..63
 * (bands 64..76, above about 19 kHz, get no room). The mono room input is
 * the objects weighted by their room sends, times 0.70710677. It passes an
 * allpass chain, then a four-line feedback delay network; the lines are
 * read once late and at each tap, and mapped to each ear per band and line.
 * All delays are in slots (64 samples).
 *  band_count       must be 64
 *  allpass_count    number of allpasses, 0 allowed (then the two arrays may
 *                   be null)
 *  allpass_delays   [allpass_count] slots, >= 1 (typically 1..20)
 *  allpass_coefficients [allpass_count] a of (a + z^-d) / (1 + a z^-d) per
 *                   band; |a| < 1 (checked: at |a| >= 1 the diffuser's
 *                   state grows without bound), typically 0.3..0.7
 *  room_delays      [4] slots of each line, at least one >= 1 (D = the
 *                   largest; a line of 0 acts as D); typically 5..60 slots,
 *                   mutually prime for a dense tail
 *  feedback_matrix  [16] row-major 4x4, F[k][m] = share of line m's output
 *                   fed into line k; an orthogonal matrix times a gain below
 *                   1 decays, 1 or more rings for ever. Not checked: the
 *                   room stays bounded for any delays when in every band j
 *                   the loop diag(line_gains[j]) * F has spectral norm
 *                   below 1 (at any frequency the lines then carry at most
 *                   the 2-norm of line_gains[j] / (1 - that norm) times the
 *                   diffused input); other loops may be
 *                   stable or grow, depending on the delays
 *  late_delay       slots (taken mod D) at which the late part is read
 *  line_gains       [256 complex] [band][line]: gain applied to everything
 *                   written into a line, per band; |g| < 1 sets the decay
 *                   (g^(48000 / (64 d)) per second for a line of d slots)
 *  late_gains       [256] real [band][line]: weight of the late read
 *  ear_gains        [512 complex] [ear][band][line]: line to ear mix, ear 0
 *                   left; all zero makes the room silent
 *  tap_count        number of early taps, 0 allowed (then the tap arrays
 *                   may be null)
 *  tap_delays       [tap_count] slots (mod D) after the write; 0 reads the
 *                   value written in the same slot
 *  tap_gains        [64 complex per tap] per band
 *  tap_matrices     [16 per tap] row-major 4x4 line mix of each tap
 * Messages, checked in this order: "invalid binaural room configuration"
 * (band_count or a null array), "binaural allpass delay must be positive",
 * "binaural room delay must be positive", "binaural allpass coefficient
 * must be below 1 in magnitude" (NaN too); "binaural renderer out of memory"
 * when the delay lines cannot be allocated. A failed call keeps the
 * previous room and all state. Success restarts all history and the room
 * state.
 */
VELL_API int32_t vell_binaural_renderer_configure_room(
    vell_binaural_renderer* h, uint32_t band_count, uint32_t allpass_count,
    const uint32_t* allpass_delays, const double* allpass_coefficients,
    const uint32_t* room_delays, const double* feedback_matrix, uint32_t late_delay,
    const double* line_gains, const double* late_gains, const double* ear_gains,
    uint32_t tap_count, const uint32_t* tap_delays, const double* tap_gains,
    const double* tap_matrices);

/**
 * Renders exactly 512 frames (8 slots):
 *  objects      512 frames of 16 interleaved samples (8192): object K of
 *               frame f at 16*f + K
 *  ear_weights  2464 complex (4928 doubles) [object][ear][hybrid band]:
 *               complex (2*K + e)*77 + b; ear 0 left. The head response of
 *               each object's direction per band, with the interaural delay
 *               as phase (vellmix_host derives them from a head-related
 *               field); held for the whole call, not interpolated
 *  room_sends   16 linear send gains into the room, one per object
 *  output_gain  finite linear gain of every output sample
 *  output       512 frames of 2 interleaved ears (1024), left first
 * Never allocates. The output lags the input by the latency of the kernel
 * set. Fails with "binaural renderer is not configured" (checked first), or
 * "invalid binaural process arguments" for a null array or a non-finite
 * output_gain; a failed call writes nothing.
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
 * hybrid band. Each source gets a direct path, six first-order wall
 * reflections (optional), distance and air attenuation, and feeds a late
 * reverberation. Needs a kernel set, a field and a room before it renders;
 * every successful configuration and reset restarts from silence, forgets
 * all sources (set them again) and empties the error text. Failures return
 * -1 and change nothing but the error text; "sofa binaural renderer out of
 * memory" reports an allocation that failed, the previous state stays usable.
 *
 *   vell_sofa_binaural* s = vell_sofa_binaural_create();
 *   configure_kernels, configure_field, configure_room (any order), then
 *   set_source for each source used, then
 *   per block (64..512 frames): n = vell_sofa_binaural_process(...) frames out;
 *   at the end: vell_sofa_binaural_finish(...) until the tail has died away.
 *
 * Latency: none at the output. The first 961 frames rendered after a reset
 * or configuration are withheld, so a run of 512-frame calls returns 0
 * frames, then 63, then 512 per call; output frame k is input frame k. After
 * the last input, 961 frames of it are still held; call finish with 961 or
 * more frames (in steps of 64, e.g. two calls of 512) to get them, and more
 * for the reflections and reverberation tail.
 */
typedef struct vell_sofa_binaural vell_sofa_binaural;

/** Creates an unconfigured renderer; null when memory is short. */
VELL_API vell_sofa_binaural* vell_sofa_binaural_create(void);

/** Frees the handle. Null is ignored. */
VELL_API void vell_sofa_binaural_destroy(vell_sofa_binaural* h);

/**
 * Returns to silence and forgets sources; keeps the configuration. The next
 * 961 rendered frames are withheld again. Returns 0, or -1 for a null handle.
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
 * Installs the head-related field:
 *  field_coefficients  11088 doubles: complex [coefficient 0..35][ear
 *                      0..1][band 0..76], ear 0 left; the ear's complex
 *                      response in a band is the sum of coefficient times
 *                      spherical harmonic of the direction
 *  delay_coefficients  72: [coefficient][ear], the ear's delay in samples
 *                      the same way (whole slots become a delay, the rest
 *                      a phase per band)
 *  delay_limits        4: ear 0 lowest, highest, ear 1 lowest, highest
 *                      delay in samples; evaluated delays are clamped into
 *                      them; finite, 0 <= lowest <= highest <= 16384
 *  band_frequencies    77: centre of each hybrid band in Hz (for the
 *                      fractional delay phase)
 *  reference_distance  metres (finite, > 0; 1.0 usual): distance at which a
 *                      wall reflection keeps its wall gain; reflections
 *                      scale by reference_distance / path length
 * Coefficient l*l + l + m is the real spherical harmonic of degree l 0..5,
 * order m -l..l (orthonormal, Condon-Shortley phase), with azimuth
 * atan2(-x, y) (0 ahead, positive to the left) and elevation from z, in the
 * listener frame of set_source. Fails with "invalid sofa binaural field
 * configuration" for a null array, a bad reference_distance or bad delay
 * limits. The delay rings grow with the highest delay limit and keep the
 * memory of the longest field the handle has held: only a field with a
 * higher limit than any before allocates (and can run out of memory).
 */
VELL_API int32_t vell_sofa_binaural_configure_field(vell_sofa_binaural* h,
                                                    const double* field_coefficients,
                                                    const double* delay_coefficients,
                                                    const double* delay_limits,
                                                    const double* band_frequencies,
                                                    double reference_distance);

/**
 * Installs the room (sensible values in brackets; the host library's
 * default room uses the first):
 *  room_size            [3] metres along x, y, z; walls at 0 and at the size
 *                       (6 x 5 x 3; 2..30 m per axis)
 *  listener_position    [3] metres from the low walls, inside the room
 *                       (3, 2.5, 1.5); the room x runs to the listener's
 *                       right, y ahead, z up, as source positions do
 *  wall_gains           [6] reflection gain of the walls x low, x high, y
 *                       low, y high, z low (floor), z high (ceiling)
 *                       (0.7 0.7 0.7 0.7 0.5 0.6; 0 = absorbing, 0..1)
 *  late_line_lengths    [4] samples of the four late lines (1433 1601 1867
 *                       2053; 500..5000, mutually prime), >= 1 when late
 *                       reverberation is on
 *  late_line_gains      [4] feedback gain of each line (0.79..0.82; below 1,
 *                       larger = longer reverberation)
 *  speed_of_sound       metres per second, > 0 (343.3)
 *  damping              one-pole lowpass coefficient in every late line,
 *                       0 <= damping < 1 (0.32; larger = darker tail)
 *  late_output_gain     gain of the late reverberation at the ears, any
 *                       value (0.22; 0 mutes it)
 *  allpass_lengths      [2] samples of the two diffusers ahead of the lines
 *                       (241 337), >= 1 when late reverberation is on
 *  allpass_coefficients [2] diffuser coefficients, |g| < 1 (0.6 0.55)
 *  reflections_enabled  non-zero: six first-order wall reflections per source
 *  late_reverberation_enabled  non-zero: the late reverberation runs
 * Fails with "invalid sofa binaural room configuration" for a null array,
 * speed_of_sound not > 0, damping outside [0, 1), or, with late
 * reverberation on, a line or allpass length of 0, or a late line gain or
 * diffuser coefficient not below 1 in magnitude (NaN included): those can
 * grow without bound. Within these ranges the late network stays bounded:
 * at any frequency its output is at most late_output_gain /
 * (1 - max |line gain|) times the send.
 */
VELL_API int32_t vell_sofa_binaural_configure_room(
    vell_sofa_binaural* h, const double* room_size, const double* listener_position,
    const double* wall_gains, const uint32_t* late_line_lengths, const double* late_line_gains,
    double speed_of_sound, double damping, double late_output_gain,
    const uint32_t* allpass_lengths, const double* allpass_coefficients,
    int32_t reflections_enabled, int32_t late_reverberation_enabled);

/**
 * Places source 0..15 (input channel j is source j) relative to the listener
 * and builds its direct path and, with reflections on, six wall reflections.
 *  position        [3] x right, y ahead, z up, in position units; (0, 0, 0)
 *                  counts as straight ahead at the minimum distance 0.1 m
 *  distance_scale  0..2, metres per position unit: 0 = 1.0 m, 1 = 2.19 m,
 *                  2 = 6.40 m. With 1 and 2 the direct sound falls with
 *                  distance d (metres) as 1 / sqrt(1 + 0.0131836 d^2); with 0
 *                  it does not (only reflections and reverberation change).
 *                  Also sets the reverberation send (0.06, 0.16, 0.28 times
 *                  clamp(sqrt(|position|), 0.25, 1.5) times gain times 1.4)
 *  gain            linear gain, any value
 *  active          0 silences the source (paths and send), non-zero plays it
 *  lfe             non-zero renders it as a low-frequency channel: no
 *                  direction, no room, lowpassed from 120 Hz to 180 Hz,
 *                  -3 dB in each ear
 *  smooth          non-zero, once output has started: the new paths fade in
 *                  over 8 slots (512 samples) and the reverberation send
 *                  ramps over 512 samples; 0 switches at once
 * Paths whose delay is not finite or does not fit the renderer's delay ring
 * (about 117 m of extra path) are left out. Position and gain are not
 * checked: a NaN or infinite component reaches the path gains and the
 * reverberation send, whose network then stays non-finite until a reset;
 * check them first where they come from outside. Errors: "sofa binaural renderer
 * is not configured", then "invalid sofa binaural source update" (null
 * position, distance_scale above 2 or source above 15). Takes effect from
 * the next process call's first slot. Never allocates (the paths go to
 * room the handle holds from create on), so sources may be moved on the
 * audio thread between process calls.
 */
VELL_API int32_t vell_sofa_binaural_set_source(vell_sofa_binaural* h, uint32_t source,
                                               const double* position, uint32_t distance_scale,
                                               double gain, uint32_t active, uint32_t lfe,
                                               uint32_t smooth);

/**
 * Renders sample_count (64..512, a multiple of 64) frames of 16 interleaved
 * doubles (source j of frame f at 16*f + j; null input renders silence) and
 * writes stereo frames (left, right) times gain into output, which needs
 * room for sample_count frames. The first 961 rendered frames after a
 * reset or configuration are withheld, so early calls write fewer frames
 * (all later ones write sample_count). Returns the number of frames
 * written, or -1 ("sofa binaural renderer is not configured", then "sofa
 * binaural process requires 64-sample alignment" for a bad count or null
 * output). Never allocates.
 */
VELL_API int32_t vell_sofa_binaural_process(vell_sofa_binaural* h, const double* input,
                                            uint32_t sample_count, double* output, double gain);

/**
 * Renders sample_count (64..512, a multiple of 64) frames of silence with
 * gain 1 to drain the tails, exactly as process with null input; capacity
 * (frames output can take) must be at least sample_count. Returns the
 * frames written, or -1 ("invalid sofa binaural finish request" for a bad
 * count, null output or small capacity). Call it until the withheld 961
 * frames and as much of the reverberation as wanted have come out. Never
 * allocates.
 */
VELL_API int32_t vell_sofa_binaural_finish(vell_sofa_binaural* h, uint32_t sample_count,
                                           double* output, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VELLMIX_CORE_H */
