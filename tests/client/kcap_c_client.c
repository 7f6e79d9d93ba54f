/*
 * kcap_c_client: a small C application of the library, written from kcap_sdk.h
 * alone and linked only to libkcap_sdk.so. It runs the steps named on its
 * command line in order and prints one line per step (and one per
 * notification) on standard output, so that a person or a test can follow
 * what an application sees.
 *
 *   kcap_c_client [--log NAME] [--level N] [--ipc-timeout MS] [--config PATH] STEP...
 *
 * --config names the library's configuration file (default /nonexistent/kcap.conf,
 * so that none is read); an empty PATH leaves the library's default, kcap.conf in
 * the Windows folder.
 *
 *   init WAITMS          kCAP_System_Init; then the board count and each board's init status
 *   close                kCAP_System_Close
 *   initstatus B         kCAP_Board_GetInitStatus
 *   syscmd B TEXT        kCAP_Utility_SysCmd with a 4096-byte buffer; prints "syscmd start" first
 *   watchdog B SEC EN    kCAP_Board_WatchDog
 *   status B P           kCAP_Board_GetStatus: board time and the previous watchdog reset
 *   settime SEC MS       kCAP_System_SetDateTime (UTC)
 *   serial B TEXT        kCAP_Utility_SetSerialNumber
 *   eeprom B P DEV OFF LEN   kCAP_Board_ReadEEProm, the bytes in hexadecimal
 *   caps B               kCAP_Board_GetCapabilities: the firmware and boot loader versions
 *   bootinfo B           kCAP_Utility_GetBootloaderInfo: the running and the image's versions
 *   bootupdate B FORCE   kCAP_Utility_UpdateBootloader
 *   sleep MS             pause
 *   await TYPE MS        wait for a notification of callback type TYPE (decimal or 0x...)
 *
 * The callback is registered before the first step, so that BOARDINIT is seen.
 */
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kcap_sdk.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static uint32_t g_seen;  /* callback types seen so far */

static void onNotify(kCAPCallbackInfo_t* info)
{
  if (info == NULL) return;
  pthread_mutex_lock(&g_lock);
  if (info->payload != NULL && info->payloadSize == sizeof(kCAPEventInfo_t)) {
    const kCAPEventInfo_t* e = (const kCAPEventInfo_t*)info->payload;
    printf("notify board=%u type=0x%x state=%u value=%d cpu=%u\n", info->boardIndex, (unsigned)info->type, e->state,
           e->value, e->cpu);
  } else {
    printf("notify board=%u type=0x%x\n", info->boardIndex, (unsigned)info->type);
  }
  fflush(stdout);
  g_seen |= (uint32_t)info->type;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
}

static void sleepMs(long ms)
{
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static unsigned long number(const char* text) { return strtoul(text, NULL, 0); }

/* The response of a shell command on one line (line ends as \n), printed
 * with one call so that notification lines never cut into it. */
static void printResponse(kCAPStatus_t r, const char* text, size_t length)
{
  static char line[2 * 4096 + 64];
  size_t n = (size_t)snprintf(line, sizeof line, "syscmd %u: ", r);
  size_t i;
  for (i = 0; r == 0 && i < length && text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      line[n++] = '\\';
      line[n++] = 'n';
    } else {
      line[n++] = text[i];
    }
  }
  line[n++] = '\n';
  line[n] = '\0';
  fputs(line, stdout);
}

static int awaitType(uint32_t type, long ms)
{
  struct timespec until;
  int found;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    until.tv_sec += 1;
  }
  pthread_mutex_lock(&g_lock);
  while ((g_seen & type) == 0) {
    if (pthread_cond_timedwait(&g_cond, &g_lock, &until) == ETIMEDOUT) break;
  }
  found = (g_seen & type) != 0;
  pthread_mutex_unlock(&g_lock);
  return found;
}

