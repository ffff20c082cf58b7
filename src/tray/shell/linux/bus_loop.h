// One connection to the D-Bus session bus with a thread of its own that dispatches it. sd-bus is not
// thread-safe, so everything that touches the connection runs on that thread: Post queues work for it and
// Run waits for the result. The connection's end (the bus went away) stops the loop; later work is dropped.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace ambertide::tray::shell {

class BusLoop {
 public:
  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else the user's bus) and starts the thread.
  static Result<std::shared_ptr<BusLoop>> Open();
  // Connects to the bus at a D-Bus address ("unix:path=...").
  static Result<std::shared_ptr<BusLoop>> OpenAddress(const std::string& address);
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Runs fn on the loop thread; false when the loop has ended.
  bool Post(std::function<void(sd_bus*)> fn);

  // Runs fn on the loop thread and waits for its status (an error when the loop has ended or the wait
  // exceeds timeout).
  Status Run(std::function<Status(sd_bus*)> fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Whether the loop still runs.
  bool alive() const;
  // Stops the thread (called by the destructor).
  void Stop();

 private:
  BusLoop(sd_bus* bus, int wake_fd);
  static Result<std::shared_ptr<BusLoop>> Wrap(sd_bus* bus);
  void Loop();

  sd_bus* bus_;
  int wake_fd_;
  mutable std::mutex mu_;
  std::deque<std::function<void(sd_bus*)>> tasks_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// An sd-bus error code as an Error with its text.
Error BusError(std::string_view what, int r, const sd_bus_error* e = nullptr);

}  // namespace ambertide::tray::shell
