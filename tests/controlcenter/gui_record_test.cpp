// Recording through the control centre's dialogs against kcapsim with the real board
// programs and the emulated cores: the settings dialog's defaults, the file dialog's name,
// the progress dialog's countdown and "Cancel". What was written is read back by our
// reader (index and scan mode), libavcodec (every frame, its stamp naming its channel)
// and ffprobe; the audio packets carry their inputs' tones, and psaudio writes each audio
// channel out as a WAV file of exactly those bytes. Failures are shown to the user
// and leave the program idle with the streams off and nothing already written lost.
#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/stattext.h>
#include <wx/timer.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"
#include "app/recorddialogs.h"
#include "gui_support.h"
#include "kcap_sdk.h"
#include "media_check.h"
#include "pscontainer/PsFile.h"
#include "pscontainer/PsFileIo.h"
#include "recorder/kCAPVideoRecorder.h"
#include "stamp/stamp.h"

using namespace cctest;
namespace fs = std::filesystem;

namespace {

std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Answers the recording dialogs and watches the progress dialog while it is modal.
class RecordDriver : public wxEvtHandler, public wxEventFilter {
 public:
  // Settings dialog: choices to set (item numbers, -1 keeps the default); or Cancel.
  int format = -1, frameRate = -1, resolution = -1, quality = -1, duration = -1;
  bool cancelSettings = false;
  // File dialog: the path typed in; empty cancels it.
  std::string path;
  // Called every 100 ms while the progress dialog is modal; true presses its "Cancel".
  std::function<bool(RecordDriver&)> during;
  // Called as the progress dialog opens, before its loop delivers the first frame.
  std::function<void()> atProgress;

  // What was seen.
  boost::shared_ptr<kcapcc::VideoEncoderParams_t> params;
  bool settingsShown = false, fileShown = false, progressShown = false;
  std::string filePath;  // what the file dialog answered
  std::string remainingAtOpen;
  std::vector<std::string> remainingAtTick;  // the label as each tick arrived
  std::string framesLabel, sizeLabel;        // the last values shown
  int ticks = 0;
  bool cancelled = false;
  std::chrono::steady_clock::time_point shownAt, cancelledAt;
  RecordProgressDialog* progress = nullptr;

  RecordDriver() { Bind(wxEVT_TIMER, &RecordDriver::OnPoll, this); }
  ~RecordDriver() override { Detach(); }
  // Watches the events of the running toolkit (after its start-up).
  void Attach() {
    wxEvtHandler::AddFilter(this);
    attached_ = true;
  }
  void Detach() {
    if (poll_) poll_->Stop();
    poll_.reset();
    if (attached_) wxEvtHandler::RemoveFilter(this);
    attached_ = false;
  }

  int Answer(wxDialog* dialog) {
    if (RecordVideoDialog* settings = dynamic_cast<RecordVideoDialog*>(dialog)) {
      settingsShown = true;
      if (cancelSettings) return wxID_CANCEL;
      auto pick = [](wxChoice* c, int item) {
        if (item >= 0) c->SetSelection(item);
      };
      pick(settings->m_videoFormatChoice, format);
      pick(settings->m_frameRateChoice, frameRate);
      pick(settings->m_resolutionChoice, resolution);
      pick(settings->m_qualityChoice, quality);
      pick(settings->m_durationChoice, duration);
      // "Save", as the button's click event.
      wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
      click.SetEventObject(settings->m_saveButton);
      settings->m_saveButton->GetEventHandler()->ProcessEvent(click);
      params = settings->m_params;
      return wxID_OK;
    }
    if (wxFileDialog* files = dynamic_cast<wxFileDialog*>(dialog)) {
      fileShown = true;
      if (path.empty()) return wxID_CANCEL;
      const wxString wanted = wxString::FromUTF8(path.c_str());
      files->SetPath(wanted);
      // The toolkit's chooser takes its folder in its own time.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (files->GetPath() != wanted && std::chrono::steady_clock::now() < until) {
        // One event at a time: a yield would go on while events keep coming.
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->DispatchTimeout(10);
      }
      filePath = std::string(files->GetPath().utf8_str());
      return wxID_OK;
    }
    if (RecordProgressDialog* p = dynamic_cast<RecordProgressDialog*>(dialog)) {
      progressShown = true;
      progress = p;
      // The dialog's own members are not read once its destruction began
      // (its type is then the toolkit's base): the destroy event reads these.
      progressObject_ = p;
      framesText_ = p->m_framesLabel;
      sizeText_ = p->m_fileSizeLabel;
      remainingAtOpen = Label(p->m_timeRemainingLabel);
      if (atProgress) atProgress();
      shownAt = std::chrono::steady_clock::now();
      if (!poll_) poll_.reset(new wxTimer(this));
      poll_->Start(100);
      return wxID_NONE;  // shown for real: the recording runs in its modal loop
    }
    return wxID_CANCEL;
  }

  double SecondsShown() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - shownAt).count();
  }
  int Frames() const { return progress != nullptr ? std::atoi(Label(progress->m_framesLabel).c_str()) : 0; }

  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == wxEVT_TIMER && event.GetId() == RecordTimerId && progress != nullptr) {
      ++ticks;
      remainingAtTick.push_back(Label(progress->m_timeRemainingLabel));
    }
    if (event.GetEventType() == wxEVT_DESTROY && progress != nullptr && event.GetEventObject() == progressObject_) {
      framesLabel = Label(framesText_);
      sizeLabel = Label(sizeText_);
      progress = nullptr;
      progressObject_ = nullptr;
      if (poll_) poll_->Stop();
    }
    return Event_Skip;
  }

 private:
  wxObject* progressObject_ = nullptr;
  wxStaticText* framesText_ = nullptr;
  wxStaticText* sizeText_ = nullptr;
  void OnPoll(wxTimerEvent&) {
    if (progress == nullptr || !progress->IsModal()) return;
    framesLabel = Label(progress->m_framesLabel);
    sizeLabel = Label(progress->m_fileSizeLabel);
    if (!cancelled && during && during(*this)) {
      cancelled = true;
      cancelledAt = std::chrono::steady_clock::now();
      wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
      click.SetEventObject(progress->m_cancelButton);
      progress->m_cancelButton->GetEventHandler()->AddPendingEvent(click);
    }
  }
  std::unique_ptr<wxTimer> poll_;
  bool attached_ = false;
};

