/*
 * Connects the host's ISAPI calls to one shared server object. Start publishes the server in
 * gServer once it runs; each request takes its own reference, copies what it needs from the
 * control block and posts a task that serves it and writes the answer. Stop empties gServer first,
 * then stops the server and waits for the remaining references to go. A request that finds no
 * server, or whose task is not accepted, is answered with 503 on the host's thread.
 */
#include "platform/web/WebIsapi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dataset/Exception.h"
#include "platform/web/ServerController.h"
#include "platform/web/WebServer.h"

namespace kelvane {

namespace {

std::mutex gServerMutex;
std::shared_ptr<TWebServer> gServer;  // the running server; empty before start and after stop

// Returns a counted copy, so the server cannot be freed while the calling host thread still uses
// it, even if a stop empties gServer meanwhile.
std::shared_ptr<TWebServer> RunningServer() {
  std::lock_guard lock(gServerMutex);
  return gServer;
}

// Tries a stack buffer first; when that fails, a non-zero size is taken as the length needed,
// including the closing NUL. A value of 600 characters gives 601, and the string is cut back to
// 600. A variable that cannot be read gives "", the same as an empty one.
std::string ServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  char small[512];
  uint32_t size = sizeof small;
  if (ecb->GetServerVariable(ecb->ConnID, name, small, &size) != 0) return small;
  if (size == 0) return "";
  std::string large(size, '\0');
  if (ecb->GetServerVariable(ecb->ConnID, name, large.data(), &size) == 0) return "";
  large.resize(size > 0 ? size - 1 : 0);
  return large;
}

void WriteAll(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
  size_t at = 0;
  while (at < body.size()) {
    // The length passed to WriteClient is 32 bits wide, so a larger body goes out in pieces of at
    // most 1 GiB. The position advances by the count the call leaves in `chunk`.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(body.size() - at, 1u << 30));
    ecb->WriteClient(ecb->ConnID, body.data() + at, &chunk, 0);
    at += chunk;
  }
}

void WriteAnswer(EXTENSION_CONTROL_BLOCK* ecb, TWebResponse& response) {
  ecb->SetStatus(ecb->ConnID, static_cast<uint32_t>(response.StatusCode()));
  ecb->AddHeader(ecb->ConnID, "Content-Type", response.ContentType().c_str());
  ecb->AddHeader(ecb->ConnID, "X-Content-Type-Options", "nosniff");
  bool cacheControl = false;
  for (const auto& [name, value] : response.Headers()) {
    if (strcasecmp(name.c_str(), "Cache-Control") == 0) cacheControl = true;
    ecb->AddHeader(ecb->ConnID, name.c_str(), value.c_str());
  }
  // The default is added only after all headers have been seen, so a file answer keeps the caching
  // header it set itself.
  if (!cacheControl) ecb->AddHeader(ecb->ConnID, "Cache-Control", "no-store");
  // Once released, the descriptor is no longer closed by the response's destructor. FileSize()
  // still holds the length after the release.
  const int fd = response.ReleaseFile();
  if (fd >= 0) {
    ecb->TransmitFile(ecb->ConnID, fd, response.FileSize());
  } else {
    WriteAll(ecb, response.Content());
  }
}

void AnswerUnavailable(EXTENSION_CONTROL_BLOCK* ecb) {
  static const char kText[] = "Service Unavailable\n";
  ecb->SetStatus(ecb->ConnID, 503);
  ecb->AddHeader(ecb->ConnID, "Content-Type", "text/plain; charset=us-ascii");
  // The array's closing NUL is not part of the body: 21 bytes of storage, 20 sent.
  uint32_t size = sizeof kText - 1;
  ecb->WriteClient(ecb->ConnID, kText, &size, 0);
}

}  // namespace

void AppendStartupError(const std::string& message) {
  std::string directory;
  std::string fileName;
  try {
    LocateModule(directory, fileName);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s (and: %s)\n", message.c_str(), error.what());
    return;
  }
  // Only the last extension is replaced: "shop.dll" gives "shop.err", and a name without a dot
  // just gains ".err".
  const size_t dot = fileName.rfind('.');
  const std::string path =
      directory + (dot == std::string::npos ? fileName : fileName.substr(0, dot)) + ".err";
  std::string line = message;
  // Line breaks become spaces so that each message stays one line in the file.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  } else {
    std::fprintf(stderr, "cannot append to %s: %s\n", path.c_str(), std::strerror(errno));
  }
}

