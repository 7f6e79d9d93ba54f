// HDMI control thread: watches the on-chip HDMI output's sink, reads and
// parses its EDID, starts and stops the output on request and reports sink
// connection events to the application's system event handler.
#include "link_api/system_linkApi.h"
#include "mfw_vdis.h"
#include "mfw_vsys.h"
#include "osa.h"
#include "osa_mbx.h"
#include "osa_thr.h"

#include "boardsys/soc_hdmi.h"
#include "boardsys/sys.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>

namespace {

// Command numbers carried by the mailbox messages. sendCmd sends one of them and hdmiCtrlThread
// compares it with OSA_msgGetCmd; a number it does not know is acknowledged with OSA_EFAIL.
constexpr uint16_t kCmdStop = 1;
constexpr uint16_t kCmdStart = 2;
// Passed unchanged to System_linkControl as the command for the host link, so these numbers are
// part of the interface and not just local labels.
constexpr uint32_t kEventDisconnected = 5;
constexpr uint32_t kEventConnected = 6;
constexpr uint32_t kHdmiStopped = 2;
constexpr uint32_t kHdmiStreaming = 3;
[[maybe_unused]] constexpr uint32_t kEdidPending = 8;
// Values of edidStatus. A read goes from not read through reading to parsed or failed, and only a
// disconnect or a new Init returns it to not read. They are compared as whole values, never
// combined as flags.
constexpr uint32_t kEdidNotRead = 0;
constexpr uint32_t kEdidReading = 64;
constexpr uint32_t kEdidParsed = 1;
constexpr uint32_t kEdidFailed = 32;

// State shared between the control thread, which talks to the driver, and the public functions,
// which run in the caller's thread. Single words are atomic so that the status functions can read
// them without a lock; the larger parsed record needs edidLock. The caller side changes the device
// only by sending a message to thrMbx, and ends the thread by changing state.
struct HdmiCtrl {
    std::atomic<uint32_t> state{VDIS_HDMI_CTRL_STOPPED};
    OSA_ThrHndl thrHndl{};
    std::atomic<uint32_t> isHdmi{0};
    std::atomic<uint32_t> sinkDetected{0};
    std::atomic<uint32_t> hdmiState{kHdmiStopped};
    // Plain because only the control thread uses it while running; resetRecord writes it when no
    // thread exists. It tells the loop that the last readEdid succeeded.
    uint32_t edidPending = 0;
    std::atomic<uint32_t> edidStatus{kEdidNotRead};
    std::mutex edidLock;  // the parsed record, read by the status functions
    boardsys::SocHdmiParse edid{};
    std::atomic<uint32_t> curResolution{VDIS_HDMI_RES_NONE};
    // In order of preference, with unused slots at VDIS_HDMI_RES_NONE.
    std::atomic<uint32_t> prefRes[3];
    std::atomic<uint32_t> lpcmSupported{0};
    std::atomic<uint32_t> lpcmRateFlags{0};
    OSA_MbxHndl thrMbx{}, startMbx{}, stopMbx{};
    // True from a successful createThread until Exit has joined the thread. It stays true when the
    // thread ends by itself, which is why it is kept apart from state: the join and the mailbox
    // deletion are still due then.
    bool threadCreated = false;
};

HdmiCtrl gVdisHdmiCtrl;
// Pause between two passes of the control loop. It bounds how soon a plug event, a command or an
// exit request is noticed.
std::atomic<uint32_t> gPassMsecs{1000};

void say(const char* text) { std::printf(" [host] HDMI Ctrl :%s\n", text); }

// Must run while no control thread exists, as Init ensures by calling Exit first; otherwise a
// running thread would see its state drop to stopped and end.
void resetRecord(uint32_t resolution)
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    c.state = VDIS_HDMI_CTRL_STOPPED;
    c.isHdmi = 0;
    c.sinkDetected = 0;
    c.hdmiState = kHdmiStopped;
    c.edidPending = 0;
    c.edidStatus = kEdidNotRead;
    {
        std::lock_guard<std::mutex> g(c.edidLock);
        std::memset(&c.edid, 0, sizeof c.edid);
    }
    c.curResolution = resolution;
    for (auto& p : c.prefRes)
        p = VDIS_HDMI_RES_NONE;
    c.lpcmSupported = 0;
    c.lpcmRateFlags = 0;
}

