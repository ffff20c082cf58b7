// The local API pipe over real named pipes: a round trip with the peer's ids, one owner per name, the access
// list the pipe carries, deadlines on both ends, the client's busy retry and closing a waiting listener.
#include "platform/local_ipc.h"

#include <windows.h>

#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <thread>

#include "platform/local_ipc_server.h"
#include "platform/testing/ipc_scenarios.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class WinLocalIpc : public testing::IpcTest {
 protected:
  void SetUp() override {
    name_ = "\\\\.\\pipe\\ambertide-test-" + std::to_string(std::random_device{}());
    IpcTest::SetUp();
  }

  // A listener on name_ with one client connected and accepted (all null when that failed).
  struct Connected {
    std::unique_ptr<IpcListener> ln;
    std::unique_ptr<IpcClientConn> client;
    std::unique_ptr<IpcConn> conn;
  };
  Connected Connect() {
    Connected out;
    auto ln = Listen(name_);
    EXPECT_TRUE(ln) << ln.error().text();
    if (!ln) return out;
    auto client = DialIpc(Ctx::Background(), name_);
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return out;
    out.conn = AcceptOne(**ln);
    if (!out.conn) return out;
    out.ln = std::move(*ln);
    out.client = std::move(*client);
    return out;
  }

  // Reads once on the connection's strand: the bytes, or the error's text.
  static std::string ServerRead(IpcConn& c, std::optional<IpcClock::time_point> deadline = std::nullopt) {
    auto task = [](IpcConn* c, std::optional<IpcClock::time_point> d) -> asio::awaitable<std::string> {
      if (d) c->SetDeadline(d);
      char buf[64];
      auto n = co_await c->ReadSome(buf);
      co_return n ? std::string(buf, *n) : n.error().text();
    };
    auto f = asio::co_spawn(c.executor(), task(&c, deadline), asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  static std::string ServerWrite(IpcConn& c, std::string data) {
    auto task = [](IpcConn* c, std::string d) -> asio::awaitable<std::string> {
      auto st = co_await c->Write(d);
      co_return st ? std::string("ok") : st.error().text();
    };
    auto f = asio::co_spawn(c.executor(), task(&c, std::move(data)), asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  static std::string ClientRead(IpcClientConn& c) {
    char buf[64];
    auto n = c.Read(buf);
    return n ? std::string(buf, *n) : n.error().text();
  }

  std::string name_;
};

TEST_F(WinLocalIpc, ARequestAndItsAnswerCrossThePipeAndThePeerIsKnown) {
  auto [ln, client, conn] = Connect();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ln->Name(), name_);

  IpcPeer peer = conn->Peer();
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(peer.uid, -1);
  EXPECT_EQ(peer.pid, static_cast<int64_t>(GetCurrentProcessId()));
  EXPECT_EQ(peer.session, static_cast<int64_t>(session));

  ASSERT_TRUE(client->Write("{\"op\":\"status\"}\n"));
  EXPECT_EQ(ServerRead(*conn), "{\"op\":\"status\"}\n");
  EXPECT_EQ(ServerWrite(*conn, "{\"ok\":true}\n"), "ok");
  EXPECT_EQ(ClientRead(*client), "{\"ok\":true}\n");

  // Either end closing is the end of the stream for the other.
  client.reset();
  EXPECT_EQ(ServerRead(*conn), "EOF");
  auto second = DialIpc(Ctx::Background(), name_);
  ASSERT_TRUE(second) << second.error().text();
  auto conn2 = AcceptOne(*ln);
  ASSERT_NE(conn2, nullptr);
  conn2->Close();
  EXPECT_EQ(ClientRead(**second), "EOF");
}

TEST_F(WinLocalIpc, ASecondListenerIsRefusedAndTheFirstKeepsServing) {
  auto first = Listen(name_);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Listen(name_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text().rfind("listen " + name_ + ": create pipe instance: ", 0), 0u)
      << second.error().text();

  auto client = DialIpc(Ctx::Background(), name_);
  ASSERT_TRUE(client) << client.error().text();
  auto conn = AcceptOne(**first);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE((*client)->Write("ping"));
  EXPECT_EQ(ServerRead(*conn), "ping");

  // Closing gives the name up once the connections it accepted have ended (each holds an instance).
  (*first)->Close();
  (*first)->Close();
  auto busy = Listen(name_);
  EXPECT_FALSE(busy);
  conn->Close();
  client->reset();
  auto again = Listen(name_);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(WinLocalIpc, ThePipeCarriesItsAccessList) {
  auto ln = Listen(name_);
  ASSERT_TRUE(ln) << ln.error().text();
  win::Handle h(CreateFileW(win::Wide(name_).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.valid()) << win::LastError("open").text();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetSecurityInfo(h.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  std::string sddl = win::Narrow(text);
  LocalFree(text);
  LocalFree(sd);
  // Windows stores the generic rights as the pipe's own (file) rights; Wine keeps them as given.
  EXPECT_THAT(sddl, ::testing::AnyOf("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;IU)",
                                     "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GWGR;;;IU)"));
}

TEST_F(WinLocalIpc, ADeadlineCancelsOnlyTheIOInProgress) {
  auto [ln, client, conn] = Connect();
  ASSERT_NE(conn, nullptr);
  auto f = asio::co_spawn(conn->executor(), testing::DeadlineThenLateRead(conn.get(), client.get()),
                          asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout;late");
}

TEST_F(WinLocalIpc, TheClientsDeadlineAndAbortEndARead) {
  auto [ln, client, conn] = Connect();
  ASSERT_NE(conn, nullptr);
  client->SetDeadline(IpcClock::now() + 20ms);
  char buf[4];
  auto n = client->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrIpcTimeout)) << n.error().text();

  // With no deadline, Abort from another thread ends the read, and every read after it.
  client->SetDeadline(std::nullopt);
  std::thread aborter([c = client.get()] {
    std::this_thread::sleep_for(50ms);
    c->Abort();
  });
  n = client->Read(buf);
  aborter.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrIpcEOF)) << n.error().text();
  EXPECT_FALSE(client->Read(buf));
}

TEST_F(WinLocalIpc, DialFailsAtOnceWithoutAServerAndRetriesWhileEveryInstanceIsBusy) {
  auto started = IpcClock::now();
  auto none = DialIpc(Ctx::Background(), name_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text().rfind("dial " + name_ + ": ", 0), 0u) << none.error().text();
  EXPECT_LT(IpcClock::now() - started, 2s);

  // A server of one instance, taken by a first client.
  win::Handle server(CreateNamedPipeW(win::Wide(name_).c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  auto first = DialIpc(Ctx::Background(), name_);
  ASSERT_TRUE(first) << first.error().text();
  auto busy = DialIpc(Ctx::WithTimeout(Ctx::Background(), 100ms), name_);
  ASSERT_FALSE(busy);

  // The instance frees while a dial waits: it gets through.
  std::thread freer([&] {
    std::this_thread::sleep_for(100ms);
    DisconnectNamedPipe(server.get());
    ConnectNamedPipe(server.get(), nullptr);
  });
  auto later = DialIpc(Ctx::WithTimeout(Ctx::Background(), 5s), name_);
  freer.join();
  EXPECT_TRUE(later) << later.error().text();

  // A cancelled context ends the wait with its error.
  Ctx cancelled = Ctx::WithCancel(Ctx::Background());
  cancelled.Cancel();
  auto gone = DialIpc(cancelled, name_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrCanceled));
}

TEST_F(WinLocalIpc, ClosingTheListenerEndsAWaitingAccept) {
  auto ln = Listen(name_);
  ASSERT_TRUE(ln);
  ExpectCloseEndsAccept(**ln);
  auto dial = DialIpc(Ctx::Background(), name_);
  EXPECT_FALSE(dial);
}

}  // namespace
}  // namespace ambertide::platform
