/*
 * kcap_misuse: calls of the C API that an application gets wrong, or that
 * have a result it may not expect, written from kcap_sdk.h alone and linked
 * only to libkcap_sdk.so. Each scenario runs in a process of its own (a crash
 * ends only that scenario) against the boards of the kcapsim that serves
 * KCAP_SIM_ROOT; every call prints one line:
 *
 *   <scenario>: <call> -> <status> (<status text>) in <ms> ms
 *
 * and other findings print as "<scenario>: <what>: <value>".
 *
 *   kcap_misuse [--ipc-timeout MS] [--restart CMD] SCENARIO...
 *
 * --ipc-timeout: the library's reply time-out for the scenarios that do not set
 * their own (default 20000). --restart: a shell command that restarts board
 * 0, which the scenario serial runs between its two opens; it then runs
 * serial-read in a new process.
 *
 *   close-in-callback  kCAP_System_Close inside a BOARDINIT, INTEGRITY, ENC_STREAM and
 *                      AUD_STREAM notification; then Close and Init from the application
 *   opening            Close and a second Init while Init(params, 0) still opens the boards
 *   syscmd             a command longer than the length; a buffer without a terminator
 *   syscmd-slow        a command longer than a 3000 ms IPC time-out, and the requests after it
 *   syscmd-chatty      a command that prints without end, and the request after it
 *   log-reset          a refused Init after an open with log level 0 (the reason: standard error)
 *   layout             window channels beyond the board
 *   vout-params        output sizes beyond 1920 x 1080
 *   datetime           milliseconds -5
 *   bitrate            audio bit rates the G.711 and PCM codecs ignore
 *   serial             a new serial number, before and after board 0 restarts
 *   serial-read        board 0's serial number as a process that opens the library anew reads it
 */
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kcap_sdk.h"

/* Runs each scenario named on the command line in a forked child that opens the library for
   itself, so neither a crash nor leftover library state reaches the next one. The options are
   parsed before the first fork and the children inherit them. Inside a scenario, calls are timed
   and printed through CALL and report, and other findings go through note. The close-in-callback
   scenario also shares state, under a lock, with the library's notification threads. The parent
   judges only how a child ended, so the statuses of the calls are left for whoever reads the
   output. */
extern char** environ;

/* Set in the child only; report and note put it in front of every line. */
static const char* g_scenario = "";
static uint32_t g_ipcTimeoutMs = 20000;
/* Stays NULL without --restart, and the serial scenario then stops before its second open. */
static const char* g_restart = NULL;

