// Emulated device nodes behind the board seam.
//
// A model registers a factory for a board path ("/dev/watchdog") or a path
// prefix ("/dev/coreipc_"). Each open of a matching path asks the factory for a
// DeviceFile; the descriptor returned to the caller is a real one owned by the
// DeviceFile (an eventfd by default), so that poll() and fcntl() work on it.
// Model operations return a result >= 0 or -errno.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace boardsys {

class DeviceFile {
public:
    DeviceFile();
    virtual ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // The real descriptor handed to the caller; closed with the DeviceFile.
    int fd() const { return fd_; }

    virtual ssize_t read(void* buf, size_t count);
    virtual ssize_t write(const void* buf, size_t count);
    virtual off_t lseek(off_t offset, int whence);
    virtual int ioctl(unsigned long request, void* arg);
    virtual int flock(int operation);
    // Returns the mapped address, or MAP_FAILED with *err set to an errno value.
    virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err);
    // Called once when the caller closes its descriptor, before it is released.
    virtual void onClose() {}
    // True for attributes that notify like sysfs (poll reports POLLPRI|POLLERR
    // when signalled) rather than like a character device (POLLIN).
    virtual bool notifiesPriority() const { return false; }
    // True for models that keep their readiness themselves rather than on
    // their descriptor: poll() asks readyEvents() and sleeps in awaitReady(),
    // so that the model's own wake-up reaches the poller directly.
    virtual bool keepsReadiness() const { return false; }
    // The events of `events` that hold now.
    virtual short readyEvents(short events) { (void)events; return 0; }
    // Waits up to timeoutMs for the readiness to change; may return early.
    virtual void awaitReady(int timeoutMs) { (void)timeoutMs; }

protected:
    // Readiness of the descriptor for poll(): signal() makes it readable,
    // consume() takes one signal (or all with all=true); both are thread-safe.
    void signal(unsigned count = 1);
    bool consume(bool all = false);

private:
    int fd_;
    std::atomic<bool> signalled_{false};  // set after each signal(): consume() skips the read when clear
};

// flags are the open flags; returns the file or null with *err set to an errno value.
using DeviceFactory =
    std::function<std::unique_ptr<DeviceFile>(const std::string& boardPath, int flags, int* err)>;

// A later registration of the same key replaces the earlier one.
void registerDevice(const std::string& boardPath, DeviceFactory factory);
void registerDevicePrefix(const std::string& prefix, DeviceFactory factory);
void unregisterDevice(const std::string& boardPathOrPrefix);

// The model behind an open descriptor, or null for a plain file.
DeviceFile* deviceFile(int fd);

}  // namespace boardsys