// ---- Reading a recording back ------------------------------------------------------------

struct Packet {
  uint16_t channel = 0;
  uint16_t frameType = 0;
  uint32_t ms = 0;  // time of day
  std::vector<uint8_t> data;
};

// Every packet of a data file in file order (index mode when its index file is there,
// scan mode otherwise); false with the reason when a read fails.
bool ReadAll(const std::string& file, std::vector<Packet>* out, bool* indexMode, std::string* why) {
  PsFile reader;
  if (reader.OpenRead(file.c_str()) != kPsOk) {
    *why = "cannot open " + file;
    return false;
  }
  *indexMode = reader.IsIndexMode();
  const uint32_t count = reader.GetPacketCount(kPsAllChannels);
  std::vector<uint8_t> buffer(1u << 22);
  for (uint32_t n = 0; n < count; ++n) {
    PsPacketInfo p{};
    p.channel = kPsAllChannels;
    p.packetNumber = n;
    p.packetBuffer = buffer.data();
    p.formattedSize = uint32_t(buffer.size());
    if (reader.ReadPacket(&p) != kPsOk) {
      *why = "packet " + std::to_string(n) + " of " + std::to_string(count) + " unreadable";
      return false;
    }
    const size_t header = 32 + ((buffer[20] & 0x7F) - 11);
    Packet k;
    k.channel = p.channel;
    k.frameType = p.frameType;
    k.ms = p.timeOfDay;
    // The size read back leaves the stuffing out.
    if (header > p.formattedSize) {
      *why = "packet " + std::to_string(n) + " too short";
      return false;
    }
    k.data.assign(buffer.begin() + long(header), buffer.begin() + long(p.formattedSize));
    out->push_back(std::move(k));
  }
  return true;
}

// Per channel, the packets of a file read in its own order (channel walk of the index).
std::map<uint16_t, uint32_t> ChannelCounts(const std::string& file) {
  std::map<uint16_t, uint32_t> counts;
  PsFile reader;
  if (reader.OpenRead(file.c_str()) != kPsOk) return counts;
  for (uint16_t c = 0; c < kPsChannelCount; ++c)
    if (uint32_t n = reader.GetPacketCount(c)) counts[c] = n;
  return counts;
}

struct Picture {
  int width = 0, height = 0;
  bool stamped = false;
  stamp::Stamp st;
};

// Decodes one channel's packets; one picture per packet it could decode. The
// packets the decoder refused are listed by their index.
std::vector<Picture> Decode(AVCodecID id, const std::vector<const Packet*>& packets, std::vector<size_t>* refused) {
  std::vector<Picture> out;
  refused->clear();
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      p.stamped = stamp::read(frame->data[0], frame->linesize[0], frame->width, frame->height, &p.st);
      out.push_back(p);
    }
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet* k = packets[i];
    if (av_new_packet(pkt, int(k->data.size())) < 0) break;
    std::memcpy(pkt->data, k->data.data(), k->data.size());
    if (avcodec_send_packet(ctx, pkt) < 0) refused->push_back(i);
    av_packet_unref(pkt);
    receive();
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

std::string Hex(const std::vector<uint8_t>& d, size_t from, size_t n) {
  std::ostringstream s;
  for (size_t i = from; i < d.size() && i < from + n; ++i) {
    static const char digits[] = "0123456789abcdef";
    s << digits[d[i] >> 4] << digits[d[i] & 15] << (i + 1 < from + n ? " " : "");
  }
  return s.str();
}

