/*
 * Packs a board file tree into a ustar image, unpacks one again, and plays the boot loader that
 * consumes it. The model's thread in run() sleeps on mailboxSeq, serves reset and ping commands
 * from the mailbox register, and on the go value in the boot flag acknowledges and calls boot().
 * That unpacks the archive from board memory, reads the trailer behind its end marker and moves
 * bootState on. The report, version and identity source are shared with other threads under mu_,
 * while the registers and bootState live in the function's shared mapping. The function has to be
 * open before start() and stay so until the model is destroyed.
 */
#include "kcap/pcie/bootloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace kcap::pcie {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 512;

struct UstarHeader {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char devmajor[8];
  char devminor[8];
  char prefix[155];
  char pad[12];
} __attribute__((packed));
static_assert(sizeof(UstarHeader) == kBlock, "ustar header");
static_assert(offsetof(UstarHeader, typeflag) == 156 && offsetof(UstarHeader, prefix) == 345, "ustar layout");

// Writes width - 1 zero-padded digits and a NUL, so mode 0755 in an 8-byte field becomes
// "0000755". A 12-byte size field therefore holds up to 11 digits, one byte short of 8 GiB.
void octal(char* field, size_t width, uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

// Skips spaces and stops at a NUL, at a character that is no octal digit or at the end of the
// field, so fields padded by other archivers parse too. An empty field gives 0.
uint64_t parseOctal(const char* field, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && field[i]; ++i) {
    if (field[i] == ' ') continue;
    if (field[i] < '0' || field[i] > '7') break;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  return v;
}

// The sum is defined with the checksum field itself read as eight spaces. Working on a copy gives
// the same result before the field is filled and after, so addHeader and unpackArchive can share
// this.
unsigned checksum(const UstarHeader& h) {
  UstarHeader c = h;
  std::memset(c.chksum, ' ', sizeof c.chksum);
  const auto* p = reinterpret_cast<const uint8_t*>(&c);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += p[i];
  return sum;
}

bool addHeader(std::vector<uint8_t>* out, const std::string& name, char type, uint64_t size, unsigned mode) {
  UstarHeader h;
  std::memset(&h, 0, sizeof h);
  std::string n = name, prefix;
  // Names of up to 99 bytes keep a terminating NUL in the 100-byte field. Longer ones are split at
  // the last slash within the first 155 bytes, which leaves the shortest possible rest; if that
  // still exceeds 99 bytes, no split would fit. With slashes at 20 and 60, a 120-byte name becomes
  // a 60-byte prefix and a 59-byte name. A directory name of 100 to 155 bytes splits at its own
  // trailing slash and leaves the name field empty, which unpackArchive joins back correctly.
  if (n.size() > 99) {
    size_t cut = n.rfind('/', 154);
    if (cut == std::string::npos || n.size() - cut - 1 > 99) return false;
    prefix = n.substr(0, cut);
    n = n.substr(cut + 1);
  }
  std::memcpy(h.name, n.data(), n.size());
  std::memcpy(h.prefix, prefix.data(), prefix.size());
  octal(h.mode, sizeof h.mode, mode);
  octal(h.uid, sizeof h.uid, 0);
  octal(h.gid, sizeof h.gid, 0);
  octal(h.size, sizeof h.size, size);
  octal(h.mtime, sizeof h.mtime, 0);
  h.typeflag = type;
  std::memcpy(h.magic, "ustar", 6);
  std::memcpy(h.version, "00", 2);
  // The largest sum is 512 * 255 = 130560, or 377000 octal, so six digits suffice. They are
  // followed by a NUL and then the space set on the next line, the order ustar expects.
  std::snprintf(h.chksum, sizeof h.chksum, "%06o", checksum(h));
  h.chksum[7] = ' ';
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  out->insert(out->end(), p, p + kBlock);
  return true;
}

// Checks whole path components, so "a/../b" is refused but "a..b" passes. Absolute and empty names
// are refused as well.
bool safeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> makeTrailer(const FirmwareVersion& fw) {
  char text[kTrailerSize];
  std::memset(text, 0, sizeof text);
  std::snprintf(text, sizeof text,
                KCAP_FW_TRAILER_VERSION_OPEN "%u.%u.%u.%u" KCAP_FW_TRAILER_VERSION_CLOSE KCAP_FW_TRAILER_TIME_OPEN
                                             "%lld" KCAP_FW_TRAILER_TIME_CLOSE,
                fw.v[0], fw.v[1], fw.v[2],
                fw.v[3], static_cast<long long>(fw.time));
  return std::vector<uint8_t>(text, text + kTrailerSize);
}

// Version and time are looked up independently, so one can be missing or malformed without losing
// the other. The string is built with an explicit length, so NUL padding does not end the search
// early.
FirmwareVersion parseTrailer(const uint8_t* data, size_t len) {
  FirmwareVersion fw;
  std::string s(reinterpret_cast<const char*>(data), len);
  auto between = [&](const char* open, const char* close, std::string* out) {
    size_t a = s.find(open);
    if (a == std::string::npos) return false;
    a += std::strlen(open);
    size_t b = s.find(close, a);
    if (b == std::string::npos) return false;
    *out = s.substr(a, b - a);
    return true;
  };
  std::string t;
  if (between(KCAP_FW_TRAILER_VERSION_OPEN, KCAP_FW_TRAILER_VERSION_CLOSE, &t)) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char x, y, z;
    // Seven conversions mean four numbers and three separators. "1.2.3" yields five and leaves the
    // version at zero; the separators themselves are not compared with a dot.
    if (std::sscanf(t.c_str(), "%u%c%u%c%u%c%u", &a, &x, &b, &y, &c, &z, &d) == 7) {
      fw.v[0] = a;
      fw.v[1] = b;
      fw.v[2] = c;
      fw.v[3] = d;
    }
  }
  if (between(KCAP_FW_TRAILER_TIME_OPEN, KCAP_FW_TRAILER_TIME_CLOSE, &t))
    fw.time = std::strtoll(t.c_str(), nullptr, 10);
  return fw;
}

