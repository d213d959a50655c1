#include "platform/host/HostServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// One request on its way through the host. See the life cycle in HostServer.h.
struct THostRequest {
  THostServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::string uri;  // as sent, before any decoding
  std::string method;
  std::string version;
  std::string path;
  std::string query;
  std::string contentType;
  std::string body;
  bool headersSeen = false;
  bool dispatched = false;
  EXTENSION_CONTROL_BLOCK ecb{};

  std::mutex mutex;  // guards everything below
  bool moduleOwns = false;
  bool hostOwns = true;
  bool suspended = false;
  bool done = false;
  uint32_t doneStatus = HSE_STATUS_SUCCESS;
  uint32_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string out;
  int fd = -1;
  uint64_t fdSize = 0;
  uint64_t bytesSent = 0;

  ~THostRequest() {
    if (fd >= 0) close(fd);
  }
};

THostRequest* FromConn(HCONN conn) {
  return static_cast<THostRequest*>(conn);
}

bool HasLineBreak(const char* text) {
  return std::strpbrk(text, "\r\n") != nullptr;
}

int CopyOut(const std::string& value, char* buffer, uint32_t* size) {
  const uint32_t needed = static_cast<uint32_t>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return 1;
}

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

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

int GetServerVariable(HCONN conn, const char* name, char* buffer, uint32_t* size) {
  THostRequest* request = FromConn(conn);
  const std::string key = name != nullptr ? name : "";
  if (key == "REQUEST_METHOD") return CopyOut(request->method, buffer, size);
  if (key == "PATH_INFO" || key == "URL") return CopyOut(request->path, buffer, size);
  if (key == "QUERY_STRING") return CopyOut(request->query, buffer, size);
  if (key == "CONTENT_TYPE") return CopyOut(request->contentType, buffer, size);
  if (key == "CONTENT_LENGTH") return CopyOut(std::to_string(request->body.size()), buffer, size);
  if (key == "REMOTE_ADDR") return CopyOut(ClientAddress(request->connection), buffer, size);
  if (key == "SERVER_NAME") return CopyOut(request->server->Options().ListenHost, buffer, size);
  if (key == "SERVER_PORT") return CopyOut(std::to_string(request->server->Port()), buffer, size);
  if (key == "SERVER_PROTOCOL") return CopyOut(request->version, buffer, size);
  if (key.size() > 5 && key.compare(0, 5, "HTTP_") == 0) {
    std::string header = key.substr(5);
    for (char& c : header) {
      if (c == '_') c = '-';
    }
    const char* value =
        MHD_lookup_connection_value(request->connection, MHD_HEADER_KIND, header.c_str());
    if (value != nullptr) return CopyOut(value, buffer, size);
  }
  *size = 0;
  return 0;
}

int SetStatus(HCONN conn, uint32_t status) {
  if (status < 100 || status > 599) return 0;
  THostRequest* request = FromConn(conn);
  std::lock_guard lock(request->mutex);
  request->status = status;
  return 1;
}

int AddHeader(HCONN conn, const char* name, const char* value) {
  if (name == nullptr || value == nullptr || *name == '\0' || HasLineBreak(name) ||
      HasLineBreak(value) || std::strchr(name, ':') != nullptr) {
    return 0;
  }
  THostRequest* request = FromConn(conn);
  std::lock_guard lock(request->mutex);
  request->headers.emplace_back(name, value);
  return 1;
}

int WriteClient(HCONN conn, const void* data, uint32_t* bytes, uint32_t /*reserved*/) {
  THostRequest* request = FromConn(conn);
  std::lock_guard lock(request->mutex);
  request->out.append(static_cast<const char*>(data), *bytes);
  return 1;
}

int TransmitFile(HCONN conn, int fd, uint64_t size) {
  THostRequest* request = FromConn(conn);
  std::lock_guard lock(request->mutex);
  if (request->fd >= 0) close(request->fd);
  request->fd = fd;
  request->fdSize = size;
  return 1;
}

void DoneWithSession(HCONN conn, uint32_t status) {
  THostRequest* request = FromConn(conn);
  bool release = false;
  {
    std::lock_guard lock(request->mutex);
    request->done = true;
    request->doneStatus = status;
    request->moduleOwns = false;
    if (request->suspended && request->hostOwns) {
      request->suspended = false;
      MHD_resume_connection(request->connection);
    }
    release = !request->hostOwns;
  }
  if (release) delete request;
}

MHD_Result QueueText(MHD_Connection* connection, unsigned status, const char* text) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=us-ascii");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

