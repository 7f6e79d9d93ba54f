// "etc/inputs.conf": the state of every video input.
#include "boardmodels/inputs.h"

#include "boardsys/sys.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <time.h>

namespace boardmodels {
namespace {

// Age in nanoseconds (one second) up to which refresh() does not rely on matching file times and
// compares the text instead.
constexpr int64_t kRecentNs = 1000000000;

std::string lineError(unsigned line, const std::string& what)
{
    return "inputs.conf:" + std::to_string(line) + ": " + what;
}

// A decimal input number below kMaxInputs.
bool inputNumber(const std::string& word, unsigned* input)
{
    // The three-digit limit keeps n at 999 or less, so the sum below cannot overflow. Leading
    // zeros pass: "007" gives 7. *input is written only on success.
    if (word.empty() || word.size() > 3)
        return false;
    unsigned n = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n >= kMaxInputs)
        return false;
    *input = n;
    return true;
}

}  // namespace

// A faulty line adds one message to table.errors and is skipped, while the other lines still
// apply. An input without a good line keeps the default InputState.
InputsTable parseInputs(const std::string& text)
{
    InputsTable table;
    std::map<unsigned, unsigned> seen;  // input -> line
    std::istringstream lines(text);
    std::string line;
    unsigned lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        // Cutting the comment first leaves a line that holds only a comment with no words, so it
        // is skipped like a blank one, though lineNo still counts it.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string first;
        if (!(words >> first))
            continue;
        unsigned input = 0;
        if (!inputNumber(first, &input)) {
            table.errors.push_back(lineError(lineNo, "bad input number \"" + first + "\" (0.." +
                                                         std::to_string(kMaxInputs - 1) + ")"));
            continue;
        }
        if (seen.count(input)) {
            table.errors.push_back(lineError(lineNo, "input " + std::to_string(input) + " already given on line " +
                                                         std::to_string(seen[input])));
            continue;
        }
        // Claimed before the words are checked: if this line turns out bad, a later line for the
        // same input is still reported as a repeat.
        seen[input] = lineNo;
        InputState state;
        // One flag per pair of opposites. In "pal ntsc" both words map to choice 1, so the second
        // finds its flag set and the whole line is refused.
        bool given[4] = {};
        std::string error;
        std::string word;
        while (error.empty() && (words >> word)) {
            int choice = -1;
            bool value = false;
            if (word == "present" || word == "absent")
                choice = 0, value = word == "present";
            else if (word == "pal" || word == "ntsc")
                choice = 1, value = word == "pal";
            else if (word == "motion" || word == "still")
                choice = 2, value = word == "motion";
            else if (word == "open" || word == "covered")
                choice = 3, value = word == "covered";
            if (choice < 0) {
                error = "unknown word \"" + word + "\" (present|absent pal|ntsc motion|still open|covered)";
                break;
            }
            if (given[choice]) {
                error = "\"" + word + "\" contradicts or repeats an earlier word";
                break;
            }
            given[choice] = true;
            switch (choice) {
            case 0: state.present = value; break;
            case 1: state.pal = value; break;
            case 2: state.motion = value; break;
            default: state.covered = value; break;
            }
        }
        if (!error.empty()) {
            table.errors.push_back(lineError(lineNo, error));
            continue;
        }
        // Stored only once every word has passed, so a bad line never leaves a half-applied state.
        table.inputs[input] = state;
    }
    return table;
}

InputsFile::InputsFile(std::string hostPath) : path_(std::move(hostPath)) {}

// The caller must hold lock_, as state() and table() do, because the cached fields and table_
// change here.
void InputsFile::refresh()
{
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    const int64_t mtimeNs = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
    const bool same = known_ && exists == exists_ &&
                      (!exists || (st.st_ino == ino_ && st.st_size == size_ && mtimeNs == mtimeNs_));
    // File times advance in clock ticks: a rewrite of the same size within
    // one tick keeps them, so a recently modified file is compared by content.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // A file changed 3 s ago with equal stat data is taken as unchanged; one changed 0.4 s ago is
    // read again. A time in the future gives a negative age and is read again too.
    if (same && (!exists || nowNs - mtimeNs > kRecentNs))
        return;
    std::string text;
    if (exists) {
        std::ifstream in(path_);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // Equal text leaves the table and loads_ alone and prints no errors again.
    if (same && text == text_)
        return;
    known_ = true;
    exists_ = exists;
    ino_ = exists ? st.st_ino : 0;
    size_ = exists ? st.st_size : 0;
    mtimeNs_ = mtimeNs;
    text_ = text;
    ++loads_;
    table_ = parseInputs(text);
    for (const std::string& e : table_.errors)
        std::fprintf(stderr, "%s\n", e.c_str());
}

// Looks at the file on each call, so an edit shows at the next query. An input out of range gives
// a default state.
InputState InputsFile::state(unsigned input)
{
    std::lock_guard<std::mutex> g(lock_);
    refresh();
    return input < kMaxInputs ? table_.inputs[input] : InputState{};
}

InputsTable InputsFile::table()
{
    std::lock_guard<std::mutex> g(lock_);
    refresh();
    return table_;
}

unsigned long InputsFile::loads() const
{
    std::lock_guard<std::mutex> g(lock_);
    return loads_;
}

// Keeps one InputsFile per resolved path. Entries are never erased, so the returned reference
// stays valid even when a later call resolves to another path.
InputsFile& boardInputs()
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<InputsFile>>* files =
        new std::map<std::string, std::unique_ptr<InputsFile>>;  // never destroyed: used from threads that outlive main
    const std::string path = boardsys::path(kInputsFile);
    std::lock_guard<std::mutex> g(lock);
    auto& f = (*files)[path];
    if (!f)
        f = std::make_unique<InputsFile>(path);
    return *f;
}

}  // namespace boardmodels