// The preferred resolutions and audio support from a parsed EDID.
void takeParsed(HdmiCtrl& c, const boardsys::SocHdmiParsedEdid& p)
{
    // Results are collected in locals and then stored in full, so slots and audio flags left from
    // an earlier sink are overwritten even when the new one offers nothing.
    uint32_t pref[3] = {VDIS_HDMI_RES_NONE, VDIS_HDMI_RES_NONE, VDIS_HDMI_RES_NONE};
    uint32_t lpcm = 0, rates = 0;
    if (p.isHdmi) {
        uint32_t n = 0;
        // The count comes from the sink's data, so it is limited to the table size before it is
        // used as a loop bound.
        const uint32_t codes = p.numVideoCodes < boardsys::kSocHdmiMaxVideoCodes ? p.numVideoCodes
                                                                                 : boardsys::kSocHdmiMaxVideoCodes;
        // Keeps the sink's own order and stops at three matches; other codes are skipped without
        // using a slot. For example codes 5, 31, 16 give 14, VSYS_STD_1080P_60 and
        // VDIS_HDMI_RES_NONE.
        for (uint32_t i = 0; i < codes && n < 3; i++) {
            switch (p.videoCodes[i]) {
            case 16:
                pref[n++] = VSYS_STD_1080P_60;
                break;
            case 31:
                pref[n++] = 14;
                break;
            case 19:
                pref[n++] = VSYS_STD_720P_60;
                break;
            default:
                break;
            }
        }
        const uint32_t descs = p.numAudioDescs < boardsys::kSocHdmiMaxAudioDescs ? p.numAudioDescs
                                                                                 : boardsys::kSocHdmiMaxAudioDescs;
        for (uint32_t i = 0; i < descs; i++) {
            const boardsys::SocHdmiAudioDesc& a = p.audioDescs[i];
            // Accepts two-channel entries of format 1 (LPCM) with 16-bit samples and at least one
            // rate from mask 0x17, that is 32, 44.1, 48 or 96 kHz. An entry with rates 0x40 alone
            // is passed over, while 0x44 is accepted and stored whole. If several entries match,
            // the last one's rates are kept.
            if (a.channels == 2 && a.format == 1 && (a.rates & 0x17) && (a.sizes & 1)) {
                lpcm = 1;
                rates = a.rates;
            }
        }
    } else {
        // A sink without HDMI support is judged by its basic EDID timings instead of video codes,
        // and lpcm and rates stay 0.
        if (p.establishedTimings & 0x08)
            pref[0] = VSYS_STD_XGA_60;
        for (const auto& st : p.standardTimings) {
            // An EDID standard timing stores the width as width / 8 - 31, so 129 means (129 + 31)
            // * 8 = 1280. The low six bits of the second byte are the refresh rate minus 60, so 0
            // means 60 Hz; the top two bits, the aspect ratio, are ignored.
            if (st[0] == 129 && (st[1] & 0x3F) == 0) {
                // Moves XGA to second place, or moves VDIS_HDMI_RES_NONE there if XGA was not
                // offered.
                pref[1] = pref[0];
                pref[0] = VSYS_STD_SXGA_60;
                break;
            }
        }
    }
    for (int i = 0; i < 3; i++)
        c.prefRes[i] = pref[i];
    c.lpcmSupported = lpcm;
    c.lpcmRateFlags = rates;
    c.isHdmi = p.isHdmi ? 1 : 0;
}