// Queues the module's answer of a finished request.
MHD_Result QueueAnswer(THostRequest* request) {
  std::lock_guard lock(request->mutex);
  if (request->doneStatus != HSE_STATUS_SUCCESS) {
    request->status = 500;
    return QueueText(request->connection, 500, "Internal Server Error\n");
  }
  MHD_Response* response = nullptr;
  if (request->fd >= 0) {
    response = MHD_create_response_from_fd64(request->fdSize, request->fd);
    if (response != nullptr) {
      request->fd = -1;  // the response closes it
      request->bytesSent = request->fdSize;
    }
  } else {
    response = MHD_create_response_from_buffer(request->out.size(), request->out.data(),
                                               MHD_RESPMEM_MUST_COPY);
    request->bytesSent = request->out.size();
  }
  if (response == nullptr) {
    request->status = 500;
    return QueueText(request->connection, 500, "Internal Server Error\n");
  }
  for (const auto& [name, value] : request->headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result result = MHD_queue_response(request->connection, request->status, response);
  MHD_destroy_response(response);
  return result;
}

void* OnUriLog(void* cls, const char* uri, MHD_Connection* connection) {
  auto* request = new THostRequest;
  request->server = static_cast<THostServer*>(cls);
  request->connection = connection;
  request->uri = uri != nullptr ? uri : "";
  const size_t mark = request->uri.find('?');
  request->path = request->uri.substr(0, mark);
  request->query = mark == std::string::npos ? "" : request->uri.substr(mark + 1);
  return request;
}

void OnCompleted(void* cls, MHD_Connection* connection, void** conCls,
                 MHD_RequestTerminationCode /*code*/) {
  auto* server = static_cast<THostServer*>(cls);
  auto* request = static_cast<THostRequest*>(*conCls);
  if (request == nullptr) return;
  *conCls = nullptr;
  if (server->Options().AccessLog) {
    std::lock_guard lock(request->mutex);
    std::fprintf(stderr, "%s \"%s %s\" %u %llu\n", ClientAddress(connection).c_str(),
                 Printable(request->method).c_str(), Printable(request->uri).c_str(),
                 request->status, static_cast<unsigned long long>(request->bytesSent));
  }
  bool release = false;
  {
    std::lock_guard lock(request->mutex);
    request->hostOwns = false;
    release = !request->moduleOwns;
  }
  if (release) delete request;
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* /*url*/, const char* method,
                    const char* version, const char* uploadData, size_t* uploadSize,
                    void** conCls) {
  auto* server = static_cast<THostServer*>(cls);
  auto* request = static_cast<THostRequest*>(*conCls);
  if (request == nullptr) return MHD_NO;  // the URI callback always makes one

  if (!request->headersSeen) {
    request->headersSeen = true;
    request->method = method;
    request->version = version;
    const char* type =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    request->contentType = type != nullptr ? type : "";
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr && std::strtoull(length, nullptr, 10) > server->Options().MaxBodyBytes) {
      request->status = 413;
      return QueueText(connection, 413, "Request body too large\n");
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (request->body.size() + *uploadSize > server->Options().MaxBodyBytes) {
      return MHD_NO;  // a chunked body past the limit: close the connection
    }
    request->body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }

  if (!request->dispatched) {
    request->dispatched = true;
    EXTENSION_CONTROL_BLOCK& ecb = request->ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    ecb.ConnID = request;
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
      request->moduleOwns = true;
    }
    const uint32_t result = server->Module().Proc()(&ecb);
    std::lock_guard lock(request->mutex);
    if (result == HSE_STATUS_PENDING) {
      if (!request->done) {
        request->suspended = true;
        MHD_suspend_connection(connection);
        return MHD_YES;
      }
    } else {
      request->moduleOwns = false;
      request->done = true;
      request->doneStatus = result == HSE_STATUS_SUCCESS ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
    }
  }
  {
    std::lock_guard lock(request->mutex);
    if (!request->done) {
      // Woken without DoneWithSession: cannot happen while the module keeps its contract.
      request->suspended = true;
      MHD_suspend_connection(connection);
      return MHD_YES;
    }
  }
  return QueueAnswer(request);
}

}  // namespace

THostServer::THostServer(const THostOptions& options, TExtensionModule& module)
    : options_(options), module_(module) {}

THostServer::~THostServer() {
  Stop();
}

bool THostServer::Start(std::string& error) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address = nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (options_.ListenIPv6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(options_.ListenPort);
    inet_pton(AF_INET6, options_.ListenHost.c_str(), &v6.sin6_addr);
    address = reinterpret_cast<const sockaddr*>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(options_.ListenPort);
    inet_pton(AF_INET, options_.ListenHost.c_str(), &v4.sin_addr);
    address = reinterpret_cast<const sockaddr*>(&v4);
  }
  // Requests reach the module undecoded: it decodes paths and fields itself, so that an
  // encoded dot or slash is still visible to its checks.
  auto keepEscaped = [](void*, MHD_Connection*, char* s) -> size_t { return std::strlen(s); };
  errno = 0;
  daemon_ = MHD_start_daemon(
      flags, options_.ListenPort, nullptr, nullptr, &OnAccess, this,                //
      MHD_OPTION_SOCK_ADDR, address,                                                //
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(options_.Threads),         //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(options_.MaxConnections),  //
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.ConnectionTimeoutSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(options_.MaxHeaderBytes),  //
      MHD_OPTION_STRICT_FOR_CLIENT, 1,  // HTTP/1.1 without Host and blanks in the target: 400
      MHD_OPTION_URI_LOG_CALLBACK, &OnUriLog, this,     //
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this,  //
      MHD_OPTION_UNESCAPE_CALLBACK,
      static_cast<size_t (*)(void*, MHD_Connection*, char*)>(keepEscaped), nullptr,  //
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = std::string("cannot listen on ") + options_.ListenHost + ":" +
            std::to_string(options_.ListenPort) + (errno != 0 ? ": " : "") +
            (errno != 0 ? std::strerror(errno) : "");
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : options_.ListenPort;
  return true;
}

void THostServer::Quiesce() {
  if (daemon_ == nullptr) return;
  const MHD_socket listener = MHD_quiesce_daemon(daemon_);
  if (listener != MHD_INVALID_SOCKET) close(listener);
}

void THostServer::Stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace kelvane
