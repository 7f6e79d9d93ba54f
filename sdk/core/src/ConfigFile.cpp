// kcap.conf: reading the file, checking its shape before the parser sees it, strict key values.
#include "kcap/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "kcap/SdkLog.h"

namespace pt = boost::property_tree;

namespace kcap {

namespace {

// Longest part of a refused text that a log line shows.
constexpr std::size_t kShownTextChars = 64;

// S_ISREG is not tested here, so a regular file would come out as "a special file". ReadConfigFile
// calls this only after its S_ISREG test has failed.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Owns one descriptor, so every return of ReadConfigFile closes the file. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened since. A negative value stands for a failed open and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The caller passes errno as an argument, so it is read before the string work here can change it.
std::string ErrnoText(int error) { return std::strerror(error); }

// ---- the shape of the XML ----------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Every byte from 0x80 up counts as a name character, so names in UTF-8 pass without being
// decoded. The cast matters where char is signed: there 0xC3 would be negative and fail the
// comparison with 0x80.
bool IsNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A one-pass scanner over the text; no recursion, whatever the nesting.
class XmlShape {
 public:
  // The scanner keeps a view, and the names on its stack are views too, so the text must outlive
  // it.
  explicit XmlShape(std::string_view text) : t_(text) {}

  // Runs Step until the text is used up or a step fails. Each successful step moves i_ forward,
  // which is what ends the loop. Text without any element passes this check, since only open
  // elements are looked for at the end.
  bool Check(std::string& reason) {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // UTF-8 byte order mark
    while (i_ < t_.size()) {
      if (!Step()) {
        reason = "line " + std::to_string(LineAt(at_)) + ": " + why_;
        return false;
      }
    }
    // Elements still open at the end are reported by the innermost one, together with the line of
    // its start tag, because that is where the missing end tag belongs.
    if (!open_.empty()) {
      at_ = t_.size();
      reason = "line " + std::to_string(LineAt(at_)) + ": the file ends inside <" + std::string(open_.back().name) +
               "> of line " + std::to_string(LineAt(open_.back().at));
      return false;
    }
    return true;
  }

 private:
  // An element whose end tag is still to come: at is the offset of its '<', turned into a line
  // number only when a message needs it.
  struct Open {
    std::string_view name;
    std::size_t at;
  };

  // Returns false in every case, so a caller can record the place and leave in one expression,
  // also behind the || of a failed SkipPast.
  bool Fail(std::size_t at, std::string why) {
    at_ = at;
    why_ = std::move(why);
    return false;
  }

