/*
 * kcaprecord: a recorder written against kcap_sdk.h alone and linked only to
 * libkcap_sdk.so. It opens the library, sets up and starts the chosen
 * channels of every board, writes what arrives to files, prints every event,
 * and after the given time stops the streams and closes the library.
 *
 * Run "kcaprecord -h" for its options and the files it writes.
 */
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "kcap_sdk.h"
#include "wav/mulaw_wav.h"

/* Sets up the channels, starts them and then mostly sleeps; the recording itself happens in
   onNotify, which the library calls. It sorts notifications into frames, audio and events, and the
   handlers write files and update g_ch and the counters, all under g_lock. main takes that lock
   just for short updates of its own and never across a library call. After the streams are stopped
   and the library is closed, main reads g_ch without the lock, closes the files, writes the
   preview pictures and prints the totals. The order stop, Close, finish files matters, since a
   late callback could otherwise use a closed file. */
#define MAX_BOARDS 8
#define MAX_CHANNELS 32 /* of one board */
/* Together with the stride limit of twice this value it bounds one raw picture: 8192 * 4096 luma
   bytes plus 8192 * 2048 chroma bytes, 50331648 in all. */
#define MAX_PICTURE 4096 /* width or height of a raw picture we accept */
#define AUDIO_RATE 8000  /* samples a second of the audio asked for */

/* One encoded stream of a channel. The frame handlers fill it; enabled belongs to main alone,
   which sets it after a successful start. */
typedef struct Stream {
  int enabled;
  FILE* file; /* H.264 of this stream, opened at its first key frame */
  /* Set only for H.264. It is emptied again when the open fails, so the final report names no file
     that was never created. */
  char path[512];
  /* Counts frames that arrived with data, including those not written. drops adds up the figure
     each frame carries. */
  unsigned long frames, bytes, drops;
  unsigned long written;  /* H.264 frames or JPEG files written whole */
  unsigned long pictures; /* JPEG files tried: the number of the last one */
  unsigned long failures; /* failed opens, writes and closes of its files */
  unsigned long skipped;  /* H.264 frames before the first key frame */
  /* Taken from the latest frame, for the final report. */
  uint32_t lastCodec, width, height;
} Stream;

/* One channel's audio, as a WAV file opened at its first buffer. */
typedef struct Audio {
  int enabled;
  FILE* file;
  MulawWav wav;
  /* Also records that an open was tried: a NULL file with a path set means that it failed, and
     onAudio does not try again. */
  char path[512];
  unsigned long buffers, drops, failures;
} Audio;

/* s[0] is the main stream and s[1] the second one. The raw picture exists once per channel, not
   per stream. */
typedef struct Channel {
  Stream s[2];
  Audio audio;
  uint8_t* raw; /* the last raw picture (NV12) */
  /* Bytes allocated at raw. It only grows, so it may be larger than the last picture needs. */
  size_t rawCapacity;
  uint32_t rawWidth, rawHeight, rawStride;
  unsigned long rawFrames;
} Channel;

/* Guards g_ch, the counters and the order of printed lines while callbacks can run. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static Channel g_ch[MAX_BOARDS][MAX_CHANNELS];
/* Set while the command line is read, before the callback is registered, and only read after that.
   At most 399 characters fit, which leaves room in the 512-byte paths for the longest file name
   added to it. */
static char g_dir[400] = "kcaprecord";
static int g_verbose;
static unsigned long g_odd;    /* records that were not used (odd size, index or data) */
static unsigned long g_events; /* notifications other than frames */
static unsigned long g_fileFailures; /* failed opens, writes and closes of files */
/* volatile sig_atomic_t is the type the C standard lets a signal handler write. */
static volatile sig_atomic_t g_interrupted;

static void usage(FILE* to)
{
  fprintf(to,
          "usage: kcaprecord [-o DIR] [-s SECONDS] [-c CHANNELS] [-v]\n"
          "\n"
          "Records the channels of every board for a while: the main stream as H.264 4CIF on\n"
          "every channel; the second stream as MJPEG CIF on even channels and as raw CIF preview\n"
          "pictures on odd ones; each channel's audio as G.711 u-law at 8000 Hz. Every event is\n"
          "printed as it arrives. The exit status is 0 when streams ran and every file was written\n"
          "whole, 1 otherwise, 2 for a bad command line.\n"
          "\n"
          "  -o DIR       where the files go (a folder, created; default ./kcaprecord)\n"
          "  -s SECONDS   how long to record (default 10); Ctrl-C stops earlier\n"
          "  -c CHANNELS  channels of each board, e.g. 0,7 or 0-3,17 (default: all of them)\n"
          "  -v           one line per frame received\n"
          "\n"
          "Files (board B, channel CC):\n"
          "  bB_chCC_main.h264            the main stream, H.264 Annex B from its first key frame\n"
          "                               (ffplay or vlc play it; ffprobe reads it)\n"
          "  bB_chCC_sub_NNNNNN.jpg       every MJPEG picture of the second stream, numbered from 1\n"
          "  bB_chCC_preview.ppm          the last raw preview picture, as a colour PPM image\n"
          "                               (any image viewer opens it)\n"
          "  bB_chCC_audio.wav            the channel's audio, G.711 u-law 8000 Hz mono, the bytes\n"
          "                               as the board delivered them (ffplay, mpv, vlc or sox play it)\n");
}

