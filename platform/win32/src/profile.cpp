// Private-profile (INI) files and the Windows directory.
//
// Reads follow Windows: section and key names compare without case, values
// lose surrounding blanks and one pair of matching quotes, results are cut to
// the buffer. A write rewrites the whole file into a temporary file beside it,
// syncs it and renames it over the old one, so a reader (or a crash) sees
// either the old or the new file, never a mix; writers of one directory are
// serialised by a lock on the directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "windows.h"

namespace {

// Implements INI reads and writes over a plain file. A file name is first resolved to a path, with
// WINDIR, then KCAP_SIM_ROOT, then a per-user directory under /tmp supplying the Windows
// directory. The file is then split into lines that keep their own line ends, and sections and
// keys are found by parsing those lines on demand. Reads copy names or a value into the caller's
// buffer. Writes hold the directory lock from before the read until after the rename, edit the
// line list and put the whole file back, so lines they do not touch keep their bytes.
std::string WindowsDirectory()
{
    if (const char* dir = std::getenv("WINDIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::string root;
    if (const char* sim = std::getenv("KCAP_SIM_ROOT"); sim != nullptr && *sim != '\0') {
        root = sim;
    } else {
        root = "/tmp/kcapsim-" + std::to_string(getuid());
    }
    std::string dir = root + "/windows";
    // The Windows directory always exists; the sim root's one is made on first use.
    ::mkdir(root.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

// A name that is not an absolute path lies in the Windows directory.
std::string ProfilePath(const char* fileName)
{
    // Backslashes become slashes before the test for an absolute path, so "sub\a.ini" ends up as
    // sub/a.ini under the Windows directory. The result contains at least one slash, which the
    // writer relies on when it splits off the directory.
    std::string name(fileName);
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    return WindowsDirectory() + "/" + name;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs at both ends; a text of blanks alone gives an empty string.
std::string Trim(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b])) {
        ++b;
    }
    while (e > b && IsBlank(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, and a plain char above
        // 0x7F may be negative.
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

// One line of the file: its text without the line end, and the line end.
struct Line {
    std::string text;
    // Empty only for a last line that has no line end. Writing text and eol back in order restores
    // the file as it was read.
    std::string eol;
};

// Other covers blank lines, comments and lines without '='; lookups skip them and rewrites keep
// them.
enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value as a read returns it
};

// Classifies one line without changing it. The first '=' splits a key line, so "a=b=c" gives the
// name a and the value b=c. A ';' starts a comment only at the beginning of the line; inside a
// value it is ordinary text.
Parsed ParseLine(const std::string& raw)
{
    Parsed p;
    const std::string text = Trim(raw);
    if (text.empty() || text[0] == ';') {
        return p;
    }
    if (text[0] == '[') {
        const size_t close = text.find(']');
        p.kind = Kind::Section;
        // For "[ab]" close is 3 and two characters are taken. Without a closing bracket the rest
        // of the line is the name, and text after the bracket is ignored.
        p.name = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return p;
    }
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        return p;
    }
    p.kind = Kind::Key;
    p.name = Trim(text.substr(0, eq));
    std::string value = Trim(text.substr(eq + 1));
    // The length check keeps a lone quote from matching itself. Blanks inside the quotes survive,
    // because trimming came before.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
        value = value.substr(1, value.size() - 2);
    }
    p.value = value;
    return p;
}

// Reads the whole file; false when it cannot be opened (errno tells why).
bool ReadLines(const std::string& path, std::vector<Line>* lines)
{
    lines->clear();
    // The vector is already empty if the open fails, so callers can carry on as if the file had no
    // lines.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        Line line;
        // Text after the last newline becomes a line with an empty eol.
        if (nl == std::string::npos) {
            line.text = data.substr(pos);
            pos = data.size();
        } else {
            line.text = data.substr(pos, nl - pos);
            line.eol = "\n";
            pos = nl + 1;
        }
        // "\r\n" ends a line as "\n" does; a "\r" of its own is text.
        if (!line.eol.empty() && !line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.eol = "\r" + line.eol;
        }
        lines->push_back(std::move(line));
    }
    return true;
}

// Index of the first line of the section's header, or -1.
long FindSection(const std::vector<Line>& lines, const std::string& section)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        const Parsed p = ParseLine(lines[i].text);
        if (p.kind == Kind::Section && SameName(p.name, section)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// One past the last line that belongs to the section starting at header.
size_t SectionEnd(const std::vector<Line>& lines, size_t header)
{
    // Starts after the header, which is itself a section line and would end the search at once.
    size_t i = header + 1;
    while (i < lines.size() && ParseLine(lines[i].text).kind != Kind::Section) {
        ++i;
    }
    return i;
}

// Searches only between this header and the next, and returns an index into the whole file or -1.
// The first of several equal keys wins.
long FindKey(const std::vector<Line>& lines, size_t header, const std::string& key)
{
    const size_t end = SectionEnd(lines, header);
    for (size_t i = header + 1; i < end; ++i) {
        const Parsed p = ParseLine(lines[i].text);
        if (p.kind == Kind::Key && SameName(p.name, key)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Copies a double-NUL terminated list of names; Windows' result for a cut list is size - 2.
DWORD CopyList(const std::vector<std::string>& names, LPSTR out, DWORD size)
{
    if (size < 2) {
        if (size == 1) {
            out[0] = '\0';
        }
        return 0;
    }
    DWORD used = 0;
    for (const std::string& name : names) {
        const DWORD need = static_cast<DWORD>(name.size()) + 1;
        // One byte stays reserved for the final NUL. With size 6 and the names ab and cd, ab takes
        // 3 bytes, cd would need 3 more than the 5 allowed, so only its c is copied, two NULs
        // follow and the result is 4.
        if (used + need > size - 1) {
            // The names written so far may already reach the last two bytes.
            const DWORD room = used < size - 2 ? size - 2 - used : 0;
            std::memcpy(out + used, name.data(), std::min<size_t>(room, name.size()));
            out[size - 2] = '\0';
            out[size - 1] = '\0';
            return size - 2;
        }
        std::memcpy(out + used, name.data(), name.size());
        out[used + name.size()] = '\0';
        used += need;
    }
    out[used] = '\0';
    return used;
}

// Needs size of at least 1, since size - 1 would wrap at 0; the caller rejects 0 first. "hello"
// with size 4 is stored as "hel" and returns 3.
DWORD CopyText(const std::string& text, LPSTR out, DWORD size)
{
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n);
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // write() may take only part of the data, so the loop goes on from where it stopped. A
        // result of 0 counts as failure, as it would otherwise repeat without end.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

DWORD ErrnoToWin32(int err)
{
    switch (err) {
    case ENOENT:
    // On the write path a missing file is not an error, so these codes mean that the directory is
    // missing or not a directory.
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Replaces the file with the lines: temporary file, fsync, rename, fsync of the directory.
bool ReplaceFile(const std::string& path, const std::string& dir, int dirFd, const std::vector<Line>& lines)
{
    std::string data;
    for (const Line& line : lines) {
        data += line.text;
        data += line.eol;
    }
    const size_t slash = path.rfind('/');
    // The temporary file lies in the target's own directory because rename() cannot cross file
    // systems. For a.ini the pattern is .a.ini.XXXXXX, whose last six characters mkstemp() fills
    // in.
    std::string temp = dir + "/." + path.substr(slash + 1) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        SetLastError(ErrnoToWin32(errno));
        return false;
    }
    struct stat st {};
    // mkstemp() creates the file with mode 0600, so the old file's mode is carried over; a new
    // file gets 0644.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The data is synced before the rename, so that the new name does not reach the disk ahead of
    // its contents.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
    // Saved before close(), which could overwrite the reason of a failed write or sync.
    const int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        SetLastError(ErrnoToWin32(ok ? errno : err));
        ::unlink(temp.c_str());
        return false;
    }
    ::fsync(dirFd);
    return true;
}

// Holds the lock that serialises the writers of one directory.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& dir)
    {
        m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirectoryLock()
    {
        if (m_fd >= 0) {
            ::close(m_fd);  // releases the lock
        }
    }
    // A copy would close the same descriptor a second time and release the lock early.
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Keeps a name or value on one line: "a\nb=c" is stored as "a", so it cannot add a key of its own.
std::string CutAtLineEnd(const char* text)
{
    std::string s(text);
    const size_t cut = s.find_first_of("\r\n");
    if (cut != std::string::npos) {
        s.resize(cut);
    }
    return s;
}

}  // namespace

// Returns one value, the key names of a section when lpKeyName is null, or the section names when
// lpAppName is null. The result is the number of characters stored, without the final NUL.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName)
{
    if (lpReturnedString == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        std::vector<Line> lines;
        // A file that cannot be opened sets the error but does not end the call: the line list is
        // empty, so the default text or an empty list is returned below.
        if (lpFileName == nullptr || !ReadLines(ProfilePath(lpFileName), &lines)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
        } else {
            SetLastError(ERROR_SUCCESS);
        }
        if (lpAppName == nullptr) {
            std::vector<std::string> sections;
            for (const Line& line : lines) {
                const Parsed p = ParseLine(line.text);
                if (p.kind == Kind::Section) {
                    sections.push_back(p.name);
                }
            }
            return CopyList(sections, lpReturnedString, nSize);
        }
        const long header = FindSection(lines, lpAppName);
        if (lpKeyName == nullptr) {
            std::vector<std::string> keys;
            if (header >= 0) {
                const size_t end = SectionEnd(lines, static_cast<size_t>(header));
                for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
                    const Parsed p = ParseLine(lines[i].text);
                    if (p.kind == Kind::Key) {
                        keys.push_back(p.name);
                    }
                }
            }
            return CopyList(keys, lpReturnedString, nSize);
        }
        if (header >= 0) {
            const long key = FindKey(lines, static_cast<size_t>(header), lpKeyName);
            if (key >= 0) {
                return CopyText(ParseLine(lines[static_cast<size_t>(key)].text).value, lpReturnedString, nSize);
            }
        }
        std::string def = lpDefault != nullptr ? lpDefault : "";
        // Trailing spaces of the default are dropped, but not tabs.
        while (!def.empty() && def.back() == ' ') {
            def.pop_back();
        }
        return CopyText(def, lpReturnedString, nSize);
    } catch (...) {
        // Exceptions, such as a failed allocation, end here and become an error code and an empty
        // string.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        lpReturnedString[0] = '\0';
        return 0;
    }
}

// Sets a key, deletes it when lpString is null, or deletes the whole section when lpKeyName is
// null as well. Deleting what is not there succeeds without touching the file.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName)
{
    if (lpAppName == nullptr) {
        // All three empty flushes the cache, which this implementation does not have.
        if (lpKeyName == nullptr && lpString == nullptr) {
            return TRUE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        const std::string path = ProfilePath(lpFileName);
        const std::string dir = path.substr(0, path.rfind('/'));
        // Taken before the file is read: otherwise two writers could start from the same contents
        // and the later rename would drop the earlier change. dir is empty for a file directly
        // under the root, such as /a.ini.
        DirectoryLock lock(dir.empty() ? "/" : dir);
        if (lock.Fd() < 0) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
        std::vector<Line> lines;
        // A missing file counts as an empty one, so the first write creates it.
        if (!ReadLines(path, &lines) && errno != ENOENT) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
        // New lines take the line end of the first line that has one; a new file gets "\r\n".
        std::string eol = "\r\n";
        for (const Line& line : lines) {
            if (!line.eol.empty()) {
                eol = line.eol;
                break;
            }
        }
        const long header = FindSection(lines, lpAppName);
        if (lpKeyName == nullptr) {
            if (header < 0) {
                return TRUE;
            }
            const size_t end = SectionEnd(lines, static_cast<size_t>(header));
            // Removes everything from the header up to the next header, including the section's
            // comments and blank lines.
            lines.erase(lines.begin() + header, lines.begin() + static_cast<long>(end));
        } else if (lpString == nullptr) {
            const long key = header < 0 ? -1 : FindKey(lines, static_cast<size_t>(header), lpKeyName);
            if (key < 0) {
                return TRUE;
            }
            lines.erase(lines.begin() + key);
        } else {
            const std::string value = CutAtLineEnd(lpString);
            const std::string keyName = CutAtLineEnd(lpKeyName);
            if (header < 0) {
                // Without this the new header would be joined to the text of an unterminated last
                // line.
                if (!lines.empty() && lines.back().eol.empty()) {
                    lines.back().eol = eol;
                }
                lines.push_back(Line{"[" + CutAtLineEnd(lpAppName) + "]", eol});
                lines.push_back(Line{keyName + "=" + value, eol});
            } else {
                const long key = FindKey(lines, static_cast<size_t>(header), keyName);
                if (key >= 0) {
                    Line& line = lines[static_cast<size_t>(key)];
                    // The key keeps the spelling it has in the file, while blanks around '=' go:
                    // writing 2 under KEY turns "Key = 1" into "Key=2".
                    const std::string stored = Trim(line.text.substr(0, line.text.find('=')));
                    const std::string text = stored + "=" + value;
                    // An identical line means there is nothing to save, so the file is not
                    // replaced.
                    if (text == line.text) {
                        return TRUE;
                    }
                    line.text = text;
                } else {
                    // After the section's last non-blank line.
                    size_t at = SectionEnd(lines, static_cast<size_t>(header));
                    // Keeps the blank lines before the next section below the new key. With the
                    // header at 0, keys at 1 and 2, a blank at 3 and the next header at 4, the key
                    // goes in at 3. The bound stops the search just after the header, so at - 1 is
                    // a valid line.
                    while (at > static_cast<size_t>(header) + 1 && Trim(lines[at - 1].text).empty()) {
                        --at;
                    }
                    if (lines[at - 1].eol.empty()) {
                        lines[at - 1].eol = eol;
                    }
                    lines.insert(lines.begin() + static_cast<long>(at), Line{keyName + "=" + value, eol});
                }
            }
        }
        // ReplaceFile() has already set the error code when it fails.
        if (!ReplaceFile(path, dir.empty() ? "/" : dir, lock.Fd(), lines)) {
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    try {
        const std::string dir = WindowsDirectory();
        // When the buffer is too small or null, the result is the size needed including the NUL;
        // on success it is the length without it. For "/w" a size of 2 returns 3 and writes
        // nothing, while a size of 3 returns 2.
        if (lpBuffer == nullptr || uSize <= dir.size()) {
            return static_cast<UINT>(dir.size() + 1);
        }
        std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
        return static_cast<UINT>(dir.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