// On failure out may already hold part of an archive, so callers must go by the return value.
// Entries that are neither directories nor regular files are left out without an error.
bool buildArchive(const std::string& dir, std::vector<uint8_t>* out, std::string* error) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end && !ec; it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    *error = "cannot list " + dir;
    return false;
  }
  // Paths compare component by component, so a directory comes before its contents, and the same
  // tree gives the same order whatever order the file system lists it in.
  std::sort(entries.begin(), entries.end());
  out->clear();
  for (const auto& p : entries) {
    std::string rel = fs::relative(p, dir, ec).generic_string();
    if (fs::is_directory(p)) {
      if (!addHeader(out, rel + "/", '5', 0, 0755)) {
        *error = "name too long: " + rel;
        return false;
      }
    } else if (fs::is_regular_file(p)) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool exec = (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
      if (!addHeader(out, rel, '0', data.size(), exec ? 0755 : 0644)) {
        *error = "name too long: " + rel;
        return false;
      }
      out->insert(out->end(), data.begin(), data.end());
      // Headers must start on a block boundary. After a 512-byte header and 700 bytes of data, the
      // size 1212 is rounded up to 1536.
      out->resize((out->size() + kBlock - 1) / kBlock * kBlock, 0);
    }
  }
  out->resize(out->size() + 2 * kBlock, 0);
  return true;
}

