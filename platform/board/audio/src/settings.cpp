// "etc/audio.conf" and "etc/asound.conf" of a board root.
#include "boardaudio/audio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardaudio {
namespace {

// Callers count lines from 1, so "audio.conf:3: ..." points at the third line of the file.
std::string lineError(unsigned line, const std::string& what)
{
    return "audio.conf:" + std::to_string(line) + ": " + what;
}

// Accepts a word only if strtod consumes it whole: "440" passes, "440Hz" stops at 'H' and fails.
// *value is written on success only, so a caller's default survives a bad word.
bool number(const std::string& word, double* value)
{
    if (word.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    // strtod reports a result out of range only through errno, hence the reset above. v != v holds
    // for NaN alone, which would otherwise slip past the range comparisons in parseLine.
    if (errno != 0 || *end != '\0' || v != v)
        return false;
    *value = v;
    return true;
}

// Decimal digits only, so signs, spaces and fractions are refused; max itself is allowed. *value
// is left alone on failure.
bool whole(const std::string& word, unsigned long max, unsigned* value)
{
    // Ten digits keep n below 10^10, which a 64-bit unsigned long holds, so the loop cannot wrap
    // round before n is compared with max.
    if (word.empty() || word.size() > 10)
        return false;
    unsigned long n = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > max)
        return false;
    *value = static_cast<unsigned>(n);
    return true;
}

// Makes a double-quoted string for the ALSA configuration: a"b becomes "a\"b". Without the
// backslashes, a quote in the root path would end the string early.
std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Parses one line (comment already cut). Returns false with the reason when it
// is bad; an empty line gives true and nothing.
struct Parsed {
    // Tells which fields count: slot and value for SlotLine, sw for SwitchLine. sw has a real
    // fault as its initial value, so it means nothing until kind is SwitchLine.
    enum { None, SlotLine, SwitchLine } kind = None;
    unsigned slot = 0;
    Slot value;
    Switch sw{Fault::Overrun, 0};
};

bool parseLine(const std::string& line, const std::string& root, Parsed* p, std::string* why)
{
    std::istringstream in(line);
    // Words are split at white space and there is no quoting, so a file name with a space counts
    // as two words and is refused.
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return true;
    // Writes through why unconditionally, so parseLine needs a non-null pointer there.
    auto bad = [why](const std::string& what) {
        *why = what;
        return false;
    };
    const std::string& key = w[0];
    if (key == "slot") {
        if (w.size() < 3)
            return bad("slot needs a number and a kind");
        if (!whole(w[1], kSlots - 1, &p->slot))
            return bad("slot number '" + w[1] + "' is not 0.." + std::to_string(kSlots - 1));
        if (w[2] == "tone") {
            if (w.size() < 4 || w.size() > 5)
                return bad("slot tone takes <hz> [<dBFS>]");
            // A level left out stays at kDefaultDbfs. "slot 0 tone 440 -6" has five words and
            // gives hz 440 and dbfs -6; with four words only hz is read from the line.
            double hz = 0, db = kDefaultDbfs;
            if (!number(w[3], &hz) || hz < 0)
                return bad("frequency '" + w[3] + "' is not a number of Hz");
            if (w.size() == 5 && (!number(w[4], &db) || db > 0))
                return bad("level '" + w[4] + "' is not dBFS (0 or below)");
            p->value.hz = hz;
            p->value.dbfs = db;
        } else if (w[2] == "wav") {
            if (w.size() != 4)
                return bad("slot wav takes one file");
            p->value.wav = true;
            p->value.name = w[3];
            // An absolute name is placed below the root too: with root "/r", both "/a.wav" and
            // "a.wav" become "/r/a.wav". The name as written is kept apart for messages. Words
            // from the stream are never empty, so w[3][0] exists.
            p->value.file = w[3][0] == '/' ? root + w[3] : root + "/" + w[3];
        } else {
            return bad("unknown slot kind '" + w[2] + "'");
        }
        p->kind = Parsed::SlotLine;
        return true;
    }
    // Set before the setting is known to be good, so a refused line also leaves kind at
    // SwitchLine. Callers must look at the return value first.
    p->kind = Parsed::SwitchLine;
    if (key == "stall") {
        if (w.size() != 2 || !whole(w[1], 3600000, &p->sw.ms))
            return bad("stall takes a number of ms");
        p->sw.fault = Fault::Stall;
        return true;
    }
    if (key == "refuse_open") {
        if (w.size() != 2 || (w[1] != "capture" && w[1] != "playback"))
            return bad("refuse_open takes capture or playback");
        p->sw.fault = w[1] == "capture" ? Fault::RefuseCapture : Fault::RefusePlayback;
        return true;
    }
    // The switches without arguments; one more of that sort needs only an entry here.
    static const struct {
        const char* word;
        Fault fault;
    } plain[] = {{"overrun", Fault::Overrun}, {"underrun", Fault::Underrun}, {"eagain", Fault::Again}};
    for (const auto& s : plain) {
        if (key == s.word) {
            if (w.size() != 1)
                return bad(key + " takes nothing");
            p->sw.fault = s.fault;
            return true;
        }
    }
    return bad("unknown setting '" + key + "'");
}

// Cuts at the first '#' wherever it stands, so a file name cannot contain one.
std::string uncommented(std::string line)
{
    const size_t hash = line.find('#');
    if (hash != std::string::npos)
        line.erase(hash);
    return line;
}

// Replaces the file in one step: the text goes to a temporary file in the same folder, which is
// then renamed over the old one. A reader sees either the old text or the new, not a half-written
// one. Returns 0 or a negative errno value.
int writeFile(const std::string& file, const std::string& text)
{
    std::error_code ec;
    // The result is not looked at here; if the folder is still missing, opening the temporary file
    // fails and gives -EACCES.
    fs::create_directories(fs::path(file).parent_path(), ec);
    const std::string tmp = file + ".new" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return -EACCES;
        out << text;
        // Flushed by hand so that a write error, such as a full disk, is noticed before the rename
        // puts the new file in place.
        if (!out.flush())
            return -EIO;
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        // Kept before unlink, which may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return -err;
    }
    return 0;
}

}  // namespace

