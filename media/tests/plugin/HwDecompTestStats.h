// Counters the test plug-in keeps for the tests.
#pragma once

constexpr int kHwDecompTestValue = 42;

struct HwDecompTestStats {
  int factoryCalls;
  int readyQueries;
  int mutexGiven;
  int functionsGiven;
  int bufferCreateSeen;
  int releases;
  int prepared;
  int preparedWidth;
  int preparedHeight;
  int preparedWithDecoder;
  int detached;
  int decodes;
  int fills;
  int pictureReleases;
  int transfers;
  int lastPending;
};