// Writes entries as it meets them: when a later entry fails, files already unpacked stay in dir.
// Files that were there before and are not in the archive are left alone.
bool unpackArchive(const uint8_t* data, size_t len, const std::string& dir, size_t* consumed, unsigned* files,
                   std::string* error) {
  size_t pos = 0;
  unsigned count = 0;
  fs::create_directories(dir);
  for (;;) {
    if (pos + kBlock > len) {
      *error = "archive has no end marker";
      return false;
    }
    UstarHeader h;
    std::memcpy(&h, data + pos, kBlock);
    static const uint8_t zero[kBlock] = {};
    if (std::memcmp(&h, zero, kBlock) == 0) {
      pos += kBlock;
      // One zero block is enough to end the archive, but the second is swallowed when present,
      // because the caller looks for the trailer right at *consumed.
      if (pos + kBlock <= len && std::memcmp(data + pos, zero, kBlock) == 0) pos += kBlock;
      break;
    }
    if (std::memcmp(h.magic, "ustar", 5) != 0 || parseOctal(h.chksum, sizeof h.chksum) != checksum(h)) {
      *error = "bad archive header at byte " + std::to_string(pos);
      return false;
    }
    std::string name(h.name, strnlen(h.name, sizeof h.name));
    std::string prefix(h.prefix, strnlen(h.prefix, sizeof h.prefix));
    if (!prefix.empty()) name = prefix + "/" + name;
    uint64_t size = parseOctal(h.size, sizeof h.size);
    pos += kBlock;
    // pos cannot exceed len here, since a whole header was just found to fit, so the subtraction
    // does not wrap. Comparing this way round also avoids adding a huge size to pos.
    if (size > len - pos) {
      *error = "archive entry runs past the image: " + name;
      return false;
    }
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Trailing slashes are gone by now, so "etc/" is checked as "etc", and a name made of slashes
    // alone has become empty and is refused.
    if (!safeName(name)) {
      *error = "refused archive entry name: " + name;
      return false;
    }
    fs::path target = fs::path(dir) / name;
    if (h.typeflag == '5') {
      fs::create_directories(target);
    } else if (h.typeflag == '0' || h.typeflag == 0) {
      fs::create_directories(target.parent_path());
      // The mask drops set-id bits and write permission for group and others, so 0666 becomes
      // 0644. A mode that ends up as zero falls back to 0644. The mode applies when the file is
      // created; an existing file keeps its own.
      unsigned mode = static_cast<unsigned>(parseOctal(h.mode, sizeof h.mode)) & 0755;
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode ? mode : 0644);
      if (fd < 0) {
        *error = "cannot write " + target.string();
        return false;
      }
      size_t off = 0;
      while (off < size) {
        ssize_t w = ::write(fd, data + pos + off, size - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::close(fd);
      if (off != size) {
        *error = "short write " + target.string();
        return false;
      }
      ++count;
    }
    // Data is skipped for entry types that were not written too, such as links. Rounding up may
    // carry pos past len, which the check at the top of the loop reports as a missing end marker.
    pos += (size + kBlock - 1) / kBlock * kBlock;
  }
  *consumed = pos;
  *files = count;
  return true;
}

std::string boardRootOf(const std::string& root, unsigned board, unsigned processor) {
  return root + "/boards/kcap" + std::to_string(board) + "." + std::to_string(processor);
}

BootLoaderModel::BootLoaderModel(Function& fn, BootLoaderOptions opts) : fn_(fn), opts_(opts) {}

BootLoaderModel::~BootLoaderModel() { stop(); }

// Call stop() before starting again: assigning over a thread that is still joinable terminates the
// process.
void BootLoaderModel::start() {
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

// Can be called repeatedly or without start(). stop_ is set before the sequence moves, so a woken
// thread sees it. If the move falls between the loop's test of stop_ and its load of the sequence,
// the wait runs to its timeout, which delays the join by up to kIdleWaitMs. A boot in progress is
// finished first.
void BootLoaderModel::stop() {
  stop_ = true;
  fn_.state().mailboxSeq.fetch_add(1);
  sim::futexWakeAll(&fn_.state().mailboxSeq);
  if (thread_.joinable()) thread_.join();
}

void BootLoaderModel::setIdentitySource(IdentitySource source) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = std::move(source);
}

std::string BootLoaderModel::report() const {
  std::lock_guard<std::mutex> lock(mu_);
  return report_;
}

FirmwareVersion BootLoaderModel::version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

void BootLoaderModel::run() {
  sim::nameThread("kcapsim-boot");
  FunctionState& s = fn_.state();
  while (!stop_) {
    // Read before looking: a write after the look moves it on, and the
    // wait below returns at once.
    const uint32_t seen = s.mailboxSeq.load();
    uint32_t cmd = fn_.reg(KCAP_REG_GP0);
    if (cmd == KCAP_MAILBOX_RESET) {
      // Cleared first so that the next look does not serve the same command twice. The write also
      // rings the mailbox, so the wait below returns at once for another look.
      fn_.setReg(KCAP_REG_GP0, 0);
      s.resetCount.fetch_add(1);
      IdentitySource source;
      {
        // The source is copied under the lock and called without it, so a source that itself calls
        // report() or setIdentitySource() does not deadlock on mu_.
        std::lock_guard<std::mutex> lock(mu_);
        source = identity_;
      }
      KCAP_EEPROM_IMAGE identity;
      std::memset(&identity, 0, sizeof identity);
      fn_.resetToBootLoader(source && source(&identity) ? &identity : nullptr);
    } else if (cmd == KCAP_MAILBOX_PING) {
      fn_.setReg(KCAP_REG_GP0, 0);
      s.pingCount.fetch_add(1);
    }
    uint32_t st = s.bootState.load();
    // A failed boot can be tried again by writing the go value once more. While booting or
    // running, the flag is ignored until a reset.
    if (st == kBootLoader || st == kBootFailed) {
      uint32_t flag = 0;
      fn_.boardRead(KCAP_BOOTFLAG_ADDRESS, &flag, 4);
      if (flag == KCAP_BOOT_GO && opts_.answer) {
        sim::sleepMs(opts_.answerDelayMs);
        fn_.boardWrite(KCAP_BOOTFLAG_ADDRESS, &opts_.ackValue, 4);
        s.bootState.store(kBooting);
        // Runs on this same thread, so mailbox commands written meanwhile wait until the unpacking
        // is done.
        boot();
      }
    }
    // The heartbeat runs by itself (Function::advanceHeartbeat); nothing
    // else to do until the mailbox or the boot flag is written.
    sim::futexWait(&s.mailboxSeq, seen, kIdleWaitMs);
  }
}

void BootLoaderModel::boot() {
  FunctionState& s = fn_.state();
  const uint8_t* image = fn_.boardMemory() + KCAP_FILESYS_ADDRESS;
  size_t limit = KCAP_FILESYS_END - KCAP_FILESYS_ADDRESS;
  std::string dir = boardRootOf(fn_.root(), s.board, s.processor);
  size_t used = 0;
  unsigned files = 0;
  std::string error;
  char line[512];
  if (!unpackArchive(image, limit, dir, &used, &files, &error)) {
    std::snprintf(line, sizeof line, "boot failed: %s", error.c_str());
    // The report is stored before the state, here and on success below, so whoever sees the new
    // bootState finds the matching report.
    std::lock_guard<std::mutex> lock(mu_);
    report_ = line;
    s.bootState.store(kBootFailed);
    return;
  }
  FirmwareVersion fw = parseTrailer(image + used, std::min(kTrailerSize, limit - used));
  fn_.setReg(FIRMWARE_STAGE_REG, KCAP_STAGE_RUNNING);
  std::snprintf(line, sizeof line, "booted firmware %u.%u.%u.%u (build time %lld): %u files in %s", fw.v[0], fw.v[1],
                fw.v[2], fw.v[3], static_cast<long long>(fw.time), files, dir.c_str());
  {
    std::lock_guard<std::mutex> lock(mu_);
    report_ = line;
    version_ = fw;
  }
  boots_.fetch_add(1);
  s.bootState.store(kRunning);
  // Starts the tick's time base now, so the time spent unpacking is not counted.
  fn_.setHeartbeat(true);
}

}  // namespace kcap::pcie
