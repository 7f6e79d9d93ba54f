// The board's PCIe endpoint node: the two memory windows shared with the
// host, the ten ring regions in them, and the doorbells in both directions.
#pragma once

#include "boardsys/endpoint.h"
#include "kcap/ChannelDevice.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kcap {

// The endpoint driver's requests and window information (the board seam's).
using boardsys::EpWindowInfo_t;
using boardsys::kEpDoorbell;
using boardsys::kEpStart;
using boardsys::kEpWindowInfo;

// "/dev/" + the first entry of "/dev/" (alphabetically) whose name holds
// "kcap"; empty when there is none.
std::string findBoardDevice();

class BoardDevice : public ChannelDevice {
public:
    static constexpr int kHandles = 5;

    BoardDevice();
    ~BoardDevice() override;
    BoardDevice(const BoardDevice&) = delete;
    BoardDevice& operator=(const BoardDevice&) = delete;

    int open(const std::string& path);
    void close();
    int region(uint32_t index, IpcRegion& out) override;
    int notify(uint32_t channelIndex) override;
    int poll(int timeoutMs, uint32_t channelIndex);
    int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) override
    {
        return poll(static_cast<int>(timeoutMs), channelIndex);
    }
    int start();
    bool isOpen() const { return open_.load(); }
    const std::string& path() const { return path_; }

private:
    struct Window {
        uint32_t offset = 0;
        uint32_t size = 0;
        void* address = nullptr;
    };
    int mapWindow(Window& w);
    void unmapWindow(Window& w);

    IpcRegion regions_[kRegionCount];
    Window window0_;
    Window window1_;
    int handles_[kHandles];
    std::atomic<bool> open_{false};
    std::string path_;
};

}  // namespace kcap
