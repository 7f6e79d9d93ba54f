/*
 * WAV files of G.711 u-law audio (WAVE_FORMAT_MULAW, mono, 8 bits a sample): the
 * recorded bytes unchanged after a 58-byte header (RIFF, an 18-byte fmt chunk, fact,
 * data). Shared by psaudio and kcaprecord; plain C, for both.
 */
#ifndef KCAP_MULAW_WAV_H
#define KCAP_MULAW_WAV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MULAW_WAV_HEADER_SIZE 58u
/* The most audio bytes one file holds: the RIFF size field is 32 bits. */
#define MULAW_WAV_MAX_BYTES (UINT32_MAX - MULAW_WAV_HEADER_SIZE)

/* The header of a file holding bytes samples at rate samples a second. */
void mulawWavHeader(uint8_t header[MULAW_WAV_HEADER_SIZE], uint32_t rate, uint32_t bytes);

/* A WAV file being written on a stream opened for writing and positioned at its start. */
typedef struct MulawWav {
  FILE* file;
  uint32_t rate;
  uint64_t bytes; /* audio bytes written so far */
} MulawWav;

/* Writes a header for no audio yet. 0, or -1 with errno set. */
int mulawWavBegin(MulawWav* wav, FILE* file, uint32_t rate);
/* Appends audio bytes. 0, or -1 with errno set (EFBIG: more than one file holds; nothing
 * of it written). */
int mulawWavWrite(MulawWav* wav, const void* data, size_t size);
/* Pads the data to an even length, writes the final header and flushes the stream; the
 * stream stays open and the caller closes it. 0, or -1 with errno set. */
int mulawWavEnd(MulawWav* wav);

#ifdef __cplusplus
}
#endif

#endif