static void sleepMs(long ms)
{
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  /* The nanosecond part must stay below one second, hence the split: 1500 ms becomes 1 s and
     500000000 ns. */
  ts.tv_nsec = (ms % 1000) * 1000000L;
  /* nanosleep stores the time left in ts, so a sleep broken by an unrelated signal goes on with
     the remainder. Once g_interrupted is set, a broken sleep ends early. */
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_interrupted) {
  }
}

static void onSignal(int sig)
{
  (void)sig;
  /* Only the flag is set, because little else may be done in a handler. The loop in main sees it
     within about 100 ms. */
  g_interrupted = 1;
}

static const char* codecName(uint32_t codec)
{
  switch (codec) {
    case kCAPVideoCodec_H264: return "H264";
    case kCAPVideoCodec_MJPEG: return "MJPEG";
    case kCAPVideoCodec_RAW: return "RAW";
    default: return "?";
  }
}

/* An unlisted type gives "UNKNOWN"; the branch of onEvent for short payloads prints the number
   too, so it can still be identified. */
static const char* typeName(int32_t type)
{
  switch (type) {
    case kCAPCallback_ENC_STREAM: return "ENC_STREAM";
    case kCAPCallback_AUD_STREAM: return "AUD_STREAM";
    case kCAPCallback_TEMPERATURE: return "TEMPERATURE";
    case kCAPCallback_FANSPEED: return "FANSPEED";
    case kCAPCallback_VOLTAGE: return "VOLTAGE";
    case kCAPCallback_BUTTON: return "BUTTON";
    case kCAPCallback_WATCHDOG: return "WATCHDOG";
    case kCAPCallback_FIRMWARE: return "FIRMWARE";
    case kCAPCallback_TAMPER: return "TAMPER";
    case kCAPCallback_MOTION: return "MOTION";
    case kCAPCallback_INTEGRITY: return "INTEGRITY";
    case kCAPCallback_BOARDINIT: return "BOARDINIT";
    default: return "UNKNOWN";
  }
}

static const char* integrityName(uint32_t integrity)
{
  switch (integrity) {
    case kCAPIntegrity_VIDEOLOSS: return "VIDEOLOSS";
    case kCAPIntegrity_VIDEODROP: return "VIDEODROP";
    case kCAPIntegrity_VIDEOSTALL: return "VIDEOSTALL";
    case kCAPIntegrity_AUDIOLOSS: return "AUDIOLOSS";
    case kCAPIntegrity_AUDIODROP: return "AUDIODROP";
    case kCAPIntegrity_AUDIOSTALL: return "AUDIOSTALL";
    default: return "?";
  }
}

/* All under g_lock. */
static void oddRecord(const char* what, uint32_t board, uint32_t channel, uint32_t stream)
{
  /* Counts and prints each odd record, unlike fileFailure, which prints only the first of its
     owner. Odd records do not change the exit status. */
  ++g_odd;
  printf("odd record board=%u channel=%u stream=%u: %s\n", board, channel, stream, what);
}

/* All under g_lock. A failed open, write or close of one of a stream's files: counted,
 * and said once per stream. */
static void fileFailure(unsigned long* failures, const char* what, const char* path, int error)
{
  ++g_fileFailures;
  /* The old value is tested: three failures of one stream print one line, yet add 3 to both
     counters. */
  if ((*failures)++ == 0)
    printf("error: %s %s: %s\n", what, path, strerror(error));
}

/* Appends one frame to the stream's file, opening the file when needed. A failed open leaves file
   NULL, so the next key frame tries again and the frames in between count as skipped. */
static void writeH264(uint32_t board, uint32_t channel, Stream* s, const kCAPVideoFrameInfo_t* f)
{
  if (s->file == NULL) {
    /* Other frames refer to earlier pictures, which a decoder starting at the top of the file
       would not have. */
    if (f->frameType != kCAPFrameType_Iframe) {
      ++s->skipped; /* a file starts at a key frame */
      return;
    }
    snprintf(s->path, sizeof s->path, "%s/b%u_ch%02u_%s.h264", g_dir, board, channel,
             f->stream == 0 ? "main" : "sub");
    s->file = fopen(s->path, "wb");
    if (s->file == NULL) {
      fileFailure(&s->failures, "cannot write", s->path, errno);
      s->path[0] = '\0';
      return;
    }
  }
  /* Cleared first, so that a short write does not report the error of some earlier call. If fwrite
     sets none, EIO stands in. */
  errno = 0;
  if (fwrite(f->data, 1, f->dataSize, s->file) != f->dataSize)
    fileFailure(&s->failures, "writing", s->path, errno != 0 ? errno : EIO);
  else
    ++s->written;
}

