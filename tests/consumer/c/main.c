/* Out-of-tree C consumer, built through pkg-config against an installed
 * vellmix_core: renders a centred object and the LFE onto 5.1. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vellmix_core.h>

/* A multiple of 32, which the process call requires; the call with 31 frames below shows what
   happens otherwise. */
#define FRAMES 256
#define LAYOUT 0xFu /* 5.1: L R C LFE Ls Rs */

static int fail(const char* what) {
  fprintf(stderr, "c consumer: %s\n", what);
  return 1;
}

int main(void) {
  static float pcm[FRAMES * 16];
  static double out[FRAMES * 6];
  const int32_t channels = vell_speaker_layout_channel_count(LAYOUT);
  uint32_t offset = 0, ramp = 0;
  uint16_t coordinates[45];
  vell_speaker_renderer* r;
  double energy[6] = {0};
  int i, c;

  if (vell_abi_version() != VELL_VERSION_MAJOR) return fail("abi version differs from the header");
  /* The compared 19 characters include the space after "abi=1", so a build reporting abi=10 would
     not match. */
  if (strncmp(vell_build_info(), "vellmix-core abi=1 ", 19) != 0) return fail("build info");
  if (channels != 6) return fail("5.1 should have 6 channels");

  /* Object 0 at the front centre, the others silent; LFE a ramp. */
  memset(coordinates, 0, sizeof coordinates);
  coordinates[0] = 16384;
  for (i = 0; i < FRAMES; ++i) {
    /* Input channel 0 holds the LFE, so object 0 sits in channel 1. Each i / 256 is exact in a
       float, which lets the check below compare with != instead of a tolerance. */
    pcm[16 * i + 0] = (float)i / FRAMES;
    pcm[16 * i + 1] = (float)sin(0.05 * i);
  }
  r = vell_speaker_renderer_create(LAYOUT);
  if (!r) return fail("create failed");
  if (vell_speaker_renderer_process(r, pcm, FRAMES, 1, &offset, &ramp, coordinates, NULL, NULL,
                                    NULL, out) != 0) {
    fprintf(stderr, "c consumer: process: %s\n", vell_speaker_renderer_last_error(r));
    return 1;
  }
  /* The failing call gets the same out buffer that the checks below read, so they also need it to
     leave the rendered frames alone. The message has to be read before the handle is destroyed. */
  if (vell_speaker_renderer_process(r, pcm, 31, 0, NULL, NULL, NULL, NULL, NULL, NULL, out) != -1 ||
      strcmp(vell_speaker_renderer_last_error(r), "") == 0)
    return fail("a count that is not a multiple of 32 must fail with a message");
  vell_speaker_renderer_destroy(r);

  for (i = 0; i < FRAMES; ++i) {
    if (out[6 * i + 3] != (double)pcm[16 * i]) return fail("LFE is not passed through on channel 3");
    for (c = 0; c < 6; ++c) energy[c] += out[6 * i + c] * out[6 * i + c];
  }
  /* Written as a negated comparison so that a NaN energy fails too. */
  if (!(energy[2] > 1.0)) return fail("the centre channel carries no signal");
  /* Channel 2 is the centre and channel 3 carries the ramp, so both are skipped; the other four
     must stay 60 dB below the centre. */
  for (c = 0; c < 6; ++c)
    if (c != 2 && c != 3 && energy[c] > 1e-6 * energy[2]) return fail("a centred object leaks");
  printf("c consumer: vellmix_core %d.%d.%d, centre energy %.3f\n", VELL_VERSION_MAJOR,
         VELL_VERSION_MINOR, VELL_VERSION_PATCH, energy[2]);
  return 0;
}