// Runs on the control thread. The raw EDID is read first because the parse call works on the same
// record, which then holds both the raw and the parsed form. The work is done on a private copy,
// so edidLock is not held during the driver calls.
void readEdid(HdmiCtrl& c, int fd)
{
    c.edidStatus = kEdidReading;
    auto edid = std::make_unique<boardsys::SocHdmiParse>();
    std::memset(edid.get(), 0, sizeof *edid);
    bool ok = true;
    if (boardsys::ioctl(fd, boardsys::kSocHdmiReadEdid, &edid->edid) < 0) {
        say(" Warning :Could not get SINKS EDID ");
        ok = false;
    } else if (boardsys::ioctl(fd, boardsys::kSocHdmiParseEdid, edid.get()) < 0) {
        say(" Warning :Could not get SINKS Parsed EDID ");
        ok = false;
    }
    if (!ok) {
        say(" Warning :Could not get parsed EDID");
        // The loop starts a read of an already detected sink only from kEdidNotRead, so a failed
        // read is not repeated on each pass; the sink has to be unplugged and detected again
        // first.
        c.edidStatus = kEdidFailed;
        return;
    }
    takeParsed(c, edid->parsed);
    {
        std::lock_guard<std::mutex> g(c.edidLock);
        c.edid = *edid;
    }
    // Set last, after the preferences and the record are in place, because the status functions
    // take kEdidParsed as the sign that those can be read.
    c.edidStatus = kEdidParsed;
    c.edidPending = kEventConnected;
}

void stopOutput(HdmiCtrl& c, int fd)
{
    // hdmiState changes only when the driver accepts the stop, so after a failure it still shows
    // the previous state.
    if (boardsys::ioctl(fd, boardsys::kSocHdmiStop) < 0)
        say(" ERROR :Could not stop HDMI");
    else
        c.hdmiState = kHdmiStopped;
}

// The only code that uses the device handle. Each pass polls the sink, reads the EDID if it is
// due, handles at most one command, delivers a pending event and then sleeps. It ends when state
// leaves VDIS_HDMI_CTRL_RUNNING, either through Exit or through its own device error.
void* hdmiCtrlThread(void* arg)
{
    if (!arg) {
        say(" ERROR :Illegal arguments");
        return nullptr;
    }
    HdmiCtrl& c = *static_cast<HdmiCtrl*>(arg);
    const int fd = boardsys::open(boardsys::kSocHdmiNode, O_RDWR);
    if (fd < 0) {
        say(" ERROR :Could not open HDMI driver");
        // Init does not wait for the open, so this failure shows up as the public functions
        // refusing to work and not in Init's return value.
        c.state = VDIS_HDMI_CTRL_STOPPED;
        return nullptr;
    }
    say("Initialized");
    // Holds only the newest event. If a sink is plugged in and removed before a handler is
    // registered, just the disconnect (5) is delivered.
    uint32_t event = 0;  // pending event: 0, 5 or 6
    while (c.state == VDIS_HDMI_CTRL_RUNNING) {
        uint32_t connected = 0;
        if (boardsys::ioctl(fd, boardsys::kSocHdmiGetSinkConnected, &connected) < 0) {
            say(" ERROR :Could not get sink connection status");
            say(" ERROR :Terminating HDMI control demo.");
            c.state = VDIS_HDMI_CTRL_STOPPED;
            break;
        }
        bool read = false;
        if (connected) {
            // sinkDetected still holds the result of the previous pass, so comparing it with
            // connected finds the change and reports it once.
            if (!c.sinkDetected) {
                c.sinkDetected = 1;
                say("Sink Connected");
                event = kEventConnected;
                // The EDID is read only while the output is streaming. A sink plugged in earlier
                // is picked up by the branch below on a pass after START, which raises a second
                // connected event once the data is parsed.
                read = c.hdmiState == kHdmiStreaming;
            } else if (c.edidStatus == kEdidNotRead && c.hdmiState == kHdmiStreaming) {
                read = true;
            }
        } else if (c.sinkDetected) {
            say("Sink Disconnected");
            event = kEventDisconnected;
            c.sinkDetected = 0;
            // Makes the old sink's data count as unread, so the status functions stop using it and
            // the next sink gets its own read.
            c.edidStatus = kEdidNotRead;
        }
        if (read) {
            // Cleared first so that a value left by an earlier read cannot be taken for success of
            // this one.
            c.edidPending = 0;
            readEdid(c, fd);
            if (c.edidPending)
                event = kEventConnected;
        }

        OSA_MsgHndl* msg = nullptr;
        // One message per pass; further ones wait in the mailbox for the next pass.
        if (OSA_mbxCheckMsg(&c.thrMbx, &msg) == OSA_SOK && msg) {
            const uint16_t cmd = OSA_msgGetCmd(msg);
            if (cmd == kCmdStop) {
                stopOutput(c, fd);
                // The sender is blocked until this acknowledgement, so each branch must
                // acknowledge its message.
                OSA_mbxAckOrFreeMsg(msg, OSA_SOK);
            } else if (cmd == kCmdStart) {
                if (boardsys::ioctl(fd, boardsys::kSocHdmiStart) < 0)
                    say(" ERROR :Could not start HDMI");
                else
                    c.hdmiState = kHdmiStreaming;
                OSA_mbxAckOrFreeMsg(msg, OSA_SOK);
            } else {
                OSA_mbxAckOrFreeMsg(msg, OSA_EFAIL);
                say(" ERROR :UnRecoganized command received");
            }
        }

        // Without a registered handler the event is kept and tried again on the next pass.
        if (event && Vsys_isEventHandlerRegistered()) {
            System_linkControl(SYSTEM_LINK_ID_HOST, event, nullptr, 0, 0);
            event = 0;
        }
        OSA_waitMsecs(gPassMsecs.load());
    }
    say("Exiting control thread...");
    // Set before the mailbox is drained, so that Start and Stop calls from here on fail their
    // state check instead of adding messages.
    c.state = VDIS_HDMI_CTRL_STOPPED;
    stopOutput(c, fd);
    // A START or STOP that came in after the last pass is refused rather
    // than left waiting on a mailbox that goes away.
    OSA_MsgHndl* msg = nullptr;
    while (OSA_mbxCheckMsg(&c.thrMbx, &msg) == OSA_SOK && msg) {
        OSA_mbxAckOrFreeMsg(msg, OSA_EFAIL);
        msg = nullptr;
    }
    boardsys::close(fd);
    std::printf("[Done] \n");
    return nullptr;
}

