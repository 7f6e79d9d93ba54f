#include "kcap/KcapProcessor.h"

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

#include "kcap/KcapBoard.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"

namespace kcap {

KcapProcessor::KcapProcessor(const DeviceRecord& device, std::shared_ptr<ProcessorLink> link)
    : device_(device), link_(std::move(link)) {
  caps_.size = sizeof(kCAPBoardCaps_t);
}

KcapProcessor::~KcapProcessor() {
  try {
    Shutdown();
  } catch (...) {
  }
}

int KcapProcessor::Attach(const std::shared_ptr<KcapBoard>& board) {
  board_ = board;
  index_ = static_cast<uint32_t>(board->ProcessorCount());
  channelBase_ = index_ * 16;
  name_ = (boost::format("kcap%u.%u") % board->Number() % index_).str();
  return 0;
}

void KcapProcessor::StartupThread(std::shared_ptr<KcapProcessor> proc, kCAPBoardParams_t params,
                                  uint32_t timeoutMs) {
  const std::string name = proc->name_ + "_Startup";
  platform::NameCurrentThread(name.c_str());
  try {
    KCAP_BLOG(DEBUG, proc->name_) << "Thread " << name << " is starting.";
    do {
      if (proc->WaitForReady(timeoutMs) != 0) break;
      proc->SetInitStatus(static_cast<int32_t>(proc->QueryCapabilities()));
      if (proc->InitStatus() != 0) break;
      proc->SetInitStatus(static_cast<int32_t>(proc->link_->SystemInitialize(kStartupRequestTimeoutMs)));
      if (proc->InitStatus() != 0) break;
      proc->SetInitStatus(static_cast<int32_t>(proc->SetParameters(params)));
      if (proc->InitStatus() != 0) break;
      KCAP_BLOG(ALWYS, proc->name_) << "Successfully opened, using videoStd="
                                    << static_cast<kCAPVideoInStandard_t>(proc->params_.videoStdInUse);
    } while (false);
  } catch (const std::exception& e) {
    KCAP_BLOG(ERROR, proc->name_) << "EXCEPTION in thread " << name << " : " << e.what();
    if (proc->InitStatus() == 0 || proc->InitStatus() == 2) proc->SetInitStatus(9);
  }
  KCAP_BLOG(DEBUG, proc->name_) << "Thread " << name << " has completed.";
}

int32_t KcapProcessor::WaitForReady(uint32_t timeoutMs) {
  if (!PassesIdentity()) return InitStatus();
  KCAP_BLOG(NORML, name_) << "Waiting " << timeoutMs << " ms for ready signal";
  SetInitStatus(2);
  const int32_t r = link_->WaitReady(timeoutMs);
  if (r == 0) {
    KCAP_BLOG(NORML, name_) << "Processor has signaled ready";
    SetInitStatus(0);
  } else if (r == -3) {
    KCAP_BLOG(ERROR, name_) << "Timeout waiting for ready signal: Processor stalled";
    SetInitStatus(8);
  } else {
    KCAP_BLOG(ERROR, name_) << "Failed to read processor state : " << link_->InternalStatusText(r);
    SetInitStatus(9);
  }
  return InitStatus();
}

uint32_t KcapProcessor::QueryCapabilities() {
  KCAP_BLOG(NORML, name_) << "Querying capabilities ...";
  kCAPBoardCaps_t caps = caps_;
  const uint32_t r = link_->QueryCapabilities(caps);
  if (r == 0) {
    caps.size = sizeof(kCAPBoardCaps_t);
    kCAPBoardAttributes_t attrs{};
    if (auto board = board_.lock()) {
      if (SDK_object::Instance().ReadAttributes(board->Number(), attrs)) caps.driver = attrs.driver;
    }
    caps_ = caps;
  }
  KCAP_BLOG(NORML, name_) << "Capabilities query completed: " << StatusText(r);
  return r;
}

uint32_t KcapProcessor::SetParameters(const kCAPBoardParams_t& params) {
  KCAP_BLOG(NORML, name_) << "Setting new parameters audSampleRt="
                          << static_cast<kCAPAudioSamplingRate_t>(params.audioSampleRate)
                          << " TempC=" << params.temperatureThreshold
                          << " vStd=" << static_cast<kCAPVideoInStandard_t>(params.videoStd);
  kCAPBoardParams_t out{};
  const uint32_t r = link_->ExchangeParameters(params, SDK_object::Instance().Params().logLevel,
                                               kStartupRequestTimeoutMs, out);
  if (r == 0) params_ = out;
  return r;
}

uint32_t KcapProcessor::StartIpcThreads() {
  if (InitStatus() != 0) return 9;
  const uint32_t r = link_->StartReceivers();
  if (r != 0) {
    KCAP_BLOG(ERROR, name_) << "Failed to start Notifier thread";
    return 9;
  }
  receiving_.store(true);
  KCAP_BLOG(NORML, name_) << "All IPC Threads are successfully started.";
  return 0;
}

void KcapProcessor::ShutdownThread(std::shared_ptr<KcapProcessor> proc) {
  try {
    proc->Shutdown();
  } catch (const std::exception& e) {
    KCAP_BLOG(ERROR, proc->name_) << "EXCEPTION in thread " << proc->name_ << "_Shutdown : " << e.what();
  }
}

void KcapProcessor::Shutdown() {
  if (InitStatus() != 0) return;
  KCAP_BLOG(NORML, name_) << "Requesting PROC CLOSE ...";
  const std::string name = name_ + "_Shutdown";
  platform::NameCurrentThread(name.c_str());
  KCAP_BLOG(DEBUG, name_) << "Thread " << name << " is starting.";
  link_->SystemDeinitialize();
  if (receiving_.exchange(false)) link_->StopReceivers();
  SetInitStatus(1);
  KCAP_BLOG(DEBUG, name_) << "Thread " << name << " has completed.";
  KCAP_BLOG(NORML, name_) << "PROC CLOSE completed.";
}

}  // namespace kcap
