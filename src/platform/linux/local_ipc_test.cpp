// The Linux stand-in of the local pipe over real sockets: where the socket lives and with which modes, one
// live owner per name, stale sockets, peer identity, deadlines and the client's busy retry.
#include "platform/local_ipc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/linux/local_ipc_path.h"
#include "platform/local_ipc_server.h"
#include "platform/machine_root.h"
#include "platform/testing/ipc_scenarios.h"

namespace ambertide::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A socket file whose server is gone: bound, then closed.
void MakeStaleSocket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

class LocalIpc : public testing::IpcTest {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "local-ipc-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    ::setenv("AMBERTIDE_MACHINE_ROOT", (tmp_ / "machine").c_str(), 1);
    IpcTest::SetUp();
  }
  void TearDown() override {
    IpcTest::TearDown();
    ::unsetenv("AMBERTIDE_MACHINE_ROOT");
    fs::remove_all(tmp_);
  }

  fs::path tmp_;
};

TEST_F(LocalIpc, PipeNamesMapToTheMachineRootAndAbsolutePathsToThemselves) {
  auto p = IpcSocketPath("\\\\.\\pipe\\ambertide-agent");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, tmp_ / "machine" / "pipes" / "ambertide-agent");
  EXPECT_TRUE(p->pipes_dir);
  p = IpcSocketPath("\\\\.\\PIPE\\x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path.filename(), "x");
  p = IpcSocketPath("/run/agent.sock");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "/run/agent.sock");
  EXPECT_FALSE(p->pipes_dir);
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "agent", "relative/agent.sock", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\.",
           "\\\\.\\pipe\\a/../../etc", "/tmp/", std::string_view("/a\0b", 4)}) {
    auto r = IpcSocketPath(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_NE(r.error().text().find("invalid pipe name"), std::string::npos);
    }
  }
}