// Each slot starts with its own default tone, so a slot that no valid line sets still has a
// frequency.
AudioSettings::AudioSettings()
{
    for (unsigned s = 0; s < kSlots; ++s)
        slots[s].hz = defaultToneHz(s);
}

std::string sinkPath(const std::string& root, unsigned card)
{
    return root + "/var/run/audio/out" + std::to_string(card) + ".wav";
}

// Bad lines do not stop the parse: each adds a message to errors and changes nothing else. If a
// slot is set twice the later line wins, while switches pile up in file order.
AudioSettings parseAudioSettings(const std::string& text, const std::string& root)
{
    AudioSettings s;
    std::istringstream lines(text);
    std::string line;
    unsigned lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        Parsed p;
        std::string why;
        if (!parseLine(uncommented(line), root, &p, &why)) {
            s.errors.push_back(lineError(lineNo, why));
            continue;
        }
        if (p.kind == Parsed::SlotLine) {
            s.slots[p.slot] = p.value;
            // Must follow the assignment, which overwrites the whole slot including its line.
            // loadWavSlot uses the number to point its message at the right line.
            s.slots[p.slot].line = lineNo;
        }
        else if (p.kind == Parsed::SwitchLine)
            s.switches.push_back(p.sw);
    }
    return s;
}

AudioSettings loadAudioSettings(const std::string& root)
{
    std::string text, why;
    struct stat st {};
    // Only an absent file is normal and gives silent defaults. Any other stat failure goes on to
    // readRegularFile, whose reason ends up in errors.
    if (::stat((root + kAudioConf).c_str(), &st) != 0 && errno == ENOENT)
        return AudioSettings();
    if (!readRegularFile(root + kAudioConf, kMaxConfBytes, "a settings file", text, &why)) {
        AudioSettings s;
        s.errors.push_back(std::string(kAudioConf) + " " + why + "; every slot plays its default tone");
        return s;
    }
    return parseAudioSettings(text, root);
}

// Takes the first channel of the slot's file. On failure samples is untouched and the reason goes
// to *report, if given, so that the caller can fall back to the tone.
bool loadWavSlot(const Slot& slot, unsigned s, std::vector<int16_t>& samples, std::string* report)
{
    Wav w;
    std::string why;
    // From here an empty why means success: readWav gives a reason whenever it fails, and a valid
    // file without samples gets one here.
    if (readWav(slot.file, w, &why) && w.samples.empty())
        why = "holds no samples";
    if (!why.empty()) {
        if (report)
            *report = lineError(slot.line, "slot " + std::to_string(s) + ": " + slot.name + " " + why +
                                               "; playing the default tone");
        return false;
    }
    samples.clear();
    samples.reserve(w.samples.size() / w.channels);
    // Samples are interleaved, so stepping by the channel count picks channel 0: stereo L0 R0 L1
    // R1 gives L0 L1. readWav refuses zero channels and keeps whole frames only.
    for (size_t i = 0; i < w.samples.size(); i += w.channels)
        samples.push_back(w.samples[i]);
    return true;
}