static void writeJpeg(uint32_t board, uint32_t channel, Stream* s, const kCAPVideoFrameInfo_t* f)
{
  char path[512];
  FILE* out;
  int written;
  /* Raised before the open, so a failed picture leaves a gap in the numbers. With three tried and
     the second failed, the files end in 000001 and 000003 and written is 2. */
  ++s->pictures;
  snprintf(path, sizeof path, "%s/b%u_ch%02u_%s_%06lu.jpg", g_dir, board, channel, f->stream == 0 ? "main" : "sub",
           s->pictures);
  out = fopen(path, "wb");
  if (out == NULL) {
    fileFailure(&s->failures, "cannot write", path, errno);
    return;
  }
  errno = 0;
  written = fwrite(f->data, 1, f->dataSize, out) == f->dataSize;
  /* fclose flushes what stdio still buffers, so a full disk may show up only here. The picture
     counts as written only if this works as well. */
  if (fclose(out) != 0)
    written = 0;
  if (written)
    ++s->written;
  else
    fileFailure(&s->failures, "writing", path, errno != 0 ? errno : EIO);
}

static void keepRaw(uint32_t board, uint32_t channel, Channel* c, const kCAPVideoFrameInfo_t* f)
{
  /* NV12 size: a full luma plane, then a plane of interleaved U and V with half as many rows,
     rounded up. A 352x288 picture with stride 352 needs 101376 + 50688 = 152064 bytes; a height of
     5 has 3 chroma rows. */
  const size_t need = (size_t)f->stride * f->height + (size_t)f->stride * ((f->height + 1) / 2);
  /* writePpm later indexes the copy by width, height and stride without further tests, so it
     relies on these limits. A stride below the width would let rows run into each other. */
  if (f->width == 0 || f->height == 0 || f->width > MAX_PICTURE || f->height > MAX_PICTURE ||
      f->stride < f->width || f->stride > 2 * MAX_PICTURE || f->dataSize < need) {
    char what[128];
    snprintf(what, sizeof what, "raw %ux%u stride %u with %u bytes", f->width, f->height, f->stride, f->dataSize);
    oddRecord(what, board, channel, f->stream);
    return;
  }
  if (c->rawCapacity < need) {
    /* Kept in a variable of its own: if realloc fails, the old buffer and the sizes stored with it
       still describe the previous picture. */
    uint8_t* grown = (uint8_t*)realloc(c->raw, need);
    if (grown == NULL) {
      oddRecord("no memory for a raw picture", board, channel, f->stream);
      return;
    }
    c->raw = grown;
    c->rawCapacity = need;
  }
  /* Copied, because the picture is turned into a file only after the library has been closed. */
  memcpy(c->raw, f->data, need);
  c->rawWidth = f->width;
  c->rawHeight = f->height;
  c->rawStride = f->stride;
  ++c->rawFrames;
}

static void onFrame(uint32_t board, const kCAPCallbackInfo_t* info)
{
  const kCAPVideoFrameInfo_t* f = (const kCAPVideoFrameInfo_t*)info->payload;
  Stream* s;
  /* Must come before any field of f is read. A larger payload is accepted, a shorter one is not. */
  if (info->payload == NULL || info->payloadSize < sizeof(kCAPVideoFrameInfo_t)) {
    oddRecord("frame notification too short", board, 0, 0);
    return;
  }
  /* These numbers index g_ch just below, so a value outside the arrays must stop here. */
  if (board >= MAX_BOARDS || f->channel >= MAX_CHANNELS || f->stream > 1) {
    oddRecord("no such channel or stream", board, f->channel, f->stream);
    return;
  }
  if (g_verbose)
    printf("frame board=%u channel=%u stream=%u seq=%u drops=%u loss=%u codec=%s type=%u size=%ux%u stride=%u "
           "bytes=%u time=%" PRId64 ".%03d\n",
           board, f->channel, f->stream, f->sequence, f->drops, f->loss, codecName(f->codec), f->frameType,
           f->width, f->height, f->stride, f->dataSize, f->timeStamp.seconds, (int)f->timeStamp.milliseconds);
  if (f->dataSize == 0 || f->data == NULL) {
    oddRecord("frame without data", board, f->channel, f->stream);
    return;
  }
  s = &g_ch[board][f->channel].s[f->stream];
  /* Counted before the frame is written, so the totals show what arrived even when the file fails. */
  ++s->frames;
  s->bytes += f->dataSize;
  s->drops += f->drops;
  s->lastCodec = f->codec;
  s->width = f->width;
  s->height = f->height;
  /* Chosen by the codec the frame itself names, not by what main asked for on that stream. */
  switch (f->codec) {
    case kCAPVideoCodec_H264: writeH264(board, f->channel, s, f); break;
    case kCAPVideoCodec_MJPEG: writeJpeg(board, f->channel, s, f); break;
    case kCAPVideoCodec_RAW: keepRaw(board, f->channel, &g_ch[board][f->channel], f); break;
    default: oddRecord("unknown codec", board, f->channel, f->stream); break;
  }
}