static double nowMs(void)
{
  struct timespec t;
  /* The monotonic clock does not jump when the date is set, so durations stay right across the
     datetime scenario. */
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void sleepMs(long ms)
{
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  /* When a signal interrupts it, nanosleep writes the time still to go into ts, so the loop sleeps
     the rest rather than starting over. */
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* CALL stores the status in a variable named last, which every function using the macro has to
   declare, and then prints it here. */
static void report(const char* call, kCAPStatus_t r, double ms)
{
  printf("%s: %s -> %u (%s) in %.0f ms\n", g_scenario, call, r, kCAP_Utility_StatusAsString(r), ms);
  /* Flushed at once, so the lines printed before a crash are not lost with the process. */
  fflush(stdout);
}

/* Runs one call, timed, and prints its line. */
#define CALL(text, expr)                    \
  do {                                      \
    const double t0_ = nowMs();             \
    last = (expr);                          \
    report((text), last, nowMs() - t0_);    \
  } while (0)

/* Returns a fresh block each time, so a scenario can change one field without affecting another
   open. Fields not set here are zero. */
static kCAPSystemParams_t params(void)
{
  kCAPSystemParams_t p;
  memset(&p, 0, sizeof p);
  p.videoInStd = kCAPVideoInStandard_AUTO;
  p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  p.temperatureThreshold = 70;
  p.ipcTimeoutMs = g_ipcTimeoutMs;
  p.logLevel = kCAPDebugLevel_WARNING;
  /* A path meant not to exist, so that no configuration file changes the values above. */
  snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
  return p;
}

static void note(const char* what, const char* value)
{
  printf("%s: %s: %s\n", g_scenario, what, value);
  fflush(stdout);
}

/* ---- close-in-callback --------------------------------------------------------------------- */

enum { kKinds = 4 };
/* Parallel to kKindName, g_done, g_result and g_ms: the index k means the same kind in all of
   them. */
static const int32_t kKindType[kKinds] = {kCAPCallback_BOARDINIT, kCAPCallback_INTEGRITY, kCAPCallback_ENC_STREAM,
                                          kCAPCallback_AUD_STREAM};
static const char* const kKindName[kKinds] = {"BOARDINIT (monitor thread)", "INTEGRITY (notifier thread)",
                                              "ENC_STREAM (video thread)", "AUD_STREAM (audio thread)"};
/* Guards g_done, g_result, g_ms and g_after, which the library's threads write and the scenario
   reads. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
/* 0: no notification of the kind yet; 1: its first callback is inside kCAP_System_Close; 2: that
   call has returned and its result and time are stored. It never goes back, so each kind closes
   once. */
static int g_done[kKinds];
static kCAPStatus_t g_result[kKinds];
static double g_ms[kKinds];
/* Counts every notification that is not the first of a watched kind, also while other kinds are
   still outstanding; the scenario sets it to zero before it relies on it. */
static unsigned g_after;  /* notifications after every kind closed once */

/* The first notification of each watched kind calls kCAP_System_Close from inside the callback;
   all others are only counted. Callbacks may run on several threads at once, so a kind is claimed
   under the lock before the call. */
static void closeInCallback(kCAPCallbackInfo_t* info)
{
  int k, first = -1;
  pthread_mutex_lock(&g_lock);
  for (k = 0; k < kKinds; ++k)
    if (info->type == kKindType[k] && !g_done[k]) {
      g_done[k] = 1;
      first = k;
    }
  /* Released before the close: holding it would block the other callbacks and awaitKind for as
     long as the close takes, and a close that waited for one of those callbacks could then never
     return. */
  pthread_mutex_unlock(&g_lock);
  if (first >= 0) {
    const double t0 = nowMs();
    const kCAPStatus_t r = kCAP_System_Close();
    const double ms = nowMs() - t0;
    pthread_mutex_lock(&g_lock);
    g_result[first] = r;
    g_ms[first] = ms;
    /* Set last and under the same lock as the result and the time, so a waiter that sees 2 finds
       both filled in. */
    g_done[first] = 2;
  } else {
    pthread_mutex_lock(&g_lock);
    ++g_after;
  }
  /* Both branches arrive here holding the lock. */
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
}

/* Waits up to ms for kind k's Close to have returned; 1 when it did. */
static int awaitKind(int k, long ms)
{
  struct timespec until;
  int done;
  /* A condition variable with default attributes measures its deadline on the real-time clock, so
     the monotonic clock of nowMs would not do here. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  /* Keeps the nanoseconds below one second, as the timed wait requires: 0.7 s plus 1500 ms gives 1
     s and 1200000000 ns, which becomes 2 s and 200000000 ns. */
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    until.tv_sec += 1;
  }
  pthread_mutex_lock(&g_lock);
  /* A loop, because the broadcast comes for every notification and a wait may also wake without
     one. */
  while (g_done[k] != 2)
    if (pthread_cond_timedwait(&g_cond, &g_lock, &until) == ETIMEDOUT) break;
  /* Tested again after the loop, since the close may have returned just as the wait timed out. */
  done = g_done[k] == 2;
  pthread_mutex_unlock(&g_lock);
  return done;
}

static void scenarioCloseInCallback(void)
{
  kCAPSystemParams_t p = params();
  kCAPStreamId_t main0 = {0, 0};
  kCAPStatus_t last;
  uint32_t count = 0;
  int k;
  char line[160];
  /* Registered before the open, because the BOARDINIT notification comes from opening the boards. */
  kCAP_System_SetCallback(&closeInCallback, NULL);
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  /* Encoding has to run on channel 0 for the two stream kinds to be notified at all; video is
     started here and audio next. */
  CALL("kCAP_VideoEncoder_Start(0, {0, 0}, true)", kCAP_VideoEncoder_Start(0, main0, true));
  CALL("kCAP_AudioEncoder_Start(0, 0, true)", kCAP_AudioEncoder_Start(0, 0, true));
  for (k = 0; k < kKinds; ++k) {
    /* Each kind has its own 30 s, so four missing kinds take two minutes. */
    if (awaitKind(k, 30000)) {
      snprintf(line, sizeof line, "kCAP_System_Close() in a %s callback", kKindName[k]);
      /* Read without the lock: once awaitKind has seen 2, the callback does not write this kind's
         slots again. */
      report(line, g_result[k], g_ms[k]);
    } else {
      snprintf(line, sizeof line, "no %s callback returned from kCAP_System_Close within 30 s", kKindName[k]);
      note(line, "(none)");
    }
  }
  /* With NULL parameters the call serves as a query of the library's state, which shows whether
     the closes made in callbacks had any effect. */
  CALL("kCAP_System_Init(NULL, 0) (the state)", kCAP_System_Init(NULL, 0));
  /* The callback stays registered: later notifications still arrive. */
  {
    const double t0 = nowMs();
    unsigned seen = 0;
    pthread_mutex_lock(&g_lock);
    /* Starts the count anew, so that only a notification arriving from now on counts as one after
       the closes. */
    g_after = 0;
    pthread_mutex_unlock(&g_lock);
    while (seen == 0 && nowMs() - t0 < 30000) {
      sleepMs(10);
      pthread_mutex_lock(&g_lock);
      seen = g_after;
      pthread_mutex_unlock(&g_lock);
    }
    snprintf(line, sizeof line, "%s after %.0f ms", seen ? "yes" : "none", nowMs() - t0);
    note("a notification after those", line);
  }
  CALL("kCAP_VideoEncoder_Start(0, {0, 0}, false)", kCAP_VideoEncoder_Start(0, main0, false));
  CALL("kCAP_AudioEncoder_Start(0, 0, false)", kCAP_AudioEncoder_Start(0, 0, false));
  CALL("kCAP_System_Close() from the application", kCAP_System_Close());
  /* A kind that has not been seen yet would otherwise still call kCAP_System_Close, this time
     during the second open. */
  kCAP_System_SetCallback(NULL, NULL);
  CALL("kCAP_System_Init(&params, 60000) again", kCAP_System_Init(&p, 60000));
  kCAP_System_GetBoardCount(&count);
  snprintf(line, sizeof line, "%u", count);
  note("boards", line);
  CALL("kCAP_Board_GetInitStatus(0)", kCAP_Board_GetInitStatus(0));
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

/* ---- opening ------------------------------------------------------------------------------- */

static void scenarioOpening(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  double t0;
  /* A wait of 0 returns without waiting for the boards, so the next two calls meet a library that
     is still opening. */
  CALL("kCAP_System_Init(&params, 0)", kCAP_System_Init(&p, 0));
  CALL("kCAP_System_Close() while opening", kCAP_System_Close());
  CALL("kCAP_System_Init(&params, 0) while opening", kCAP_System_Init(&p, 0));
  t0 = nowMs();
  while (kCAP_System_Init(NULL, 0) == kCAP_STATUS_PENDING_OPEN && nowMs() - t0 < 60000) sleepMs(10);
  /* Asks once more for the status to print. The time is counted from the start of the polling, not
     from the Init, and after 60 s without success the status can still be the pending one. */
  report("kCAP_System_Init(NULL, 0) polled until open", kCAP_System_Init(NULL, 0), nowMs() - t0);
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

/* ---- shell commands ------------------------------------------------------------------------ */

/* The first n bytes of a buffer, printable. */
static void printBytes(const char* what, const char* bytes, size_t n)
{
  char text[256];
  size_t i, at = 0;
  /* Leaves room for the longest addition, the four characters of an escape, and the terminator:
     the last byte is taken at position 250 at most, which ends the text at 254. Longer input is
     cut off. */
  for (i = 0; i < n && at + 5 < sizeof text; ++i) {
    const unsigned char c = (unsigned char)bytes[i];
    /* Printable ASCII stays as it is and anything else becomes an escape, so a line feed shows as
       \x0A and cannot break the output line. */
    if (c >= 0x20 && c < 0x7F)
      text[at++] = (char)c;
    else
      at += (size_t)snprintf(text + at, sizeof text - at, "\\x%02X", c);
  }
  text[at] = '\0';
  note(what, text);
}

static void scenarioSyscmd(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  static char buffer[64], original[64];
  static char unterminated[5000];
  size_t i;
  int same = 1;
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  /* A known filler, so that any write past the given length shows up in the comparison below. */
  memset(buffer, '#', sizeof buffer);
  /* The 15 characters and their terminator. With the length of 8 given in the call, the board may
     see no more than "echo ABC", and those 8 bytes hold no terminator. */
  memcpy(buffer, "echo ABCDEFGHIJ", 16);
  memcpy(original, buffer, sizeof buffer);
  CALL("kCAP_Utility_SysCmd(0, \"echo ABCDEFGHIJ\" in 64 bytes, 8)", kCAP_Utility_SysCmd(0, buffer, 8));
  printBytes("its first 8 bytes", buffer, 8);
  /* Only bytes 8 to 63 have to survive; the first 8 belong to the call and may hold its response. */
  for (i = 8; i < sizeof buffer; ++i) same = same && buffer[i] == original[i];
  note("bytes 8 to 63", same ? "untouched" : "changed");
  memset(unterminated, 'a', sizeof unterminated);
  /* The terminator is missing from the whole array, not just from the 100 bytes the call is told
     of, so a search for one that ignores the length would run through all 5000. */
  CALL("kCAP_Utility_SysCmd(0, 5000 bytes without a terminator, 100)", kCAP_Utility_SysCmd(0, unterminated, 100));
  for (i = 0, same = 1; i < sizeof unterminated; ++i) same = same && unterminated[i] == 'a';
  note("the buffer", same ? "untouched" : "changed");
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

/* Prints the call's line and also returns the status, which lets scenarioSyscmdSlow retry until
   the board answers again. */
static kCAPStatus_t statusCall(const char* what)
{
  kCAPBoardStatus_t st;
  kCAPStatus_t last;
  memset(&st, 0, sizeof st);
  CALL(what, kCAP_Board_GetStatus(0, &st, 0));
  return last;
}

static void scenarioSyscmdSlow(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  static char buffer[4096];
  int n;
  /* Shorter than the command's 8 s, so the call gives up while the board is still running it; this
     replaces any --ipc-timeout value. */
  p.ipcTimeoutMs = 3000;
  CALL("kCAP_System_Init(&params with ipcTimeoutMs 3000, 60000)", kCAP_System_Init(&p, 60000));
  CALL("kCAP_Board_GetInitStatus(0)", kCAP_Board_GetInitStatus(0));
  /* 8 s, never silent for long (the board ends a command that is). */
  snprintf(buffer, sizeof buffer, "%s",
           "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 1; done; echo ran-on > \"$KCAP_BOARD_ROOT/misuse-slow\"");
  /* The file misuse-slow is written only after the counting, so finding it in the board's root
     shows that the command ran to its end even though the caller had stopped waiting. */
  CALL("kCAP_Utility_SysCmd(0, \"8 s of counting, then echo ran-on > ...\", 4096)",
       kCAP_Utility_SysCmd(0, buffer, sizeof buffer));
  /* The requests after it wait behind it; one may take its late reply. */
  last = statusCall("kCAP_Board_GetStatus(0) right after");
  /* Ends at the first success or after 20 more tries, without a pause of its own between them. */
  for (n = 0; n < 20 && last != kCAP_STATUS_SUCCESS; ++n) last = statusCall("kCAP_Board_GetStatus(0) again");
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

static void scenarioSyscmdChatty(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  static char buffer[4096];
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  /* Prints every 0.1 s, so it is never silent for long, and does not end by itself; the time on
     the call's line shows how long the library waited. */
  snprintf(buffer, sizeof buffer, "%s", "while true; do echo tick; sleep 0.1; done");
  CALL("kCAP_Utility_SysCmd(0, \"while true; do echo tick; sleep 0.1; done\", 4096)",
       kCAP_Utility_SysCmd(0, buffer, sizeof buffer));
  statusCall("kCAP_Board_GetStatus(0) right after");
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

/* ---- logging ------------------------------------------------------------------------------- */

static void scenarioLogReset(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  /* The first open turns logging off; the second asks for warnings again, and its refusal shows
     whether the disabled level outlived the close. */
  p.logLevel = kCAPDebugLevel_DISABLED;
  CALL("kCAP_System_Init(&params with logLevel 0, 60000)", kCAP_System_Init(&p, 60000));
  CALL("kCAP_System_Close()", kCAP_System_Close());
  /* Starts from fresh values, which brings the log level back to warnings; only the temperature
     threshold is then made unacceptable. */
  p = params();
  p.temperatureThreshold = 1000;
  CALL("kCAP_System_Init(&params with temperatureThreshold 1000, 60000) (the reason: standard error)",
       kCAP_System_Init(&p, 60000));
}

/* ---- ranges -------------------------------------------------------------------------------- */

static void scenarioLayout(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  /* Static, so that the layout does not take up stack space; it is cleared before each window. */
  static kCAPVideoOutLayout_t l;
  const struct {
    uint32_t channel, source;
    const char* text;
  } windows[] = {
      {999, kCAPOutputChannel_VideoInput, "kCAP_VideoOut_SetLayout(0, 0, a window of input channel 999)"},
      {16, kCAPOutputChannel_VideoDecoder, "kCAP_VideoOut_SetLayout(0, 0, a window of decoder channel 16)"},
      {1, kCAPOutputChannel_VideoInput, "kCAP_VideoOut_SetLayout(0, 0, a window of input channel 1)"},
  };
  size_t i;
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  /* The last entry is an ordinary input channel, which gives the two out-of-range ones something
     to be compared with. */
  for (i = 0; i < sizeof windows / sizeof windows[0]; ++i) {
    memset(&l, 0, sizeof l);
    l.numWindows = 1;
    l.windows[0].width = 360;
    l.windows[0].height = 288;
    l.windows[0].channel = windows[i].channel;
    l.windows[0].source = windows[i].source;
    CALL(windows[i].text, kCAP_VideoOut_SetLayout(0, 0, &l));
  }
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

static void printOutput(const char* what)
{
  kCAPVideoOutParams_t o;
  kCAPStatus_t last;
  char text[80];
  /* Cleared first, so a failed read prints 0 x 0 rather than stack contents. */
  memset(&o, 0, sizeof o);
  CALL("kCAP_VideoOut_GetParams(0, 0)", kCAP_VideoOut_GetParams(0, 0, &o));
  snprintf(text, sizeof text, "%u x %u", o.width, o.height);
  note(what, text);
}

static void scenarioVoutParams(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  kCAPVideoOutParams_t o;
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  printOutput("output 0 before");
  memset(&o, 0, sizeof o);
  o.vstd = kCAPVideoOutFormat_Analog;
  /* Both sides are the largest 32-bit value. Their product wraps to 1 in 32-bit arithmetic, so a
     limit on the area alone would let them through. */
  o.width = 0xFFFFFFFFu;
  o.height = 0xFFFFFFFFu;
  CALL("kCAP_VideoOut_SetParams(0, 0, 4294967295 x 4294967295)", kCAP_VideoOut_SetParams(0, 0, &o));
  /* One pixel too wide with the height exactly at its limit, which tests the edge of the range and
     the width by itself. */
  o.width = 1921;
  o.height = 1080;
  CALL("kCAP_VideoOut_SetParams(0, 0, 1921 x 1080)", kCAP_VideoOut_SetParams(0, 0, &o));
  /* Compared with the first reading, it shows whether one of the oversized requests changed the
     stored size. */
  printOutput("output 0 after");
  /* An ordinary size last, to show that the output still takes valid parameters after the others. */
  o.width = 720;
  o.height = 576;
  CALL("kCAP_VideoOut_SetParams(0, 0, 720 x 576)", kCAP_VideoOut_SetParams(0, 0, &o));
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

static void scenarioDatetime(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  kCAPTime_t t;
  kCAPBoardStatus_t st;
  char text[80];
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  memset(&t, 0, sizeof t);
  t.seconds = 1893456000; /* 2030-01-01 00:00:00 UTC */
  t.milliseconds = -5;
  memset(&st, 0, sizeof st);
  {
    /* The board's clock runs on from the moment it was set, at most since the call began. */
    const double t0 = nowMs();
    /* Not made through CALL, because the start time is needed again below to work out how far the
       board's clock should have run. */
    const kCAPStatus_t r = kCAP_System_SetDateTime(&t, true);
    const double set = nowMs() - t0;
    report("kCAP_System_SetDateTime({1893456000 s, -5 ms}, true)", r, set);
    CALL("kCAP_Board_GetStatus(0) right after", kCAP_Board_GetStatus(0, &st, 0));
    const double since = nowMs() - t0;
    /* The board's time relative to the whole second that was set, in ms: 1893456000 s and 12 ms
       gives 12, while 1893455999 s and 995 ms gives -1000 + 995 = -5. */
    const int64_t offset = (st.boardTime.seconds - t.seconds) * 1000 + (int64_t)st.boardTime.milliseconds;
    /* The last figure takes off the time passed since the call began. The board's clock started
       somewhat later than that, so the figure is expected to lie at or a little below zero, and
       about 5 lower if the -5 ms were applied. */
    snprintf(text, sizeof text, "%+" PRId64 " ms, less the %.0f ms since the set began: %+.0f ms", offset, since,
             (double)offset - since);
    note("board time against 1893456000 s", text);
  }
  /* With 0 seconds the same -5 ms would mean a moment before the epoch. */
  t.seconds = 0;
  CALL("kCAP_System_SetDateTime({0 s, -5 ms}, true)", kCAP_System_SetDateTime(&t, true));
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

static void scenarioBitrate(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  const struct {
    uint32_t codec;
    const char* name;
  } codecs[] = {{kCAPAudioCodec_G711u, "G711u"}, {kCAPAudioCodec_G711a, "G711a"}, {kCAPAudioCodec_PCM, "PCM"}};
  /* The smallest and the largest value the field can hold, each tried with every codec: six
     settings in all. */
  const uint32_t bitrates[] = {0, 0xFFFFFFFFu};
  size_t c, b;
  char text[160];
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  for (c = 0; c < sizeof codecs / sizeof codecs[0]; ++c)
    for (b = 0; b < sizeof bitrates / sizeof bitrates[0]; ++b) {
      kCAPAudioEncoderParams_t e, back;
      memset(&e, 0, sizeof e);
      e.codec = codecs[c].codec;
      e.samplesPerBuffer = 1024;
      e.bitrate = bitrates[b];
      snprintf(text, sizeof text, "kCAP_AudioEncoder_SetChannelParams(0, 0, %s, 1024, bitrate %u)", codecs[c].name,
               bitrates[b]);
      CALL(text, kCAP_AudioEncoder_SetChannelParams(0, 0, &e));
      /* Cleared before reading back, so that values of the previous round cannot pass for stored
         ones. */
      memset(&back, 0, sizeof back);
      CALL("kCAP_AudioEncoder_GetChannelParams(0, 0)", kCAP_AudioEncoder_GetChannelParams(0, 0, &back));
      snprintf(text, sizeof text, "codec %u, bitrate %u", back.codec, back.bitrate);
      note("stored", text);
    }
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

/* ---- serial number ------------------------------------------------------------------------- */

static void printSerials(const char* when)
{
  kCAPBoardCaps_t caps;
  kCAPBoardAttributes_t attrs;
  kCAPStatus_t last;
  char text[320];
  memset(&caps, 0, sizeof caps);
  /* The size goes in after the clearing and before the call, here and for the attributes, to tell
     the library which size of structure the caller has. */
  caps.size = sizeof caps;
  memset(&attrs, 0, sizeof attrs);
  attrs.size = sizeof attrs;
  CALL("kCAP_Board_GetCapabilities(0)", kCAP_Board_GetCapabilities(0, &caps));
  CALL("kCAP_System_GetBoardAttributes(0)", kCAP_System_GetBoardAttributes(0, &attrs));
  /* Prints at most 16 characters of each, so a serial number that fills its field without a
     terminator does not run on into what follows. */
  snprintf(text, sizeof text, "capabilities \"%.16s\", attributes \"%.16s\"", caps.serial, attrs.serial);
  note(when, text);
}

static void scenarioSerial(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  printSerials("serial before");
  CALL("kCAP_Utility_SetSerialNumber(0, \"KC-MISUSE-1\")", kCAP_Utility_SetSerialNumber(0, "KC-MISUSE-1"));
  printSerials("serial after writing it");
  /* Closed before the restart, so that the open after it has to connect to the restarted board
     program. */
  CALL("kCAP_System_Close()", kCAP_System_Close());
  if (g_restart == NULL) {
    note("board 0's program", "not restarted (no --restart command)");
    return;
  }
  {
    /* Blocks until the command has ended, so a restart command should return only when the board
       can be opened again, or leave the rest to the wait of the Init below. */
    const int r = system(g_restart);
    char text[64];
    snprintf(text, sizeof text, "restart command: exit status %d", WIFEXITED(r) ? WEXITSTATUS(r) : -1);
    note("board 0's program", text);
  }
  CALL("kCAP_System_Init(&params, 60000) again", kCAP_System_Init(&p, 60000));
  printSerials("serial after the board program restarted");
  CALL("kCAP_System_Close()", kCAP_System_Close());
  {
    /* This process keeps the attributes it read first; a new one reads them anew. */
    char name[] = "kcap_misuse", option[] = "--ipc-timeout", scenario[] = "serial-read";
    char timeout[16], text[64];
    char* const args[] = {name, option, timeout, scenario, NULL};
    pid_t pid;
    int status = 0, r;
    /* Filled in before the spawn, which passes the array on; the longest value, 4294967295, fits
       with its terminator. */
    snprintf(timeout, sizeof timeout, "%u", g_ipcTimeoutMs);
    fflush(stdout);
    /* Starts this same program again through /proc/self/exe, wherever it was called from. A plain
       fork would not do, since it would copy the attributes this process already holds. */
    r = posix_spawn(&pid, "/proc/self/exe", NULL, NULL, args, environ);
    if (r != 0) {
      /* posix_spawn returns the error number itself and does not report it through errno. */
      snprintf(text, sizeof text, "not started: %s", strerror(r));
    } else {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      snprintf(text, sizeof text, "exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    note("a new process", text);
  }
}

/* Run by scenarioSerial in a new process, but it can also be named on the command line. */
static void scenarioSerialRead(void)
{
  kCAPSystemParams_t p = params();
  kCAPStatus_t last;
  CALL("kCAP_System_Init(&params, 60000)", kCAP_System_Init(&p, 60000));
  printSerials("serial");
  CALL("kCAP_System_Close()", kCAP_System_Close());
}

/* ---- driver -------------------------------------------------------------------------------- */

static const struct {
  /* One row per scenario: main finds it by this name and usage lists it, so a new scenario needs
     only its function and a row here. */
  const char* name;
  void (*run)(void);
} kScenarios[] = {
    {"close-in-callback", scenarioCloseInCallback}, {"opening", scenarioOpening},
    {"syscmd", scenarioSyscmd},                     {"syscmd-slow", scenarioSyscmdSlow},
    {"syscmd-chatty", scenarioSyscmdChatty},        {"log-reset", scenarioLogReset},
    {"layout", scenarioLayout},                     {"vout-params", scenarioVoutParams},
    {"datetime", scenarioDatetime},                 {"bitrate", scenarioBitrate},
    {"serial", scenarioSerial},                     {"serial-read", scenarioSerialRead},
};

/* Runs a scenario in a child process and says how a child that did not end normally ended. */
static int runChild(const char* name, void (*run)(void))
{
  int status = 0;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    /* Changes the child's copy only; the parent prints with name instead. */
    g_scenario = name;
    run();
    /* _exit does not write out buffered output, so both streams are flushed by hand. It also skips
       exit handlers, which keeps the end of the child down to what the scenario itself did. */
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    printf("%s: ended by signal %d\n", name, WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("%s: exit status %d\n", name, WEXITSTATUS(status));
  }
  fflush(stdout);
  /* Zero only for a normal exit with status 0; a scenario that returns gives this whatever its
     calls answered. */
  return status == 0 ? 0 : 1;
}

static void usage(void)
{
  size_t i;
  fprintf(stderr, "usage: kcap_misuse [--ipc-timeout MS] [--restart CMD] SCENARIO...\n  scenarios:");
  for (i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) fprintf(stderr, " %s", kScenarios[i].name);
  fprintf(stderr, "\n");
}

int main(int argc, char** argv)
{
  int i = 1, failed = 0;
  /* An option needs a value after it. One that comes last without a value ends the loop, is then
     looked up as a scenario name and leads to the usage text. */
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--ipc-timeout") == 0) {
      g_ipcTimeoutMs = (uint32_t)strtoul(argv[i + 1], NULL, 10);
    } else if (strcmp(argv[i], "--restart") == 0) {
      g_restart = argv[i + 1];
    } else {
      usage();
      return 2;
    }
  }
  if (i >= argc) {
    usage();
    return 2;
  }
  /* Line buffering also when the output is a pipe, so lines appear as they are printed and no
     complete line waits in the buffer to be copied into a child by fork. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (; i < argc; ++i) {
    size_t s;
    int found = 0;
    for (s = 0; s < sizeof kScenarios / sizeof kScenarios[0]; ++s) {
      if (strcmp(argv[i], kScenarios[s].name) != 0) continue;
      found = 1;
      /* Gathers the failures without stopping, so the scenarios after a crashed one still run. */
      failed |= runChild(kScenarios[s].name, kScenarios[s].run);
    }
    /* Names are checked one at a time, so the scenarios before an unknown name have already run
       when the program ends with 2. */
    if (!found) {
      usage();
      return 2;
    }
  }
  return failed ? 1 : 0;
}
