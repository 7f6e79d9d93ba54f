// Messages between user processes and the kernel host (kcapsim) on its
// local socket <sim root>/kernel/kcapsim.sock. One connection carries one
// request at a time; while the kernel serves a device-control request it
// may call back into the caller's process (map, unmap, read memory) on the
// same connection.
//
// A connection with a handle may also take its device-control requests
// through a page shared with the kernel (kMsgFastChannel): the caller
// writes the request into the page and signals an eventfd, the kernel
// answers in the page and wakes the caller only when it sleeps. A request
// that needs a call back into the caller is redirected: its calls and its
// answer come on the socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kcap::sim {

enum MsgType : uint32_t {
  kMsgOpen = 1,       // payload: path                          -> reply a = handle token
  kMsgAttach = 2,     // a = handle token (extra connection of an open handle)
  kMsgIoctl = 3,      // a = code, b = in length | out length << 32, payload: input
  kMsgClose = 4,      // closes the handle of this connection
  kMsgEnum = 5,       // payload: interface class text          -> reply payload: records
  kMsgControl = 6,    // payload: command line                  -> reply payload: text
  kMsgReply = 7,      // status, a, b, payload
  kMsgMap = 8,        // kernel -> caller: payload MapExtent[], fds -> reply a = address
  kMsgUnmap = 9,      // kernel -> caller: a = address, b = length -> reply status
  kMsgRead = 10,      // kernel -> caller: a = address, b = length -> reply status, payload
  kMsgFastChannel = 11,  // -> reply fds: the page (memfd), the eventfd the caller signals
};

struct MsgHeader {
  uint32_t type;
  uint32_t status;
  uint64_t a;
  uint64_t b;
  uint64_t length;  // payload bytes that follow
} __attribute__((packed));
static_assert(sizeof(MsgHeader) == 32, "message header");

struct MapExtent {
  uint32_t fdIndex;  // index in the passed descriptors
  uint32_t reserved;
  uint64_t offset;   // file offset
  uint64_t length;
} __attribute__((packed));
static_assert(sizeof(MapExtent) == 24, "map extent");

// The page of a connection's fast channel. The caller owns the request
// fields between posting and the answer; the kernel owns the answer fields.
constexpr size_t kFastPageSize = 4096;
struct FastPage {
  std::atomic<uint32_t> posted;      // caller: number of the last request posted
  std::atomic<uint32_t> answered;    // kernel: the last request answered in the page
  std::atomic<uint32_t> redirected;  // kernel: the last request answered on the socket
  std::atomic<uint32_t> progress;    // kernel: moves on with answered and redirected
  std::atomic<uint32_t> sleepers;    // callers asleep on progress
  uint32_t code;                     // request: control code, lengths
  uint32_t inLength;
  uint32_t outLength;
  uint32_t status;                   // answer: status, information
  uint32_t reserved;
  uint64_t information;
  std::atomic<uint32_t> looking;     // kernel: 1 while it polls for the next request
  uint8_t pad[12];
  uint8_t data[kFastPageSize - 64];  // request input, then answer output
};
static_assert(sizeof(FastPage) == kFastPageSize, "fast page layout");
static_assert(offsetof(FastPage, data) == 64, "fast page layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics");

// Largest payload a peer may send (a firmware image plus slack).
constexpr uint64_t kMaxPayload = 64ull << 20;
constexpr int kMaxFds = 16;

std::string socketPath(const std::string& root);

// Sends one message with optional descriptors. false on a broken peer.
bool sendMsg(int sock, const MsgHeader& h, const void* payload, const std::vector<int>& fds = {});
// Receives one message; false on end of stream, a broken peer or a bad header.
bool recvMsg(int sock, MsgHeader* h, std::vector<uint8_t>* payload, std::vector<int>* fds = nullptr);
// Connects to the kernel host of a sim root; -1 when it does not run.
int connectKernel(const std::string& root);

// Sends a control command to the kernel host and returns its answer.
bool kernelControl(const std::string& root, const std::string& command, std::string* answer);

// Text of an interface class as device interface paths and enumeration
// requests carry it: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::string guidText(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);
template <typename Guid>
std::string guidText(const Guid& g) {
  return guidText(g.Data1, g.Data2, g.Data3, g.Data4);
}

}  // namespace kcap::sim
