// The local API server's state, shared by its I/O half (server.cpp) and its answering half
// (server_answer.cpp). Private to this package.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "localapi/protocol.h"
#include "localapi/server.h"

namespace ambertide::localapi {

struct Server::Impl {
  Impl(std::shared_ptr<Backend> b, Logger l, ServerOptions o)
      : backend(std::move(b)), log(std::move(l)), opts(o) {}

  // The work of Server's methods of the same names.
  Response Respond(const Ctx& ctx, std::string_view line, const Peer& peer);
  Response Answer(const Ctx& ctx, const Request& req);
  bool Allow(std::string_view op);

  std::chrono::steady_clock::time_point Now() { return now ? now() : std::chrono::steady_clock::now(); }

  // Takes one of the large-request slots without waiting.
  bool TakeLarge() {
    std::lock_guard lock(mu);
    if (large >= kLargeSlots) return false;
    ++large;
    return true;
  }
  void ReleaseLarge() {
    std::lock_guard lock(mu);
    --large;
  }

  std::shared_ptr<Backend> backend;
  Logger log;
  ServerOptions opts;
  std::mutex mu;  // guards last, now and large
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;
  Clock now;
  int large = 0;
  std::atomic<size_t> active{0};
};

}  // namespace ambertide::localapi
