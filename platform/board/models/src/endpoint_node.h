// The board's PCIe endpoint node, common to its models: the handles, the
// requests of boardsys/endpoint.h, readiness once per host doorbell and
// flock. A handle's readiness is the host's doorbell count against the count
// it last took, so a poller sleeps on the host's doorbell itself. A model
// supplies the windows, the doorbell towards the host, the start request and
// how the host's doorbells are seen.
#pragma once

#include "boardsys/endpoint.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace boardmodels {

class EndpointHandle;

class EndpointNode : public std::enable_shared_from_this<EndpointNode> {
public:
    virtual ~EndpointNode() = default;

    // Creates the node in the board's /dev and registers it behind the seam;
    // an endpoint installed earlier at the same node stops. When the node's
    // file is the handles' file (handleFile() empty) it must be creatable.
    // Returns 0 or -errno.
    int install(const std::string& node);

    uint32_t starts() const { return starts_.load(); }

    // --- what a model supplies ---
    virtual boardsys::EpWindowInfo_t windowInfo() = 0;
    // Interrupts the host.
    virtual void doorbell() = 0;
    // The board application is ready to serve.
    virtual void start() {}
    // Maps a window; fd is the handle's file. MAP_FAILED with *err set.
    virtual void* map(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) = 0;
    // A counter that every host doorbell moves on, and a wait of at most
    // timeoutMs (>= 0) for it to differ from seen (may return early).
    virtual uint32_t hostDoorbells() const = 0;
    virtual void waitHostDoorbell(uint32_t seen, int timeoutMs) const = 0;
    // The file each handle opens (flock, mmap) and its open flags; empty:
    // the node's own file.
    virtual std::string handleFile() const { return {}; }
    virtual int handleFlags() const;

private:
    friend class EndpointHandle;

    std::string nodeFile_;
    std::atomic<uint32_t> starts_{0};
};

}  // namespace boardmodels
