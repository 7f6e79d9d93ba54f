// kcap-mkimage: builds the three boot images of a board.
//
//   kcap-mkimage envscr  OUT VERSION
//   kcap-mkimage kernel  OUT VERSION
//   kcap-mkimage rootfs  OUT VERSION TREE
//   kcap-mkimage bootloader OUT VERSION
//
// VERSION is a.b.c.d; the build time is $SOURCE_DATE_EPOCH or now. The
// root-filesystem image is a ustar archive of TREE followed by the
// 256-byte "<VERSION>...</VERSION><TIME>...</TIME>" trailer. The boot loader
// image (what the board writes into its flash) is the big-endian image
// length N and load address, N bytes of image, and right after them the
// "<META><VERSION>...</VERSION></META>" block.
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
  if (kind == "bootloader") {
    const std::string head = "KCAPBOOT " + std::string(argv[3]) + "\n";
    std::vector<uint8_t> body(head.begin(), head.end());
    body.resize(16384, 0);
    const uint32_t words[2] = {static_cast<uint32_t>(body.size()), KCAP_BOOTLOADER_ADDRESS};
    for (uint32_t w : words)
      for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<uint8_t>(w >> shift));
    image.insert(image.end(), body.begin(), body.end());
    const std::string meta = "<META><VERSION>" + std::string(argv[3]) + "</VERSION></META>\n";
    image.insert(image.end(), meta.begin(), meta.end());
  } else if (kind == "envscr") {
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
