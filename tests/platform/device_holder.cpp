// Holds a board function open and mapped until killed (exclusive-open tests).
#include <unistd.h>

#include <cstdio>

#include "kcap/KcapDevice.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kcap::KcapDevice device;
  int rc = device.MapBoardDevice(argv[1]);
  std::printf("%s\n", rc == 0 ? "held" : "failed");
  std::fflush(stdout);
  if (rc != 0) return 1;
  for (;;) pause();
}