/* Goes through the same order of checks as onFrame: payload size, index, data. The codec test
   follows, because the WAV file is made for u-law bytes only. */
static void onAudio(uint32_t board, const kCAPCallbackInfo_t* info)
{
  const kCAPAudioFrameInfo_t* a = (const kCAPAudioFrameInfo_t*)info->payload;
  Audio* au;
  if (info->payload == NULL || info->payloadSize < sizeof(kCAPAudioFrameInfo_t)) {
    oddRecord("audio notification too short", board, 0, 0);
    return;
  }
  if (board >= MAX_BOARDS || a->channel >= MAX_CHANNELS) {
    oddRecord("no such audio channel", board, a->channel, 0);
    return;
  }
  if (g_verbose)
    printf("audio board=%u channel=%u seq=%u drops=%u loss=%u codec=%u bytes=%u time=%" PRId64 ".%03d\n", board,
           a->channel, a->sequence, a->drops, a->loss, a->codec, a->dataSize, a->timeStamp.seconds,
           (int)a->timeStamp.milliseconds);
  if (a->dataSize == 0 || a->data == NULL) {
    oddRecord("audio without data", board, a->channel, 0);
    return;
  }
  if (a->codec != kCAPAudioCodec_G711u) {
    oddRecord("audio of another codec than G.711 u-law", board, a->channel, 0);
    return;
  }
  au = &g_ch[board][a->channel].audio;
  /* Counted even when the channel's file could not be opened. */
  ++au->buffers;
  au->drops += a->drops;
  if (au->file == NULL) {
    if (au->path[0] != '\0')
      return; /* its file failed */
    /* Filled before the open and left in place if it fails. That stops later buffers from
       retrying, unlike H.264; a late start would leave a hole at the beginning of the audio. */
    snprintf(au->path, sizeof au->path, "%s/b%u_ch%02u_audio.wav", g_dir, board, a->channel);
    au->file = fopen(au->path, "wb");
    if (au->file == NULL) {
      fileFailure(&au->failures, "cannot write", au->path, errno);
      return;
    }
    if (mulawWavBegin(&au->wav, au->file, AUDIO_RATE) != 0) {
      fileFailure(&au->failures, "writing", au->path, errno);
      return;
    }
  }
  if (mulawWavWrite(&au->wav, a->data, a->dataSize) != 0)
    fileFailure(&au->failures, "writing", au->path, errno);
}

static void onEvent(const kCAPCallbackInfo_t* info)
{
  const kCAPEventInfo_t* e = (const kCAPEventInfo_t*)info->payload;
  ++g_events;
  /* Without a complete event only the header's own fields are printed, since nothing in e may be
     read. */
  if (e == NULL || info->payloadSize < sizeof(kCAPEventInfo_t)) {
    printf("event board=%u %s (type 0x%x, %u bytes of payload)\n", info->boardIndex, typeName(info->type),
           (unsigned)info->type, info->payloadSize);
    return;
  }
  /* Has its own form, because here the integrity field says what happened and the type alone would
     not. */
  if (info->type == kCAPCallback_INTEGRITY)
    printf("event board=%u INTEGRITY %s channel=%u state=%u value=%d cpu=%u\n", info->boardIndex,
           integrityName(e->integrity), e->channel, e->state, e->value, e->cpu);
  else
    printf("event board=%u %s channel=%u state=%u value=%d value2=%" PRIu64 " cpu=%u\n", info->boardIndex,
           typeName(info->type), e->channel, e->state, e->value, e->value2, e->cpu);
}

static void onNotify(kCAPCallbackInfo_t* info)
{
  if (info == NULL)
    return;
  /* Held for the whole notification, so the handlers need no locking of their own and their lines
     do not mix. A thread that called the library with this lock held could deadlock with a
     callback waiting for it. */
  pthread_mutex_lock(&g_lock);
  if (info->type == kCAPCallback_ENC_STREAM)
    onFrame(info->boardIndex, info);
  else if (info->type == kCAPCallback_AUD_STREAM)
    onAudio(info->boardIndex, info);
  else
    onEvent(info);
  /* Makes each line appear at once when the output goes to a pipe or a file. */
  fflush(stdout);
  pthread_mutex_unlock(&g_lock);
}