// Where a JPEG picture stops being one: its markers walked from SOI (segment lengths,
// entropy-coded data up to the next marker) to EOI; any SOI inside; the longest run of
// zero bytes; the bytes where the walk failed, and whether they come from another
// packet of the file (another frame's data).
std::string DescribeJpeg(const std::vector<uint8_t>& d, const std::vector<Packet>& all, const Packet* self) {
  std::ostringstream s;
  const size_t n = d.size();
  s << n << " bytes";
  if (n < 4) return s.str() + ", too short for a picture";
  s << ", starts " << Hex(d, 0, 4) << ", ends " << Hex(d, n - 2, 2);
  // A frame of another codec (an H.264 access unit opens with a start code).
  const size_t code = d[0] == 0 && d[1] == 0 && d[2] == 1 ? 3 : d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 ? 4 : 0;
  if (code != 0 && code < n) s << ", an H.264 start code (NAL unit type " << (d[code] & 0x1F) << ")";
  for (size_t i = 1; i + 2 < n; ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD8 && d[i + 2] == 0xFF) s << ", SOI again at " << i;
  size_t zeroAt = 0, zeroRun = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && d[j] == 0) ++j;
    if (j - i > zeroRun) zeroRun = j - i, zeroAt = i;
    i = j + 1;
  }
  if (zeroRun >= 16) s << ", " << zeroRun << " zero bytes at " << zeroAt;
  // The walk.
  std::ostringstream segments;
  size_t bad = n, pos = 2;
  std::string why;
  if (d[0] != 0xFF || d[1] != 0xD8) {
    bad = 0;
    why = "no SOI";
  }
  while (bad == n && pos < n) {
    if (d[pos] != 0xFF) {
      bad = pos;
      why = "no marker";
      break;
    }
    while (pos < n && d[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) break;
    const uint8_t m = d[pos];
    const size_t at = pos - 1;
    ++pos;
    if (m == 0xD9) {
      if (pos != n) {
        bad = at;
        why = "EOI with " + std::to_string(n - pos) + " bytes after it";
      }
      segments << " EOI@" << at;
      pos = n + 1;
      break;
    }
    if (m < 0xC0 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
      bad = at;
      why = "marker " + Hex(d, at, 2) + (m == 0xD8 ? " (SOI)" : "") + " where none can be";
      break;
    }
    if (pos + 2 > n) {
      bad = at;
      why = "marker without length";
      break;
    }
    const size_t length = size_t(d[pos]) << 8 | d[pos + 1];
    if (length < 2 || pos + length > n) {
      bad = at;
      why = "segment " + Hex(d, at, 2) + " of length " + std::to_string(length) + " past the end";
      break;
    }
    segments << " " << Hex(d, at + 1, 1) << "@" << at << "+" << length;
    pos += length;
    if (m == 0xDA) {
      // Entropy-coded data: up to a marker other than a stuffed byte or a restart.
      while (pos + 1 < n && !(d[pos] == 0xFF && d[pos + 1] != 0 && !(d[pos + 1] >= 0xD0 && d[pos + 1] <= 0xD7))) ++pos;
      segments << " scan..@" << pos;
      if (pos + 1 >= n) {
        bad = n;
        why = "scan runs to the end";
        break;
      }
    }
  }
  if (pos == n && bad == n) why = "no EOI";
  s << "; markers:" << segments.str();
  if (!why.empty()) s << "; " << why;
  if (bad < n) {
    const size_t from = bad >= 16 ? bad - 16 : 0;
    s << " at " << bad << ": [" << Hex(d, from, bad - from) << " | " << Hex(d, bad, 32) << "]";
    // The 32 bytes from there in another packet?
    if (bad + 32 <= n) {
      for (size_t p = 0; p < all.size(); ++p) {
        const Packet& o = all[p];
        if (&o == self) continue;
        const auto it = std::search(o.data.begin(), o.data.end(), d.begin() + long(bad), d.begin() + long(bad) + 32);
        if (it != o.data.end())
          s << "; found at " << (it - o.data.begin()) << " of packet " << p << " (channel " << o.channel << ", "
            << o.data.size() << " bytes)";
      }
    }
  }
  return s.str();
}

// ffprobe's frame count per PES stream id of a program-stream file.
std::map<int, long> ProbeCounts(const std::string& file, const std::string& scratch, std::string* text) {
  const kcap::test::RunResult r = kcap::test::run(
      {"/usr/bin/ffprobe", "-v", "error", "-f", "mpeg", "-count_frames", "-show_entries", "stream=id,codec_name,nb_read_frames",
       "-of", "csv=p=0", file},
      120000, scratch);
  *text = r.out + r.err;
  std::map<int, long> counts;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // codec_name,id,nb_read_frames
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string v;
    while (std::getline(ss, v, ',')) f.push_back(v);
    if (f.size() < 3 || f[0] != "h264") continue;
    counts[int(std::strtol(f[1].c_str(), nullptr, 0))] = std::atol(f[2].c_str());
  }
  return counts;
}

// The audio bytes of a WAV file of G.711 u-law at 8000 Hz, mono; empty when it is
// not one.
std::vector<uint8_t> WavMulawData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
  bool mulaw = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = u32(at + 4);
    if (b.compare(at, 4, "fmt ") == 0 && size >= 16 && at + 24 <= b.size())
      mulaw = u16(at + 8) == 7 && u16(at + 10) == 1 && u32(at + 12) == 8000 && u16(at + 22) == 8;
    if (b.compare(at, 4, "data") == 0 && mulaw && at + 8 + size <= b.size())
      return std::vector<uint8_t>(b.begin() + long(at + 8), b.begin() + long(at + 8 + size));
    at += 8 + size + (size & 1);
  }
  return {};
}

// What one recording file must read back as.
struct Expect {
  std::vector<uint32_t> video;                  // container channel -> board channel (index)
  std::map<uint16_t, uint32_t> audio;           // container channel -> board channel
  uint32_t codec = kCAPVideoCodec_H264;
  int width = 704, height = 288;
  uint32_t gop = 15;
  double fps = 15;
  // Per video channel: frames the library reported dropped, which alone may leave
  // gaps in the stamps' frame numbers (empty: the rate's decimation may too).
  std::vector<uint64_t> drops;
  // Frames each video channel must have (a recording cut short may hold none of some).
  size_t minFrames = 2;
};

