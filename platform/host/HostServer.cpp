#include "platform/host/HostServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/HostLimits.h"
#include "platform/host/HttpParser.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;

// epoll data of the two descriptors that are not connections; connection ids start above.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
// How often a loop looks for expired deadlines, and how long a connection that is being
// closed may still send what it had on its way before the close.
constexpr auto kTick = std::chrono::milliseconds(100);
// How long a loop with requests at the module looks for their answers before it sleeps.
constexpr auto kMailLook = std::chrono::microseconds(60);
constexpr auto kLinger = std::chrono::seconds(2);
// How much of a request line that was refused before it was parsed the access log shows.
constexpr size_t kLoggedLineBytes = 200;
// The bytes of every connection that the request memory budget does not count: a head and a
// small body (a search form) are always read, however full the budget is.
constexpr uint64_t kFreeBytes = 4096;
// How many connections each loop may admit past --max-connections while another loop closes
// one of its own to make room.
constexpr unsigned kSlackPerLoop = 16;
constexpr const char* kBusyReason = "The host is busy: try again in a moment";

class TLoop;

// One request on its way through the host. See the connection's life in HostServer.h.
struct THostRequest {
  THostServer::TState* server = nullptr;
  TLoop* loop = nullptr;
  uint64_t connectionId = 0;
  std::string method;
  std::string version;
  std::string path;
  std::string query;
  std::string contentType;
  std::string body;
  std::string remoteAddr;
  std::vector<THttpField> fields;
  EXTENSION_CONTROL_BLOCK ecb{};

  std::mutex mutex;  // guards everything below
  // The module's reference while it holds the request (HttpExtensionProc to DoneWithSession).
  std::shared_ptr<THostRequest> moduleRef;
  bool done = false;
  uint32_t doneStatus = HSE_STATUS_SUCCESS;
  uint32_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string out;
  int fd = -1;
  uint64_t fdSize = 0;

  ~THostRequest() {
    if (fd >= 0) close(fd);
  }
};

enum class TPhase { Head, Body, Module, Answer, Linger, Closed };

struct TConnection;
// Connections in the order in which they began to wait (see TLoop::Queue).
using TConnectionQueue = std::list<TConnection*>;

struct TConnection {
  uint64_t id = 0;
  int fd = -1;
  std::string address;     // printable, for REMOTE_ADDR and the access log
  std::string addressKey;  // the address's bytes, for the per-address count
  TPhase phase = TPhase::Head;
  std::string in;  // received bytes not used yet
  size_t scanned = 0;
  bool lineChecked = false;
  bool requestStarted = false;  // a byte of the current request has arrived
  THttpHead head;
  TChunkedDecoder chunks;
  std::string body;
  std::shared_ptr<THostRequest> request;
  // The answer being sent: `out` first, then `file` from its start.
  std::string out;
  size_t outSent = 0;
  int file = -1;
  uint64_t fileSize = 0;
  off_t fileSent = 0;
  bool closeAfter = false;
  unsigned logStatus = 0;
  uint64_t logBytes = 0;
  // What had come of the request line when it was refused before it could be parsed.
  std::string logLine;
  Clock::time_point headDeadline = Clock::time_point::max();
  Clock::time_point requestDeadline = Clock::time_point::max();  // head and body
  Clock::time_point idleDeadline;
  uint32_t events = 0;
  // The loop's queue the connection is in (waiting for its client, or lingering), its place
  // there, and since when it has been in it.
  TConnectionQueue* queue = nullptr;
  TConnectionQueue::iterator queued;
  Clock::time_point queuedSince;
  // The request memory: what the module's request holds (its head and body, from the
  // dispatch until the answer is sent), what is charged against the budget for everything
  // the connection holds, and whether reading waits for the budget.
  uint64_t requestBytes = 0;
  size_t headBytes = 0;  // of the request head being read, once parsed
  uint64_t charged = 0;
  bool parked = false;

  ~TConnection() {
    if (file >= 0) close(file);
    if (fd >= 0) close(fd);
  }
};

// The request target for the access log, with control bytes written as \xNN so that a
// request cannot write into the terminal or forge log lines.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '"') {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* ReasonOf(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// "Fri, 25 Dec 2026 01:28:06 GMT", without the locale.
std::string HttpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
                parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

// An answer's status allows no body (and no Content-Length).
bool Bodyless(unsigned status) {
  return status == 204 || status == 304;
}

