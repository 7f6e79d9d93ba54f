/*
 * Writes u-law audio to a seekable stdio stream as a WAV file. mulawWavBegin puts down a header
 * with zero sizes, mulawWavWrite appends data and adds up its length, and mulawWavEnd goes back to
 * fill in the real sizes. They must run in that order on one MulawWav, which carries the stream,
 * rate and count between them.
 */
#include "mulaw_wav.h"

#include <errno.h>
#include <string.h>

static void put16(uint8_t* at, uint32_t v)
{
  at[0] = (uint8_t)v;
  at[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t* at, uint32_t v)
{
  put16(at, v);
  put16(at + 2, v >> 16);
}

void mulawWavHeader(uint8_t h[MULAW_WAV_HEADER_SIZE], uint32_t rate, uint32_t bytes)
{
  memcpy(h, "RIFF", 4);
  /* Odd data gets a pad byte that counts here but not in the data size: 3 bytes give 50 + 3 + 1 =
     54. */
  put32(h + 4, MULAW_WAV_HEADER_SIZE - 8 + bytes + (bytes & 1));
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 18);
  put16(h + 20, 7); /* WAVE_FORMAT_MULAW */
  put16(h + 22, 1); /* mono */
  put32(h + 24, rate);
  put32(h + 28, rate); /* bytes per second */
  put16(h + 32, 1);    /* block align */
  put16(h + 34, 8);    /* bits per sample */
  put16(h + 36, 0);    /* no extra format bytes */
  memcpy(h + 38, "fact", 4);
  put32(h + 42, 4);
  put32(h + 46, bytes); /* samples */
  memcpy(h + 50, "data", 4);
  put32(h + 54, bytes);
}

static int writeAll(FILE* file, const void* data, size_t size)
{
  /* Cleared so that an older errno is not reported for this write. */
  errno = 0;
  if (fwrite(data, 1, size, file) == size)
    return 0;
  if (errno == 0)
    errno = EIO;
  return -1;
}

int mulawWavBegin(MulawWav* wav, FILE* file, uint32_t rate)
{
  uint8_t header[MULAW_WAV_HEADER_SIZE];
  wav->file = file;
  wav->rate = rate;
  wav->bytes = 0;
  mulawWavHeader(header, rate, 0);
  return writeAll(file, header, sizeof header);
}

int mulawWavWrite(MulawWav* wav, const void* data, size_t size)
{
  /* Testing size by itself first keeps the sum from wrapping. */
  if (size > MULAW_WAV_MAX_BYTES || wav->bytes + size > MULAW_WAV_MAX_BYTES) {
    errno = EFBIG;
    return -1;
  }
  if (writeAll(wav->file, data, size) != 0)
    return -1;
  wav->bytes += size;
  return 0;
}

int mulawWavEnd(MulawWav* wav)
{
  uint8_t header[MULAW_WAV_HEADER_SIZE];
  const uint8_t pad = 0;
  const uint32_t bytes = (uint32_t)wav->bytes;
  if ((bytes & 1) != 0 && writeAll(wav->file, &pad, 1) != 0)
    return -1;
  mulawWavHeader(header, wav->rate, bytes);
  errno = 0;
  if (fseek(wav->file, 0, SEEK_SET) != 0 || writeAll(wav->file, header, sizeof header) != 0 ||
      fseek(wav->file, 0, SEEK_END) != 0 || fflush(wav->file) != 0) {
    if (errno == 0)
      errno = EIO;
    return -1;
  }
  return 0;
}
