// What the local IPC tests of both platforms share, so that the Linux stand-in and the Windows pipe are held
// to the same behaviour: a fixture with an io_context running on a thread of its own, and scenarios run on a
// connected pair.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/local_ipc.h"
#include "platform/local_ipc_server.h"

namespace ambertide::platform::testing {

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  // Listens with a logger that drops its lines.
  Result<std::unique_ptr<IpcListener>> Listen(std::string_view name) {
    return ListenIpc(io_.get_executor(), name, Logger([](std::string_view) {}));
  }

  // Accepts one connection on the io_context (the test thread waits for it).
  std::unique_ptr<IpcConn> AcceptOne(IpcListener& ln) {
    auto task = [](IpcListener* l) -> boost::asio::awaitable<Result<std::unique_ptr<IpcConn>>> {
      co_return co_await l->Accept();
    };
    auto f = boost::asio::co_spawn(io_, task(&ln), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto c = f.get();
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }

  // Closing the listener while an Accept waits ends that Accept, and every later one, with the
  // listener-closed error.
  void ExpectCloseEndsAccept(IpcListener& ln) {
    auto task = [](IpcListener* l) -> boost::asio::awaitable<std::string> {
      auto c = co_await l->Accept();
      co_return c ? std::string("accepted") : c.error().text();
    };
    auto f = boost::asio::co_spawn(io_, task(&ln), boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let Accept start waiting
    ln.Close();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "localapi: listener closed");
    auto again = boost::asio::co_spawn(io_, task(&ln), boost::asio::use_future);
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get(), "localapi: listener closed");
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
};

// On the server end's strand: a read under a 50 ms deadline, with nothing sent, ends with the time-out; a
// read started after the deadline fired waits for the bytes the client then sends. Answers each read's
// outcome ("i/o timeout;late" when both behave).
inline boost::asio::awaitable<std::string> DeadlineThenLateRead(IpcConn* c, IpcClientConn* client) {
  std::string out;
  char buf[16];
  c->SetDeadline(IpcClock::now() + std::chrono::milliseconds(50));
  auto n = co_await c->ReadSome(buf);
  out += n ? "data;" : n.error().text() + ";";
  (void)client->Write("late");
  n = co_await c->ReadSome(buf);
  out += n ? std::string(buf, *n) : n.error().text();
  co_return out;
}

}  // namespace ambertide::platform::testing
