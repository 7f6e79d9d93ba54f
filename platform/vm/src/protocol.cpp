/*
 * Carries framed messages over a Unix stream socket to and from the kernel host. A frame is a
 * fixed-size header followed by h.length payload bytes, with file descriptors riding as ancillary
 * data on the header. sendMsg and recvMsg are the two halves of this framing and hand partial
 * transfers to writeAll and readAll. A call that fails midway leaves the stream out of step with
 * the frames, so its connection cannot carry further messages. kernelControl opens a connection of
 * its own for one request and one reply.
 */
#include "kcap/sim/protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kcap::sim {

std::string socketPath(const std::string& root) { return root + "/kernel/kcapsim.sock"; }

namespace {

// send may take fewer bytes than offered, so p and n advance until nothing is left. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int sock, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(sock, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A return of 0 from recv means the peer closed the stream. That is a failure here even when some
// of the n bytes have arrived.
bool readAll(int sock, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(sock, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool sendMsg(int sock, const MsgHeader& h, const void* payload, const std::vector<int>& fds) {
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  struct iovec iov;
  iov.iov_base = const_cast<MsgHeader*>(&h);
  iov.iov_len = sizeof h;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    if (fds.size() > static_cast<size_t>(kMaxFds)) return false;
    msg.msg_control = control;
    // The buffer length counts the padding after the data, while cmsg_len below leaves it out: for
    // one descriptor on 64-bit Linux, 24 against 20 bytes.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t w;
  do {
    w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  // The descriptors left with the first bytes sent, so the rest of a cut header goes out as plain
  // data; a second sendmsg with msg would pass them twice.
  if (static_cast<size_t>(w) < sizeof h &&
      !writeAll(sock, reinterpret_cast<const uint8_t*>(&h) + w, sizeof h - static_cast<size_t>(w)))
    return false;
  if (h.length && !writeAll(sock, static_cast<const uint8_t*>(payload), h.length)) return false;
  return true;
}

// Descriptors are appended to *fds before the payload is read, so the caller owns them and must
// close them even when the result is false.
bool recvMsg(int sock, MsgHeader* h, std::vector<uint8_t>* payload, std::vector<int>* fds) {
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  struct iovec iov;
  iov.iov_base = h;
  iov.iov_len = sizeof *h;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  do {
    r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // The kernel has already installed the descriptor in this process, so one that the caller
        // does not ask for has to be closed or it leaks.
        if (fds)
          fds->push_back(fd);
        else
          ::close(fd);
      }
    }
  }
  if (static_cast<size_t>(r) < sizeof *h &&
      !readAll(sock, reinterpret_cast<uint8_t*>(h) + r, sizeof *h - static_cast<size_t>(r)))
    return false;
  // Checked before the resize, so that the length a peer sends cannot demand an allocation above
  // kMaxPayload.
  if (h->length > kMaxPayload) return false;
  payload->resize(h->length);
  if (h->length && !readAll(sock, payload->data(), h->length)) return false;
  return true;
}

int connectKernel(const std::string& root) {
  std::string path = socketPath(root);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, as the terminating zero left by the memset needs the last byte.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (::connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool kernelControl(const std::string& root, const std::string& command, std::string* answer) {
  int s = connectKernel(root);
  if (s < 0) return false;
  MsgHeader h{};
  h.type = kMsgControl;
  h.length = command.size();
  bool ok = sendMsg(s, h, command.data());
  std::vector<uint8_t> payload;
  MsgHeader r{};
  ok = ok && recvMsg(s, &r, &payload) && r.type == kMsgReply;
  // Any reply fills *answer, also one whose nonzero status makes the result false, so its text can
  // still be read.
  if (ok && answer) answer->assign(payload.begin(), payload.end());
  ::close(s);
  return ok && r.status == 0;
}

std::string guidText(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]) {
  char b[64];
  std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1, data2, data3, data4[0],
                data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return b;
}

}  // namespace kcap::sim
