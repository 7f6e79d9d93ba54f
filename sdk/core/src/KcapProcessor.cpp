/*
 * Runs one processor of a board from startup to close. StartupThread opens the channels, waits for
 * the ready signal, takes over the control channel, reads the capabilities and sets the
 * parameters, with the init status deciding after each step whether to go on. Requests go through
 * KcapCommand, which refuses to send unless that status is success. StartIpcThreads then runs
 * three receive loops, whose messages are renumbered to board-wide channels and passed to the
 * board's channels, the SDK object or the log. Shutdown closes the processor, joins the loops and
 * resets the status.
 */
#include "kcap/KcapProcessor.h"

#include <algorithm>
#include <cstring>

#include <boost/format.hpp>

#include "kcap/IpcStatus.h"
#include "kcap/KcapBoard.h"
#include "kcap/Payloads.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"
#include "kcap/StreamFrames.h"
#include "kcap/Transaction.h"

namespace kcap {

using namespace message;

// ---- transaction ------------------------------------------------------------------------------

KcapCommand::KcapCommand(KcapProcessor& proc, uint32_t boardChannel)
    : proc_(proc), msg_(new Message_t), board_(proc.BoardNumber()), channel_(boardChannel) {
  // Takes a board-wide channel number down to the processor's own: with a base of 16, channel 18
  // becomes 2. A number below the base is taken as local already, so 0 stays 0 on the second
  // processor too.
  if (channel_ >= proc.ChannelBase()) channel_ -= proc.ChannelBase();
  // Fields the caller does not set go out as zero rather than as leftover memory.
  std::memset(msg_.get(), 0, kMaxControlMessageSize);
}

// Needed before a KcapCommand is used again: the buffer still holds the last reply, which would
// otherwise go out as the payload of the next request. The header is left alone.
void KcapCommand::ClearPayload() {
  std::memset(msg_->payload, 0, kMaxControlMessageSize - kHeaderSize);
}

// Sends one request under another channel number and then puts the own one back. The number is
// used as given, without the subtraction the constructor makes, so it must already be local to the
// processor.
uint32_t KcapCommand::IssueOnChannel(uint32_t command, uint32_t channel, uint32_t timeoutMs) {
  const uint32_t saved = channel_;
  channel_ = channel;
  const uint32_t r = Issue(command, timeoutMs);
  channel_ = saved;
  return r;
}

// The reply lands in the same buffer as the request, so after a success the caller reads it
// through Payload on this object. A processor that is not initialised returns its init status
// unchanged, which tells the caller why, for instance that the open is still pending.
uint32_t KcapCommand::Issue(uint32_t command, uint32_t timeoutMs) {
  const int32_t status = proc_.InitStatus();
  if (status != kCAP_STATUS_SUCCESS) {
    KCAP_LOG_TO(log_messaging, ERROR) << boost::log::add_value("BoardName", proc_.Name())
                                      << "Unable to issue FW command: processor not initialized.";
    return static_cast<uint32_t>(status);
  }
  Channel* control = proc_.Control();
  if (control == nullptr) return kCAP_STATUS_GENERAL_FAILURE;
  // The request header is set anew each time: a reply overwrites the buffer.
  const uint32_t sub = msg_->header.subChannel;
  msg_->header.board = board_;
  msg_->header.channel = channel_;
  msg_->header.subChannel = sub;
  msg_->header.status = IPC_SUCCESS;
  SDK_object& sdk = SDK_object::Instance();
  return static_cast<uint32_t>(
      issueCommand(*control, *msg_, command, timeoutMs, sdk.Params().ipcTimeoutMs, sdk.NowMs()));
}

void KcapCommand::LogIpcStatistics() {
  KCAP_LOG_TO(log_messaging, WARNG) << "STATISTICS::IPC not available in release build.";
}

// ---- processor --------------------------------------------------------------------------------

KcapProcessor::KcapProcessor(const DeviceRecord& device, std::shared_ptr<ProcessorDevice> dev)
    : device_(device), dev_(std::move(dev)) {
  // Gives the structure a valid size even before QueryCapabilities has filled it.
  caps_.size = sizeof(kCAPBoardCaps_t);
}

// Shutdown may throw, and an exception leaving a destructor ends the program, so it is swallowed
// here.
KcapProcessor::~KcapProcessor() {
  try {
    Shutdown();
  } catch (...) {
  }
  // The channels were built on a plain pointer to the device, so they are released before dev_.
  notifier_.reset();
  audio_.reset();
  video_.reset();
  control_.reset();
  dev_.reset();
}

// Must run before the board adds this processor to its list, because the count at that moment
// becomes the index. On board 0 the first processor gets index 0, base 0 and the name kcap0.0; the
// second gets index 1, base 16 and kcap0.1. The board is reached through lock() later, so this
// reference does not keep it alive.
int KcapProcessor::Attach(const std::shared_ptr<KcapBoard>& board) {
  board_ = board;
  boardNumber_ = board->Number();
  index_ = static_cast<uint32_t>(board->ProcessorCount());
  channelBase_ = index_ * 16;
  name_ = (boost::format("kcap%u.%u") % boardNumber_ % index_).str();
  return kCAP_STATUS_SUCCESS;
}

// Holds its own shared_ptr, so the processor outlives the thread even if the opener lets go of it.
// The outcome is not returned: it is left in the init status.
void KcapProcessor::StartupThread(std::shared_ptr<KcapProcessor> proc, kCAPBoardParams_t params,
                                  uint32_t timeoutMs) {
  const std::string name = proc->name_ + "_Startup";
  platform::NameCurrentThread(name.c_str());
  try {
    KCAP_BLOG(DEBUG, proc->name_) << "Thread " << name << " is starting.";
    // A loop that runs once, so that a failed step can break out to the closing log line with its
    // status in place.
    do {
      if (proc->dev_) {
        ChannelDevice* d = proc->dev_.get();
        proc->control_ = std::make_shared<ControlChannel>(d, proc->name_);
        proc->video_ = std::make_shared<VideoStreamChannel>(d, proc->name_);
        proc->audio_ = std::make_shared<AudioStreamChannel>(d, proc->name_);
        proc->notifier_ = std::make_shared<NotifierChannel>(d, proc->name_);
      }
      if (proc->WaitForReady(timeoutMs) != kCAP_STATUS_SUCCESS) break;
      if (proc->TakeControlChannel(timeoutMs) != kCAP_STATUS_SUCCESS) break;
      proc->SetInitStatus(static_cast<int32_t>(proc->QueryCapabilities()));
      if (proc->InitStatus() != kCAP_STATUS_SUCCESS) break;
      // Reset before CMD_SYSTEM_INITIALIZE goes out, so that nothing the board sends after it is
      // thrown away.
      proc->video_->reset();
      proc->audio_->reset();
      proc->notifier_->reset();
      proc->control_->reset();
      {
        // The block ends this transaction before SetParameters creates its own.
        auto t = proc->CreateTransaction(0);
        proc->SetInitStatus(static_cast<int32_t>(t->Issue(CMD_SYSTEM_INITIALIZE, kStartupRequestTimeoutMs)));
      }
      if (proc->InitStatus() != kCAP_STATUS_SUCCESS) break;
      proc->SetInitStatus(static_cast<int32_t>(proc->SetParameters(params)));
      if (proc->InitStatus() != kCAP_STATUS_SUCCESS) break;
      KCAP_BLOG(ALWYS, proc->name_) << "Successfully opened, using videoStd="
                                    << static_cast<kCAPVideoInStandard_t>(proc->params_.videoStdInUse);
    } while (false);
  } catch (const std::exception& e) {
    KCAP_BLOG(ERROR, proc->name_) << "EXCEPTION in thread " << name << " : " << e.what();
    // Only success and pending are overwritten; a more precise failure stored by an earlier step
    // is kept.
    if (proc->InitStatus() == kCAP_STATUS_SUCCESS || proc->InitStatus() == kCAP_STATUS_PENDING_OPEN) {
      proc->SetInitStatus(kCAP_STATUS_GENERAL_FAILURE);
    }
  }
  KCAP_BLOG(DEBUG, proc->name_) << "Thread " << name << " has completed.";
}

// The status is pending while the wait lasts and afterwards holds the mapped result. Success here
// is what allows the first request, since KcapCommand checks the same status.
int32_t KcapProcessor::WaitForReady(uint32_t timeoutMs) {
  if (!PassesIdentity()) return InitStatus();
  KCAP_BLOG(NORML, name_) << "Waiting " << timeoutMs << " ms for ready signal";
  SetInitStatus(kCAP_STATUS_PENDING_OPEN);
  const int r = dev_->WaitProcessorState(timeoutMs, KCAP_STAGE_READY);
  if (r == IPC_SUCCESS) {
    KCAP_BLOG(NORML, name_) << "Processor has signaled ready";
  } else if (r == IPC_TIMEOUT) {
    KCAP_BLOG(ERROR, name_) << "Timeout waiting for ready signal: Processor stalled";
  } else {
    KCAP_BLOG(ERROR, name_) << "Failed to read processor state : " << statusName(r);
  }
  SetInitStatus(apiStatusFromIpc(r));
  return InitStatus();
}

int32_t KcapProcessor::TakeControlChannel(uint32_t timeoutMs) {
  if (InitStatus() != kCAP_STATUS_SUCCESS || !control_) return InitStatus();
  // The board may still be answering a request of an earlier process (one that ended in the
  // middle of a transaction). It attaches to this side's rings only once that reply is
  // written; the reply is then dropped, so that no request of this process takes it.
  int r = control_->waitAttached(std::min(timeoutMs, kControlAttachQuietMs));
  // The wait comes in two parts: a short one without a message for the usual case, then the
  // remainder with a log line, together no longer than timeoutMs. The comparison also keeps the
  // unsigned subtraction from wrapping when timeoutMs is the smaller value.
  if (r != IPC_SUCCESS && timeoutMs > kControlAttachQuietMs) {
    KCAP_BLOG(NORML, name_) << "Waiting " << timeoutMs - kControlAttachQuietMs
                            << " ms for the board to take the control channel";
    r = control_->waitAttached(timeoutMs - kControlAttachQuietMs);
  }
  if (r != IPC_SUCCESS) {
    KCAP_BLOG(ERROR, name_) << "Timeout waiting for the board to take the control channel : " << statusName(r);
    SetInitStatus(apiStatusFromIpc(r));
    return InitStatus();
  }
  control_->reset();
  return InitStatus();
}

// Sends four queries through one transaction. The board and decoder queries decide the result; if
// the audio encoder or analytics query fails, its fields in caps_ are left as they were and the
// startup goes on.
uint32_t KcapProcessor::QueryCapabilities() {
  KCAP_BLOG(NORML, name_) << "Querying capabilities ...";
  auto t = CreateTransaction(0);
  uint32_t r = t->Issue(CMD_GET_BOARD_CAPS);
  if (r == kCAP_STATUS_SUCCESS) {
    // Refers into the transaction's buffer, so all of it has to be copied before ClearPayload and
    // the next request overwrite it.
    const MsgBoardCaps_t& c = t->Payload<MsgBoardCaps_t>();
    kCAPBoardCaps_t& k = caps_;
    k.videoInStandards = c.supportedInputStandards;
    k.videoOutFormats = c.supportedOutputFormats;
    // The text from the board need not be terminated: all 128 bytes are copied and the last one is
    // forced to zero, so a name filling the whole field keeps 127 characters.
    auto text = [](char(&dst)[128], const char(&src)[128]) {
      std::memcpy(dst, src, sizeof dst);
      dst[sizeof dst - 1] = '\0';
    };
    text(k.boardName, c.boardName);
    text(k.revision, c.revision);
    text(k.assembly, c.assembly);
    text(k.serial, c.serialNumber);
    k.videoInputs = c.videoInCount;
    k.videoOutputs = c.videoOutCount;
    k.audioInputs = c.audioInCount;
    k.audioOutputs = c.audioOutCount;
    k.videoEncoders = c.videoEncoderCount;
    k.subChannels = c.subChannelCount;
    k.audioEncoders = c.audioEncoderCount;
    k.videoDecoders = c.videoDecoderCount;
    k.audioDecoders = c.audioDecoderCount;
    k.osdPerInput = c.inOsdPerChan;
    k.osdPerOutput = c.outOsdPerChan;
    k.buttons = c.buttonCount;
    k.fans = c.fanCount;
    k.temperatureSensors = c.tempSensorCount;
    k.voltageMonitors = c.voltageMonitorCount;
    const uint32_t fw[4] = {c.firmware.a, c.firmware.b, c.firmware.c, c.firmware.d};
    const uint32_t bl[4] = {c.bios.a, c.bios.b, c.bios.c, c.bios.d};
    std::memcpy(k.firmwareVersion, fw, sizeof fw);
    std::memcpy(k.bootloaderVersion, bl, sizeof bl);
    k.size = sizeof(kCAPBoardCaps_t);
    kCAPBoardAttributes_t attrs{};
    // Taken from the board attributes on the host, not from the reply; if they cannot be read, the
    // field keeps its earlier value.
    if (SDK_object::Instance().ReadAttributes(boardNumber_, attrs)) k.driver = attrs.driver;

    KCAP_BLOG(NORML, name_) << "Querying audio encoder capabilities ...";
    t->ClearPayload();
    if (t->Issue(CMD_GET_AUDIO_ENCODER_CAPS) == kCAP_STATUS_SUCCESS) {
      const auto& a = t->Payload<MsgAudioCodecCaps_t>();
      k.audioEncoderCaps[0] = a.codecs;
      k.audioEncoderCaps[1] = a.samplingRates;
      k.audioEncoderCaps[2] = a.bitRates;
    }
    KCAP_BLOG(NORML, name_) << "Querying analytics capabilities ...";
    t->ClearPayload();
    if (t->Issue(CMD_GET_ANALYTICS_CAPS) == kCAP_STATUS_SUCCESS) {
      const auto& a = t->Payload<MsgAnalyticsCaps_t>();
      k.analyticsCaps[0] = a.supportedAnalytics;
      k.analyticsCaps[1] = a.gridColumns;
      k.analyticsCaps[2] = a.gridRows;
    }
    KCAP_BLOG(NORML, name_) << "Querying decoder capabilities ...";
    t->ClearPayload();
    r = t->Issue(CMD_GET_VIDEO_DECODER_CAPS);
    if (r == kCAP_STATUS_SUCCESS) {
      const auto& d = t->Payload<MsgVideoDecoderCaps_t>();
      // The slots are codecs, width and height, the order SendDecoderFrame counts on when it takes
      // its limits from slots 1 and 2.
      k.videoDecoderCaps[0] = d.codecs;
      k.videoDecoderCaps[1] = d.maxWidth;
      k.videoDecoderCaps[2] = d.maxHeight;
    }
  }
  KCAP_BLOG(NORML, name_) << "Capabilities query completed: " << StatusText(r);
  return r;
}

// Writes the parameters and reads them back, so params_ holds what the board reports, which may
// differ from the request, as with the video standard in use. If either request fails, params_
// keeps its earlier values.
uint32_t KcapProcessor::SetParameters(const kCAPBoardParams_t& params) {
  KCAP_BLOG(NORML, name_) << "Setting new parameters audSampleRt="
                          << static_cast<kCAPAudioSamplingRate_t>(params.audioSampleRate)
                          << " TempC=" << params.temperatureThreshold
                          << " vStd=" << static_cast<kCAPVideoInStandard_t>(params.videoStd);
  auto t = CreateTransaction(0);
  auto& p = t->Payload<MsgBoardParams_t>();
  p.videoStandard = params.videoStd;
  p.audioSamplerate = params.audioSampleRate;
  p.videoStandardUsed = params.videoStdInUse;
  p.temperatureLimit = params.temperatureThreshold;
  // The SDK's log level travels with the board parameters, although the caller does not pass it.
  p.hostLogLevel = static_cast<uint32_t>(SDK_object::Instance().Params().logLevel);
  uint32_t r = t->Issue(CMD_SET_BOARD_PARAMS, kStartupRequestTimeoutMs);
  if (r != kCAP_STATUS_SUCCESS) return r;
  t->ClearPayload();
  r = t->Issue(CMD_GET_BOARD_PARAMS);
  if (r != kCAP_STATUS_SUCCESS) return r;
  const auto& q = t->Payload<MsgBoardParams_t>();
  // Emptied first, so fields the board does not report read as zero instead of keeping old values.
  params_ = kCAPBoardParams_t{};
  params_.videoStd = q.videoStandard;
  params_.videoStdInUse = q.videoStandardUsed;
  params_.audioSampleRate = q.audioSamplerate;
  params_.temperatureThreshold = q.temperatureLimit;
  return kCAP_STATUS_SUCCESS;
}

// Loads the four images in order and stops at the first failure, so a later image is never loaded
// without the earlier ones. After that the board works alone and is followed through its processor
// state.
uint32_t KcapProcessor::LoadImages(const char* i1, const char* i2, const char* i3, const char* i4) {
  struct Step {
    const char* file;
    uint32_t address;
    bool boot;
    // Governs only the progress line; a failed load is logged for all four.
    bool logged;
  } steps[] = {{i1, KCAP_BOOTLOADER_ADDRESS, true, true},
               {i2, KCAP_FLASH_IMAGE2_ADDRESS, false, true},
               {i3, KCAP_FLASH_IMAGE3_ADDRESS, false, true},
               {i4, KCAP_FLASH_IMAGE4_ADDRESS, false, false}};
  for (const Step& s : steps) {
    if (s.logged) KCAP_BLOG(ALWYS, name_) << "Loading " << s.file;
    const int r = dev_->LoadImageFile(s.file, s.address, s.boot);
    if (r != IPC_SUCCESS) {
      KCAP_BLOG(ERROR, name_) << (boost::format("Unable to load %s : %s") % s.file % statusName(r)).str();
      return kCAP_STATUS_GENERAL_FAILURE;
    }
  }
  // Start and completion are awaited separately, each with its own timeout, so the log tells a
  // flash that never began from one that did not finish.
  int r = dev_->WaitProcessorState(kFlashStartTimeoutMs, KCAP_STAGE_FLASH_STARTED);
  if (r != IPC_SUCCESS) {
    KCAP_BLOG(ERROR, name_) << "Bootloader flash failed to start : " << statusName(r);
    return static_cast<uint32_t>(apiStatusFromIpc(r));
  }
  r = dev_->WaitProcessorState(kFlashDoneTimeoutMs, KCAP_STAGE_FLASH_DONE);
  if (r != IPC_SUCCESS) {
    KCAP_BLOG(ERROR, name_) << "Bootloader flash failed to complete : " << statusName(r);
    return static_cast<uint32_t>(apiStatusFromIpc(r));
  }
  return kCAP_STATUS_SUCCESS;
}

// ---- receive threads --------------------------------------------------------------------------

uint32_t KcapProcessor::StartIpcThreads() {
  // Refuses unless the startup has succeeded, as the loops use the channels it created. If a later
  // thread cannot be started, those already running go on until Shutdown stops them.
  if (InitStatus() != kCAP_STATUS_SUCCESS) return kCAP_STATUS_GENERAL_FAILURE;
  try {
    // The thread gets a plain pointer, so it has to be joined before the processor is destroyed;
    // the destructor does this through Shutdown.
    notifierThread_ = boost::thread(&KcapProcessor::NotifierThread, this);
  } catch (const std::exception&) {
    KCAP_BLOG(ERROR, name_) << "Failed to start Notifier thread";
    return kCAP_STATUS_GENERAL_FAILURE;
  }
  try {
    videoThread_ = boost::thread(&KcapProcessor::StreamThread, this, std::shared_ptr<Channel>(video_));
  } catch (const std::exception&) {
    KCAP_BLOG(ERROR, name_) << "Failed to start VideoStream thread";
    return kCAP_STATUS_GENERAL_FAILURE;
  }
  try {
    audioThread_ = boost::thread(&KcapProcessor::StreamThread, this, std::shared_ptr<Channel>(audio_));
  } catch (const std::exception&) {
    KCAP_BLOG(ERROR, name_) << "Failed to start AudioStream thread";
    return kCAP_STATUS_GENERAL_FAILURE;
  }
  KCAP_BLOG(NORML, name_) << "All IPC Threads are successfully started.";
  return kCAP_STATUS_SUCCESS;
}

namespace {
// Receive loop shared by the three threads.
template <class Dispatch>
void ReceiveLoop(const std::string& procName, const std::string& name, Channel& ch, bool notifier, Dispatch dispatch) {
  // One buffer per thread, reused for each message: whatever a dispatcher wants to keep must be
  // copied before it returns.
  std::shared_ptr<Message_t> buffer(new Message_t);
  KCAP_BLOG(DEBUG, procName) << "Thread " << name << " is starting.";
  try {
    for (;;) {
      try {
        const int r = ch.receive(*buffer, kReceiveTimeoutMs);
        // Checked after each receive and before the dispatch, so an interrupt is noticed after one
        // receive timeout at the latest, and a message that arrived meanwhile is not delivered.
        boost::this_thread::interruption_point();
        if (r >= 0) {
          dispatch(*buffer, r);
        } else if (r != IPC_TIMEOUT) {
          KCAP_BLOG(ERROR, procName) << "Thread " << name << " IPC fault : " << statusName(r);
        }
      } catch (const boost::thread_interrupted&) {
        // An interrupt has to reach the outer handler to end the loop. Other exceptions are logged
        // below and the loop goes on, so one bad message does not stop the thread.
        throw;
      } catch (const std::exception& e) {
        // Changes only the wording of the log line.
        if (notifier) {
          KCAP_BLOG(ERROR, procName) << "EXCEPTION in thread " << name << " : " << e.what();
        } else {
          KCAP_BLOG(ERROR, procName) << "Thread " << name << ": EXCEPTION : " << e.what();
        }
      }
      boost::this_thread::yield();
    }
  } catch (const boost::thread_interrupted&) {
    KCAP_BLOG(DEBUG, procName) << "Thread " << name << " received shutdown request.";
  }
  KCAP_BLOG(DEBUG, procName) << "Thread " << name << " has stopped.";
}
}  // namespace

void KcapProcessor::NotifierThread(KcapProcessor* proc) {
  const std::string name = proc->name_ + "_Notifier";
  platform::NameCurrentThread(name.c_str());
  ReceiveLoop(proc->name_, name, *proc->notifier_, true,
              [proc](Message_t& m, int length) { proc->DispatchNotifier(m, length); });
}

void KcapProcessor::StreamThread(KcapProcessor* proc, std::shared_ptr<Channel> channel) {
  const uint32_t index = channel->index();
  // One function serves both streams and the channel's index tells which; another index ends the
  // thread before it receives anything.
  if (index != CHANNEL_VIDEO_STREAM && index != CHANNEL_AUDIO_STREAM) {
    KCAP_BLOG(ERROR, proc->name_) << "Thread " << proc->name_ << ": Invalid device channel type " << index;
    return;
  }
  const std::string name = proc->name_ + (index == CHANNEL_VIDEO_STREAM ? "_VideoStream" : "_AudioStream");
  platform::NameCurrentThread(name.c_str());
  ReceiveLoop(proc->name_, name, *channel, false, [proc, index, name](Message_t& m, int length) {
    proc->DispatchStream(m, length, index, name);
  });
}

void KcapProcessor::DispatchNotifier(Message_t& m, int length) {
  // Comes before the header is read; the payload size below relies on it having refused messages
  // shorter than the header, or the subtraction would wrap.
  if (checkReceived(&m, length) != IPC_SUCCESS) {
    KCAP_BLOG(ERROR, name_) << "Malformed message of " << length << " bytes received on Notifier channel";
    return;
  }
  MessageHeader_t& h = m.header;
  h.board = boardNumber_;
  // The board numbers channels per processor; adding the base makes them board-wide, so channel 3
  // of the second processor becomes 19.
  h.channel += channelBase_;
  h.cpu = index_;
  const size_t payloadSize = static_cast<size_t>(length) - kHeaderSize;
  // Handled before the board is looked up, so firmware log lines still come through when the board
  // object is gone.
  if (h.type == PT_LOG_MESSAGE) {
    OnFirmwareLog(m.payload, payloadSize);
    return;
  }
  if (h.type != PT_EVENT) {
    KCAP_BLOG(ERROR, name_) << "Unknown message type " << h.type << " received on Notifier channel";
    return;
  }
  auto board = board_.lock();
  if (!board) return;
  // An event too short for MsgEvent_t skips the drop handling but is still passed on below.
  if (payloadSize >= sizeof(MsgEvent_t)) {
    MsgEvent_t ev;
    std::memcpy(&ev, m.payload, sizeof ev);
    if (ev.type == EV_VIDEO_FRAMES_DROPPED || ev.type == EV_AUDIO_FRAMES_DROPPED) {
      // A drop report belongs to one stream and reaches the application only while it has
      // that stream enabled, as the stream's frames do: a report the board queued before
      // this application opened it (of another application's run) is not its own.
      const bool video = ev.type == EV_VIDEO_FRAMES_DROPPED;
      KcapChan& chan = video ? static_cast<KcapChan&>(*board->GetEncoderChan(h.channel))
                             : static_cast<KcapChan&>(*board->GetAudioChan(h.channel));
      // Audio has a single stream, so its sub-channel number is ignored.
      const uint32_t stream = video ? h.subChannel : 0;
      // The range test comes first, so IsEnabled is not asked about a stream that does not exist.
      if (stream >= chan.StreamsPerChannel() || !chan.IsEnabled(stream)) {
        KCAP_BLOG(DEBUG, name_) << chan.Name() << " drop report of a stream not enabled, not delivered: stream "
                                << stream << " value " << ev.value;
        return;
      }
      // Only an asserted event adds to the drop count; one with another state is delivered without
      // being counted.
      if (ev.state == EVS_ASSERTED) chan.AddDrops(stream, static_cast<uint32_t>(ev.value));
    }
  }
  BoardMessageView v;
  v.payloadType = h.type;
  v.board = h.board;
  v.channel = h.channel;
  v.subChannel = h.subChannel;
  v.cpu = h.cpu;
  // Points into the receive buffer, so the view is good only until HandleBoardMessage returns.
  v.payload = m.payload;
  v.payloadSize = payloadSize;
  SDK_object::Instance().HandleBoardMessage(v);
}

void KcapProcessor::DispatchStream(Message_t& m, int length, uint32_t channelIndex, const std::string& name) {
  (void)channelIndex;
  if (checkReceived(&m, length) != IPC_SUCCESS) {
    KCAP_BLOG(ERROR, name_) << "Thread " << name << " received a malformed message of " << length << " bytes";
    return;
  }
  MessageHeader_t& h = m.header;
  h.board = boardNumber_;
  h.channel += channelBase_;
  auto board = board_.lock();
  if (!board) return;
  const size_t payloadSize = static_cast<size_t>(length) - kHeaderSize;
  // A frame of the extra stream is not for the host: it is relayed to the video channel of the
  // other processor.
  if (h.type == PT_VIDEO_FRAME && h.subChannel == message::kExtraStreamSubChannel) {
    // Index 0 gives 1 and index 1 gives 0. On a board with one processor the result is 1, which
    // fails the count check, and the frame is dropped.
    const uint32_t other = 1 - index_;
    if (other < board->ProcessorCount() && payloadSize >= sizeof(uint32_t)) {
      const auto& peer = board->GetProcessor(other);
      uint32_t frameChannel;
      // The payload starts with the target channel number, which replaces the renumbered one in
      // the header before the message is sent on. The copy avoids reading the bytes through a
      // pointer of another type.
      std::memcpy(&frameChannel, m.payload, sizeof frameChannel);
      h.channel = frameChannel;
      if (peer->VideoChannel()) peer->VideoChannel()->send(&m, h.size, kRelaySendTimeoutMs);
    }
    return;
  }
  if (h.type == PT_VIDEO_FRAME || h.type == PT_AUDIO_FRAME) {
    const bool video = h.type == PT_VIDEO_FRAME;
    const size_t count = video ? board->EncoderChans().size() : board->AudioChans().size();
    // The channel number comes from the board, so a frame for a channel the board object does not
    // have is dropped before the lookup.
    if (h.channel >= count) return;
    BoardMessageView v;
    v.payloadType = h.type;
    v.board = h.board;
    v.channel = h.channel;
    v.subChannel = h.subChannel;
    v.cpu = index_;
    // Not copied: OnFrame has to finish with the bytes before it returns, because the next receive
    // overwrites them.
    v.payload = m.payload;
    v.payloadSize = payloadSize;
    if (video) {
      board->GetEncoderChan(h.channel)->OnFrame(v);
    } else {
      board->GetAudioChan(h.channel)->OnFrame(v);
    }
    return;
  }
  KCAP_BLOG(ERROR, name_) << "Thread " << name << " received unknown message type " << h.type;
}

// The text follows a fixed head and is cut by three limits: the declared length, kMaxLogText and
// the bytes received. A message that declares 90 characters but carries 40 yields at most 40, and
// a zero byte ends it earlier.
void KcapProcessor::OnFirmwareLog(const uint8_t* payload, size_t size) {
  if (size < sizeof(MsgLogMessage_t)) {
    KCAP_BLOG(ERROR, name_) << "Firmware log message too short: " << size << " bytes";
    return;
  }
  MsgLogMessage_t lm;
  std::memcpy(&lm, payload, sizeof lm);
  size_t length = lm.length;
  if (length >= kMaxLogText) {
    KCAP_BLOG(WARNG, name_) << "Firmware log message truncated from " << length << " chars to " << kMaxLogText;
    length = kMaxLogText;
  }
  // Never beyond what was received.
  length = std::min(length, size - sizeof(MsgLogMessage_t));
  const std::string text(reinterpret_cast<const char*>(payload + sizeof(MsgLogMessage_t)),
                         strnlen(reinterpret_cast<const char*>(payload + sizeof(MsgLogMessage_t)), length));
  // Cast without translation, so the firmware's levels have to use the numbering of ESeverity.
  const ESeverity sev = static_cast<ESeverity>(lm.level);
  switch (lm.source) {
    case CPU_DSP: KCAP_LOG_TO(log_c6xdsp, sev) << boost::log::add_value("BoardName", name_) << text; break;
    case CPU_VPSS: KCAP_LOG_TO(log_m3vpss, sev) << boost::log::add_value("BoardName", name_) << text; break;
    case CPU_VIDEO: KCAP_LOG_TO(log_m3video, sev) << boost::log::add_value("BoardName", name_) << text; break;
    case CPU_HOST: KCAP_LOG_TO(log_host, sev) << boost::log::add_value("BoardName", name_) << text; break;
    case CPU_KCAP: KCAP_LOG_TO(log_kcapapp, sev) << boost::log::add_value("BoardName", name_) << text; break;
    case CPU_DRIVER: KCAP_LOG_TO(log_driver, sev) << boost::log::add_value("BoardName", name_) << text; break;
    case CPU_MESSAGING: KCAP_LOG_TO(log_messaging, sev) << boost::log::add_value("BoardName", name_) << text; break;
    default:
      KCAP_BLOG(ERROR, name_) << "Unknown firmware facility code " << lm.source << " received on Notifier channel";
  }
}

// ---- shutdown ---------------------------------------------------------------------------------

void KcapProcessor::StopReceiveThreads() {
  // All three are interrupted before the first join, so their receive timeouts run out side by
  // side instead of one after another.
  videoThread_.interrupt();
  audioThread_.interrupt();
  notifierThread_.interrupt();
  // A thread that was never started is not joinable and is passed over. None of the three may call
  // this itself, as it would be waiting for its own end.
  if (videoThread_.joinable()) videoThread_.join();
  if (audioThread_.joinable()) audioThread_.join();
  if (notifierThread_.joinable()) notifierThread_.join();
}

// Keeps the processor alive until the close is done. An exception is logged here, since one
// leaving a thread function would end the program.
void KcapProcessor::ShutdownThread(std::shared_ptr<KcapProcessor> proc) {
  try {
    proc->Shutdown();
  } catch (const std::exception& e) {
    KCAP_BLOG(ERROR, proc->name_) << "EXCEPTION in thread " << proc->name_ << "_Shutdown : " << e.what();
  }
}

// Does nothing unless the processor is open, so the destructor can call it again after
// ShutdownThread has finished the close.
void KcapProcessor::Shutdown() {
  if (InitStatus() != kCAP_STATUS_SUCCESS) return;
  KCAP_BLOG(NORML, name_) << "Requesting PROC CLOSE ...";
  const std::string name = name_ + "_Shutdown";
  platform::NameCurrentThread(name.c_str());
  KCAP_BLOG(DEBUG, name_) << "Thread " << name << " is starting.";
  {
    auto t = CreateTransaction(0);
    // Sent while the status is still success, as KcapCommand would refuse it afterwards. The
    // result is not used: the close goes on even if the board does not answer.
    t->Issue(CMD_SYSTEM_DEINITIALIZE);
  }
  StopReceiveThreads();
  // Set only after the receive threads have ended; from here on requests are refused and a further
  // Shutdown returns at once.
  SetInitStatus(kCAP_STATUS_SDK_NOT_OPEN);
  KCAP_BLOG(DEBUG, name_) << "Thread " << name << " has completed.";
  KCAP_BLOG(NORML, name_) << "PROC CLOSE completed.";
}

}  // namespace kcap