class Recording : public ::testing::Test {
 protected:
  void TearDown() override {
    driver.Detach();
    app.stop();
    ::unsetenv("ALSA_CONFIG_PATH");
    ::unsetenv("KCAP_CORES_SETTINGS");
  }
  bool Start(const SimOptions& o, const std::string& captureScale = "1") {
    // Pictures at the inputs' rate (times the scale).
    ::setenv("KCAP_CORES_SETTINGS", ("capture_time_scale=" + captureScale).c_str(), 1);
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    // No sound card here: the PC's sound output is the sink (nothing is listened to).
    UseAlsaSink(env.root() + "/pc");
    app.answers.other = [this](wxDialog* d) { return driver.Answer(d); };
    if (!app.startWithBoard()) {
      ADD_FAILURE() << app.error;
      return false;
    }
    driver.Attach();
    return true;
  }
  // Generous transaction time-outs (a starved machine answers late), except where a
  // silent board is the point.
  bool StartBoard(const std::string& model, const std::string& captureScale = "1", bool patient = true) {
    SimOptions o;
    o.args = {"--board", model};
    if (patient) o.kcapConf = "<kcapsdk><ipcTimeoutMs>8000</ipcTimeoutMs></kcapsdk>";
    return Start(o, captureScale);
  }
  static uintmax_t SizeOf(const std::string& file) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(file, ec);
    return ec ? 0 : n;
  }
  // "Record Video" from the menu, dispatched as the toolkit dispatches a click (a
  // queued command could wait behind status refreshes that block on a silent
  // board); returns when the workflow ended (back to idle).
  void Record(int timeoutMs = 120000) {
    Mainframe* f = app.frame();
    wxCommandEvent menu(wxEVT_MENU, ID_RECORD_VIDEO_MENUITEM);
    menu.SetEventObject(f);
    f->GetEventHandler()->ProcessEvent(menu);
    const bool idle = app.pumpUntil(
        [&] { return driver.settingsShown && driver.progress == nullptr && !f->m_recorder && !f->m_recordProgress; },
        timeoutMs);
    EXPECT_TRUE(idle) << "the recording did not end";
  }
  // Stream 0 of every channel of the selected board is off.
  ::testing::AssertionResult StreamsOff() {
    const boost::shared_ptr<kCAPBoard> b = app.frame()->SelectedBoard();
    for (uint32_t c = 0; c < b->m_caps.videoInputs; ++c) {
      kCAPVideoEncoderParams_t p{};
      kCAPStatus_t s = kCAP_STATUS_TIMEOUT;
      // A starved machine may let the question time out; asked again, not failed.
      for (int attempt = 0; attempt < 5 && s == kCAP_STATUS_TIMEOUT; ++attempt)
        s = kCAP_VideoEncoder_GetChannelParams(b->m_boardIndex, kCAPStreamId_t{c, 0}, &p);
      if (s != 0) return ::testing::AssertionFailure() << "channel " << c << ": status " << s;
      if (p.enabled) return ::testing::AssertionFailure() << "channel " << c << " still encodes";
    }
    return ::testing::AssertionSuccess();
  }
  // Frames the library counted on stream 0 of every channel.
  uint64_t LibraryFrames() {
    const boost::shared_ptr<kCAPBoard> b = app.frame()->SelectedBoard();
    uint64_t n = 0;
    for (uint32_t c = 0; c < b->m_caps.videoInputs; ++c) {
      kCAPCounter_t counter{};
      if (kCAP_Utility_GetVideoCounter(b->m_boardIndex, c, 0, &counter) == 0)
        n += counter.keyFrames + counter.otherFrames;
    }
    return n;
  }
  std::string Dir() const { return env.workdir(); }

  // Reads a recording back and judges it against e; returns the packets per channel.
  void CheckFile(const std::string& file, const Expect& e, bool probe = true) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(Exists(file));
    ASSERT_TRUE(Exists(file + "i"));
    std::vector<Packet> packets, scanned;
    bool indexMode = false, scanIndexMode = true;
    std::string why;
    ASSERT_TRUE(ReadAll(file, &packets, &indexMode, &why)) << why;
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(indexMode);
    // Scan mode: the data file alone (a copy without its index file).
    const std::string scan = env.root() + "/scan-" + fs::path(file).filename().string();
    fs::copy_file(file, scan, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(ReadAll(scan, &scanned, &scanIndexMode, &why)) << why;
    EXPECT_FALSE(scanIndexMode);
    ASSERT_EQ(scanned.size(), packets.size()) << "index and scan mode disagree";
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(scanned[i].channel, packets[i].channel) << i;
      EXPECT_TRUE(scanned[i].data == packets[i].data) << "packet " << i;
    }
    // The index's channel walk counts what file order holds.
    const std::map<uint16_t, uint32_t> walked = ChannelCounts(file);
    std::map<uint16_t, std::vector<const Packet*>> byChannel;
    for (const Packet& p : packets) byChannel[p.channel].push_back(&p);
    for (const auto& w : walked) EXPECT_EQ(w.second, byChannel[w.first].size()) << "channel " << w.first;

    std::map<int, long> probed;
    std::string probeText;
    if (probe) probed = ProbeCounts(file, env.root(), &probeText);
    const AVCodecID id = e.codec == kCAPVideoCodec_MJPEG ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_H264;
    for (uint16_t c = 0; c < e.video.size(); ++c) {
      const uint32_t board = e.video[c];
      SCOPED_TRACE("video channel " + std::to_string(c) + " (board channel " + std::to_string(board) + ")");
      const std::vector<const Packet*>& v = byChannel[c];
      ASSERT_GE(v.size(), e.minFrames);
      if (v.empty()) continue;
      // Key frames: the first, then at most a GOP apart (frames the encoder dropped
      // under load shorten a GOP in the file, never lengthen it).
      size_t keys = 0, lastKey = 0;
      EXPECT_EQ(v.front()->frameType, 1) << "the first frame written is not a key frame";
      for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_TRUE(v[i]->frameType == 1 || v[i]->frameType == 2) << "frame " << i << " type " << v[i]->frameType;
        if (v[i]->frameType == 1) {
          EXPECT_LE(i - lastKey, size_t(e.gop)) << "key frame " << i;
          keys += 1;
          lastKey = i;
        }
        if (i > 0) {
          EXPECT_GE(v[i]->ms, v[i - 1]->ms) << "frame " << i;
        }
      }
      EXPECT_GE(keys, (v.size() - 1) / e.gop + 1);
      const double span = double(v.back()->ms - v.front()->ms) / 1000.0;
      const double rate = span > 0 ? double(v.size() - 1) / span : 0;
      std::vector<size_t> refused;
      const std::vector<Picture> pictures = Decode(id, v, &refused);
      EXPECT_EQ(refused.size(), 0u);
      for (size_t i : refused) {
        const Packet& k = *v[i];
        std::ostringstream what;
        what << "frame " << i << " (" << (k.frameType == 1 ? "key" : "other") << ", at " << k.ms << " ms) refused: ";
        if (id == AV_CODEC_ID_MJPEG) {
          what << DescribeJpeg(k.data, packets, &k);
        } else {
          what << k.data.size() << " bytes, starts " << Hex(k.data, 0, 8);
        }
        // Its neighbours for comparison.
        if (i > 0) what << "; frame " << i - 1 << ": " << v[i - 1]->data.size() << " bytes";
        if (i + 1 < v.size()) what << "; frame " << i + 1 << ": " << v[i + 1]->data.size() << " bytes";
        // The packet itself stays for a closer look.
        const std::string keep = ::testing::TempDir() + "kcap-refused-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(c) + "-" + std::to_string(i) + ".bin";
        WriteFile(keep, std::string(k.data.begin(), k.data.end()));
        ADD_FAILURE() << what.str() << "; kept in " << keep;
      }
      ASSERT_EQ(pictures.size(), v.size());
      size_t stamped = 0, consecutive = 0, maxStep = 0, largest = 0, otherSize = 0;
      for (const Packet* k : v) largest = std::max(largest, k->data.size());
      for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        // A stream just started may still bring a picture or two of its previous
        // size on a starved machine; the recording's size from then on.
        if (p.width != e.width || p.height != e.height) {
          ++otherSize;
          EXPECT_LT(i, 5u) << "frame " << i << " is " << p.width << "x" << p.height;
        }
        EXPECT_TRUE(p.stamped) << "frame " << i << " carries no stamp";
        if (!p.stamped) continue;
        ++stamped;
        EXPECT_EQ(p.st.source, board) << "frame " << i;
        if (i > 0 && pictures[i - 1].stamped) {
          const size_t step = p.st.frame - pictures[i - 1].st.frame;
          EXPECT_GE(p.st.frame, pictures[i - 1].st.frame + 1) << "frame " << i;
          consecutive += step == 1;
          maxStep = std::max(maxStep, step);
        }
      }
      if (c < 2 || size_t(c) + 1 == e.video.size())
        std::cout << "  channel " << c << " (board " << board << "): " << v.size() << " frames, " << keys
                  << " key, " << rate << " fps, " << stamped << " stamped " << board << ", frame numbers "
                  << pictures.front().st.frame << ".." << pictures.back().st.frame << " (" << consecutive
                  << " steps of 1, largest " << maxStep << "), largest frame " << largest << " bytes"
                  << (otherSize ? ", " + std::to_string(otherSize) + " of another size" : std::string())
                  << (probe ? ", ffprobe " + std::to_string(probed[0x1E0 + c]) : std::string()) << "\n";
      // Never above the chosen rate (a loaded machine's encoders may fall below it).
      EXPECT_LE(rate, e.fps * 1.2);
      if (!e.drops.empty()) {
        // A starved machine's encoder may also skip the odd picture that came late for
        // its rate (not a drop): a few in a hundred at most.
        const uint64_t span = pictures.back().st.frame - pictures.front().st.frame + 1;
        const uint64_t missing = span - pictures.size();
        EXPECT_LE(missing, e.drops[c] + 2 + span / 50)
            << "frames missing from the stamps' numbers, " << e.drops[c] << " reported dropped";
      }
      if (probe) {
        EXPECT_EQ(probed[0x1E0 + c], long(v.size())) << probeText;
      }
    }
    for (const auto& a : e.audio) {
      SCOPED_TRACE("audio channel " + std::to_string(a.first) + " (board channel " + std::to_string(a.second) + ")");
      const std::vector<const Packet*>& v = byChannel[a.first];
      if (e.minFrames == 0 && v.size() < 4) continue;
      ASSERT_GE(v.size(), 4u);
      std::vector<std::vector<uint8_t>> data;
      for (const Packet* p : v) {
        EXPECT_EQ(p->frameType, 0);
        EXPECT_EQ(p->data.size(), 1024u);
        data.push_back(p->data);
      }
      const std::vector<int16_t> samples = DecodeMulaw(data);
      ASSERT_EQ(samples.size(), 1024 * v.size());
      const double hz = TailPeakHz(samples, 4096, 8000);
      if (a.first == e.audio.begin()->first)
        std::cout << "  audio " << a.first << " (board " << a.second << "): " << v.size() << " packets, " << hz
                  << " Hz\n";
      EXPECT_NEAR(hz, ToneOf(a.second), 8000.0 / 4096);
      // psaudio's WAV file of the channel holds these buffers, byte for byte.
      const std::string wav =
          env.root() + "/" + fs::path(file).stem().string() + "-audio" + std::to_string(a.first - 16) + ".wav";
      const kcap::test::RunResult r =
          kcap::test::run({PSAUDIO, file, std::to_string(a.first - 16), wav}, 60000, env.root());
      ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
      std::vector<uint8_t> recorded;
      for (const auto& d : data) recorded.insert(recorded.end(), d.begin(), d.end());
      EXPECT_TRUE(WavMulawData(wav) == recorded) << wav << " differs from the recorded buffers";
    }
  }

  Environment env;
  InProcessApp app;
  RecordDriver driver;
};