// Removes the first line that sets this fault and writes the rest back, comments and bad lines
// included. A second line with the same fault stays for a later call. Gives -ENOENT if the file
// cannot be read or has no such line, else the result of writeFile.
int consumeSwitch(const std::string& file, Fault fault)
{
    std::string whole;
    if (!readRegularFile(file, kMaxConfBytes, "a settings file", whole, nullptr))
        return -ENOENT;
    std::istringstream in(whole);
    std::string line, out;
    bool found = false;
    while (std::getline(in, line)) {
        if (!found) {
            Parsed p;
            std::string why;
            // The kind test matters: a blank or slot line leaves sw at its initial Overrun and
            // would otherwise be taken for an overrun switch. The empty root does no harm, as only
            // slot lines use it.
            if (parseLine(uncommented(line), "", &p, &why) && p.kind == Parsed::SwitchLine && p.sw.fault == fault) {
                found = true;
                continue;
            }
        }
        out += line + "\n";
    }
    if (!found)
        return -ENOENT;
    return writeFile(file, out);
}

// ALSA fills @args in order, so "plughw:0,1" gives CARD 0 and DEV 1, which are handed to the kcap
// type with the root. The plug type around it converts formats and rates.
std::string asoundConfText(const std::string& root)
{
    std::ostringstream t;
    t << "# The board's ALSA configuration: \"plughw:<card>,0\" is the capture source,\n"
         "# \"plughw:<card>,1\" the playback sink, both served by the board's audio\n"
         "# plugin (settings in etc/audio.conf).\n"
         "pcm_type.kcap {\n"
         "\tlib "
      << quoted(root + kPluginFile)
      << "\n}\n"
         "pcm.plughw {\n"
         "\t@args [ CARD DEV SUBDEV ]\n"
         "\t@args.CARD { type string default \"0\" }\n"
         "\t@args.DEV { type integer default 0 }\n"
         "\t@args.SUBDEV { type integer default -1 }\n"
         "\ttype plug\n"
         "\tslave.pcm {\n"
         "\t\ttype kcap\n"
         "\t\troot "
      << quoted(root)
      << "\n"
         "\t\tcard $CARD\n"
         "\t\tdevice $DEV\n"
         "\t}\n"
         "}\n";
    return t.str();
}

// The slot lines are in the form parseLine reads, and the switches appear only behind '#', so a
// fresh file injects no fault.
std::string defaultAudioConfText()
{
    std::ostringstream t;
    t << "# The board's sound. Capture slots (plughw:0,0, channel s = slot s):\n"
         "#   slot <s> tone <hz> [<dBFS>]   or   slot <s> wav <file>\n"
         "# Fault switches, each acting once (its line is then removed):\n"
         "#   stall <ms> | overrun | refuse_open capture|playback | underrun | eagain\n";
    for (unsigned s = 0; s < kSlots; ++s)
        t << "slot " << s << " tone " << defaultToneHz(s) << " " << kDefaultDbfs << "\n";
    return t.str();
}

int layoutAudio(const std::string& root, const std::string& pluginFile)
{
    std::error_code ec;
    if (!pluginFile.empty() && fs::exists(pluginFile, ec)) {
        const std::string to = root + kPluginFile;
        fs::create_directories(fs::path(to).parent_path(), ec);
        // Copied beside the target and renamed, so a process that has the old library mapped keeps
        // its old file instead of seeing it change underneath.
        const std::string tmp = to + ".new" + std::to_string(::getpid());
        fs::copy_file(pluginFile, tmp, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return -ec.value();
        if (::rename(tmp.c_str(), to.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return -err;
        }
    }
    if (int r = writeFile(root + kAsoundConf, asoundConfText(root)))
        return r;
    if (!fs::exists(root + kAudioConf, ec))
        if (int r = writeFile(root + kAudioConf, defaultAudioConfText()))
            return r;
    // The folder sinkPath points into.
    fs::create_directories(root + "/var/run/audio", ec);
    return 0;
}

}  // namespace boardaudio