void deleteMailboxes()
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    OSA_mbxDelete(&c.stopMbx);
    OSA_mbxDelete(&c.startMbx);
    OSA_mbxDelete(&c.thrMbx);
}

// The thread at the middle of the real-time FIFO range, default stack.
int createThread(HdmiCtrl& c)
{
    // On Linux the range is 1 to 99, which gives 1 + 98 / 2 = 50.
    const int minPri = sched_get_priority_min(SCHED_FIFO);
    const int maxPri = sched_get_priority_max(SCHED_FIFO);
    const uint32_t pri = static_cast<uint32_t>(minPri + (maxPri - minPri) / 2);
    return OSA_thrCreate(&c.thrHndl, hdmiCtrlThread, pri, 0, &c);
}

// Blocks the caller until the control thread acknowledges, which can take about one pass interval.
// START and STOP pass different mailboxes as the sender, so their acknowledgements are kept apart.
int32_t sendCmd(OSA_MbxHndl* from, uint16_t cmd)
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    return OSA_mbxSendMsg(&c.thrMbx, from, cmd, nullptr, OSA_MSG_FLAG_WAIT_ACK);
}

}  // namespace

// 0 is raised to 1 so that the control loop still sleeps between passes. A new value applies from
// the next sleep on.
void Vdis_hdmiCtrlSetPassMsecs(uint32_t ms) { gPassMsecs = ms ? ms : 1; }

