#include "tray/shell/linux/bus_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambertide::tray::shell {

Error BusError(std::string_view what, int r, const sd_bus_error* e) {
  std::string text(what);
  text += ": ";
  if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) {
    text += e->message;
  } else {
    text += std::strerror(r < 0 ? -r : r);
  }
  return Error(text);
}

Result<std::shared_ptr<BusLoop>> BusLoop::Open() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Fail(BusError("session bus", r));
  return Wrap(bus);
}

Result<std::shared_ptr<BusLoop>> BusLoop::OpenAddress(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return Fail(BusError("bus " + address, r));
  }
  return Wrap(bus);
}

Result<std::shared_ptr<BusLoop>> BusLoop::Wrap(sd_bus* bus) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    sd_bus_flush_close_unref(bus);
    return Fail(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::shared_ptr<BusLoop>(new BusLoop(bus, wake));
}

BusLoop::BusLoop(sd_bus* bus, int wake_fd) : bus_(bus), wake_fd_(wake_fd) {
  thread_ = std::thread([this] { Loop(); });
}

BusLoop::~BusLoop() {
  Stop();
  sd_bus_flush_close_unref(bus_);
  ::close(wake_fd_);
}

void BusLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool BusLoop::alive() const {
  std::lock_guard lock(mu_);
  return !ended_ && !stop_;
}

bool BusLoop::Post(std::function<void(sd_bus*)> fn) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || stop_) return false;
    tasks_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

Status BusLoop::Run(std::function<Status(sd_bus*)> fn, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  if (!Post([fn = std::move(fn), done](sd_bus* bus) { done->set_value(fn(bus)); })) {
    return Fail("session bus: connection ended");
  }
  if (result.wait_for(timeout) != std::future_status::ready) return Fail("session bus: no answer in time");
  return result.get();
}

void BusLoop::Loop() {
  for (;;) {
    std::deque<std::function<void(sd_bus*)>> tasks;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(bus_);
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;  // the connection ended
    if (r > 0) continue;
    // Nothing to dispatch: wait for the bus or for new work.
    struct pollfd fds[2];
    fds[0].fd = sd_bus_get_fd(bus_);
    int events = sd_bus_get_events(bus_);
    if (fds[0].fd < 0 || events < 0) break;
    fds[0].events = static_cast<short>(events);
    fds[0].revents = 0;
    fds[1] = {wake_fd_, POLLIN, 0};
    uint64_t until = 0;
    int timeout_ms = -1;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      struct timespec ts {};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
      timeout_ms = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
    }
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
  }
  std::deque<std::function<void(sd_bus*)>> dropped;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(tasks_);
  }
  // Work queued for an ended connection still runs, so that waiters get their answer (calls fail).
  for (auto& t : dropped) t(bus_);
}

}  // namespace ambertide::tray::shell