int IsapiGetExtensionVersion(HSE_VERSION_INFO* version) {
  try {
    const TWebServerControllerClass* controllerClass = RegisteredServerController();
    if (controllerClass == nullptr) throw Exception("No server controller class is registered");
    std::unique_ptr<TWebServerControllerBase> controller = controllerClass->Create();
    // OnCreate runs while the controller is still held here, before the server takes it over; if
    // it raises, the unique_ptr frees the controller and no server is made.
    if (controller->OnCreate) controller->OnCreate(*controller);
    auto server = std::make_shared<TWebServer>(std::move(controller), RegisteredMainForm());
    server->Run();
    version->dwExtensionVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "%s",
                  server->Controller().Description.c_str());
    // Published last, after Run has returned, so a request thread cannot pick up a server that is
    // still starting or failed to start.
    std::lock_guard lock(gServerMutex);
    gServer = std::move(server);
    return 1;
  } catch (const std::exception& error) {
    AppendStartupError(error.what());
    return 0;
  }
}

uint32_t IsapiHttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  std::shared_ptr<TWebServer> server = RunningServer();
  if (!server) {
    AnswerUnavailable(ecb);
    return HSE_STATUS_SUCCESS;
  }
  TWebRequestData data;
  data.Method = ecb->lpszMethod;
  data.RawPath = ecb->lpszPathInfo;
  data.QueryString = ecb->lpszQueryString;
  data.ContentType = ecb->lpszContentType;
  data.Content.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  data.RemoteAddr = ServerVariable(ecb, "REMOTE_ADDR");
  data.UserAgent = ServerVariable(ecb, "HTTP_USER_AGENT");
  for (const auto& [name, variable] :
       {std::pair{"Range", "HTTP_RANGE"}, std::pair{"If-Range", "HTTP_IF_RANGE"},
        std::pair{"If-None-Match", "HTTP_IF_NONE_MATCH"},
        std::pair{"If-Modified-Since", "HTTP_IF_MODIFIED_SINCE"}}) {
    std::string value = ServerVariable(ecb, variable);
    // An empty variable is left out, so the file server sees the header as absent.
    if (!value.empty()) data.Headers.emplace_back(name, std::move(value));
  }
  TWebServer* target = server.get();
  // The task holds a plain pointer, not a counted reference, so queued requests do not add to the
  // use_count that IsapiTerminateExtension waits on. It is mutable so that the request data can be
  // moved on into Serve.
  const bool posted = server->Post([target, ecb, data = std::move(data)]() mutable {
    uint32_t status = HSE_STATUS_SUCCESS;
    try {
      TWebResponse response(target->CharSet());
      target->Serve(std::move(data), response);
      WriteAnswer(ecb, response);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "request failed: %s\n", error.what());
      status = HSE_STATUS_ERROR;
    }
    // Reached after success and after a caught exception alike. It comes last because the control
    // block must not be used once the session is done.
    ecb->DoneWithSession(ecb->ConnID, status);
  });
  if (!posted) {
    AnswerUnavailable(ecb);
    return HSE_STATUS_SUCCESS;
  }
  // From a successful Post on, the control block belongs to the task, which may already have
  // finished, so nothing here touches it again.
  return HSE_STATUS_PENDING;
}

int IsapiTerminateExtension(uint32_t /*flags*/) {
  std::shared_ptr<TWebServer> server;
  {
    // Emptying gServer under the lock makes later requests get 503 and means no new references can
    // be taken, so the count below can only fall. Stop runs after the lock is released, so those
    // requests are not held up by it. A stop without a running server succeeds at once.
    std::lock_guard lock(gServerMutex);
    server.swap(gServer);
  }
  if (!server) return 1;
  server->Stop();
  // A host thread may still hold the server for a moment (it will find the pool stopped);
  // the controller is freed here, before the units finalise.
  while (server.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.reset();
  return 1;
}

}  // namespace kelvane
