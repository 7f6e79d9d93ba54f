// Private-profile files: reads and writes with Windows' rules, the Windows directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "windows.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh temporary directory with a "windows" folder in it and points WINDIR
// there, so that a bare file name such as "t.ini" resolves inside the test's own tree. The tests
// place exact bytes in a file, call the profile functions, and compare the text and count returned
// or the bytes left on disk. The directory path and the process environment are the shared state,
// so two of these tests must not run at once in one process.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "win32-profile-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer. When this assertion fails, gtest skips the test body but still runs TearDown.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        fs::create_directory(m_dir / "windows");
        setenv("WINDIR", (m_dir / "windows").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("WINDIR");
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string WinFile(const std::string& name) const { return (m_dir / "windows" / name).string(); }

    static void Put(const std::string& path, const std::string& text)
    {
        // Binary mode keeps CR and LF as given, which the line-end cases depend on. The stream
        // closes on return, so the bytes are in the file before a profile call reads it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string Get(const std::string& path)
    {
        // A file that cannot be opened gives an empty string, the same as an empty file.
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static std::string Read(const char* section, const char* key, const char* def, const char* file,
                            DWORD size = 256, DWORD* result = nullptr)
    {
        // The buffer is longer than the size passed on and filled with 'X'. The result is built
        // from the returned count, not up to the first NUL, so a count that is too large shows up
        // as extra characters in the comparison.
        std::vector<char> buf(size + 8, 'X');
        const DWORD n = GetPrivateProfileStringA(section, key, def, buf.data(), size, file);
        if (result != nullptr) {
            *result = n;
        }
        return std::string(buf.data(), n);
    }
    static ino_t Inode(const std::string& path)
    {
        // Returns 0 when stat fails. A file renamed over another brings its own inode, while a
        // write in place keeps the old one; that is how the tests tell the two apart.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    fs::path m_dir;
};

// The size is what the function is told the buffer holds, and the length of the expected text is
// also the expected return value.
struct ReadCase {
    const char* name;
    const char* file;  // nullptr: no file
    const char* section;
    const char* key;
    const char* def;
    DWORD size;
    const char* expect;
};

TEST_F(ProfileTest, ReadsFollowWindowsRules)
{
    // The duplicates are deliberate: [device0] appears twice and "inputs" is present as a comment
    // and as two keys, so a search that runs past its first match returns "shadowed" or 9 instead
    // of ABC123 or 8. The mixed CRLF and LF ends and the unfinished last line are part of the test
    // as well.
    const char* sample =
        "; leading comment\r\n"
        "orphan=before any section\r\n"
        "[Device0]\r\n"
        "Serial = ABC123  \r\n"
        "name=\"  quoted  \"\r\n"
        "single='x'\r\n"
        "half=\"open\r\n"
        "empty=\r\n"
        "; inputs=99\r\n"
        "inputs=8\r\n"
        "inputs=9\r\n"
        "  [ device1 ]  \r\n"
        "serial=second\n"
        "[device0]\r\n"
        "serial=shadowed\r\n"
        "[tail]\n"
        "last=no line end";
    // The size counts the closing NUL: with size 4, ABC123 comes back as "ABC" and the result is
    // 3. Defaults go through the same cut, so "abcdef" with size 3 gives "ab".
    const ReadCase cases[] = {
        {"section and key without case", sample, "DEVICE0", "SERIAL", "-1", 256, "ABC123"},
        {"value trimmed", sample, "device0", "serial", "-1", 256, "ABC123"},
        {"matching quotes dropped, inside kept", sample, "device0", "name", "", 256, "  quoted  "},
        {"single quotes dropped", sample, "device0", "single", "", 256, "x"},
        {"unmatched quote kept", sample, "device0", "half", "", 256, "\"open"},
        {"empty value is not the default", sample, "device0", "empty", "dflt", 256, ""},
        {"comment is no key, first key wins", sample, "device0", "inputs", "-1", 256, "8"},
        {"section name trimmed, LF lines", sample, "Device1", "serial", "-1", 256, "second"},
        {"first section wins", sample, "device0", "serial", "", 256, "ABC123"},
        {"last line without line end", sample, "tail", "last", "", 256, "no line end"},
        {"key before any section is not found", sample, "", "orphan", "none", 256, "none"},
        {"missing key gives default", sample, "device0", "outputs", "-1", 256, "-1"},
        {"missing section gives default", sample, "device9", "serial", "-1", 256, "-1"},
        {"missing file gives default", nullptr, "device0", "serial", "-1", 256, "-1"},
        {"default loses trailing blanks", nullptr, "s", "k", "text  ", 256, "text"},
        {"null default is empty", nullptr, "s", "k", nullptr, 256, ""},
        {"value cut to size - 1", sample, "device0", "serial", "", 4, "ABC"},
        {"default cut to size - 1", nullptr, "s", "k", "abcdef", 3, "ab"},
        {"size 1 gives empty text", sample, "device0", "serial", "", 1, ""},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes the file of the previous row, so that a row with a null file really runs without
        // one.
        fs::remove(WinFile("t.ini"), ec);
        if (c.file != nullptr) {
            Put(WinFile("t.ini"), c.file);
        }
        DWORD n = 0;
        EXPECT_EQ(Read(c.section, c.key, c.def, "t.ini", c.size, &n), c.expect);
        EXPECT_EQ(n, std::string(c.expect).size());
    }
}

TEST_F(ProfileTest, NullSectionOrKeyListsNames)
{
    Put(WinFile("t.ini"), "[one]\na=1\nb = 2\n[Two]\nc=3\n");
    char buf[64];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", buf, sizeof buf, "t.ini");
    // Each name ends in a NUL and one more NUL closes the list. The result leaves out that last
    // one: "one", "Two" and their NULs make 8, so n + 1 takes in all 9 bytes. The explicit length
    // is needed because the literal contains NULs.
    EXPECT_EQ(std::string(buf, n + 1), std::string("one\0Two\0\0", 9));
    n = GetPrivateProfileStringA("ONE", nullptr, "", buf, sizeof buf, "t.ini");
    EXPECT_EQ(std::string(buf, n + 1), std::string("a\0b\0\0", 5));
    // A list that does not fit: its last name is cut, two NULs follow, the result is size - 2.
    n = GetPrivateProfileStringA(nullptr, nullptr, "", buf, 7, "t.ini");
    // With 7 bytes, "one", its NUL and "T" take 5, and the two closing NULs take the rest.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, 7), std::string("one\0T\0\0", 7));
    // Names that already fill the buffer to its last byte, then one more.
    for (DWORD size = 1; size <= 10; ++size) {
        SCOPED_TRACE(size);
        // The four spare bytes keep the check just past the stated size inside the allocation.
        std::vector<char> exact(size + 4, 'X');
        n = GetPrivateProfileStringA(nullptr, nullptr, "", exact.data(), size, "t.ini");
        EXPECT_EQ(exact[size], 'X') << "written past the buffer";
        EXPECT_EQ(exact[n], '\0');
        if (size >= 2) {
            // The whole list needs 9 bytes, so sizes 9 and 10 return 8, while size 8 returns 6
            // with "Two" cut to "Tw". Size 1 is left out because size - 2 would wrap around in an
            // unsigned type.
            EXPECT_EQ(n, size >= 9 ? 8u : size - 2);
        }
    }
}

TEST_F(ProfileTest, BareNameLiesInWindowsDirectoryAbsolutePathAsGiven)
{
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", "bare.ini"));
    EXPECT_EQ(Get(WinFile("bare.ini")), "[s]\r\nk=v\r\n");
    const std::string abs = (m_dir / "elsewhere.ini").string();
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "w", abs.c_str()));
    EXPECT_EQ(Read("s", "k", "", abs.c_str()), "w");
    // The bare name still reads "v" after "w" went to the absolute path, so the two names lead to
    // separate files.
    EXPECT_EQ(Read("s", "k", "", "bare.ini"), "v");
    // A directory in a relative name is below the Windows directory too; backslashes separate.
    fs::create_directory(m_dir / "windows" / "sub");
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "x", "sub\\nested.ini"));
    EXPECT_EQ(Get(WinFile("sub/nested.ini")), "[s]\r\nk=x\r\n");
}