bool IEquals(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

struct THostServer::TState {
  TState(const THostOptions& o, TExtensionModule& m)
      : options(o),
        module(m),
        limits(o.MaxConnections, o.MaxPerAddress, PerNetworkLimit(o), RequestMemoryBudget(o)) {}

  void Release(const std::string& key) { limits.Release(key); }

  const THostOptions& options;
  TExtensionModule& module;
  THostLimits limits;
  uint16_t port = 0;
  int listener = -1;
  std::atomic<bool> quiescing{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> nextId{kWakeId + 1};
  std::vector<std::unique_ptr<TLoop>> loops;
};

namespace {

// One event loop: an epoll instance, the connections it accepted, and a mailbox through which
// the module's threads hand back finished requests.
class TLoop {
 public:
  explicit TLoop(THostServer::TState& server) : server_(server) {}
  ~TLoop() {
    if (thread_.joinable()) thread_.join();
    for (auto& [id, connection] : connections_) {
      if (connection->phase == TPhase::Closed) continue;
      server_.Release(connection->addressKey);
      server_.limits.Uncharge(connection->charged);
    }
    connections_.clear();
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  bool Open(std::string& error) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
      error = std::string("cannot make an event loop: ") + std::strerror(errno);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0 || !Listen()) {
      error = std::string("cannot make an event loop: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }
  // Called by DoneWithSession on any thread. A loop that looks for mail already takes it
  // without being woken (see LookForMail).
  void Deliver(uint64_t connectionId, std::shared_ptr<THostRequest> request) {
    {
      std::lock_guard lock(mailMutex_);
      mail_.emplace_back(connectionId, std::move(request));
    }
    mailed_.store(true);
    if (!looking_.load()) Wake();
  }
  // How many connections the loop could close to make room (see EvictOne); any thread.
  unsigned Evictable() const { return evictable_.load(std::memory_order_relaxed); }
  // Asks the loop, from another loop's thread, to close one connection to make room.
  void OrderEviction() {
    evictOrders_.fetch_add(1, std::memory_order_relaxed);
    Wake();
  }

 private:
  bool Listen() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = kListenerId;
    listening_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listener, &event) == 0;
    return listening_;
  }
  void Unlisten() {
    if (!listening_) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, server_.listener, nullptr);
    listening_ = false;
  }

  // Before the loop sleeps with requests out at the module, it looks for their answers a
  // short while: a search takes tens of microseconds, and waking a sleeping loop through its
  // eventfd costs as much again on a virtual machine. Events of the connections end the look
  // too. Returns what epoll_wait returned (0 when the look found mail or ran out).
  int LookForMail(std::vector<epoll_event>& events) {
    looking_.store(true);
    const auto until = Clock::now() + kMailLook;
    int n = 0;
    for (int i = 0;; ++i) {
      if (mailed_.load()) break;
      if ((i & 15) == 15) {
        n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
        if (n != 0 || Clock::now() >= until) break;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    looking_.store(false);
    // Mail that came as the look ended, without a wake-up, is taken before any sleep.
    return n;
  }

  void Run() {
    std::vector<epoll_event> events(256);
    auto lastTick = Clock::now();
    while (!server_.stopping) {
      int timeout = ready_.empty() ? static_cast<int>(kTick.count()) : 0;
      int n = 0;
      bool looked = false;
      if (timeout > 0 && atModule_ > 0 && !mailed_.load()) {
        n = LookForMail(events);
        looked = true;
      }
      if (mailed_.load() || n != 0) timeout = 0;
      if (!looked || n == 0)
        n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "webhost: epoll_wait: %s\n", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          Accept();
        } else if (id == kWakeId) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
        } else if (TConnection* c = Find(id)) {
          OnEvent(*c, events[i].events);
        }
      }
      TakeMail();
      for (unsigned orders = evictOrders_.exchange(0); orders > 0 && EvictOne(); --orders) {
      }
      RunReady();
      const auto now = Clock::now();
      if (now - lastTick >= kTick) {
        lastTick = now;
        Expire(now);
        if (!server_.limits.OverBudget()) Unpark();
        if (server_.quiescing) {
          Unlisten();
        } else if (!listening_ && now >= resumeListening_) {
          Listen();
        }
      }
      if (server_.quiescing) Unlisten();
      Bury();
    }
  }

  TConnection* Find(uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second->phase == TPhase::Closed) return nullptr;
    return found->second.get();
  }

  void Accept() {
    // A bounded batch per wake; the level-triggered listener reports the rest.
    for (int i = 0; i < 64 && listening_; ++i) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = accept4(server_.listener, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop taking connections for a tick instead of spinning.
          Unlisten();
          resumeListening_ = Clock::now() + kTick;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          Unlisten();  // EINVAL: the listener was shut down by Quiesce
          if (!server_.quiescing) resumeListening_ = Clock::now() + kTick;
        }
        return;
      }
      std::string key;
      char text[INET6_ADDRSTRLEN] = "";
      if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        key.assign(reinterpret_cast<const char*>(&v4->sin_addr), 4);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
        // An IPv4 address mapped into IPv6 counts as that IPv4 address.
        key = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? std::string(bytes + 12, 4)
                                                   : std::string(bytes, 16);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      }
      THostLimits::TAdmit admit = server_.limits.Admit(key);
      if (admit == THostLimits::TAdmit::HostFull) admit = MakeRoom(key);
      if (admit != THostLimits::TAdmit::Admitted) {
        close(fd);
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto connection = std::make_unique<TConnection>();
      connection->id = server_.nextId++;
      connection->fd = fd;
      connection->address = text;
      connection->addressKey = std::move(key);
      const auto now = Clock::now();
      connection->headDeadline = now + std::chrono::seconds(server_.options.HeaderTimeoutSeconds);
      connection->idleDeadline =
          now + std::chrono::seconds(server_.options.ConnectionTimeoutSeconds);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = connection->id;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        server_.Release(connection->addressKey);
        continue;  // the connection's destructor closes fd
      }
      connection->events = EPOLLIN;
      const uint64_t id = connection->id;
      Queue(*connection, waiting_);
      connections_.emplace(id, std::move(connection));
    }
  }

  // At the host's limit, a new client takes the place of one that has kept the host waiting
  // longest: one of this loop's own (EvictOne), or, when this loop has none, another loop's,
  // which is told to close one while the new one is taken in above the limit (by at most
  // kSlackPerLoop for each loop). Returns what the last admission said.
  THostLimits::TAdmit MakeRoom(const std::string& key) {
    THostLimits::TAdmit admit = THostLimits::TAdmit::HostFull;
    for (int tries = 0; tries < 4 && admit == THostLimits::TAdmit::HostFull && EvictOne();
         ++tries) {
      admit = server_.limits.Admit(key);
    }
    if (admit != THostLimits::TAdmit::HostFull) return admit;
    TLoop* other = nullptr;
    unsigned most = 0;
    for (const auto& loop : server_.loops) {
      if (loop.get() != this && loop->Evictable() > most) {
        most = loop->Evictable();
        other = loop.get();
      }
    }
    if (other == nullptr) return admit;
    admit = server_.limits.Admit(key, kSlackPerLoop * static_cast<unsigned>(server_.loops.size()));
    if (admit == THostLimits::TAdmit::Admitted) other->OrderEviction();
    return admit;
  }

  // The loop's queues, each in the order its connections entered it: waiting_ holds those
  // waiting for their client (a head or body still to come, or the next request of a kept
  // connection), lingering_ those that have answered and only drain before their close.
  void Queue(TConnection& c, TConnectionQueue& queue) {
    Unqueue(c);
    c.queued = queue.insert(queue.end(), &c);
    c.queue = &queue;
    c.queuedSince = Clock::now();
    evictable_.store(static_cast<unsigned>(waiting_.size() + lingering_.size()),
                     std::memory_order_relaxed);
  }
  void Unqueue(TConnection& c) {
    if (c.queue == nullptr) return;
    c.queue->erase(c.queued);
    c.queue = nullptr;
    evictable_.store(static_cast<unsigned>(waiting_.size() + lingering_.size()),
                     std::memory_order_relaxed);
  }

  // Closes the connection of this loop that serves least, to make room for another: one that
  // is closing anyway, else the one that has waited longest for its client. Returns false when
  // the loop has none.
  bool EvictOne() {
    TConnectionQueue& queue = lingering_.empty() ? waiting_ : lingering_;
    if (queue.empty()) return false;
    Cut(*queue.front(), 503, kBusyReason);
    return true;
  }

  // Ends a connection at once. A request that had begun to arrive is told `status` first, as
  // far as the socket takes the answer without waiting.
  void Cut(TConnection& c, unsigned status, const std::string& reason) {
    if ((c.phase == TPhase::Head && c.requestStarted) || c.phase == TPhase::Body) {
      if (c.head.Method.empty()) KeepLogLine(c);
      const std::string body = reason + "\n";
      const std::string text = RefusalText(status, body);
      [[maybe_unused]] const ssize_t sent =
          send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      c.logBytes = body.size();
      if (server_.options.AccessLog) Log(c, status);
    }
    Close(c);
  }

  // What the module's request, the receive buffer and the body being read hold.
  static uint64_t HeldBytes(const TConnection& c) {
    return c.in.capacity() + c.body.capacity() + c.requestBytes;
  }
  // Brings the connection's charge against the request memory budget to what it holds beyond
  // kFreeBytes. With `mayRefuse`, growth that the budget has no room for is not charged and
  // false is returned (the caller then frees it).
  bool Settle(TConnection& c, bool mayRefuse = false) {
    if (c.phase == TPhase::Closed) return true;
    const uint64_t held = HeldBytes(c);
    const uint64_t wanted = held > kFreeBytes ? held - kFreeBytes : 0;
    if (wanted > c.charged) {
      if (!mayRefuse) {
        server_.limits.Charge(wanted - c.charged);
      } else if (!server_.limits.TryCharge(wanted - c.charged)) {
        return false;
      }
    } else {
      server_.limits.Uncharge(c.charged - wanted);
    }
    c.charged = wanted;
    return true;
  }
  // Takes `bytes` that the connection is about to allocate from the budget. False, with
  // nothing taken, when they do not fit.
  bool Reserve(TConnection& c, uint64_t bytes) {
    const uint64_t held = HeldBytes(c) + bytes;
    const uint64_t wanted = held > kFreeBytes ? held - kFreeBytes : 0;
    if (wanted <= c.charged) return true;
    if (!server_.limits.TryCharge(wanted - c.charged)) return false;
    c.charged = wanted;
    return true;
  }
  // Gives the receive buffer's memory back once it holds nothing.
  void Shrink(TConnection& c) {
    if (!c.in.empty() || c.in.capacity() <= kFreeBytes) return;
    std::string().swap(c.in);
    c.scanned = 0;
    Settle(c);
  }
  // Stops reading the connection until the budget has room again (Unpark, every tick).
  void Park(TConnection& c) {
    if (c.parked) return;
    c.parked = true;
    SetInterest(c, 0);
    parked_.push_back(c.id);
  }
  void Unpark() {
    std::vector<uint64_t> parked;
    parked.swap(parked_);
    for (const uint64_t id : parked) {
      TConnection* c = Find(id);
      if (c == nullptr || !c->parked) continue;
      c->parked = false;
      if (c->phase == TPhase::Head || c->phase == TPhase::Body) SetInterest(*c, EPOLLIN);
    }
  }

  void SetInterest(TConnection& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = c.id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    c.events = events;
  }

  void Touch(TConnection& c) {
    if (c.phase == TPhase::Linger) return;  // its deadline is fixed
    c.idleDeadline = Clock::now() + std::chrono::seconds(server_.options.ConnectionTimeoutSeconds);
  }

  // Closes the connection now; its object is freed at the end of the loop's round, so that
  // references held further up stay valid until then.
  void Close(TConnection& c) {
    if (c.phase == TPhase::Closed) return;
    if (c.request && c.logStatus == 0 && server_.options.AccessLog) {
      Log(c, 0);
    }
    if (c.phase == TPhase::Module) --atModule_;
    c.phase = TPhase::Closed;
    Unqueue(c);
    c.request.reset();
    if (c.file >= 0) close(c.file);
    c.file = -1;
    close(c.fd);  // also takes it out of the epoll set
    c.fd = -1;
    server_.Release(c.addressKey);
    server_.limits.Uncharge(c.charged);
    c.charged = 0;
    dead_.push_back(c.id);
  }
  void Bury() {
    for (const uint64_t id : dead_) connections_.erase(id);
    dead_.clear();
  }

  void OnEvent(TConnection& c, uint32_t events) {
    if ((events & EPOLLERR) != 0) {
      Close(c);
      return;
    }
    if ((events & EPOLLOUT) != 0 && c.phase == TPhase::Answer) Write(c);
    if (c.phase == TPhase::Head || c.phase == TPhase::Body || c.phase == TPhase::Linger) {
      if ((events & (EPOLLIN | EPOLLHUP)) != 0) Read(c);
    } else if ((events & EPOLLHUP) != 0) {
      Close(c);  // gone while the module works or while its answer waits to be sent
    }
  }

  void Read(TConnection& c) {
    char buffer[16384];
    // A bounded number of reads per event; the level-triggered descriptor reports the rest.
    for (int round = 0; round < 4; ++round) {
      if (c.phase != TPhase::Head && c.phase != TPhase::Body && c.phase != TPhase::Linger) return;
      size_t room = sizeof buffer;
      // With the budget spent, a connection reads on within its free bytes and then waits; a
      // body whose length was reserved reads into what it reserved.
      const bool reserved = c.phase == TPhase::Body && !c.head.Chunked;
      if (c.phase != TPhase::Linger && !reserved && server_.limits.OverBudget()) {
        const uint64_t held = HeldBytes(c);
        if (held >= kFreeBytes) return Park(c);
        room = std::min<size_t>(room, kFreeBytes - held);
      }
      const ssize_t n = recv(c.fd, buffer, room, 0);
      if (n > 0) {
        Touch(c);
        if (c.phase == TPhase::Linger) continue;  // what a closed request still sends is dropped
        c.in.append(buffer, static_cast<size_t>(n));
        Settle(c);
        Advance(c);
        Shrink(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Close(c);  // the client closed, or the connection failed
      return;
    }
  }

  // Uses what the connection has buffered: finds and checks the head, collects the body and
  // hands the request to the module.
  void Advance(TConnection& c) {
    const THostOptions& options = server_.options;
    while (c.phase == TPhase::Head || c.phase == TPhase::Body) {
      if (c.phase == TPhase::Head) {
        if (!c.requestStarted) {
          c.in.erase(0, SkipEmptyLines(c.in));
          if (c.in.empty()) return;
          c.requestStarted = true;
          const auto now = Clock::now();
          if (c.headDeadline == Clock::time_point::max()) {
            c.headDeadline = now + std::chrono::seconds(options.HeaderTimeoutSeconds);
          }
          c.requestDeadline = now + std::chrono::seconds(options.RequestTimeoutSeconds);
        }
        if (!c.lineChecked && c.in.find('\n') != std::string::npos) {
          c.lineChecked = true;
          const THeadVerdict verdict = CheckRequestLine(c.in);
          if (verdict.Status != 0) return Refuse(c, verdict.Status, verdict.Reason);
        }
        const size_t end = FindHeadEnd(c.in, c.scanned);
        if (end == 0 || end > options.MaxHeaderBytes) {
          if (end != 0 || c.in.size() > options.MaxHeaderBytes) {
            const size_t lineEnd = c.in.find('\n');
            if (lineEnd == std::string::npos || lineEnd >= options.MaxHeaderBytes) {
              return Refuse(c, 414, "The request target is too long");
            }
            return Refuse(c, 431, "The request head is too large");
          }
          return;
        }
        const THeadVerdict verdict = ParseRequestHead(std::string_view(c.in.data(), end), c.head);
        c.in.erase(0, end);
        c.scanned = 0;
        c.lineChecked = false;
        c.headDeadline = Clock::time_point::max();
        if (verdict.Status != 0) return Refuse(c, verdict.Status, verdict.Reason);
        if (!c.head.Chunked && c.head.ContentLength > options.MaxBodyBytes) {
          return Refuse(c, 413, "Request body too large");
        }
        c.headBytes = end;
        c.body.clear();
        c.chunks = TChunkedDecoder();
        // A body of a known length takes its bytes from the budget before any arrives; one
        // that does not fit is refused at once, so that no client holds memory it may not have.
        if (!c.head.Chunked && c.head.ContentLength > 0) {
          if (!Reserve(c, c.head.ContentLength)) return Refuse(c, 503, kBusyReason);
          c.body.reserve(static_cast<size_t>(c.head.ContentLength));
          Settle(c);
        }
        c.phase = TPhase::Body;
        if (c.head.ExpectContinue && c.in.empty() && (c.head.Chunked || c.head.ContentLength > 0)) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          if (send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) !=
              static_cast<ssize_t>(sizeof kContinue - 1)) {
            return Close(c);
          }
        }
        continue;
      }
      // The body.
      if (c.head.Chunked) {
        size_t used = 0;
        const TChunkedDecoder::TResult result =
            c.chunks.Feed(c.in, used, c.body, options.MaxHeaderBytes);
        c.in.erase(0, used);
        if (c.body.size() > options.MaxBodyBytes) {
          return Refuse(c, 413, "Request body too large");
        }
        if (!Settle(c, /*mayRefuse=*/true)) return Refuse(c, 503, kBusyReason);
        if (result == TChunkedDecoder::TResult::Bad) {
          return Refuse(c, 400, "The chunked request body is malformed");
        }
        if (result == TChunkedDecoder::TResult::NeedMore) return;
      } else {
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>(c.head.ContentLength - c.body.size(), c.in.size()));
        c.body.append(c.in, 0, take);
        c.in.erase(0, take);
        if (c.body.size() < c.head.ContentLength) return;
      }
      return Dispatch(c);
    }
  }

  // Hands a complete request to the module. Bytes of a following request stay buffered until
  // this one is answered.
  void Dispatch(TConnection& c) {
    auto request = std::make_shared<THostRequest>();
    request->server = &server_;
    request->loop = this;
    request->connectionId = c.id;
    request->method = c.head.Method;
    request->version = c.head.Version;
    const size_t mark = c.head.Resource.find('?');
    request->path = c.head.Resource.substr(0, mark);
    request->query = mark == std::string::npos ? "" : c.head.Resource.substr(mark + 1);
    const std::string* type = c.head.Field("Content-Type");
    request->contentType = type != nullptr ? *type : "";
    request->body = std::move(c.body);
    c.body = std::string();
    request->remoteAddr = c.address;
    request->fields = c.head.Fields;
    // An absolute-form target names the host; the Host field sent beside it is not used.
    for (THttpField& field : request->fields) {
      if (IEquals(field.Name, "Host")) field.Value = c.head.Authority;
    }
    c.request = request;
    c.phase = TPhase::Module;
    ++atModule_;
    Unqueue(c);
    // The request's head and body stay charged until its answer is sent.
    c.requestBytes = c.headBytes + request->body.capacity();
    Settle(c);
    SetInterest(c, 0);

    EXTENSION_CONTROL_BLOCK& ecb = request->ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    ecb.ConnID = request.get();
    ecb.lpszMethod = request->method.c_str();
    ecb.lpszPathInfo = request->path.c_str();
    ecb.lpszQueryString = request->query.c_str();
    ecb.lpszContentType = request->contentType.c_str();
    ecb.cbTotalBytes = request->body.size();
    ecb.cbAvailable = request->body.size();
    ecb.lpbData = reinterpret_cast<const uint8_t*>(request->body.data());
    ecb.GetServerVariable = GetServerVariable;
    ecb.SetStatus = SetStatus;
    ecb.AddHeader = AddHeader;
    ecb.WriteClient = WriteClient;
    ecb.TransmitFile = TransmitFile;
    ecb.DoneWithSession = DoneWithSession;
    {
      std::lock_guard lock(request->mutex);
      request->moduleRef = request;
    }
    const uint32_t result = server_.module.Proc()(&ecb);
    if (result == HSE_STATUS_PENDING) return;  // the answer comes through the mailbox
    {
      std::lock_guard lock(request->mutex);
      if (!request->moduleRef) return;  // DoneWithSession came anyway: it mailed the request
      request->moduleRef.reset();
      request->done = true;
      request->doneStatus = result == HSE_STATUS_SUCCESS ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
    }
    Answer(c);
  }

  void TakeMail() {
    std::vector<std::pair<uint64_t, std::shared_ptr<THostRequest>>> mail;
    {
      std::lock_guard lock(mailMutex_);
      mailed_.store(false);
      mail.swap(mail_);
    }
    for (auto& [id, request] : mail) {
      TConnection* c = Find(id);
      // A connection that has gone (the client left) drops its answer here.
      if (c != nullptr && c->phase == TPhase::Module && c->request == request) Answer(*c);
    }
  }

  // Sends the module's answer of the connection's finished request.
  void Answer(TConnection& c) {
    THostRequest& request = *c.request;
    std::lock_guard lock(request.mutex);
    c.closeAfter = !c.head.KeepAlive || server_.quiescing;
    const bool head = c.head.Method == "HEAD";
    if (request.doneStatus != HSE_STATUS_SUCCESS) {
      request.status = 500;
      request.headers = {{"Content-Type", "text/plain; charset=us-ascii"}};
      request.out = "Internal Server Error\n";
      if (request.fd >= 0) close(request.fd);
      request.fd = -1;
    }
    const unsigned status = request.status;
    std::string text;
    text.reserve(256);
    text += "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
    text += "Date: " + HttpDate() + "\r\n";
    if (c.closeAfter) {
      text += "Connection: close\r\n";
    } else if (!c.head.Http11) {
      text += "Connection: keep-alive\r\n";
    }
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    const uint64_t length = request.fd >= 0 ? request.fdSize : request.out.size();
    // A HEAD answer names the length its GET would have; with an empty body it names none, since
    // a handler that answers HEAD without making the page leaves the body empty.
    if (!Bodyless(status) && (!head || length > 0)) {
      text += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    text += "\r\n";
    c.out = std::move(text);
    c.outSent = 0;
    c.logStatus = status;
    c.logBytes = 0;
    if (!head && !Bodyless(status)) {
      if (request.fd >= 0) {
        c.file = request.fd;
        request.fd = -1;
        c.fileSize = request.fdSize;
        c.fileSent = 0;
      } else {
        c.out += request.out;
      }
      c.logBytes = length;
    }
    if (c.phase == TPhase::Module) --atModule_;
    c.phase = TPhase::Answer;
    Write(c);
  }

  // A request refused before its request line was parsed: the log shows what had come of
  // that line.
  static void KeepLogLine(TConnection& c) {
    size_t line = std::min(c.in.find('\n'), c.in.size());
    if (line > 0 && c.in[line - 1] == '\r') --line;
    c.logLine.assign(c.in, 0, std::min(line, kLoggedLineBytes));
    if (line > kLoggedLineBytes) c.logLine += "...";
  }

  // The whole answer that refuses a request with `status` and the text `body`.
  static std::string RefusalText(unsigned status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
           "\r\nDate: " + HttpDate() + "\r\nConnection: close\r\n" +
           (status == 503 ? "Retry-After: 1\r\n" : "") +
           "Content-Type: text/plain; charset=us-ascii\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Refuses the request being read with `status`; the connection ends after the answer.
  void Refuse(TConnection& c, unsigned status, const std::string& reason) {
    if (c.head.Method.empty()) KeepLogLine(c);
    const std::string body = reason + "\n";
    c.closeAfter = true;
    c.out = RefusalText(status, body);
    Unqueue(c);
    std::string().swap(c.body);
    Settle(c);
    c.outSent = 0;
    c.logStatus = status;
    c.logBytes = body.size();
    if (c.phase == TPhase::Module) --atModule_;
    c.phase = TPhase::Answer;
    SetInterest(c, 0);
    Write(c);
  }

  void Write(TConnection& c) {
    while (c.outSent < c.out.size()) {
      const int more = c.file >= 0 ? MSG_MORE : 0;
      const ssize_t n =
          send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | more);
      if (n > 0) {
        c.outSent += static_cast<size_t>(n);
        Touch(c);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetInterest(c, EPOLLOUT);
        return;
      } else {
        return Close(c);
      }
    }
    while (c.file >= 0 && static_cast<uint64_t>(c.fileSent) < c.fileSize) {
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(c.fileSize - c.fileSent, 1u << 20));
      const ssize_t n = sendfile(c.fd, c.file, &c.fileSent, piece);
      if (n > 0) {
        Touch(c);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetInterest(c, EPOLLOUT);
        return;
      } else {
        return Close(c);  // failed, or the file is shorter than its length said
      }
    }
    Finish(c);
  }

  void Log(const TConnection& c, unsigned status) {
    const std::string request = c.head.Method.empty()
                                    ? Printable(c.logLine)
                                    : Printable(c.head.Method) + " " + Printable(c.head.Target);
    std::fprintf(stderr, "%s \"%s\" %u %llu\n", c.address.c_str(), request.c_str(), status,
                 static_cast<unsigned long long>(status != 0 ? c.logBytes : 0));
  }

  // The answer is sent: the connection waits for its next request, or closes.
  void Finish(TConnection& c) {
    if (server_.options.AccessLog) Log(c, c.logStatus);
    c.request.reset();
    if (c.file >= 0) close(c.file);
    c.file = -1;
    std::string().swap(c.out);
    c.outSent = 0;
    c.head = THttpHead();
    c.logStatus = 0;
    c.logLine.clear();
    c.requestBytes = 0;
    if (c.closeAfter) {
      // Half-close and drop what the client still sends for a moment, so that the answer is
      // not lost to a reset from unread bytes.
      shutdown(c.fd, SHUT_WR);
      c.phase = TPhase::Linger;
      std::string().swap(c.in);
      Settle(c);
      c.idleDeadline = Clock::now() + kLinger;
      SetInterest(c, EPOLLIN);
      Queue(c, lingering_);
      return;
    }
    Settle(c);
    Queue(c, waiting_);
    c.phase = TPhase::Head;
    c.requestStarted = false;
    c.headDeadline = Clock::time_point::max();
    c.requestDeadline = Clock::time_point::max();
    SetInterest(c, EPOLLIN);
    if (!c.in.empty()) ready_.push_back(c.id);  // a pipelined request: taken up this round
  }

  void RunReady() {
    std::vector<uint64_t> ready;
    ready.swap(ready_);
    for (const uint64_t id : ready) {
      if (TConnection* c = Find(id)) Advance(*c);
    }
  }

  void Expire(Clock::time_point now) {
    if (server_.limits.Busy()) {
      // Near the limits, what lingers goes at once, and a client that has kept the host
      // waiting for longer than the busy time-out is cut, the longest-waiting first.
      while (!lingering_.empty()) Close(*lingering_.front());
      const auto patience = std::chrono::seconds(server_.options.BusyTimeoutSeconds);
      while (!waiting_.empty() && now - waiting_.front()->queuedSince >= patience) {
        Cut(*waiting_.front(), 408, "The request did not arrive in time");
      }
    }
    for (auto& [id, connection] : connections_) {
      TConnection& c = *connection;
      if (c.phase == TPhase::Closed || c.phase == TPhase::Module) continue;
      if (c.phase == TPhase::Head && now >= c.headDeadline) {
        // Part of a head came, too slowly: say so. Nothing came: just close.
        if (c.requestStarted) {
          Refuse(c, 408, "The request head did not arrive in time");
        } else {
          Close(c);
        }
      } else if ((c.phase == TPhase::Head || c.phase == TPhase::Body) && now >= c.requestDeadline) {
        // A body (or a head) dripped in just fast enough to dodge the idle time-out.
        Refuse(c, 408, "The request did not arrive in time");
      } else if (now >= c.idleDeadline) {
        Close(c);
      }
    }
  }

  // The extension interface's callbacks; `conn` is the THostRequest.
  static THostRequest* FromConn(HCONN conn) {
    return static_cast<THostRequest*>(conn);
  }

  static int CopyOut(const std::string& value, char* buffer, uint32_t* size) {
    const uint32_t needed = static_cast<uint32_t>(value.size() + 1);
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return 0;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return 1;
  }

  static int GetServerVariable(HCONN conn, const char* name, char* buffer, uint32_t* size) {
    THostRequest* request = FromConn(conn);
    const std::string key = name != nullptr ? name : "";
    if (key == "REQUEST_METHOD") return CopyOut(request->method, buffer, size);
    if (key == "PATH_INFO" || key == "URL") return CopyOut(request->path, buffer, size);
    if (key == "QUERY_STRING") return CopyOut(request->query, buffer, size);
    if (key == "CONTENT_TYPE") return CopyOut(request->contentType, buffer, size);
    if (key == "CONTENT_LENGTH") {
      return CopyOut(std::to_string(request->body.size()), buffer, size);
    }
    if (key == "REMOTE_ADDR") return CopyOut(request->remoteAddr, buffer, size);
    if (key == "SERVER_NAME") return CopyOut(request->server->options.ListenHost, buffer, size);
    if (key == "SERVER_PORT") return CopyOut(std::to_string(request->server->port), buffer, size);
    if (key == "SERVER_PROTOCOL") return CopyOut(request->version, buffer, size);
    if (key.size() > 5 && key.compare(0, 5, "HTTP_") == 0) {
      std::string header = key.substr(5);
      for (char& c : header) {
        if (c == '_') c = '-';
      }
      for (const THttpField& field : request->fields) {
        if (IEquals(field.Name, header.c_str())) return CopyOut(field.Value, buffer, size);
      }
    }
    *size = 0;
    return 0;
  }

  static int SetStatus(HCONN conn, uint32_t status) {
    if (status < 200 || status > 599) return 0;
    THostRequest* request = FromConn(conn);
    std::lock_guard lock(request->mutex);
    request->status = status;
    return 1;
  }

  static int AddHeader(HCONN conn, const char* name, const char* value) {
    if (name == nullptr || value == nullptr || *name == '\0' ||
        std::strpbrk(name, "\r\n:") != nullptr || std::strpbrk(value, "\r\n") != nullptr) {
      return 0;
    }
    // The host frames the answer itself; a module's framing fields would contradict it.
    const std::string field = name;
    if (IEquals(field, "Content-Length") || IEquals(field, "Transfer-Encoding") ||
        IEquals(field, "Connection")) {
      return 0;
    }
    THostRequest* request = FromConn(conn);
    std::lock_guard lock(request->mutex);
    request->headers.emplace_back(name, value);
    return 1;
  }

  static int WriteClient(HCONN conn, const void* data, uint32_t* bytes, uint32_t /*reserved*/) {
    THostRequest* request = FromConn(conn);
    std::lock_guard lock(request->mutex);
    request->out.append(static_cast<const char*>(data), *bytes);
    return 1;
  }

  static int TransmitFile(HCONN conn, int fd, uint64_t size) {
    THostRequest* request = FromConn(conn);
    std::lock_guard lock(request->mutex);
    if (request->fd >= 0) close(request->fd);
    request->fd = fd;
    request->fdSize = size;
    return 1;
  }

  static void DoneWithSession(HCONN conn, uint32_t status) {
    THostRequest* request = FromConn(conn);
    std::shared_ptr<THostRequest> keep;
    {
      std::lock_guard lock(request->mutex);
      if (!request->moduleRef) return;  // a second call: the request is not the module's
      request->done = true;
      request->doneStatus = status == HSE_STATUS_SUCCESS ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
      keep = std::move(request->moduleRef);
      request->moduleRef.reset();
    }
    request->loop->Deliver(request->connectionId, std::move(keep));
  }

  THostServer::TState& server_;
  int epoll_ = -1;
  int wake_ = -1;
  bool listening_ = false;
  Clock::time_point resumeListening_;
  std::thread thread_;
  std::unordered_map<uint64_t, std::unique_ptr<TConnection>> connections_;
  TConnectionQueue waiting_;
  TConnectionQueue lingering_;
  std::atomic<unsigned> evictable_{0};
  std::atomic<unsigned> evictOrders_{0};
  std::vector<uint64_t> parked_;
  std::vector<uint64_t> ready_;
  std::vector<uint64_t> dead_;
  std::mutex mailMutex_;
  std::vector<std::pair<uint64_t, std::shared_ptr<THostRequest>>> mail_;
  std::atomic<bool> mailed_{false};   // mail_ holds mail (set by Deliver, cleared by TakeMail)
  std::atomic<bool> looking_{false};  // the loop looks for mail and needs no wake-up
  unsigned atModule_ = 0;             // this loop's connections whose request is at the module
};

