// kcap-mkimage: builds the three boot images of a board.
//
//   kcap-mkimage envscr  OUT VERSION
//   kcap-mkimage kernel  OUT VERSION
//   kcap-mkimage rootfs  OUT VERSION TREE
//
// VERSION is a.b.c.d; the build time is $SOURCE_DATE_EPOCH or now. The
// root-filesystem image is a ustar archive of TREE followed by the
// 256-byte "<VERSION>...</VERSION><TIME>...</TIME>" trailer.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "kcap/pcie/bootloader.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kcap-mkimage envscr|kernel|rootfs OUT VERSION [TREE]\n");
    return 2;
  }
  std::string kind = argv[1], out = argv[2];
  kcap::pcie::FirmwareVersion fw;
  if (std::sscanf(argv[3], "%u.%u.%u.%u", &fw.v[0], &fw.v[1], &fw.v[2], &fw.v[3]) != 4) {
    std::fprintf(stderr, "kcap-mkimage: bad version '%s'\n", argv[3]);
    return 2;
  }
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  fw.time = epoch ? std::strtoll(epoch, nullptr, 10) : static_cast<long long>(std::time(nullptr));
  std::vector<uint8_t> image;
  if (kind == "envscr") {
    char bootm[64];
    std::snprintf(bootm, sizeof bootm, "bootm 0x%X 0x%X\n", KCAP_KERNEL_ADDRESS, KCAP_FILESYS_ADDRESS);
    std::string text = "setenv bootargs console=ttyO2,115200n8 root=/dev/ram0 rw mem=256M\n" + std::string(bootm);
    image.assign(text.begin(), text.end());
  } else if (kind == "kernel") {
    std::string text = "KCAPKRNL " + std::string(argv[3]) + "\n";
    image.assign(text.begin(), text.end());
    image.resize(4096, 0);
  } else if (kind == "rootfs" && argc >= 5) {
    std::string error;
    if (!kcap::pcie::buildArchive(argv[4], &image, &error)) {
      std::fprintf(stderr, "kcap-mkimage: %s\n", error.c_str());
      return 1;
    }
  } else {
    std::fprintf(stderr, "kcap-mkimage: unknown image kind '%s'\n", kind.c_str());
    return 2;
  }
  std::vector<uint8_t> trailer = kcap::pcie::makeTrailer(fw);
  if (kind == "rootfs") image.insert(image.end(), trailer.begin(), trailer.end());
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return o ? 0 : 1;
}
