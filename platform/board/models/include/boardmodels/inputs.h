// The state of the board's analogue video inputs, kept in the board root's
// "etc/inputs.conf" and read by the decoder-chip models and the capture link.
//
// One line per input:
//     <input> present|absent pal|ntsc motion|still open|covered
// <input> is the board channel (decimal, 0 .. kMaxInputs - 1). The words after
// it may come in any order, each of the four choices at most once; a choice
// left out keeps its default. '#' starts a comment; blank lines are ignored.
// An input without a line, and the inputs of a board root without the file,
// are in the default state (present, PAL, motion, open). A bad line is
// reported and leaves its input in the default state; the other lines apply.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace boardmodels {

constexpr unsigned kMaxInputs = 64;
const char kInputsFile[] = "/etc/inputs.conf";

struct InputState {
    bool present = true;  // a signal at the connector
    bool pal = true;      // 625 lines at 25 fps; else 525 lines at 30 fps
    bool motion = true;   // the picture moves
    bool covered = false; // the lens is covered: a uniform picture
    bool operator==(const InputState& o) const
    {
        return present == o.present && pal == o.pal && motion == o.motion && covered == o.covered;
    }
    bool operator!=(const InputState& o) const { return !(*this == o); }
};

struct InputsTable {
    InputState inputs[kMaxInputs];
    // One message per bad line: "inputs.conf:<line>: <what>".
    std::vector<std::string> errors;
};

// Parses the text of an inputs file.
InputsTable parseInputs(const std::string& text);

// One inputs file, re-read when it changes (another inode, size,
// modification time, or content while recently modified). Thread-safe.
class InputsFile {
public:
    // hostPath: the file's path on the host.
    explicit InputsFile(std::string hostPath);

    // The state of input (default state for one beyond kMaxInputs), after
    // re-reading the file if it changed.
    InputState state(unsigned input);
    // The whole table as last read (re-read first if the file changed).
    InputsTable table();
    // Number of times the file's content was (re)loaded, its absence included.
    unsigned long loads() const;

private:
    void refresh();  // with lock_ held

    const std::string path_;
    mutable std::mutex lock_;
    bool known_ = false;
    bool exists_ = false;
    ino_t ino_ = 0;
    off_t size_ = 0;
    int64_t mtimeNs_ = 0;
    std::string text_;
    InputsTable table_;
    unsigned long loads_ = 0;
};

// The board root's inputs file (the root as boardsys resolves it when first
// asked; a new root, as tests set one per case, gets a fresh object).
InputsFile& boardInputs();

}  // namespace boardmodels