// Can be called again while running: the old thread is joined and its mailboxes deleted before the
// record is reset. threadCreated is not atomic, so Init and Exit must not run at the same time.
int32_t Vdis_hdmiCtrlInit(uint32_t resolution)
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (c.threadCreated)
        Vdis_hdmiCtrlExit();
    resetRecord(resolution);
    say("Initializing");
    int status = OSA_mbxCreate(&c.thrMbx);
    if (status != OSA_SOK) {
        say(" ERROR :Could not create HDMI control thread mail box");
        return status;
    }
    status = OSA_mbxCreate(&c.startMbx);
    if (status != OSA_SOK) {
        say(" ERROR :Could not create HDMI control start mail box");
        OSA_mbxDelete(&c.thrMbx);
        return status;
    }
    status = OSA_mbxCreate(&c.stopMbx);
    if (status != OSA_SOK) {
        say(" ERROR :Could not create HDMI control stop mail box");
        OSA_mbxDelete(&c.startMbx);
        OSA_mbxDelete(&c.thrMbx);
        return status;
    }
    // Has to be set before the thread exists. The loop would otherwise end at its first check, and
    // a later write here could hide a stop the thread had set after failing to open the driver.
    c.state = VDIS_HDMI_CTRL_RUNNING;
    status = createThread(c);
    if (status != 0) {
        // With no thread to join, the mailboxes are released here; threadCreated is still false,
        // so Exit will do nothing.
        deleteMailboxes();
        say(" ERROR :Could not create handler thread - Exiting");
        c.state = VDIS_HDMI_CTRL_STOPPED;
        return status;
    }
    c.threadCreated = true;
    return OSA_SOK;
}

// The message carries no data, so the resolution is only remembered for the status functions, and
// only when the command was acknowledged with OSA_SOK.
int32_t Vdis_hdmiCtrlStart(uint32_t resolution)
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (c.state != VDIS_HDMI_CTRL_RUNNING)
        return OSA_EFAIL;
    const int32_t status = sendCmd(&c.startMbx, kCmdStart);
    if (status != OSA_SOK)
        say(" ERROR :Could not send START command");
    else
        c.curResolution = resolution;
    return status;
}

int32_t Vdis_hdmiCtrlStop()
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (c.state != VDIS_HDMI_CTRL_RUNNING)
        return OSA_EFAIL;
    const int32_t status = sendCmd(&c.stopMbx, kCmdStop);
    if (status != OSA_SOK)
        say(" ERROR :Could not send STOP command");
    else
        c.curResolution = VDIS_HDMI_RES_NONE;
    return status;
}

int32_t Vdis_hdmiCtrlExit()
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (c.threadCreated) {
        // The thread may have ended on its own after a device error.
        c.state = VDIS_HDMI_CTRL_STOPPED;
        OSA_thrJoin(&c.thrHndl);
        // Only after the join, because the thread uses thrMbx up to its final drain.
        deleteMailboxes();
        c.threadCreated = false;
    }
    return OSA_SOK;
}

// Fails unless the thread is running and reserved is null. Without a sink it succeeds with the
// other fields at 0. With a sink whose EDID is not parsed it returns OSA_EFAIL, but sinkDetected,
// streaming and curResolution are already filled in.
int32_t Vdis_hdmiCtrlGetStatus(void* reserved, Vdis_HdmiCtrlStatus* out)
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (c.state != VDIS_HDMI_CTRL_RUNNING || reserved || !out)
        return OSA_EFAIL;
    std::memset(out, 0, sizeof *out);
    out->sinkDetected = c.sinkDetected;
    out->streaming = c.hdmiState == kHdmiStreaming ? 1 : 0;
    // Tests the copy and not the atomic again, so the decision matches what the caller gets even
    // if the sink changes meanwhile.
    if (!out->sinkDetected)
        return OSA_SOK;
    out->curResolution = c.curResolution;
    if (c.edidStatus != kEdidParsed)
        return OSA_EFAIL;
    out->isHdmi = c.isHdmi;
    out->prefRes[0] = c.prefRes[0];
    out->prefRes[1] = c.prefRes[1];
    if (out->isHdmi) {
        out->prefRes[2] = c.prefRes[2];
        out->lpcmSupported = c.lpcmSupported;
        out->lpcmRateFlags = c.lpcmRateFlags;
        std::lock_guard<std::mutex> g(c.edidLock);
        out->numVideoCodes = c.edid.parsed.numVideoCodes;
        out->numAudioDescs = c.edid.parsed.numAudioDescs;
    }
    return OSA_SOK;
}

