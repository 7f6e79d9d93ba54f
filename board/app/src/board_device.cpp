/*
 * Opens the endpoint node five times, locks and maps it through the first handle, and works out
 * the ring regions inside the two mapped windows. open_ gates the rest: region, notify, poll and
 * start return IPC_NOT_OPEN until open has succeeded, and close does nothing. A failed open
 * releases whatever it had acquired, so the object can be opened again.
 */
#include "board_device.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <vector>

namespace kcap {

// readdir gives names in no set order, so they are sorted: with kcap1 and kcap0 present the result
// is /dev/kcap0.
std::string findBoardDevice()
{
    DIR* d = ::opendir(boardsys::path("/dev/").c_str());
    if (!d)
        return {};
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).find("kcap") != std::string::npos)
            names.push_back(e->d_name);
    ::closedir(d);
    if (names.empty())
        return {};
    std::sort(names.begin(), names.end());
    return "/dev/" + names.front();
}

BoardDevice::BoardDevice()
{
    // -1 marks a free slot; 0 would count as a real descriptor when the handles are closed.
    for (int& h : handles_)
        h = -1;
}

BoardDevice::~BoardDevice()
{
    close();
    for (int& h : handles_) {
        if (h >= 0)
            boardsys::close(h);
        h = -1;
    }
}

int BoardDevice::mapWindow(Window& w)
{
    // Dropping an earlier mapping first keeps a second call from leaking it.
    unmapWindow(w);
    void* p = boardsys::mmap(nullptr, w.size, PROT_READ | PROT_WRITE, MAP_SHARED, handles_[0], static_cast<off_t>(w.offset));
    if (p == MAP_FAILED)
        return IPC_MAP_FAILED;
    // Set only on success, so a null address means "not mapped" to unmapWindow.
    w.address = p;
    return 0;
}

void BoardDevice::unmapWindow(Window& w)
{
    if (w.address)
        boardsys::munmap(w.address, w.size);
    w.address = nullptr;
}

int BoardDevice::open(const std::string& path)
{
    if (open_.load())
        close();
    for (int i = 0; i < kHandles; ++i) {
        handles_[i] = boardsys::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (handles_[i] < 0) {
            // A failure at i = 2 closes handles 0 and 1; nothing is locked or mapped yet.
            for (int j = 0; j < i; ++j) {
                boardsys::close(handles_[j]);
                handles_[j] = -1;
            }
            handles_[i] = -1;
            return IPC_OPEN_FAILED;
        }
    }
    // open_ is still false on these paths, so close() would return early and release nothing.
    auto undo = [this](int code) {
        unmapWindow(window0_);
        unmapWindow(window1_);
        for (auto& r : regions_)
            r = IpcRegion{};
        for (int& h : handles_) {
            if (h >= 0) {
                boardsys::flock(h, LOCK_UN);
                boardsys::close(h);
            }
            h = -1;
        }
        return code;
    };
    // LOCK_NB makes a node locked elsewhere fail at once instead of blocking here.
    if (boardsys::flock(handles_[0], LOCK_EX | LOCK_NB) != 0)
        return undo(IPC_DEVICE_BUSY);
    EpWindowInfo_t info{};
    if (boardsys::ioctl(handles_[0], kEpWindowInfo, &info) != 0)
        return undo(IPC_IOCTL_FAILED);
    window0_ = Window{info.offset0, info.size0, nullptr};
    window1_ = Window{info.offset1, info.size1, nullptr};
    // The ring layout needs 24 MiB of each window.
    if (window0_.size < kMinWindowSize || window1_.size < kMinWindowSize)
        return undo(IPC_MAP_FAILED);
    // If window 1 fails, window 0 is not tried and its address stays null, which undo tolerates.
    if (mapWindow(window1_) != 0 || mapWindow(window0_) != 0)
        return undo(IPC_MAP_FAILED);
    layoutRegions(static_cast<uint8_t*>(window0_.address), static_cast<uint8_t*>(window1_.address), regions_);
    path_ = path;
    // Stored last, so whoever reads true finds the regions laid out.
    open_.store(true);
    return 0;
}

void BoardDevice::close()
{
    if (!open_.load())
        return;
    unmapWindow(window0_);
    unmapWindow(window1_);
    open_.store(false);
    for (auto& r : regions_)
        r = IpcRegion{};
    for (int& h : handles_) {
        if (h >= 0) {
            boardsys::flock(h, LOCK_UN);
            boardsys::close(h);
        }
        h = -1;
    }
}

int BoardDevice::region(uint32_t index, IpcRegion& out)
{
    if (!open_.load())
        return IPC_NOT_OPEN;
    // A bad index clears out, whereas a closed device leaves it untouched.
    if (index >= kRegionCount) {
        out = IpcRegion{};
        return IPC_INVALID_ARGUMENT;
    }
    out = regions_[index];
    return 0;
}

// The channel index is ignored: each call rings the same doorbell through handle 0.
int BoardDevice::notify(uint32_t)
{
    if (!open_.load())
        return IPC_NOT_OPEN;
    uint32_t v = 0;
    return boardsys::ioctl(handles_[0], kEpDoorbell, &v) < 0 ? IPC_IOCTL_FAILED : IPC_SUCCESS;
}

int BoardDevice::poll(int timeoutMs, uint32_t channelIndex)
{
    if (!open_.load())
        return IPC_NOT_OPEN;
    if (channelIndex >= static_cast<uint32_t>(kHandles))
        return IPC_INVALID_ARGUMENT;
    pollfd p{handles_[channelIndex], POLLIN | POLLRDNORM, 0};
    int n = boardsys::poll(&p, 1, timeoutMs);
    // A poll error and an event without readable data are also reported as a time-out.
    if (n <= 0 || !(p.revents & (POLLIN | POLLRDNORM)))
        return IPC_TIMEOUT;
    // Take the doorbell so that the next poll waits for the next one.
    uint64_t v;
    boardsys::read(handles_[channelIndex], &v, sizeof v);
    return 0;
}

int BoardDevice::start()
{
    if (!open_.load())
        return IPC_NOT_OPEN;
    uint8_t out[16] = {};
    return boardsys::ioctl(handles_[0], kEpStart, out) < 0 ? IPC_IOCTL_FAILED : IPC_SUCCESS;
}

}  // namespace kcap