Expect Board8(uint32_t codec, int width, int height, uint32_t gop, double fps) {
  Expect e;
  for (uint32_t c = 0; c < 8; ++c) e.video.push_back(c), e.audio[uint16_t(16 + c)] = c;
  e.codec = codec;
  e.width = width;
  e.height = height;
  e.gop = gop;
  e.fps = fps;
  return e;
}

}  // namespace

// Every default and the name "clip": H.264 2CIF, 15 fps, GOP 15 into clip.ps and clip.psi;
// "Cancel" stops at once.
TEST_F(Recording, DefaultsAndTheNameClipUntilCancel) {
  ASSERT_TRUE(StartBoard("8008"));
  Mainframe* f = app.frame();
  // The settings dialog cancelled, then the file dialog cancelled: nothing happens.
  driver.cancelSettings = true;
  Record();
  EXPECT_TRUE(driver.settingsShown);
  EXPECT_FALSE(driver.fileShown);
  driver.cancelSettings = false;
  driver.settingsShown = false;
  Record();
  EXPECT_TRUE(driver.fileShown);
  EXPECT_FALSE(driver.params);
  EXPECT_FALSE(driver.progressShown);
  EXPECT_TRUE(app.answers.boxes.empty());
  for (const auto& entry : fs::directory_iterator(Dir()))
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written";  // the library's log folder only
  EXPECT_TRUE(StreamsOff());

  driver.settingsShown = false;
  driver.path = Dir() + "/clip";
  uint64_t atCancel = 0;
  driver.during = [&](RecordDriver& d) {
    // Four seconds of frames, then "Cancel".
    if (d.Frames() == 0 || d.SecondsShown() < 5) return false;
    atCancel = LibraryFrames();
    return true;
  };
  Record();
  ASSERT_TRUE(driver.params);
  const kcapcc::VideoEncoderParams_t& p = *driver.params;
  EXPECT_EQ(p.path, Dir() + "/clip.ps");
  EXPECT_EQ(p.codec, uint32_t(kCAPVideoCodec_H264));
  EXPECT_EQ(p.resolution, uint32_t(kCAPVideoResolution_2CIF));
  EXPECT_EQ(p.frameRate, 15u);
  EXPECT_EQ(p.gopSize, 15u);
  EXPECT_EQ(p.quality, 8u);
  EXPECT_EQ(p.rateControl, uint32_t(kCAPRateControl_VBR));
  EXPECT_EQ(p.bitrate, 1000000u);
  EXPECT_EQ(p.duration, 60u);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(driver.remainingAtOpen, "00:01:00");
  ASSERT_TRUE(driver.cancelled);
  // The library holds the recording's settings for stream 0.
  kCAPVideoEncoderParams_t held{};
  ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, kCAPStreamId_t{3, 0}, &held), 0u);
  EXPECT_EQ(held.codec, uint32_t(kCAPVideoCodec_H264));
  EXPECT_EQ(held.resolution, uint32_t(kCAPVideoResolution_2CIF));
  EXPECT_EQ(held.frameRate, 15u);
  EXPECT_EQ(held.gopSize, 15u);
  // Stopped at once: streams off, the library's counters stand still.
  const double stopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - driver.cancelledAt).count();
  EXPECT_TRUE(StreamsOff());
  const uint64_t stopped = LibraryFrames();
  app.pump(1500);
  EXPECT_EQ(LibraryFrames(), stopped);
  std::cout << "cancelled after " << driver.SecondsShown() << " s: library frames " << atCancel << " at Cancel, "
            << stopped << " when idle again " << stopSeconds << " s later; dialog showed \""
            << driver.framesLabel << "\" frames, \"" << driver.sizeLabel << "\"\n";
  EXPECT_LT(stopSeconds, 5.0);
  EXPECT_TRUE(app.answers.boxes.empty());
  EXPECT_FALSE(f->m_recorderOpened);
  EXPECT_FALSE(Exists(Dir() + "/clip"));
  CheckFile(Dir() + "/clip.ps", Board8(kCAPVideoCodec_H264, 704, 288, 15, 15));
}