  std::size_t LineAt(std::size_t at) const {
    return 1 + static_cast<std::size_t>(std::count(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }

  bool StartsWith(std::string_view s) const { return t_.substr(i_, s.size()) == s; }

  // Moves past the first end after from; false when there is none.
  bool SkipPast(std::size_t from, std::string_view end) {
    // The search starts behind the opening mark so that its characters cannot serve as the end as
    // well: "<?>" is still open, since the search for "?>" begins after the '?'.
    const std::size_t e = t_.find(end, from);
    if (e == std::string_view::npos) return false;
    i_ = e + end.size();
    return true;
  }

  std::string_view Name(std::size_t from) const {
    // An empty view means that no name starts here, and callers turn it into their own message.
    if (from >= t_.size() || !IsNameStart(t_[from])) return {};
    std::size_t e = from + 1;
    while (e < t_.size() && IsNameChar(t_[e])) ++e;
    return t_.substr(from, e - from);
  }

  void SkipBlanks() {
    while (i_ < t_.size() && IsBlank(t_[i_])) ++i_;
  }

  // Handles one piece of the text at i_: a run of character data, one blank outside the root, or
  // one whole markup item. The tests go from the special to the general, so "<!--" and "<![CDATA["
  // must come before the plain "<!", which refuses whatever is left.
  bool Step() {
    const std::size_t at = i_;
    const char c = t_[i_];
    if (c == '\0') return Fail(at, "a NUL byte");
    if (c != '<') {
      if (!open_.empty()) {
        // Character data up to the next markup (a NUL byte in it is refused when reached).
        const std::size_t e = t_.find_first_of(std::string_view("<\0", 2), i_);
        // Stops on the '<' or NUL without consuming it, so the next step judges it. With neither
        // left, the text is used up and Check reports the open element.
        i_ = e == std::string_view::npos ? t_.size() : e;
        return true;
      }
      if (IsBlank(c)) {
        ++i_;
        return true;
      }
      // Outside the root element only blanks may stand between markup. seenRoot_ tells on which
      // side of the root the stray text lies.
      return Fail(at, seenRoot_ ? "text after the root element" : "text before the root element");
    }
    if (StartsWith("<?")) {
      return SkipPast(i_ + 2, "?>") || Fail(at, "a processing instruction without its end '?>'");
    }
    if (StartsWith("<!--")) {
      return SkipPast(i_ + 4, "-->") || Fail(at, "a comment without its end '-->'");
    }
    if (StartsWith("<![CDATA[")) {
      if (open_.empty()) return Fail(at, "a CDATA section outside the root element");
      return SkipPast(i_ + 9, "]]>") || Fail(at, "a CDATA section without its end ']]>'");
    }
    // The nine characters of "<!DOCTYPE" must be followed by a blank. "<!DOCTYPEx" therefore falls
    // through to the next test and is refused there.
    if (StartsWith("<!DOCTYPE") && i_ + 9 < t_.size() && IsBlank(t_[i_ + 9])) return DocumentType(at);
    if (StartsWith("<!")) return Fail(at, "markup '<!' that is neither a comment, CDATA nor a document type");
    if (StartsWith("</")) return EndTag(at);
    return StartTag(at);
  }

  bool DocumentType(std::size_t at) {
    // A document type may come once, and only before the root element.
    if (seenRoot_ || seenDoctype_) return Fail(at, "a document type after the root element or a second one");
    seenDoctype_ = true;
    // Counts square brackets, because declarations inside them have their own '>'. In "<!DOCTYPE a
    // [<!ELEMENT a ANY>]>" the first '>' is met at depth 1 and passed over, and the last one at
    // depth 0 ends the document type.
    int depth = 0;
    for (std::size_t k = i_ + 9; k < t_.size(); ++k) {
      const char c = t_[k];
      if (c == '\0') return Fail(k, "a NUL byte");
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == '>' && depth == 0) {
        i_ = k + 1;
        return true;
      }
    }
    return Fail(at, "a document type without its end '>'");
  }

  // Closes the innermost open element. Names are compared byte for byte, so "</A>" does not close
  // "<a>", and elements must close in the reverse order of opening.
  bool EndTag(std::size_t at) {
    const std::string_view name = Name(i_ + 2);
    if (name.empty()) return Fail(at, "an end tag without an element name");
    i_ += 2 + name.size();
    // Blanks are accepted after the name, as in "</a >", but not between "</" and the name.
    SkipBlanks();
    if (i_ >= t_.size() || t_[i_] != '>') return Fail(at, "the end tag </" + std::string(name) + " has no '>'");
    ++i_;
    if (open_.empty()) return Fail(at, "the end tag </" + std::string(name) + "> closes no element");
    if (name != open_.back().name) {
      return Fail(at, "the end tag </" + std::string(name) + "> does not match <" + std::string(open_.back().name) +
                          "> of line " + std::to_string(LineAt(open_.back().at)));
    }
    open_.pop_back();
    return true;
  }

  bool StartTag(std::size_t at) {
    const std::string_view name = Name(i_ + 1);
    if (name.empty()) return Fail(at, "a '<' that starts no element");
    const std::string tag = "<" + std::string(name) + ">";
    if (open_.empty() && seenRoot_) return Fail(at, "a second root element " + tag);
    // Tested before the element is pushed, so open_ holds at most kMaxConfigDepth entries. An
    // empty element such as "<a/>" counts here too, although it is not pushed.
    if (open_.size() >= kMaxConfigDepth) {
      return Fail(at, "elements nested more than " + std::to_string(kMaxConfigDepth) + " deep at " + tag);
    }
    i_ += 1 + name.size();
    for (;;) {
      // Remembers where the previous item ended, so the loop can tell whether a blank came before
      // the next attribute. In a="1"b="2" no blank is skipped before b, i_ still equals before,
      // and the tag is refused.
      const std::size_t before = i_;
      SkipBlanks();
      if (i_ >= t_.size()) return Fail(at, "the start tag " + tag + " has no '>'");
      if (t_[i_] == '>') {
        ++i_;
        // Only a tag ending in '>' opens an element. One ending in "/>" is complete at once and
        // leaves the stack as it is.
        open_.push_back({name, at});
        seenRoot_ = true;
        return true;
      }
      if (t_[i_] == '/') {
        if (i_ + 1 >= t_.size() || t_[i_ + 1] != '>') return Fail(at, "the start tag " + tag + " has no '>'");
        i_ += 2;
        seenRoot_ = true;
        return true;
      }
      const std::string_view attr = Name(i_);
      // Reports the offset of the attribute, not of the tag, so in a start tag spread over several
      // lines the message names the line to look at.
      if (attr.empty() || i_ == before) return Fail(i_, "a malformed attribute in the start tag " + tag);
      i_ += attr.size();
      SkipBlanks();
      if (i_ >= t_.size() || t_[i_] != '=') {
        return Fail(at, "the attribute " + std::string(attr) + " of " + tag + " has no '='");
      }
      ++i_;
      SkipBlanks();
      if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\'')) {
        return Fail(at, "the attribute " + std::string(attr) + " of " + tag + " has no quoted value");
      }
      // Looks for the same kind of quote that opened the value, so the other kind may stand inside
      // it.
      const std::size_t e = t_.find(t_[i_], i_ + 1);
      if (e == std::string_view::npos) {
        return Fail(at, "the value of the attribute " + std::string(attr) + " of " + tag + " has no end quote");
      }
      const std::string_view value = t_.substr(i_ + 1, e - i_ - 1);
      // The length 2 is needed: built from the literal alone, the set would end at its NUL and
      // hold only '<'.
      const std::size_t bad = value.find_first_of(std::string_view("<\0", 2));
      if (bad != std::string_view::npos) {
        // The offset in value counts from behind the opening quote, so i_ + 1 turns it back into
        // an offset in the text.
        return Fail(i_ + 1 + bad, std::string(value[bad] == '<' ? "a '<'" : "a NUL byte") + " in the attribute " +
                                      std::string(attr) + " of " + tag);
      }
      i_ = e + 1;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Open> open_;
  // Set as soon as the root's start tag is complete, so with an empty open_ it means that the root
  // has already been closed.
  bool seenRoot_ = false;
  bool seenDoctype_ = false;
  std::size_t at_ = 0;
  std::string why_;
};

// A text as a log line shows it: quoted, control characters as \xNN, cut after a while.
std::string Shown(const std::string& text) {
  // Works on the raw bytes: a tab becomes \x09, and bytes from 0x80 up pass unchanged. Escaping
  // keeps a line end in the file from splitting the log line.
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Reached only if a further character exists, so a text of exactly 64 characters is shown
    // whole, without dots.
    if (k == kShownTextChars) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The text without the blanks around it.
std::string_view Trimmed(const std::string& text) {
  // The result is a view into the argument, which must outlive it. A text of blanks alone gives an
  // empty view, which Digits then refuses.
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return std::string_view(text).substr(b, e - b);
}

// Digits only, in base 10 or 16, at most max.
std::optional<uint64_t> Digits(std::string_view s, unsigned base, uint64_t max) {
  // Signs, inner blanks and an empty text are all refused, while leading zeros are accepted.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * base + d;
    // Checked after every digit, so v cannot run over however long the text is: the limits passed
    // here fit in 32 bits, and one more digit stays far within 64. With max 255, "300" goes 3, 30,
    // 300 and is refused.
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

// Fills text with the whole file or leaves it empty, with reason set on each failure. The path is
// left out of reason; LoadConfigTree puts it in front.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& reason) {
  text.clear();
  if (path.empty()) {
    reason = "no file is named (the Windows folder is not known)";
    return false;
  }
  // Non-blocking, so that opening a FIFO returns at once; what was opened is examined, not the
  // name, so nothing can be swapped in between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    reason = "cannot open file: " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    reason = "cannot examine file: " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = std::string("it is ") + FileKind(st.st_mode) + ", not a regular file";
    return false;
  }
  const std::string limit = std::to_string(kMaxConfigFileBytes) + " bytes a configuration file may have";
  // Refuses a file already too large before any memory is set aside for it.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    reason = "it is " + std::to_string(st.st_size) + " bytes, more than the " + limit;
    return false;
  }
  // One byte more than allowed tells a file that grew since fstat.
  text.resize(kMaxConfigFileBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
    // A read interrupted by a signal before it delivered anything is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = "cannot read file: " + ErrnoText(errno);
      text.clear();
      return false;
    }
    // A read may deliver less than was asked for, so only a count of zero means the end of the
    // file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kMaxConfigFileBytes) {
    reason = "it grew while it was read to more than the " + limit;
    text.clear();
    return false;
  }
  return true;
}

// The scanner lives only within this expression, so its view of text stays valid throughout.
bool CheckConfigXml(const std::string& text, std::string& reason) { return XmlShape(text).Check(reason); }

// Reads, checks the shape, then parses, so the parser sees only text whose size and nesting depth
// are within the limits. Each failure yields one reason that begins with the path.
bool LoadConfigTree(const std::string& path, pt::ptree& tree, std::string& reason) {
  std::string text;
  std::string why;
  if (!ReadConfigFile(path, text, why)) {
    reason = path + ": " + why;
    return false;
  }
  if (!CheckConfigXml(text, why)) {
    reason = path + ": " + why;
    return false;
  }
  try {
    std::istringstream in(text);
    // The parser can still refuse text that passed the shape check, and its error is put in the
    // same "line N" form as the scanner's messages.
    pt::read_xml(in, tree);
  } catch (const pt::xml_parser_error& e) {
    reason = path + ": line " + std::to_string(e.line()) + ": " + e.message();
    return false;
  }
  return true;
}

// " 42 " gives 42, while "+42", "-1" and "4 2" give nothing. The narrowing is exact because Digits
// has kept the value at or below max.
std::optional<uint32_t> ParseUnsigned(const std::string& text, uint32_t max) {
  const auto v = Digits(Trimmed(text), 10, max);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> ParseHex(const std::string& text) {
  std::string_view s = Trimmed(text);
  // The prefix is dropped only if something follows it: "0x1F" becomes "1F" and gives 31, while
  // "0x" alone keeps its 'x' and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  const auto v = Digits(s, 16, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int32_t> ParseSigned(const std::string& text, int32_t min, int32_t max) {
  std::string_view s = Trimmed(text);
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  // The magnitude may reach 2147483648, one more than the largest int32_t, so that "-2147483648"
  // can be read. The sign is applied in 64 bits, and the range test then refuses the same number
  // without the minus.
  const auto magnitude = Digits(s, 10, uint64_t{1} << 31);
  if (!magnitude) return std::nullopt;
  const int64_t v = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
  if (v < min || v > max) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Matches lower case only: "True" or "yes" gives nothing.
std::optional<bool> ParseBool(const std::string& text) {
  const std::string_view s = Trimmed(text);
  if (s == "1" || s == "true") return true;
  if (s == "0" || s == "false") return false;
  return std::nullopt;
}

ConfigKeys::ConfigKeys(const pt::ptree& node, std::string prefix, std::string file, const std::string* board)
    : node_(node), prefix_(std::move(prefix)), file_(std::move(file)), board_(board) {}

std::optional<std::string> ConfigKeys::Raw(const std::string& key) const {
  // Dots in key separate levels of the tree, so a key can name a nested element.
  const auto child = node_.get_child_optional(pt::ptree::path_type(key, '.'));
  if (!child) return std::nullopt;
  return child->data();
}

// Logs a present but unusable value, under the board's name if the keys belong to a board. The
// callers then return nothing, so the setting counts as not given.
void ConfigKeys::Ignore(const std::string& key, const std::string& text, const std::string& why) const {
  const std::string line = "Ignoring " + Name(key) + " in " + file_ + ": " + Shown(text) + " is " + why;
  if (board_ != nullptr) {
    KCAP_BLOG(WARNG, *board_) << line;
  } else {
    KCAP_LOG(WARNG) << line;
  }
}

// A missing key and a bad value both give an empty result, but only the bad value is logged. The
// Hex, Signed and Bool readers follow the same pattern.
std::optional<uint32_t> ConfigKeys::Unsigned(const std::string& key, uint32_t max) const {
  const auto text = Raw(key);
  if (!text) return std::nullopt;
  const auto v = ParseUnsigned(*text, max);
  if (!v) Ignore(key, *text, "not a whole number from 0 to " + std::to_string(max));
  return v;
}

std::optional<uint32_t> ConfigKeys::Hex(const std::string& key) const {
  const auto text = Raw(key);
  if (!text) return std::nullopt;
  const auto v = ParseHex(*text);
  if (!v) Ignore(key, *text, "not a hexadecimal number from 0 to ffffffff");
  return v;
}

std::optional<int32_t> ConfigKeys::Signed(const std::string& key, int32_t min, int32_t max) const {
  const auto text = Raw(key);
  if (!text) return std::nullopt;
  const auto v = ParseSigned(*text, min, max);
  if (!v) Ignore(key, *text, "not a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

std::optional<bool> ConfigKeys::Bool(const std::string& key) const {
  const auto text = Raw(key);
  if (!text) return std::nullopt;
  const auto v = ParseBool(*text);
  if (!v) Ignore(key, *text, "not 1, 0, true or false");
  return v;
}

std::optional<std::string> ConfigKeys::Text(const std::string& key, std::size_t maxLength) const {
  auto text = Raw(key);
  if (!text) return std::nullopt;
  // A text of exactly maxLength is accepted. Unlike the number readers this one does not trim, so
  // blanks around the text stay and count towards the length.
  if (text->size() > maxLength) {
    Ignore(key, *text, "longer than " + std::to_string(maxLength) + " characters");
    return std::nullopt;
  }
  return text;
}

}  // namespace kcap