/* "0,7" or "0-3,17": sets wanted[c] for each channel named; 0 when the list is not valid. */
static int parseChannels(const char* text, int wanted[MAX_CHANNELS])
{
  /* Marks channels while reading, so a list refused halfway has already set some; the caller exits
     in that case. "0-3,17" sets 0 to 3 in the first round and 17 in the second. An empty text is
     valid and names none. */
  const char* p = text;
  while (*p != '\0') {
    char* end;
    unsigned long first, last;
    /* strtoul itself would accept leading blanks and a sign, so the first character must be a
       digit. The same holds after the dash. */
    if (*p < '0' || *p > '9')
      return 0;
    first = strtoul(p, &end, 10);
    last = first;
    if (*end == '-') {
      if (end[1] < '0' || end[1] > '9')
        return 0;
      last = strtoul(end + 1, &end, 10);
    }
    /* Testing last is enough, as first is not above it. A number too large for strtoul comes back
       as ULONG_MAX and is refused here too. */
    if (first > last || last >= MAX_CHANNELS)
      return 0;
    for (; first <= last; ++first)
      wanted[first] = 1;
    /* A comma is passed over only when something follows, so "0," is refused; in "0,,7" the second
       comma fails the digit test of the next round. */
    if (*end == ',' && end[1] != '\0')
      ++end;
    else if (*end != '\0')
      return 0;
    p = end;
  }
  return 1;
}