TEST_F(LocalIpc, EveryUserMayConnectAndOnlyTheOwnerMayReplaceTheSocket) {
  fs::create_directories(tmp_ / "machine" / "pipes");
  fs::permissions(tmp_ / "machine" / "pipes", fs::perms::all);  // 0777: tightened by the listener
  auto ln = Listen("\\\\.\\pipe\\ambertide-agent");
  ASSERT_TRUE(ln) << ln.error().text();
  fs::path sock = tmp_ / "machine" / "pipes" / "ambertide-agent";
  EXPECT_EQ(ModeOf(tmp_ / "machine" / "pipes"), 0755u);
  EXPECT_EQ(ModeOf(sock), 0666u);
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(IpcMayConnect("anyone"));

  // Closing gives the name up.
  (*ln)->Close();
  EXPECT_FALSE(fs::exists(sock));
  (*ln)->Close();  // again: nothing
  auto again = Listen("\\\\.\\pipe\\ambertide-agent");
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(LocalIpc, ADirectoryOthersMayChangeIsRefusedUnlessSticky) {
  fs::path open_dir = tmp_ / "open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  auto ln = Listen((open_dir / "agent.sock").string());
  ASSERT_FALSE(ln);
  EXPECT_NE(ln.error().text().find("writable by other users"), std::string::npos) << ln.error().text();
  EXPECT_FALSE(fs::exists(open_dir / "agent.sock"));

  ::chmod(open_dir.c_str(), 01777);
  ln = Listen((open_dir / "agent.sock").string());
  EXPECT_TRUE(ln) << ln.error().text();
}

TEST_F(LocalIpc, ASecondListenerFailsAndTheFirstKeepsServing) {
  std::string name = (tmp_ / "agent.sock").string();
  auto first = Listen(name);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Listen(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen " + name + ": address already in use");

  auto client = DialIpc(Ctx::Background(), name);
  ASSERT_TRUE(client) << client.error().text();
  auto conn = AcceptOne(**first);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE((*client)->Write("ping"));
  auto read = [](IpcConn* c) -> asio::awaitable<std::string> {
    char buf[16];
    auto n = co_await c->ReadSome(buf);
    co_return n ? std::string(buf, *n) : n.error().text();
  };
  auto conn_ex = conn->executor();
  auto got = asio::co_spawn(conn_ex, read(conn.get()), asio::use_future);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "ping");
}

TEST_F(LocalIpc, ALiveServerFoundByConnectingIsNotReplaced) {
  // A server of another kind (no lock file of ours) that answers on the path.
  fs::path p = tmp_ / "other.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto ln = Listen(p.string());
  EXPECT_FALSE(ln);
  EXPECT_TRUE(fs::exists(p));
  ::close(fd);
}

TEST_F(LocalIpc, AStaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  fs::path p = tmp_ / "agent.sock";
  MakeStaleSocket(p);
  ASSERT_TRUE(fs::exists(p));
  auto ln = Listen(p.string());
  ASSERT_TRUE(ln) << ln.error().text();
  auto client = DialIpc(Ctx::Background(), p.string());
  EXPECT_TRUE(client) << client.error().text();

  fs::path file = tmp_ / "notes.txt";
  std::ofstream(file) << "keep";
  auto bad = Listen(file.string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not a socket"), std::string::npos);
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(LocalIpc, ThePeerIsIdentifiedByTheKernel) {
  std::string name = (tmp_ / "agent.sock").string();
  auto ln = Listen(name);
  ASSERT_TRUE(ln);
  auto client = DialIpc(Ctx::Background(), name);
  ASSERT_TRUE(client);
  auto conn = AcceptOne(**ln);
  ASSERT_NE(conn, nullptr);
  IpcPeer peer = conn->Peer();
  EXPECT_EQ(peer.uid, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(peer.pid, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(peer.session, static_cast<int64_t>(::getsid(0)));
}

TEST_F(LocalIpc, ADeadlineCancelsOnlyTheIOInProgress) {
  std::string name = (tmp_ / "agent.sock").string();
  auto ln = Listen(name);
  ASSERT_TRUE(ln);
  auto client = DialIpc(Ctx::Background(), name);
  ASSERT_TRUE(client);
  auto conn = AcceptOne(**ln);
  ASSERT_NE(conn, nullptr);

  auto f = asio::co_spawn(conn->executor(), testing::DeadlineThenLateRead(conn.get(), client->get()),
                          asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout;late");
}

TEST_F(LocalIpc, TheClientsDeadlineEndsARead) {
  std::string name = (tmp_ / "agent.sock").string();
  auto ln = Listen(name);
  ASSERT_TRUE(ln);
  auto client = DialIpc(Ctx::Background(), name);
  ASSERT_TRUE(client);
  (*client)->SetDeadline(IpcClock::now() + 20ms);
  char buf[4];
  auto n = (*client)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrIpcTimeout)) << n.error().text();
}

TEST_F(LocalIpc, DialWithoutServerFailsAtOnce) {
  auto c = DialIpc(Ctx::Background(), (tmp_ / "none.sock").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            "dial " + (tmp_ / "none.sock").string() + ": connect: no such file or directory");
  MakeStaleSocket(tmp_ / "stale.sock");
  c = DialIpc(Ctx::Background(), (tmp_ / "stale.sock").string());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("connection refused"), std::string::npos);
}

TEST_F(LocalIpc, DialRetriesWhileTheServersQueueIsFull) {
  // A server that does not accept, with a queue of one waiting connection.
  fs::path p = tmp_ / "busy.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<std::unique_ptr<IpcClientConn>> waiting;
  Ctx quick = Ctx::WithTimeout(Ctx::Background(), 50ms);
  for (int i = 0; i < 16; ++i) {
    auto c = DialIpc(quick, p.string());
    if (!c) {
      // Busy until the context's deadline ended the wait.
      EXPECT_TRUE(Is(c.error(), kErrDeadlineExceeded) || c.error().text().find("busy") != std::string::npos)
          << c.error().text();
      break;
    }
    waiting.push_back(std::move(*c));
  }
  ASSERT_LT(waiting.size(), 16u) << "the queue never filled";

  std::thread acceptor([fd] {
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 32; ++i) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
      if (c >= 0) ::close(c);
    }
  });
  auto c = DialIpc(Ctx::WithTimeout(Ctx::Background(), 5s), p.string());
  acceptor.join();
  EXPECT_TRUE(c) << c.error().text();
  ::close(fd);

  // A cancelled context ends the wait with its error.
  Ctx cancelled = Ctx::WithCancel(Ctx::Background());
  cancelled.Cancel();
  auto none = DialIpc(cancelled, p.string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrCanceled));
}

TEST_F(LocalIpc, AcceptAfterCloseReportsTheClosedListener) {
  std::string name = (tmp_ / "agent.sock").string();
  auto ln = Listen(name);
  ASSERT_TRUE(ln);
  ExpectCloseEndsAccept(**ln);
}

}  // namespace
}  // namespace ambertide::platform