// Raises the soft limit of open descriptors toward what MaxConnections needs.
void RaiseDescriptorLimit(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    std::fprintf(stderr,
                 "webhost: the open-file limit (%llu) allows fewer connections than "
                 "--max-connections %u\n",
                 static_cast<unsigned long long>(limit.rlim_cur), connections);
  }
}

}  // namespace

THostServer::THostServer(const THostOptions& options, TExtensionModule& module)
    : state_(std::make_unique<TState>(options, module)) {}

THostServer::~THostServer() {
  Stop();
}

uint16_t THostServer::Port() const {
  return state_->port;
}

const THostOptions& THostServer::Options() const {
  return state_->options;
}

TExtensionModule& THostServer::Module() {
  return state_->module;
}

bool THostServer::Bind(std::string& error) {
  const THostOptions& options = state_->options;
  RaiseDescriptorLimit(options.MaxConnections + kSlackPerLoop * options.Threads);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address = nullptr;
  socklen_t length = 0;
  if (options.ListenIPv6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(options.ListenPort);
    inet_pton(AF_INET6, options.ListenHost.c_str(), &v6.sin6_addr);
    address = reinterpret_cast<const sockaddr*>(&v6);
    length = sizeof v6;
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(options.ListenPort);
    inet_pton(AF_INET, options.ListenHost.c_str(), &v4.sin_addr);
    address = reinterpret_cast<const sockaddr*>(&v4);
    length = sizeof v4;
  }
  auto fail = [&](const char* what) {
    error = std::string("cannot listen on ") + options.ListenHost + ":" +
            std::to_string(options.ListenPort) + ": " + what + ": " + std::strerror(errno);
    if (state_->listener >= 0) close(state_->listener);
    state_->listener = -1;
    return false;
  };
  state_->listener = socket(options.ListenIPv6 ? AF_INET6 : AF_INET,
                            SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state_->listener < 0) return fail("socket");
  const int one = 1;
  setsockopt(state_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (options.ListenIPv6) setsockopt(state_->listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(state_->listener, address, length) != 0) return fail("bind");
  if (listen(state_->listener, SOMAXCONN) != 0) return fail("listen");
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(state_->listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  state_->port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return true;
}

bool THostServer::Start(std::string& error) {
  const THostOptions& options = state_->options;
  if (state_->listener < 0 && !Bind(error)) return false;
  for (unsigned i = 0; i < options.Threads; ++i) {
    auto loop = std::make_unique<TLoop>(*state_);
    if (!loop->Open(error)) {
      state_->loops.clear();
      close(state_->listener);
      state_->listener = -1;
      return false;
    }
    state_->loops.push_back(std::move(loop));
  }
  for (auto& loop : state_->loops) loop->Start();
  return true;
}

void THostServer::Quiesce() {
  if (state_->listener < 0 || state_->quiescing.exchange(true)) return;
  // A shut-down listening socket refuses new connections at once; each loop then drops it
  // from its epoll set, and Stop closes it.
  shutdown(state_->listener, SHUT_RD);
  for (auto& loop : state_->loops) loop->Wake();
}

void THostServer::Stop() {
  if (state_->listener < 0) return;
  state_->stopping = true;
  for (auto& loop : state_->loops) loop->Wake();
  for (auto& loop : state_->loops) loop->Join();
  state_->loops.clear();
  close(state_->listener);
  state_->listener = -1;
}

}  // namespace kelvane