// "10 seconds": 00:00:10 at the start, one second less per tick down to 00:00:00, closed
// by the eleventh tick; the frames counted and the size shown.
TEST_F(Recording, TenSecondsCountDownAndTheEleventhTickCloses) {
  ASSERT_TRUE(StartBoard("8008"));
  driver.duration = 0;
  driver.frameRate = 24;  // 25 fps: every picture of the inputs
  driver.resolution = 0;  // CIF
  driver.path = Dir() + "/ten.mpg";
  Record(60000);
  ASSERT_TRUE(driver.params);
  EXPECT_EQ(driver.params->path, Dir() + "/ten.mpg");
  EXPECT_EQ(driver.params->duration, 10u);
  EXPECT_EQ(driver.remainingAtOpen, "00:00:10");
  std::vector<std::string> expected;
  for (int s = 10; s >= 0; --s) expected.push_back(wxString::Format("00:00:%02d", s).ToStdString());
  EXPECT_EQ(driver.remainingAtTick, expected);
  EXPECT_EQ(driver.ticks, 11);
  EXPECT_FALSE(driver.cancelled);
  EXPECT_TRUE(StreamsOff());
  std::cout << "dialog's last values: " << driver.framesLabel << " frames, " << driver.sizeLabel << "\n";
  EXPECT_GT(std::atoi(driver.framesLabel.c_str()), 0);
  EXPECT_NE(driver.sizeLabel.find(" MB"), std::string::npos);
  Expect e = Board8(kCAPVideoCodec_H264, 352, 288, 25, 25);
  for (uint32_t c = 0; c < 8; ++c) {
    kCAPCounter_t counter{};
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, c, 0, &counter), 0u);
    e.drops.push_back(counter.droppedFrames);
  }
  CheckFile(Dir() + "/ten.mpg", e, false);
}

// MJPEG at 4CIF: standard demuxers take ids 0xC0-0xDF for MPEG audio and cannot hold
// frames over 64 KiB, so the frames are read by our reader and decoded one by one.
TEST_F(Recording, Mjpeg4CifDecodesFrameByFrame) {
  ASSERT_TRUE(StartBoard("8008"));
  driver.format = 1;
  driver.resolution = 2;
  driver.frameRate = 4;  // 5 fps
  driver.quality = 9;    // 10: the largest pictures
  driver.path = Dir() + "/mjpeg";
  driver.during = [](RecordDriver& d) { return d.Frames() > 0 && d.SecondsShown() > 5; };
  Record();
  ASSERT_TRUE(driver.params);
  EXPECT_EQ(driver.params->codec, uint32_t(kCAPVideoCodec_MJPEG));
  EXPECT_EQ(driver.params->resolution, uint32_t(kCAPVideoResolution_4CIF));
  // Every MJPEG frame is a key frame.
  CheckFile(Dir() + "/mjpeg.ps", Board8(kCAPVideoCodec_MJPEG, 704, 576, 1, 5), false);
}

