// The user-request server: user processes reach their devices through a
// local socket (open, attach, device control, close, enumeration, control
// commands). Each connection has a thread; a request runs the driver's
// callbacks on it, and the driver may call back into the caller's process
// (map, unmap, read memory) on the same connection.
//
// Locking: connMu guards the connections and the handle tokens; it is a
// leaf except that a file's mu may be taken under it. A request that opens
// or closes a handle takes the PnP lock first (see pnp.h), then connMu.
//
// A process that ends closes its handles, as on the real system: an open
// that finds an exclusive device held through a connection whose peer has
// hung up waits until that connection's close has run, rather than failing
// on a handle whose owner is gone.
//
// A connection with a handle may add a fast channel (see protocol.h): its
// thread then waits for the socket and the channel's eventfd at once and
// serves the requests posted in the channel's page like those on the
// socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kcap/sim/protocol.h"
#include "wdf_objects.h"

namespace kcap::kmdf {

// A user-mode connection: one handle (or an extra connection of one).
struct Connection {
  int sock = -1;
  pid_t pid = 0;
  uint64_t id = 0;
  FileObj* file = nullptr;
  bool primary = false;
  bool alive = true;
  // The device whose open this connection counts (primary only) until its
  // close has run; under connMu. Compared, never followed.
  DeviceObj* holds = nullptr;
  // The fast channel: the page shared with the caller and the eventfd the
  // caller signals; the last request taken from the page, the one being
  // served (0: none) and whether its answer goes on the socket. Used by the
  // connection's thread only.
  sim::FastPage* fast = nullptr;
  int fastEvent = -1;
  uint32_t fastTaken = 0;
  uint32_t fastServing = 0;
  bool fastRedirected = false;
  std::vector<uint8_t> fastIn;  // the request's input, copied out of the page
};

// The connection whose request this thread serves; null outside one.
Connection* currentCaller();

// Sends a callback to the caller's process and waits for its answer.
bool callCaller(const sim::MsgHeader& h, const void* payload, const std::vector<int>& fds, sim::MsgHeader* answer,
                std::vector<uint8_t>* data);

class RequestServer {
 public:
  using ControlHandler = std::function<std::string(const std::string&, bool*)>;

  // Listens on the socket; false when it cannot be made.
  bool start(const std::string& socketPath);
  // Stops serving: every connection is cut and its thread joined.
  void stop();
  void setControlHandler(ControlHandler handler) { control_ = std::move(handler); }

  // The device goes: its handles leave the token table and are handed back.
  std::vector<FileObj*> detachFilesOf(DeviceObj* d);
  // The system restarts: connections with a handle are cut and every
  // handle forgets its device.
  void dropHandles();

 private:
  using Payload = std::vector<uint8_t>;
  using Handler = void (RequestServer::*)(Connection&, const sim::MsgHeader&, const Payload&);
  struct Route {
    uint32_t type;
    Handler handler;
  };
  static const Route kRoutes[];

  void acceptLoop(int fd);
  void serve(int sock);
  void onOpen(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  void onAttach(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  void onIoctl(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  void onClose(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  void onEnum(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  void onControl(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  void onFastChannel(Connection& c, const sim::MsgHeader& h, const Payload& payload);
  // Serves the request posted in the connection's page, if there is one.
  void onFastRequest(Connection& c);
  // Serves the requests posted in the page while it looks for them, for the
  // answer-poll window after each.
  void lookForFastRequests(Connection& c);
  // Runs a device-control request of the connection's handle; the status,
  // with the information and the output in r.
  NTSTATUS runIoctl(Connection& c, uint32_t code, const uint8_t* in, size_t inLen, size_t outLen, RequestObj* r);
  NTSTATUS dispatchIoctl(FileObj* f, DeviceObj* d, Connection& c, uint32_t code, const uint8_t* in, size_t inLen,
                         size_t outLen, RequestObj* r);
  void closeFile(Connection& c);
  void stopHolding(Connection& c);
  // A connection holding d whose peer has hung up; 0 when there is none.
  uint64_t endedHolderOf(DeviceObj* d);
  // Waits until connection id holds no device; false when it still does
  // after the limit.
  bool awaitRelease(uint64_t id);
  std::string enumerate(const std::string& cls);
  void reply(Connection& c, NTSTATUS st, uint64_t a, uint64_t b, const void* data, size_t len);

  std::mutex connMu_;
  std::string path_;
  int listenSock_ = -1;
  std::thread acceptThread_;
  std::vector<std::thread> connThreads_;
  std::set<int> connSocks_;
  std::map<int, Connection*> connections_;
  std::map<uint64_t, FileObj*> tokens_;
  std::condition_variable released_;
  uint64_t nextConnId_ = 0;
  std::atomic<bool> stopping_{false};
  std::mt19937_64 rng_{std::random_device{}()};
  ControlHandler control_;
};

}  // namespace kcap::kmdf