static void usage(void)
{
  fprintf(stderr,
          "usage: kcap_c_client [--log NAME] [--level N] [--ipc-timeout MS] [--config PATH] STEP...\n"
          "  steps: init WAITMS | close | initstatus B | syscmd B TEXT | watchdog B SEC EN | status B P |\n"
          "         settime SEC MS | serial B TEXT | eeprom B P DEV OFF LEN | sleep MS | await TYPE MS\n");
}

int main(int argc, char** argv)
{
  kCAPSystemParams_t params;
  int i = 1;
  memset(&params, 0, sizeof params);
  params.videoInStd = kCAPVideoInStandard_AUTO;
  params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  params.temperatureThreshold = 70;
  params.logLevel = kCAPDebugLevel_WARNING;
  snprintf(params.configFile, sizeof params.configFile, "%s", "/nonexistent/kcap.conf");
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    if (strcmp(argv[i], "--log") == 0) {
      snprintf(params.logFileName, sizeof params.logFileName, "%s", argv[i + 1]);
    } else if (strcmp(argv[i], "--level") == 0) {
      params.logLevel = (int32_t)number(argv[i + 1]);
    } else if (strcmp(argv[i], "--ipc-timeout") == 0) {
      params.ipcTimeoutMs = (uint32_t)number(argv[i + 1]);
    } else if (strcmp(argv[i], "--config") == 0) {
      snprintf(params.configFile, sizeof params.configFile, "%s", argv[i + 1]);
    } else {
      usage();
      return 2;
    }
  }
  if (i >= argc) {
    usage();
    return 2;
  }
  kCAP_System_SetCallback(&onNotify, NULL);

  while (i < argc) {
    const char* step = argv[i++];
#define NEED(n)                   \
  if (i + (n) > argc) {           \
    usage();                      \
    return 2;                     \
  }
    if (strcmp(step, "init") == 0) {
      uint32_t count = 0, b;
      kCAPStatus_t r;
      NEED(1);
      r = kCAP_System_Init(&params, (uint32_t)number(argv[i++]));
      printf("init %u\n", r);
      kCAP_System_GetBoardCount(&count);
      printf("boards %u\n", count);
      for (b = 0; b < count; ++b) printf("board %u init %u\n", b, kCAP_Board_GetInitStatus(b));
    } else if (strcmp(step, "close") == 0) {
      printf("close %u\n", kCAP_System_Close());
    } else if (strcmp(step, "initstatus") == 0) {
      uint32_t b;
      NEED(1);
      b = (uint32_t)number(argv[i++]);
      printf("board %u init %u\n", b, kCAP_Board_GetInitStatus(b));
    } else if (strcmp(step, "syscmd") == 0) {
      static char buffer[4096];
      uint32_t b;
      kCAPStatus_t r;
      NEED(2);
      b = (uint32_t)number(argv[i++]);
      memset(buffer, 0, sizeof buffer);
      snprintf(buffer, sizeof buffer, "%s", argv[i++]);
      printf("syscmd start\n");
      fflush(stdout);
      r = kCAP_Utility_SysCmd(b, buffer, sizeof buffer);
      printResponse(r, buffer, sizeof buffer);
    } else if (strcmp(step, "watchdog") == 0) {
      uint32_t b, seconds;
      bool enable;
      NEED(3);
      b = (uint32_t)number(argv[i++]);
      seconds = (uint32_t)number(argv[i++]);
      enable = number(argv[i++]) != 0;
      printf("watchdog %u\n", kCAP_Board_WatchDog(b, seconds, enable));
    } else if (strcmp(step, "status") == 0) {
      kCAPBoardStatus_t st;
      uint32_t b, p;
      kCAPStatus_t r;
      NEED(2);
      b = (uint32_t)number(argv[i++]);
      p = (uint32_t)number(argv[i++]);
      memset(&st, 0, sizeof st);
      r = kCAP_Board_GetStatus(b, &st, p);
      printf("status %u boardTime=%" PRId64 " prevWdErr=%d prevWdTime=%" PRId64 "\n", r, st.boardTime.seconds,
             st.prevWdErr, st.prevWdTime.seconds);
    } else if (strcmp(step, "settime") == 0) {
      kCAPTime_t t;
      NEED(2);
      memset(&t, 0, sizeof t);
      t.seconds = strtoll(argv[i++], NULL, 0);
      t.milliseconds = (int32_t)strtol(argv[i++], NULL, 0);
      printf("settime %u\n", kCAP_System_SetDateTime(&t, true));
    } else if (strcmp(step, "serial") == 0) {
      uint32_t b;
      NEED(2);
      b = (uint32_t)number(argv[i++]);
      printf("serial %u\n", kCAP_Utility_SetSerialNumber(b, argv[i++]));
    } else if (strcmp(step, "eeprom") == 0) {
      uint8_t bytes[256];
      uint32_t b, p, dev, off, len, k;
      kCAPStatus_t r;
      NEED(5);
      b = (uint32_t)number(argv[i++]);
      p = (uint32_t)number(argv[i++]);
      dev = (uint32_t)number(argv[i++]);
      off = (uint32_t)number(argv[i++]);
      len = (uint32_t)number(argv[i++]);
      if (len > sizeof bytes) len = sizeof bytes;
      memset(bytes, 0, sizeof bytes);
      r = kCAP_Board_ReadEEProm(b, p, dev, off, len, bytes);
      {
        char line[3 * sizeof bytes + 32];
        size_t n = (size_t)snprintf(line, sizeof line, "eeprom %u:", r);
        for (k = 0; r == 0 && k < len; ++k) n += (size_t)snprintf(line + n, sizeof line - n, " %02x", bytes[k]);
        printf("%s\n", line);
      }
    } else if (strcmp(step, "caps") == 0) {
      kCAPBoardCaps_t caps;
      kCAPStatus_t r;
      uint32_t b;
      NEED(1);
      b = (uint32_t)number(argv[i++]);
      memset(&caps, 0, sizeof caps);
      caps.size = sizeof caps;
      r = kCAP_Board_GetCapabilities(b, &caps);
      printf("caps %u firmware=%u.%u.%u.%u bootloader=%u.%u.%u.%u\n", r, caps.firmwareVersion[0],
             caps.firmwareVersion[1], caps.firmwareVersion[2], caps.firmwareVersion[3], caps.bootloaderVersion[0],
             caps.bootloaderVersion[1], caps.bootloaderVersion[2], caps.bootloaderVersion[3]);
    } else if (strcmp(step, "bootinfo") == 0) {
      kCAPFirmwareInfo_t current, image;
      kCAPStatus_t r;
      uint32_t b;
      NEED(1);
      b = (uint32_t)number(argv[i++]);
      memset(&current, 0, sizeof current);
      memset(&image, 0, sizeof image);
      r = kCAP_Utility_GetBootloaderInfo(b, &current, &image);
      printf("bootinfo %u running=%u.%u.%u.%u image=%u.%u.%u.%u\n", r, current.version[0], current.version[1],
             current.version[2], current.version[3], image.version[0], image.version[1], image.version[2],
             image.version[3]);
    } else if (strcmp(step, "bootupdate") == 0) {
      uint32_t b;
      NEED(2);
      b = (uint32_t)number(argv[i++]);
      printf("bootupdate %u\n", kCAP_Utility_UpdateBootloader(b, number(argv[i++]) != 0));
    } else if (strcmp(step, "sleep") == 0) {
      NEED(1);
      sleepMs((long)number(argv[i++]));
    } else if (strcmp(step, "await") == 0) {
      uint32_t type;
      long ms;
      NEED(2);
      type = (uint32_t)number(argv[i++]);
      ms = (long)number(argv[i++]);
      printf("await 0x%x %s\n", type, awaitType(type, ms) ? "seen" : "not seen");
    } else {
      usage();
      return 2;
    }
#undef NEED
    fflush(stdout);
  }
  return 0;
}