// A channel just switched to the recording's codec may still deliver a key frame of its
// former one: that frame neither opens the containers (they would be declared for the
// wrong codec and refuse every later frame) nor enters them.
TEST_F(Recording, AFrameOfAChannelsFormerCodecNeitherOpensNorEntersTheFile) {
  ASSERT_TRUE(StartBoard("8008"));
  Mainframe* f = app.frame();
  ASSERT_NE(f->SelectedBoard(), nullptr) << "the start-up found no board";
  const uint32_t board = f->SelectedBoard()->m_boardIndex;
  const std::string file = Dir() + "/former.ps";
  boost::shared_ptr<kCAPVideoRecorder> recorder(new kCAPVideoRecorder(file, 1024, 8));
  f->m_recorder = recorder;
  f->m_recorderOpened = false;
  f->m_recordCodec = kCAPVideoCodec_MJPEG;
  struct Step {
    uint32_t channel, codec, type;
    bool opened, written;  // expected after the frame
  };
  const uint32_t M = kCAPVideoCodec_MJPEG, H = kCAPVideoCodec_H264, I = kCAPFrameType_Iframe;
  const Step steps[] = {
      {5, H, I, false, false},  // the former codec's key frame first: nothing opens
      {0, M, I, true, true},    // the recording's codec opens the file
      {5, H, I, true, false},   // still the former codec: left out
      {5, M, I, true, true},
  };
  std::vector<uint8_t> bytes(256, 0x66);
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    kCAPVideoFrameInfo_t v{};
    v.channel = s.channel;
    v.stream = 0;
    v.codec = s.codec;
    v.frameType = s.type;
    v.width = 704;
    v.height = 576;
    v.timeStamp.seconds = 1521800096 + int64_t(i);
    v.dataSize = uint32_t(bytes.size());
    v.data = bytes.data();
    const uint32_t before = recorder->m_frameCount;
    f->HandleVideoCallback(board, &v);
    EXPECT_EQ(f->m_recorderOpened, s.opened);
    EXPECT_EQ(recorder->m_frameCount - before, s.written ? 1u : 0u);
    if (s.written) expected.push_back(uint16_t(s.channel));
  }
  f->m_recorder.reset();
  f->m_recorderOpened = false;
  recorder->Close();
  EXPECT_FALSE(recorder->Failed());
  std::vector<Packet> packets;
  bool indexMode = false;
  std::string why;
  ASSERT_TRUE(ReadAll(file, &packets, &indexMode, &why)) << why;
  std::vector<uint16_t> channels;
  for (const Packet& p : packets) channels.push_back(p.channel);
  EXPECT_EQ(channels, expected);
}

// A board with 32 inputs writes stem0 and stem1; an existing stem0 is prompted for first.
TEST_F(Recording, ThirtyTwoInputsWriteClip0AndClip1AfterTheOverwritePrompt) {
  // A fifth of the inputs' rate keeps 32 inputs light; 5 fps takes every picture.
  ASSERT_TRUE(StartBoard("8032", "0.2"));
  ASSERT_EQ(app.frame()->SelectedBoard()->m_caps.videoInputs, 32u);
  const std::string old = "an earlier recording";
  WriteFile(Dir() + "/clip0.ps", old);
  driver.resolution = 0;  // CIF
  driver.frameRate = 4;   // 5 fps
  driver.path = Dir() + "/clip";
  driver.during = [](RecordDriver& d) { return d.Frames() > 0 && d.SecondsShown() > 6; };

  // Answered "No": nothing is recorded, the file stays.
  app.answers.messageAnswer = wxID_NO;
  Record();
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  EXPECT_NE(app.answers.boxes[0].message.find(Dir() + "/clip0.ps"), std::string::npos) << app.answers.boxes[0].message;
  EXPECT_EQ(app.answers.boxes[0].message.find("clip1.ps"), std::string::npos);
  EXPECT_TRUE(app.answers.boxes[0].style & wxYES_NO);
  EXPECT_FALSE(driver.progressShown);
  EXPECT_EQ(ReadFile(Dir() + "/clip0.ps"), old);
  EXPECT_FALSE(Exists(Dir() + "/clip1.ps"));
  EXPECT_TRUE(StreamsOff());

  // Answered "Yes": both pairs are written.
  app.answers.boxes.clear();
  app.answers.messageAnswer = wxID_YES;
  driver.settingsShown = false;
  Record(180000);
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  ASSERT_TRUE(driver.progressShown);
  EXPECT_TRUE(StreamsOff());
  EXPECT_FALSE(Exists(Dir() + "/clip.ps"));
  Expect first, second;
  for (uint32_t c = 0; c < 16; ++c) {
    first.video.push_back(c);
    second.video.push_back(16 + c);
    first.audio[uint16_t(16 + c)] = c;   // audio 3 in clip0 as 19
    second.audio[uint16_t(16 + c)] = 16 + c;  // audio 20 in clip1 as 20
  }
  for (Expect* e : {&first, &second}) {
    e->width = 352;
    e->height = 288;
    e->fps = 5 * 0.2;  // 5 of the inputs' 25 pictures, of which a fifth are made
    e->gop = 5;
  }
  std::cout << "clip0.ps:\n";
  CheckFile(Dir() + "/clip0.ps", first);
  std::cout << "clip1.ps:\n";
  CheckFile(Dir() + "/clip1.ps", second);
  // The cases named: video 20 is clip1's channel 4, audio 20 its channel 20, audio 3 clip0's 19.
  EXPECT_EQ(second.video[4], 20u);
  EXPECT_EQ(second.audio[20], 20u);
  EXPECT_EQ(first.audio[19], 3u);
}

// ---- Failures ------------------------------------------------------------------------------