// A null value asks for the key to be deleted, a null key for the whole section. The expected text
// is the complete file, so a change to any other line fails the row too.
struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST_F(ProfileTest, WritesChangeOnlyTheirLine)
{
    const char* sample =
        "; settings\r\n"
        "[device0]\r\n"
        "serial=A1\r\n"
        "  Name = old name ; kept as value\r\n"
        "\r\n"
        "[device1]\r\n"
        "serial=B2\r\n";
    // A replaced line is rebuilt as key=value with the file's spelling of the key: "  Name = old
    // name ; kept as value" becomes "Name=new", without indent or blanks. A new key goes before
    // the blank line that ends the section, and deleting a section takes that blank line with it.
    // In the last row the CR stays as data and the file's LF is added after it, which only looks
    // like a CRLF; the lines that follow end in LF.
    const WriteCase cases[] = {
        {"new file gets section and key", nullptr, "device0", "serial", "A1", "[device0]\r\nserial=A1\r\n"},
        {"value replaced, key spelling and other lines kept", sample, "DEVICE0", "name", "new",
         "; settings\r\n[device0]\r\nserial=A1\r\nName=new\r\n\r\n[device1]\r\nserial=B2\r\n"},
        {"new key after the section's last key", sample, "device0", "type", "T",
         "; settings\r\n[device0]\r\nserial=A1\r\n  Name = old name ; kept as value\r\ntype=T\r\n\r\n"
         "[device1]\r\nserial=B2\r\n"},
        {"new section at the end", sample, "device2", "serial", "C3",
         "; settings\r\n[device0]\r\nserial=A1\r\n  Name = old name ; kept as value\r\n\r\n[device1]\r\n"
         "serial=B2\r\n[device2]\r\nserial=C3\r\n"},
        {"null value deletes the key", sample, "device1", "SERIAL", nullptr,
         "; settings\r\n[device0]\r\nserial=A1\r\n  Name = old name ; kept as value\r\n\r\n[device1]\r\n"},
        {"null key deletes the section", sample, "Device0", nullptr, nullptr,
         "; settings\r\n[device1]\r\nserial=B2\r\n"},
        {"LF file keeps LF, missing last line end added", "[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2\n"},
        {"line break in a value is cut", nullptr, "a", "x", "one\ntwo", "[a]\r\nx=one\r\n"},
        {"empty value written", nullptr, "a", "x", "", "[a]\r\nx=\r\n"},
        {"a lone CR at the end is no line end", "[a]\nx=1\r", "b", "y", "2", "[a]\nx=1\r\n[b]\ny=2\n"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(WinFile("w.ini"), ec);
        if (c.before != nullptr) {
            Put(WinFile("w.ini"), c.before);
        }
        EXPECT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, "w.ini"));
        EXPECT_EQ(Get(WinFile("w.ini")), c.after);
    }
}

