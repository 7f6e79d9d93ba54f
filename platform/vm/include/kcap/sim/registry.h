// The machine's registry: a file under the sim root that the kernel host
// and user processes share. Keys are case-insensitive paths rooted at
// "\registry\machine"; volatile keys live in a second file that the kernel
// host empties at every system start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kcap::sim {

enum RegType : uint32_t { kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4 };

struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;  // strings are UTF-8 without terminator
};

class Registry {
 public:
  explicit Registry(std::string root);

  // Normalises "HKLM\..."/"\Registry\Machine\..." paths to the stored form.
  static std::string normalise(const std::string& path);

  // Creates a key (and its parents); existed tells whether it was there.
  bool createKey(const std::string& key, bool isVolatile, bool* existed);
  bool keyExists(const std::string& key) const;
  bool setValue(const std::string& key, const std::string& name, const RegValue& value);
  bool getValue(const std::string& key, const std::string& name, RegValue* out) const;
  bool deleteValue(const std::string& key, const std::string& name);
  bool setString(const std::string& key, const std::string& name, const std::string& text);
  bool setDword(const std::string& key, const std::string& name, uint32_t v);

  // Drops every volatile key (a system start).
  void clearVolatile();

  // Why the calling thread's last change that failed could not be stored:
  // "<file>: <reason>".
  static const std::string& lastError();

 private:
  struct Entry {
    std::string key;
    std::string name;  // empty with type 0: the key itself
    RegValue value;
    bool isVolatile = false;
  };
  static bool isKey(const Entry& e, const std::string& key);
  static bool isValue(const Entry& e, const std::string& key, const std::string& name);
  bool load(std::vector<Entry>* out) const;
  bool store(const std::vector<Entry>& entries) const;
  // Runs f under the file lock (shared with the other processes).
  template <typename F>
  bool locked(F&& f) const;
  // Runs f on the entries under the file lock.
  template <typename F>
  void inspect(F&& f) const;
  // Runs f on the entries under the file lock and stores them when f
  // returns true; false when storing fails.
  template <typename F>
  bool modify(F&& f);

  std::string root_;
};

}  // namespace kcap::sim