static int makeDirs(const char* path)
{
  char buffer[sizeof g_dir];
  size_t i;
  snprintf(buffer, sizeof buffer, "%s", path);
  /* Creates each parent in turn: for "a/b/c" it makes "a", then "a/b", and the full path after the
     loop. Starting at 1 keeps the leading slash of an absolute path from being cut to an empty
     name. */
  for (i = 1; buffer[i] != '\0'; ++i) {
    if (buffer[i] != '/')
      continue;
    buffer[i] = '\0';
    if (mkdir(buffer, 0755) != 0 && errno != EEXIST)
      return -1;
    buffer[i] = '/';
  }
  if (mkdir(buffer, 0755) != 0 && errno != EEXIST)
    return -1;
  /* Something of that name that is not a folder. */
  {
    struct stat st;
    /* mkdir reports EEXIST for a plain file as well, so the type is checked at the end. errno is
       set by hand, because the caller prints it. */
    if (stat(buffer, &st) != 0)
      return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  return 0;
}

/* Sets one stream's codec and resolution on top of what the board holds. */
static int setStream(uint32_t board, uint32_t channel, uint32_t stream, uint32_t codec, uint32_t resolution,
                     uint32_t* frameRate)
{
  kCAPStreamId_t id;
  VideoEncoderParams_t p;
  kCAPStatus_t r;
  id.channel = channel;
  id.stream = stream;
  memset(&p, 0, sizeof p);
  /* Read first and then changed, so settings such as the frame rate stay as the board has them;
     only codec and resolution are replaced. */
  r = kCAP_VideoEncoder_GetChannelParams(board, id, &p);
  if (r == 0) {
    p.codec = codec;
    p.resolution = resolution;
    r = kCAP_VideoEncoder_SetChannelParams(board, id, &p);
  }
  if (r != 0) {
    printf("board %u channel %u stream %u: setting %s failed: %u (%s)\n", board, channel, stream, codecName(codec),
           r, kCAP_Utility_StatusAsString(r));
    return -1;
  }
  *frameRate = p.frameRate;
  return 0;
}

/* Starts or stops, as enable says, and prints its own error, so callers need only the result. To
   be called without g_lock. */
static int startStream(uint32_t board, uint32_t channel, uint32_t stream, bool enable)
{
  kCAPStreamId_t id;
  kCAPStatus_t r;
  id.channel = channel;
  id.stream = stream;
  r = kCAP_VideoEncoder_Start(board, id, enable);
  if (r != 0) {
    printf("board %u channel %u stream %u: %s failed: %u (%s)\n", board, channel, stream,
           enable ? "start" : "stop", r, kCAP_Utility_StatusAsString(r));
    return -1;
  }
  return 0;
}

/* One channel's audio as G.711 u-law, 1024 samples a buffer. */
static int startAudio(uint32_t board, uint32_t channel, bool enable)
{
  kCAPAudioEncoderParams_t p;
  kCAPStatus_t r = 0;
  memset(&p, 0, sizeof p);
  p.codec = kCAPAudioCodec_G711u;
  /* At 8000 samples a second this is one buffer every 0.128 s. */
  p.samplesPerBuffer = 1024;
  p.bitrate = kCAPAudioBitRate_32Kbps;
  /* A stop sends no parameters: r is still 0 from its declaration and control goes straight to the
     Start call with enable false. */
  if (enable)
    r = kCAP_AudioEncoder_SetChannelParams(board, channel, &p);
  if (r == 0)
    r = kCAP_AudioEncoder_Start(board, channel, enable);
  if (r != 0) {
    printf("board %u audio channel %u: %s failed: %u (%s)\n", board, channel, enable ? "start" : "stop", r,
           kCAP_Utility_StatusAsString(r));
    return -1;
  }
  return 0;
}

/* BT.601 studio range NV12 to RGB, as a binary PPM. */
static int writePpm(const char* path, const Channel* c)
{
  /* Relies on the checks in keepRaw: raw holds the complete picture and the stride is not below
     the width. On failure errno is left for the caller's message. */
  uint32_t x, y;
  uint8_t* line;
  FILE* out = fopen(path, "wb");
  if (out == NULL)
    return -1;
  line = (uint8_t*)malloc((size_t)c->rawWidth * 3);
  if (line == NULL) {
    fclose(out);
    return -1;
  }
  errno = 0;
  fprintf(out, "P6\n%u %u\n255\n", c->rawWidth, c->rawHeight);
  for (y = 0; y < c->rawHeight; ++y) {
    const uint8_t* luma = c->raw + (size_t)y * c->rawStride;
    /* Chroma begins after rawHeight rows of stride bytes, and two picture lines share one of its
       rows, hence y / 2. */
    const uint8_t* uv = c->raw + (size_t)c->rawStride * c->rawHeight + (size_t)(y / 2) * c->rawStride;
    for (x = 0; x < c->rawWidth; ++x) {
      /* Fixed-point arithmetic scaled by 256: the factors are whole numbers and the shift below
         divides by 256, with 128 added for rounding. With neutral chroma, luma 16 gives 0, and
         luma 235 gives (298 * 219 + 128) >> 8 = 255. */
      const int l = 298 * ((int)luma[x] - 16);
      /* Two neighbouring pixels share one pair, U at the even offset and V at the odd one: x = 2
         and x = 3 both use uv[2] and uv[3]. */
      const int u = (int)uv[x & ~1u] - 128;
      /* With an odd width the last pixel's V would lie outside the row: at width 5, x = 4 would
         need uv[5]. Neutral chroma is used instead, since in the last row that byte may be past
         the buffer. */
      const int v = (x | 1u) < c->rawWidth ? (int)uv[x | 1u] - 128 : 0;
      int rgb[3];
      int k;
      rgb[0] = (l + 409 * v + 128) >> 8;
      rgb[1] = (l - 100 * u - 208 * v + 128) >> 8;
      rgb[2] = (l + 516 * u + 128) >> 8;
      /* Clamped, because values leave the byte range: luma 255 with neutral chroma gives 278 and
         is stored as 255. */
      for (k = 0; k < 3; ++k)
        line[3 * x + (uint32_t)k] = (uint8_t)(rgb[k] < 0 ? 0 : rgb[k] > 255 ? 255 : rgb[k]);
    }
    /* A short write sets the stream's error flag, which is tested after the loop, so leaving the
       loop is enough here. */
    if (fwrite(line, 1, (size_t)c->rawWidth * 3, out) != (size_t)c->rawWidth * 3)
      break;
  }
  free(line);
  if (ferror(out)) {
    /* Saved across fclose, which may overwrite errno. */
    const int error = errno != 0 ? errno : EIO;
    fclose(out);
    errno = error;
    return -1;
  }
  return fclose(out) == 0 ? 0 : -1;
}

int main(int argc, char** argv)
{
  static int wanted[MAX_CHANNELS];
  /* Static and therefore zero: a board that is not ready keeps 0 inputs, and the stop loops below
     pass over it. */
  static uint32_t inputs[MAX_BOARDS];
  static uint32_t audioInputs[MAX_BOARDS];
  long seconds = 10;
  int allChannels = 1;
  int i;
  uint32_t boards = 0, b, c, started = 0;
  kCAPSystemParams_t params;
  kCAPStatus_t r;
  struct sigaction sa;
  time_t until;

  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(a, "-v") == 0) {
      g_verbose = 1;
    } else if (i + 1 < argc && strcmp(a, "-o") == 0) {
      if (strlen(argv[i + 1]) + 1 > sizeof g_dir || argv[i + 1][0] == '\0') {
        fprintf(stderr, "kcaprecord: the directory name is empty or too long\n");
        return 2;
      }
      snprintf(g_dir, sizeof g_dir, "%s", argv[++i]);
    } else if (i + 1 < argc && strcmp(a, "-s") == 0) {
      char* end;
      seconds = strtol(argv[++i], &end, 10);
      /* Covers bad input of several kinds: "10x" leaves text at end, an empty value gives 0, and
         an overflow gives a value far above one day. */
      if (*end != '\0' || seconds < 1 || seconds > 86400) {
        fprintf(stderr, "kcaprecord: seconds must be 1 to 86400\n");
        return 2;
      }
    } else if (i + 1 < argc && strcmp(a, "-c") == 0) {
      /* Marks add up when -c is given more than once. */
      if (!parseChannels(argv[++i], wanted)) {
        fprintf(stderr, "kcaprecord: bad channel list \"%s\" (channels 0 to %d, e.g. 0,7 or 0-3,17)\n", argv[i],
                MAX_CHANNELS - 1);
        return 2;
      }
      allChannels = 0;
    } else if (strcmp(a, "-o") == 0 || strcmp(a, "-s") == 0 || strcmp(a, "-c") == 0) {
      /* Reached only when one of these options is the last argument, as the branches above need a
         following value. */
      fprintf(stderr, "kcaprecord: option %s needs a value (kcaprecord -h for the options)\n", a);
      return 2;
    } else if (a[0] == '-') {
      fprintf(stderr, "kcaprecord: unknown option %s (kcaprecord -h for the options)\n", a);
      return 2;
    } else {
      fprintf(stderr, "kcaprecord: unexpected argument %s (kcaprecord -h for the options)\n", a);
      return 2;
    }
  }
  /* Done after the whole command line has been accepted, so a mistyped option creates no folder. */
  if (makeDirs(g_dir) != 0) {
    fprintf(stderr, "kcaprecord: cannot create %s: %s\n", g_dir, strerror(errno));
    return 1;
  }

  memset(&sa, 0, sizeof sa);
  /* Installed before Init. A signal during the setup only sets the flag, and the recording loop
     then ends at once. */
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  memset(&params, 0, sizeof params);
  params.videoInStd = kCAPVideoInStandard_AUTO;
  params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  params.temperatureThreshold = 70;
  params.logLevel = kCAPDebugLevel_NORMAL;
  /* The callback goes first, so that BOARDINIT is seen. */
  kCAP_System_SetCallback(onNotify, NULL);
  r = kCAP_System_Init(&params, 40000);
  if (r != 0) {
    printf("kCAP_System_Init failed: %u (%s)\n", r, kCAP_Utility_StatusAsString(r));
    return 1;
  }
  if (kCAP_System_GetBoardCount(&boards) != 0 || boards == 0) {
    printf("no board\n");
    kCAP_System_Close();
    return 1;
  }
  if (boards > MAX_BOARDS) {
    printf("%u boards: recording the first %d\n", boards, MAX_BOARDS);
    /* g_ch and the input tables have this many rows. Frames of further boards are turned away in
       onFrame as odd records. */
    boards = MAX_BOARDS;
  }

  for (b = 0; b < boards; ++b) {
    kCAPBoardCaps_t caps;
    memset(&caps, 0, sizeof caps);
    caps.size = sizeof caps;
    r = kCAP_Board_GetInitStatus(b);
    /* Asked only if the board came up, so r holds the first failure of the two calls for the
       message. */
    if (r == 0)
      r = kCAP_Board_GetCapabilities(b, &caps);
    if (r != 0) {
      printf("board %u is not ready: %u (%s)\n", b, r, kCAP_Utility_StatusAsString(r));
      continue;
    }
    /* Limited to the columns of g_ch, whatever the board reports. */
    inputs[b] = caps.videoInputs < MAX_CHANNELS ? caps.videoInputs : MAX_CHANNELS;
    audioInputs[b] = caps.audioInputs < MAX_CHANNELS ? caps.audioInputs : MAX_CHANNELS;
    /* The precision limits each read to the size of its array, so a text that fills it needs no
       terminator. */
    printf("board %u: %.*s, %u video inputs, serial %.*s\n", b, (int)sizeof caps.boardName, caps.boardName,
           caps.videoInputs, (int)sizeof caps.serial, caps.serial);
    for (c = 0; c < inputs[b]; ++c) {
      const uint32_t second = c % 2 == 0 ? kCAPVideoCodec_MJPEG : kCAPVideoCodec_RAW;
      uint32_t fps0 = 0, fps1 = 0;
      if (!allChannels && !wanted[c])
        continue;
      /* Both streams are configured before either is started. If one setting fails, the channel
         records no video, though its audio is still tried below. */
      if (setStream(b, c, 0, kCAPVideoCodec_H264, kCAPVideoResolution_4CIF, &fps0) != 0 ||
          setStream(b, c, 1, second, kCAPVideoResolution_CIF, &fps1) != 0)
        continue;
      {
        /* No lock across library calls: the callback would wait for it. */
        const int main0 = startStream(b, c, 0, true) == 0;
        const int second1 = startStream(b, c, 1, true) == 0;
        /* Frames may already have arrived between the start and this point, which is why the final
           report looks at the frame count as well as at enabled. */
        pthread_mutex_lock(&g_lock);
        g_ch[b][c].s[0].enabled = main0;
        g_ch[b][c].s[1].enabled = second1;
        started += (uint32_t)(main0 + second1);
        printf("board %u channel %u: main H264 4CIF %u fps, second %s CIF %u fps\n", b, c, fps0, codecName(second),
               fps1);
        pthread_mutex_unlock(&g_lock);
      }
    }
    for (c = 0; c < audioInputs[b]; ++c) {
      int on;
      if (!allChannels && !wanted[c])
        continue;
      on = startAudio(b, c, true) == 0;
      pthread_mutex_lock(&g_lock);
      g_ch[b][c].audio.enabled = on;
      started += (uint32_t)on;
      if (on)
        printf("board %u channel %u: audio G.711 u-law %u Hz\n", b, c, AUDIO_RATE);
      pthread_mutex_unlock(&g_lock);
    }
    if (!allChannels)
      for (c = inputs[b]; c < MAX_CHANNELS; ++c)
        if (wanted[c])
          printf("board %u has no channel %u\n", b, c);
  }
  fflush(stdout);

  if (started > 0) {
    printf("recording %u streams for %ld s into %s\n", started, seconds, g_dir);
    fflush(stdout);
    /* Counts in whole seconds of time(), so the real length can be almost one second shorter than
       asked. */
    until = time(NULL) + seconds;
    while (!g_interrupted && time(NULL) < until)
      sleepMs(100);
    if (g_interrupted)
      printf("interrupted\n");
    /* Only streams that started are stopped. enabled is read without the lock because main is its
       only writer. */
    for (b = 0; b < boards; ++b)
      for (c = 0; c < inputs[b]; ++c)
        for (i = 0; i < 2; ++i)
          if (g_ch[b][c].s[i].enabled)
            startStream(b, c, (uint32_t)i, false);
    for (b = 0; b < boards; ++b)
      for (c = 0; c < audioInputs[b]; ++c)
        if (g_ch[b][c].audio.enabled)
          startAudio(b, c, false);
    /* The callback is still registered, so such frames are written as usual before Close. */
    sleepMs(200); /* frames already on their way */
  }
  /* Must come before the files are closed and the raw pictures freed below, because the callback
     uses both. */
  r = kCAP_System_Close();
  if (r != 0)
    printf("kCAP_System_Close: %u (%s)\n", r, kCAP_Utility_StatusAsString(r));

  /* No callback runs any more. */
  for (b = 0; b < boards; ++b)
    for (c = 0; c < MAX_CHANNELS; ++c) {
      Channel* ch = &g_ch[b][c];
      Audio* au = &ch->audio;
      for (i = 0; i < 2; ++i) {
        Stream* s = &ch->s[i];
        /* Leaves out streams that neither started nor delivered anything. */
        if (!s->enabled && s->frames == 0)
          continue;
        if (s->file != NULL) {
          errno = 0;
          if (fclose(s->file) != 0)
            fileFailure(&s->failures, "closing", s->path, errno != 0 ? errno : EIO);
          s->file = NULL;
        }
        printf("board %u channel %u stream %d: %s %ux%u, %lu frames, %lu bytes, %lu dropped", b, c, i,
               codecName(s->lastCodec), s->width, s->height, s->frames, s->bytes, s->drops);
        /* Empty for MJPEG, which has many files; those are reported as a name pattern with their
           number below. */
        if (s->path[0] != '\0')
          printf(", %s", s->path);
        if (s->path[0] != '\0' && s->failures > 0)
          printf(" (not written whole: %lu failures)", s->failures);
        if (s->skipped > 0)
          printf(" (%lu frames before its first key frame left out)", s->skipped);
        if (s->pictures > 0)
          printf(", %lu pictures %s/b%u_ch%02u_%s_NNNNNN.jpg", s->written, g_dir, b, c, i == 0 ? "main" : "sub");
        if (s->pictures > s->written)
          printf(" (%lu could not be written)", s->pictures - s->written);
        printf("\n");
      }
      if (ch->rawFrames > 0) {
        char path[512];
        snprintf(path, sizeof path, "%s/b%u_ch%02u_preview.ppm", g_dir, b, c);
        if (writePpm(path, ch) == 0) {
          printf("board %u channel %u: last of %lu raw pictures %ux%u in %s\n", b, c, ch->rawFrames, ch->rawWidth,
                 ch->rawHeight, path);
        } else {
          /* Counted directly, as a preview has no failure counter of its own; the exit status
             still becomes 1. */
          ++g_fileFailures;
          printf("error: cannot write %s: %s\n", path, strerror(errno));
        }
      }
      /* raw is NULL on channels without a raw picture, which free accepts. */
      free(ch->raw);
      if (!au->enabled && au->buffers == 0)
        continue;
      if (au->file != NULL) {
        /* Comes before fclose, while the file is still open. After an earlier failure it is left
           out, and the report marks the file as incomplete. */
        if (au->failures == 0 && mulawWavEnd(&au->wav) != 0)
          fileFailure(&au->failures, "writing", au->path, errno);
        errno = 0;
        if (fclose(au->file) != 0)
          fileFailure(&au->failures, "closing", au->path, errno != 0 ? errno : EIO);
        au->file = NULL;
      }
      /* u-law stores one byte per sample, so the byte count is also the number of samples: 80000
         bytes are 10.000 s. */
      printf("board %u channel %u audio: G.711 u-law %u Hz, %lu buffers, %llu samples (%.3f s), %lu dropped", b, c,
             AUDIO_RATE, au->buffers, (unsigned long long)au->wav.bytes, (double)au->wav.bytes / AUDIO_RATE,
             au->drops);
      if (au->path[0] != '\0')
        printf(", %s%s", au->path, au->failures > 0 ? " (incomplete)" : "");
      printf("\n");
    }
  printf("%lu events, %lu odd records\n", g_events, g_odd);
  if (g_fileFailures > 0)
    printf("%lu file operations failed\n", g_fileFailures);
  /* One started stream is enough, but a single file failure turns the result into 1. Dropped
     frames and odd records are reported without affecting it. */
  return started > 0 && g_fileFailures == 0 ? 0 : 1;
}
