/*
 * Keeps the registry as two text files under the root, one line per entry with tab-separated key,
 * name, type and hex data. An operation takes the file lock, loads both files into a vector and
 * runs its lambda on it; modify then writes both files back if asked to. Nothing is cached between
 * calls, so changes made by other processes show at the next one. Public methods normalise keys
 * and lower value names first, because the helpers compare exactly. A lambda must not call another
 * public method: that would open the lock file again and wait for its own lock forever.
 */
#include "kcap/sim/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kcap/sim/shm.h"

namespace kcap::sim {

namespace {

// The cast matters: tolower is undefined for the negative values that bytes above 127 have where
// char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexOf(const std::vector<uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Reads two digits a byte, so "0aff" gives 10 and 255. An odd length fails, and load then skips
// the entry.
bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Written only when a step fails and not cleared by a success, so it is meaningful only right
// after a change returned false on the same thread.
thread_local std::string t_error;

// The separator test keeps siblings apart: "\a\b" is a parent of "\a\b\c" but not of "\a\bc".
bool isParentOrSelf(const std::string& parent, const std::string& key) {
  return key == parent || (key.size() > parent.size() && key.compare(0, parent.size(), parent) == 0 &&
                           key[parent.size()] == '\\');
}

}  // namespace

Registry::Registry(std::string root) : root_(std::move(root)) {}

const std::string& Registry::lastError() { return t_error; }

// Lowers the case, unifies the slashes and drops trailing ones before the prefixes are tried, so
// "HKLM/Software/Kcap/" becomes "\registry\machine\software\kcap".
std::string Registry::normalise(const std::string& path) {
  std::string p = lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  while (!p.empty() && p.back() == '\\') p.pop_back();
  for (const char* prefix : {"hkey_local_machine\\", "hklm\\"}) {
    std::string pre = prefix;
    if (p.compare(0, pre.size(), pre) == 0) return "\\registry\\machine\\" + p.substr(pre.size());
  }
  if (!p.empty() && p[0] != '\\') p = "\\" + p;
  return p;
}

template <typename F>
bool Registry::locked(F&& f) const {
  makeDirs(root_);
  // The lock has a file of its own because store renames new files over the data files; a lock
  // held on a replaced file would no longer keep out a process that opens the new one.
  std::string lockPath = root_ + "/registry.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    t_error = lockPath + ": " + std::strerror(errno);
    return false;
  }
  flock(fd, LOCK_EX);
  bool ok = f();
  flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

template <typename F>
void Registry::inspect(F&& f) const {
  // If the lock file cannot be opened, f does not run, so keyExists and getValue report that
  // nothing was found.
  locked([&] {
    std::vector<Entry> es;
    load(&es);
    f(static_cast<const std::vector<Entry>&>(es));
    return true;
  });
}

template <typename F>
bool Registry::modify(F&& f) {
  return locked([&] {
    std::vector<Entry> es;
    load(&es);
    // An f that returns false has nothing to store, which counts as success: createKey on an
    // existing key returns true without writing.
    return f(es) ? store(es) : true;
  });
}

bool Registry::isKey(const Entry& e, const std::string& key) { return e.key == key && e.name.empty() && e.value.type == 0; }

// An empty name matches nothing, which keeps deleteValue from removing the entry that stands for
// the key itself.
bool Registry::isValue(const Entry& e, const std::string& key, const std::string& name) {
  return e.key == key && e.name == name && !name.empty();
}

bool Registry::load(std::vector<Entry>* out) const {
  out->clear();
  // Pass 0 reads the lasting entries and pass 1 the volatile ones. A file that does not exist
  // simply yields no lines.
  for (int vol = 0; vol < 2; ++vol) {
    std::ifstream in(root_ + (vol ? "/registry.volatile" : "/registry"));
    std::string line;
    while (std::getline(in, line)) {
      // key \t name \t type \t hex
      std::vector<std::string> parts;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, '\t')) parts.push_back(part);
      // The entry of a key has no data, so its line ends in a tab and splits into exactly three
      // parts; the data is therefore optional below.
      if (parts.size() < 3) continue;
      Entry e;
      e.key = parts[0];
      e.name = parts[1];
      e.value.type = static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10));
      if (parts.size() > 3 && !unhex(parts[3], &e.value.data)) continue;
      e.isVolatile = vol == 1;
      out->push_back(std::move(e));
    }
  }
  return true;
}

