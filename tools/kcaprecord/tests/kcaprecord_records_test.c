/*
 * The recorder's callback against odd notifications: nothing crashes, odd
 * records are counted and left out, good ones still land in their files.
 */
#define main kcaprecord_main
#include "../kcaprecord.c"
#undef main

/* Failed checks so far. At the end the count decides the exit status and whether the scratch
   directory is kept. */
static int g_failures;

/* A failed check is reported and counted but does not stop the run, so later checks still report. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                   \
    }                                                                 \
  } while (0)

/* Gives -1 when stat fails, so a check for -1 means "never created", which differs from an empty
   file's 0. */
static long fileSize(const char* path)
{
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* Calls the callback directly, on the test's own thread. The size is a separate argument so that a
   test can announce fewer bytes than the record has. */
static void deliver(uint32_t board, kCAPVideoFrameInfo_t* f, uint32_t payloadSize)
{
  kCAPCallbackInfo_t info;
  memset(&info, 0, sizeof info);
  info.type = kCAPCallback_ENC_STREAM;
  info.boardIndex = board;
  info.payload = f;
  info.payloadSize = payloadSize;
  onNotify(&info);
}

static void deliverAudio(uint32_t board, kCAPAudioFrameInfo_t* a, uint32_t payloadSize)
{
  kCAPCallbackInfo_t info;
  memset(&info, 0, sizeof info);
  info.type = kCAPCallback_AUD_STREAM;
  info.boardIndex = board;
  info.payload = a;
  info.payloadSize = payloadSize;
  onNotify(&info);
}

static kCAPAudioFrameInfo_t audio(uint32_t channel, uint32_t codec, uint8_t* data, uint32_t size)
{
  kCAPAudioFrameInfo_t a;
  memset(&a, 0, sizeof a);
  a.channel = channel;
  a.codec = codec;
  a.data = data;
  a.dataSize = size;
  return a;
}

/* Builds a consistent record that a test then spoils in one place. Sizes follow the codec: 704x576
   for H.264, 352x288 otherwise, and only raw pictures get a stride. */
static kCAPVideoFrameInfo_t frame(uint32_t channel, uint32_t stream, uint32_t codec, uint32_t type, uint8_t* data,
                                  uint32_t size)
{
  kCAPVideoFrameInfo_t f;
  memset(&f, 0, sizeof f);
  f.channel = channel;
  f.stream = stream;
  f.codec = codec;
  f.frameType = type;
  f.width = codec == kCAPVideoCodec_H264 ? 704 : 352;
  f.height = codec == kCAPVideoCodec_H264 ? 576 : 288;
  f.stride = codec == kCAPVideoCodec_RAW ? 352 : 0;
  f.data = data;
  f.dataSize = size;
  return f;
}

int main(void)
{
  /* One full raw picture: 352 * 288 * 3 / 2 = 152064 bytes, which matches the size and stride
     frame() sets for raw. */
  static uint8_t raw[352 * 288 * 3 / 2];
  static uint8_t coded[64];
  char path[600];
  char dir[] = "/tmp/kcaprecord-test.XXXXXX";
  unsigned long odd = 0;
  static uint8_t samples[1024];
  kCAPVideoFrameInfo_t f;
  kCAPAudioFrameInfo_t a;
  kCAPCallbackInfo_t info;
  kCAPEventInfo_t event;

  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  /* Must come before the first good record: the checks below look for the recorder's files in this
     directory. */
  snprintf(g_dir, sizeof g_dir, "%s", dir);
  memset(raw, 128, sizeof raw);
  memset(coded, 7, sizeof coded);

  /* Must not be counted as odd: the local count stays at 0 here, and the two counts are compared
     below. */
  onNotify(NULL);

  /* Frame notifications without a usable record. */
  deliver(0, NULL, sizeof f), ++odd;
  f = frame(0, 0, kCAPVideoCodec_H264, kCAPFrameType_Iframe, coded, sizeof coded);
  deliver(0, &f, 10), ++odd;
  deliver(MAX_BOARDS, &f, sizeof f), ++odd;
  f.channel = MAX_CHANNELS;
  deliver(0, &f, sizeof f), ++odd;
  /* Back to a valid channel, so that the stream number is the only thing wrong with the next
     record. */
  f.channel = 0;
  f.stream = 2;
  deliver(0, &f, sizeof f), ++odd;
  f = frame(0, 0, kCAPVideoCodec_H264, kCAPFrameType_Iframe, NULL, 100);
  deliver(0, &f, sizeof f), ++odd;
  f = frame(0, 0, 99, kCAPFrameType_Iframe, coded, sizeof coded);
  deliver(0, &f, sizeof f), ++odd;

  /* Raw pictures that do not fit what they claim. */
  f = frame(1, 1, kCAPVideoCodec_RAW, kCAPFrameType_Iframe, raw, sizeof raw - 1);
  deliver(0, &f, sizeof f), ++odd;
  f = frame(1, 1, kCAPVideoCodec_RAW, kCAPFrameType_Iframe, raw, sizeof raw);
  /* Less than the width of 352, so rows would overlap. */
  f.stride = 100;
  deliver(0, &f, sizeof f), ++odd;
  f = frame(1, 1, kCAPVideoCodec_RAW, kCAPFrameType_Iframe, raw, sizeof raw);
  f.width = 100000;
  /* The stride goes along with the width, so only the data size can give this record away: 100000
     * 288 is far more than 152064 bytes. */
  f.stride = 100000;
  deliver(0, &f, sizeof f), ++odd;
  f = frame(1, 1, kCAPVideoCodec_RAW, kCAPFrameType_Iframe, raw, sizeof raw);
  /* 352 * 4294967295 does not fit in 32 bits. A size computed in uint32_t would wrap, so this
     record tests the width of the arithmetic too. */
  f.height = 0xFFFFFFFFu;
  deliver(0, &f, sizeof f), ++odd;
  CHECK(g_ch[0][1].rawFrames == 0);

  /* Audio notifications without a usable record. */
  deliverAudio(0, NULL, sizeof a), ++odd;
  a = audio(4, kCAPAudioCodec_G711u, samples, sizeof samples);
  deliverAudio(0, &a, 10), ++odd;
  deliverAudio(MAX_BOARDS, &a, sizeof a), ++odd;
  a.channel = MAX_CHANNELS;
  deliverAudio(0, &a, sizeof a), ++odd;
  a = audio(4, kCAPAudioCodec_G711u, NULL, 1024);
  deliverAudio(0, &a, sizeof a), ++odd;
  a = audio(4, kCAPAudioCodec_PCM, samples, sizeof samples);
  deliverAudio(0, &a, sizeof a), ++odd;
  snprintf(path, sizeof path, "%s/b0_ch04_audio.wav", dir);
  /* The file may be created only once a usable buffer arrives, so six rejected ones must leave
     nothing behind. */
  CHECK(fileSize(path) == -1);
  CHECK(g_ch[0][4].audio.buffers == 0);

  /* Events with short or missing payloads are printed, not read. */
  memset(&info, 0, sizeof info);
  info.type = kCAPCallback_INTEGRITY;
  onNotify(&info);
  info.payload = &event;
  info.payloadSize = 8;
  onNotify(&info);
  memset(&event, 0, sizeof event);
  event.integrity = kCAPIntegrity_VIDEODROP;
  event.value = 3;
  info.payloadSize = sizeof event;
  onNotify(&info);
  /* All three events count, whatever their payload, and none of them counts as odd. */
  CHECK(g_events == 3);
  CHECK(g_odd == odd);

  /* Good records: an H.264 file starts at its first key frame. */
  f = frame(2, 0, kCAPVideoCodec_H264, kCAPFrameType_Pframe, coded, 10);
  deliver(0, &f, sizeof f);
  snprintf(path, sizeof path, "%s/b0_ch02_main.h264", dir);
  CHECK(fileSize(path) == -1);
  f = frame(2, 0, kCAPVideoCodec_H264, kCAPFrameType_Iframe, coded, 40);
  deliver(0, &f, sizeof f);
  f = frame(2, 0, kCAPVideoCodec_H264, kCAPFrameType_Pframe, coded, 20);
  deliver(0, &f, sizeof f);
  /* stat sees only what has left the stdio buffer, so the size check needs this flush. */
  fflush(g_ch[0][2].s[0].file);
  /* 40 + 20 bytes; the first picture's 10 are absent. */
  CHECK(fileSize(path) == 60);
  CHECK(g_ch[0][2].s[0].skipped == 1);
  f = frame(2, 1, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, coded, 33);
  deliver(0, &f, sizeof f);
  /* The same picture again gets a file of its own, number 000002, with 33 bytes rather than 66. */
  deliver(0, &f, sizeof f);
  snprintf(path, sizeof path, "%s/b0_ch02_sub_000002.jpg", dir);
  CHECK(fileSize(path) == 33);
  f = frame(3, 1, kCAPVideoCodec_RAW, kCAPFrameType_Iframe, raw, sizeof raw);
  deliver(0, &f, sizeof f);
  CHECK(g_ch[0][3].rawFrames == 1);
  snprintf(path, sizeof path, "%s/b0_ch03_preview.ppm", dir);
  CHECK(writePpm(path, &g_ch[0][3]) == 0);
  /* The header is 15 bytes and the pixels 304128, 304143 in all. */
  CHECK(fileSize(path) == (long)strlen("P6\n352 288\n255\n") + 352 * 288 * 3);
  CHECK(g_odd == odd);

  /* Audio: one WAV file a channel, the buffers' bytes after its header. */
  memset(samples, 0x55, sizeof samples);
  a = audio(4, kCAPAudioCodec_G711u, samples, sizeof samples);
  deliverAudio(0, &a, sizeof a);
  /* An odd length on purpose: 1024 + 301 = 1325 makes the total odd as well. */
  a.dataSize = 301;
  deliverAudio(0, &a, sizeof a);
  CHECK(g_ch[0][4].audio.buffers == 2);
  CHECK(g_ch[0][4].audio.wav.bytes == 1325);
  CHECK(mulawWavEnd(&g_ch[0][4].audio.wav) == 0);
  CHECK(fclose(g_ch[0][4].audio.file) == 0);
  snprintf(path, sizeof path, "%s/b0_ch04_audio.wav", dir);
  /* RIFF chunks are padded to an even length, so 1325 data bytes take one byte more in the file,
     though the count checked above leaves it out. */
  CHECK(fileSize(path) == (long)MULAW_WAV_HEADER_SIZE + 1325 + 1);
  CHECK(g_odd == odd);
  CHECK(g_fileFailures == 0);

  /* The recorder's own main never runs here, so the test releases what the callback left open or
     allocated. The audio file is already closed. */
  fclose(g_ch[0][2].s[0].file);
  free(g_ch[0][3].raw);
  if (g_failures == 0) {
    char command[700];
    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    /* A failed removal is only reported; the exit status depends on the checks alone. */
    if (system(command) != 0)
      fprintf(stderr, "could not remove %s\n", dir);
  }
  printf("%d failures\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
