#pragma once
// kcap.conf as the library reads it: only a regular file of a bounded size, one XML element
// of bounded depth, and key texts converted strictly to the type of what they set.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace kcap {

// The largest configuration file read (the real keys need a few kilobytes).
constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;
// The deepest nesting of elements read (the real keys need 6 levels).
constexpr std::size_t kMaxConfigDepth = 64;

// Reads the whole file into text when it is a regular file (or a symbolic link to one) of at
// most kMaxConfigFileBytes. A FIFO, device, folder or larger file is refused without blocking
// and without reading it. False with the reason otherwise.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& reason);

// Checks, without recursion, that text holds at most one element (besides blanks, comments,
// processing instructions and a document type before it), whose end tags match their start
// tags and whose elements nest at most kMaxConfigDepth deep. False with "line N: reason".
bool CheckConfigXml(const std::string& text, std::string& reason);

// ReadConfigFile, CheckConfigXml and the XML parser: false with "path: reason" or
// "path: line N: reason".
bool LoadConfigTree(const std::string& path, boost::property_tree::ptree& tree, std::string& reason);

// Strict conversions of a key's text. Blanks around the text are allowed; otherwise decimal
// digits only (hexadecimal with an optional 0x for ParseHex), a '-' only for ParseSigned,
// and the value within [min, max].
std::optional<uint32_t> ParseUnsigned(const std::string& text, uint32_t max = std::numeric_limits<uint32_t>::max());
std::optional<uint32_t> ParseHex(const std::string& text);
std::optional<int32_t> ParseSigned(const std::string& text, int32_t min = std::numeric_limits<int32_t>::min(),
                                   int32_t max = std::numeric_limits<int32_t>::max());
// 1, 0, true or false.
std::optional<bool> ParseBool(const std::string& text);

// The keys of one subtree of the file. A key that is absent yields nothing; a key whose text
// does not convert yields nothing and a WARNG line naming the key, the text and the file.
class ConfigKeys {
 public:
  // prefix: the subtree's place in the file, put before each key in the log lines (for example
  // "kcapsdk." or "kcapsdk.boards.kcap0."); board: the board's name for the log lines, or null.
  ConfigKeys(const boost::property_tree::ptree& node, std::string prefix, std::string file,
             const std::string* board = nullptr);

  std::optional<uint32_t> Unsigned(const std::string& key, uint32_t max = std::numeric_limits<uint32_t>::max()) const;
  std::optional<uint32_t> Hex(const std::string& key) const;
  std::optional<int32_t> Signed(const std::string& key, int32_t min = std::numeric_limits<int32_t>::min(),
                                int32_t max = std::numeric_limits<int32_t>::max()) const;
  std::optional<bool> Bool(const std::string& key) const;
  // A text of at most maxLength characters.
  std::optional<std::string> Text(const std::string& key, std::size_t maxLength) const;
  // Logs at WARNG that the key's text is ignored, and why.
  void Ignore(const std::string& key, const std::string& text, const std::string& why) const;
  // The key as the log lines name it.
  std::string Name(const std::string& key) const { return prefix_ + key; }

 private:
  std::optional<std::string> Raw(const std::string& key) const;

  const boost::property_tree::ptree& node_;
  std::string prefix_;
  std::string file_;
  const std::string* board_;
};

}  // namespace kcap