// The volatile flag is not written out; the choice of file records it, and load derives it again.
// The lasting file goes first, and a failure there leaves the volatile one as it was.
bool Registry::store(const std::vector<Entry>& entries) const {
  for (int vol = 0; vol < 2; ++vol) {
    std::ostringstream o;
    for (const auto& e : entries) {
      if (e.isVolatile != (vol == 1)) continue;
      o << e.key << '\t' << e.name << '\t' << e.value.type << '\t' << hexOf(e.value.data) << '\n';
    }
    if (!replaceFile(root_ + (vol ? "/registry.volatile" : "/registry"), o.str(), 0644, &t_error)) return false;
  }
  return true;
}

// Only the key itself gets an entry. Its parents exist for keyExists through the path prefix
// alone, so creating one of them later still reports existed as false. A key already present keeps
// its volatility whatever isVolatile says.
bool Registry::createKey(const std::string& keyPath, bool isVolatile, bool* existed) {
  std::string key = normalise(keyPath);
  return modify([&](std::vector<Entry>& es) {
    bool found = std::any_of(es.begin(), es.end(), [&](const Entry& e) { return isKey(e, key); });
    if (existed) *existed = found;
    if (found) return false;
    Entry e;
    e.key = key;
    e.isVolatile = isVolatile;
    es.push_back(e);
    return true;
  });
}

bool Registry::keyExists(const std::string& keyPath) const {
  std::string key = normalise(keyPath);
  bool found = false;
  inspect([&](const std::vector<Entry>& es) {
    for (const auto& e : es)
      if (isParentOrSelf(key, e.key)) found = true;
  });
  return found;
}

// The value takes over the volatility of its key, so both land in the same file and vanish
// together. A missing key is added as a lasting one. Erasing before appending leaves one entry per
// key and name.
bool Registry::setValue(const std::string& keyPath, const std::string& name, const RegValue& value) {
  std::string key = normalise(keyPath);
  std::string n = lower(name);
  return modify([&](std::vector<Entry>& es) {
    bool vol = false;
    bool keyFound = false;
    for (const auto& e : es)
      if (isKey(e, key)) {
        keyFound = true;
        vol = e.isVolatile;
      }
    if (!keyFound) {
      Entry k;
      k.key = key;
      es.push_back(k);
    }
    es.erase(std::remove_if(es.begin(), es.end(), [&](const Entry& e) { return isValue(e, key, n); }), es.end());
    Entry e;
    e.key = key;
    e.name = n;
    e.value = value;
    e.isVolatile = vol;
    es.push_back(e);
    return true;
  });
}

bool Registry::getValue(const std::string& keyPath, const std::string& name, RegValue* out) const {
  std::string key = normalise(keyPath);
  std::string n = lower(name);
  bool found = false;
  inspect([&](const std::vector<Entry>& es) {
    for (const auto& e : es)
      if (isValue(e, key, n)) {
        *out = e.value;
        found = true;
      }
  });
  return found;
}

bool Registry::deleteValue(const std::string& keyPath, const std::string& name) {
  std::string key = normalise(keyPath);
  std::string n = lower(name);
  bool found = false;
  modify([&](std::vector<Entry>& es) {
    auto it = std::remove_if(es.begin(), es.end(), [&](const Entry& e) { return isValue(e, key, n); });
    // Must be read before the erase, which invalidates the iterator.
    found = it != es.end();
    es.erase(it, es.end());
    return true;
  });
  return found;
}

bool Registry::setString(const std::string& key, const std::string& name, const std::string& text) {
  RegValue v;
  v.type = kRegSz;
  v.data.assign(text.begin(), text.end());
  return setValue(key, name, v);
}

bool Registry::setDword(const std::string& key, const std::string& name, uint32_t d) {
  RegValue v;
  v.type = kRegDword;
  v.data.resize(4);
  // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.data[i] = static_cast<uint8_t>(d >> (8 * i));
  return setValue(key, name, v);
}

void Registry::clearVolatile() {
  modify([](std::vector<Entry>& es) {
    es.erase(std::remove_if(es.begin(), es.end(), [](const Entry& e) { return e.isVolatile; }), es.end());
    return true;
  });
}

}  // namespace kcap::sim