// Does not check state, so it can also print the last known values after the thread has ended.
int32_t Vdis_hdmiCtrlPrintStatus()
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (!c.sinkDetected) {
        say("No Sink detected ");
        return OSA_SOK;
    }
    std::printf(" [host] HDMI Ctrl :Current Resolution is %d\n", static_cast<int>(c.curResolution.load()));
    say(c.hdmiState == kHdmiStreaming ? "Sink detected & streaming " : "Sink detected & NOT streaming ");
    if (c.edidStatus != kEdidParsed) {
        say("EDID not yet parsed ");
        return OSA_SOK;
    }
    if (!c.isHdmi) {
        say("DVI Interface");
        // A sink with both has SXGA first and XGA second.
        if (c.prefRes[0] == VSYS_STD_XGA_60 || c.prefRes[1] == VSYS_STD_XGA_60)
            say("Supports XGA Resolution");
        if (c.prefRes[0] == VSYS_STD_SXGA_60 || c.prefRes[1] == VSYS_STD_SXGA_60)
            say("Supports SXGA Resolution");
        say("No Audio supported");
        return OSA_SOK;
    }
    say("HDMI Interface");
    for (const auto& p : c.prefRes)
        if (p != VDIS_HDMI_RES_NONE)
            std::printf(" [host] HDMI Ctrl :Preferred Resolution %d\n", static_cast<int>(p.load()));
    if (!c.lpcmSupported) {
        say("LPCM is not supported");
        return OSA_SOK;
    }
    say("LPCM supported for following sample rates");
    const struct {
        uint32_t bit;
        const char* text;
    } kRates[] = {{1, "%d - 32 KHZ\n"}, {2, "%d - 44.1 KHZ\n"}, {4, "%d - 48 KHZ\n"}, {0x10, "%d - 96 KHZ\n"},
                  {0x40, "%d - 192 KHZ\n"}};
    // Numbers the printed lines, not the table entries: flags 0x06 print "1 - 44.1 KHZ" and "2 -
    // 48 KHZ".
    int n = 1;
    for (const auto& r : kRates)
        if (c.lpcmRateFlags & r.bit)
            std::printf(r.text, n++);
    return OSA_SOK;
}

int32_t Vdis_hdmiCtrlPrintTimings(void* reserved)
{
    HdmiCtrl& c = gVdisHdmiCtrl;
    if (c.state != VDIS_HDMI_CTRL_RUNNING || reserved)
        return OSA_EFAIL;
    if (!c.sinkDetected) {
        say("No Sink detected !!!");
        return OSA_SOK;
    }
    if (c.edidStatus != kEdidParsed)
        return OSA_EFAIL;
    // Held while the table is printed, so a new EDID cannot replace the record halfway; readEdid
    // waits at its copy until then.
    std::lock_guard<std::mutex> g(c.edidLock);
    const boardsys::SocHdmiParsedEdid& p = c.edid.parsed;
    const uint32_t n = p.numTimings < boardsys::kSocHdmiMaxDetailedTimings ? p.numTimings
                                                                           : boardsys::kSocHdmiMaxDetailedTimings;
    if (n == 0) {
        say("Detailed Timings Info not found !!!");
        return OSA_EFAIL;
    }
    std::printf("| X-Res         | Y-Res         | H Pulse Width | H Front Porch | H Back Porch  | V Pulse Width | "
                "V Front Porch | V Back Porch  | Pixel Clock   |\n");
    for (uint32_t i = 0; i < n; i++) {
        const boardsys::SocHdmiTiming& t = p.timings[i];
        std::printf("| %-14d| %-14d| %-14d| %-14d| %-14d| %-14d| %-14d| %-14d| %-14d|\n", static_cast<int>(t.xRes),
                    static_cast<int>(t.yRes), static_cast<int>(t.hPulseWidth), static_cast<int>(t.hFrontPorch),
                    static_cast<int>(t.hBackPorch), static_cast<int>(t.vPulseWidth), static_cast<int>(t.vFrontPorch),
                    static_cast<int>(t.vBackPorch), static_cast<int>(t.pixelClockKhz));
    }
    return OSA_EFAIL;
}