// The board program is gone: the streams cannot start; the user is told, nothing is written.
TEST_F(Recording, StreamsThatCannotStartAreShown) {
  ASSERT_TRUE(StartBoard("8008", "1", false));
  // This case's own board program only.
  const auto programs = kcap::test::processesBelow(env.root());
  int killed = 0;
  for (const auto& p : programs)
    if (p.second.find("kcapapp") != std::string::npos && ::kill(p.first, SIGKILL) == 0) ++killed;
  ASSERT_GT(killed, 0);
  app.pump(1000);
  driver.path = Dir() + "/gone";
  Record(180000);
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  std::cout << "box: " << app.answers.boxes[0].message << "\n";
  EXPECT_EQ(app.answers.boxes[0].message.rfind("Recording could not start:\n", 0), 0u);
  EXPECT_TRUE(app.answers.boxes[0].style & wxICON_ERROR);
  EXPECT_FALSE(driver.progressShown);
  EXPECT_FALSE(Exists(Dir() + "/gone.ps"));
  EXPECT_FALSE(app.frame()->m_recorder);
}

// A directory that does not exist: the file named with the system's error; idle again.
TEST_F(Recording, AMissingDirectoryIsShownWithTheFile) {
  ASSERT_TRUE(StartBoard("8008"));
  // The folder goes away once the file dialog named it, before the first frame.
  const std::string dir = Dir() + "/gone";
  ::mkdir(dir.c_str(), 0755);
  const std::string file = dir + "/clip.ps";
  driver.path = file;
  driver.atProgress = [&] { ::rmdir(dir.c_str()); };
  Record();
  EXPECT_EQ(driver.filePath, file);
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  const std::string& box = app.answers.boxes[0].message;
  std::cout << "box: " << box << "\n";
  EXPECT_NE(box.find(file), std::string::npos);
  EXPECT_NE(box.find(std::strerror(ENOENT)), std::string::npos);
  EXPECT_TRUE(driver.progressShown);
  EXPECT_LT(driver.ticks, 60);
  EXPECT_TRUE(StreamsOff());
  EXPECT_FALSE(app.frame()->m_recorder);
  EXPECT_FALSE(app.frame()->m_recorderOpened);
}

namespace {

// Writes words to a core's inject file and waits until the core took them.
bool Inject(const std::string& boardRoot, const char* core, const std::string& words) {
  const std::string dir = boardRoot + "/sys/cores/" + core;
  { std::ofstream(dir + "/.w") << words << "\n"; }
  if (::rename((dir + "/.w").c_str(), (dir + "/inject").c_str()) != 0) return false;
  for (int i = 0; i < 4000; ++i) {
    if (::access((dir + "/inject").c_str(), F_OK) != 0 && ::access((dir + "/.inject.taken").c_str(), F_OK) != 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// Encoders stalled through the emulated cores' fault setting: no I-frame, no file.
TEST_F(Recording, StalledEncodersLeaveNoFile) {
  ASSERT_TRUE(StartBoard("8008"));
  ASSERT_TRUE(Inject(env.root() + "/boards/kcap0.0", "video", "link_stall=0x10000021"));
  driver.path = Dir() + "/stalled";
  driver.during = [](RecordDriver& d) { return d.SecondsShown() > 4; };
  Record();
  EXPECT_TRUE(driver.cancelled);
  EXPECT_EQ(driver.framesLabel, "0");
  EXPECT_FALSE(Exists(Dir() + "/stalled.ps"));
  EXPECT_FALSE(Exists(Dir() + "/stalled.psi"));
  EXPECT_TRUE(app.answers.boxes.empty());
  EXPECT_TRUE(StreamsOff());
}

// A disk that fills during the recording (the container's test setting gives its files a
// byte limit): a box names the file and "No space left on device"; the program is idle
// again with the streams off; both files read back whole to the last packet by our reader
// (index and scan mode) and ffprobe.
TEST_F(Recording, ADiskThatFillsIsShownAndWhatWasWrittenStays) {
  ASSERT_TRUE(StartBoard("8008"));
  const std::string file = Dir() + "/full.ps";
  driver.path = Dir() + "/full";
  driver.atProgress = [] { ps::SetWriteLimit(600000); };
  Record();
  ps::SetWriteLimit(-1);
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  const std::string& box = app.answers.boxes[0].message;
  std::cout << "box: " << box << "\nafter " << driver.ticks << " ticks, " << SizeOf(file) << " + " << SizeOf(file + "i") << " bytes\n";
  EXPECT_NE(box.find(file), std::string::npos);
  EXPECT_NE(box.find("No space left on device"), std::string::npos);
  EXPECT_TRUE(app.answers.boxes[0].style & wxICON_ERROR);
  EXPECT_LT(driver.ticks, 30);
  EXPECT_TRUE(StreamsOff());
  EXPECT_FALSE(app.frame()->m_recorder);
  Expect e = Board8(kCAPVideoCodec_H264, 704, 288, 15, 15);
  e.minFrames = 0;
  CheckFile(file, e);
}

// The same on a real small disk: a tmpfs of 1 MiB mounted in a mount namespace of this
// process's own (skipped where mounting is refused).
TEST_F(Recording, ARealSmallDiskThatFills) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  ASSERT_TRUE(StartBoard("8008"));
  const std::string disk = Dir() + "/disk";
  ::mkdir(disk.c_str(), 0755);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a small tmpfs was refused: " << std::strerror(errno);
  const std::string file = disk + "/clip.ps";
  driver.path = disk + "/clip";
  Record();
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  const std::string& box = app.answers.boxes[0].message;
  std::cout << "box: " << box << "\nafter " << driver.ticks << " ticks, " << SizeOf(file) << " + " << SizeOf(file + "i") << " bytes\n";
  EXPECT_NE(box.find(file), std::string::npos);
  EXPECT_NE(box.find("No space left on device"), std::string::npos);
  EXPECT_TRUE(StreamsOff());
  Expect e = Board8(kCAPVideoCodec_H264, 704, 288, 15, 15);
  e.minFrames = 0;
  CheckFile(file, e);
  app.stop();
  ::umount(disk.c_str());
}