TEST_F(ProfileTest, WriteReplacesTheFileAndLeavesNoTemporary)
{
    const std::string path = WinFile("r.ini");
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "1", "r.ini"));
    // Sets a mode to recognise later: the replacement is a new file, so it has 0640 only if the
    // mode was carried over.
    chmod(path.c_str(), 0640);
    const ino_t first = Inode(path);
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "2", "r.ini"));
    EXPECT_NE(Inode(path), first) << "written in place instead of renamed over";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Writing the value it already has leaves the file alone.
    const ino_t second = Inode(path);
    // The other case of section and key still matches the existing line, so there is nothing to
    // change and the inode stays.
    ASSERT_TRUE(WritePrivateProfileStringA("S", "K", "2", "r.ini"));
    EXPECT_EQ(Inode(path), second);
    // Deleting what is not there leaves it alone as well.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "missing", nullptr, "r.ini"));
    ASSERT_TRUE(WritePrivateProfileStringA("missing", nullptr, nullptr, "r.ini"));
    EXPECT_EQ(Inode(path), second);
    size_t entries = 0;
    // The directory is new for this test, so r.ini must be its one entry; a leftover temporary
    // file would make the count 2.
    for (const auto& e : fs::directory_iterator(m_dir / "windows")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(ProfileTest, WriteFailsWithoutDirectoryOrSection)
{
    // Clears the last error, so the code checked below must come from the failing write.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "nodir/x.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", "x.ini"));
    // With all three names null the call succeeds but writes nothing, unlike the null section with
    // a key above.
    EXPECT_TRUE(WritePrivateProfileStringA(nullptr, nullptr, nullptr, "x.ini"));
    EXPECT_FALSE(fs::exists(WinFile("x.ini")));
}

TEST_F(ProfileTest, WindowsDirectoryFromWindirElseSimRoot)
{
    char buf[MAX_PATH];
    const std::string windir = (m_dir / "windows").string();
    UINT n = GetWindowsDirectoryA(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), windir);
    // Too small: the size needed, NUL included.
    EXPECT_EQ(GetWindowsDirectoryA(buf, static_cast<UINT>(windir.size())), windir.size() + 1);
    EXPECT_EQ(GetWindowsDirectoryA(nullptr, 0), windir.size() + 1);

    unsetenv("WINDIR");
    const char* oldRoot = std::getenv("KCAP_SIM_ROOT");
    // Copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved = oldRoot != nullptr ? oldRoot : "";
    setenv("KCAP_SIM_ROOT", (m_dir / "sim").c_str(), 1);
    n = GetWindowsDirectoryA(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), (m_dir / "sim" / "windows").string());
    // The test never creates "sim" or its "windows" folder, so asking for the directory must have
    // made both.
    EXPECT_TRUE(fs::is_directory(m_dir / "sim" / "windows"));
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", "sim.ini"));
    EXPECT_TRUE(fs::exists(m_dir / "sim" / "windows" / "sim.ini"));
    // Tests the old pointer, not the saved text, so a variable that was set but empty is put back
    // rather than removed.
    if (oldRoot != nullptr) {
        setenv("KCAP_SIM_ROOT", saved.c_str(), 1);
    } else {
        unsetenv("KCAP_SIM_ROOT");
    }
}

}  // namespace
