// The RingIO and RingIOShm nodes of the CoreIpc driver stand-in: rings of
// data with attributes between one writer and one reader (private).
#pragma once

#include "clientnotifymgr.h"
#include "module.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace coreipc {

class RingIO : public ModuleBase {
public:
    explicit RingIO(KernelState& k) : k_(k) {}
    static const CommandTable<RingIO>& commands();
    static const CommandTable<RingIO>& shmCommands();

    // For the cores (and the handlers). A reader (mode 0) or writer (1) of
    // the ring of that name (or, without a name, whose control sits at ctrl).
    int32_t open(const std::string& name, uint32_t ctrl, uint32_t mode, uint32_t* handle, uint32_t* cnm, uint32_t* gate);
    int32_t close(uint32_t handle);
    // Hands out contiguous space (writer) or data (reader) from where the last
    // acquire ended: *size bytes at *phys.
    int32_t acquire(uint32_t handle, uint32_t* size, uint32_t* phys);
    int32_t release(uint16_t src, uint32_t handle, uint32_t n);
    int32_t cancel(uint32_t handle);  // a reader's or writer's acquired part goes back

    int32_t shmGetConfig(const Request& r);
    int32_t shmParamsInit(const Request& r);

    int32_t getConfig(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t sharedMemReq(const Request& r);
    int32_t create(const Request& r);
    int32_t remove(const Request& r);
    int32_t openRing(const Request& r);
    int32_t openByAddr(const Request& r);
    int32_t closeRing(const Request& r);
    int32_t getValidSize(const Request& r);
    int32_t getEmptySize(const Request& r);
    int32_t getValidAttrSize(const Request& r);
    int32_t getEmptyAttrSize(const Request& r);
    int32_t getAcquiredOffset(const Request& r);
    int32_t getAcquiredSize(const Request& r);
    int32_t getWaterMark(const Request& r);
    int32_t acquireData(const Request& r);
    int32_t releaseData(const Request& r);
    int32_t cancelData(const Request& r);
    int32_t flush(const Request& r);
    int32_t getAttribute(const Request& r);
    int32_t setAttribute(const Request& r);
    int32_t registerNotifier(const Request& r);
    int32_t unregisterNotifier(const Request& r);
    int32_t setNotifyType(const Request& r);
    int32_t setWaterMark(const Request& r);

private:
    struct Ring {
        std::string name;
        uint32_t srptr = kInvalidSRPtr;  // the control structure, the notification manager after it
        NotifierParts parts;
        uint32_t dataPhys = 0, dataSize = 0;
        uint32_t readPos = 0, validSize = 0;
        uint32_t wAcquired = 0, rAcquired = 0;
        uint32_t waterMark = 0, notifyType = 0;
        uint32_t opens = 0;
        // Attributes sit at stream positions (bytes released by the writer so far);
        // the reader gets one once it has read everything before it.
        struct Attr {
            uint64_t pos;
            uint16_t type;
            uint32_t param;
            std::vector<uint8_t> data;
        };
        std::deque<Attr> attrs;
        uint64_t written = 0, read = 0;
        uint32_t attrSize = 0, attrUsed = 0;
    };
    struct Handle {
        uint32_t inst;
        uint32_t openMode;  // kReader, kWriter or kCreator
        uint32_t notifyId = 0xFFFF;
    };
    static constexpr uint32_t kReader = 0;
    static constexpr uint32_t kWriter = 1;
    static constexpr uint32_t kCreator = 0xFFFFFFFFu;

    // The ring of a handle (null when either is gone), and the handle in *h.
    Ring* findLocked(uint32_t handle, Handle** h = nullptr);
    // Runs fn on the ring of a handle, with the handle's open mode.
    int32_t withRing(uint32_t handle, const std::function<int32_t(Ring&, uint32_t)>& fn);
    // Word 1 out: get(ring, mode).
    int32_t value(const Request& r, uint32_t (*get)(const Ring&, uint32_t));

    KernelState& k_;
    std::mutex mu_;
    Registry<Ring> rings_;
    std::map<uint32_t, Handle> handles_;
};

}  // namespace coreipc
