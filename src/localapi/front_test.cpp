#include "localapi/front.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json_writer.h"
#include "localapi/client.h"
#include "localapi/protocol.h"
#include "localapi/testing/fake_backend.h"
#include "net/io.h"
#include "platform/local_ipc_server.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBackend;

TEST(Front, ForwardsEachCallToTheBackendStoredWhenItArrives) {
  auto setup = std::make_shared<FakeBackend>();
  setup->status.setup_required = true;
  auto agent = std::make_shared<FakeBackend>();
  agent->status.managed = true;
  auto front = std::make_shared<localAPI>(setup);

  EXPECT_TRUE(front->Status(Ctx::Background()).setup_required);
  EXPECT_TRUE(front->Resume(Ctx::Background()));
  front->Events(3);
  EXPECT_EQ(setup->Calls(), (std::vector<std::string>{"Status", "Resume", "Events"}));
  EXPECT_EQ(setup->last_after(), 3);

  front->Store(agent);
  EXPECT_TRUE(front->Status(Ctx::Background()).managed);
  agent->fail = RefusedError("locked");
  auto st = front->Pause(Ctx::Background(), PauseIn{.code = "1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(RefusedCode(st.error()), "locked");
  EXPECT_EQ(setup->Calls().size(), 3u);
  EXPECT_EQ(agent->Calls(), (std::vector<std::string>{"Status", "Pause"}));
}

TEST(Front, WithoutABackendEverythingIsUnavailable) {
  localAPI front;
  EXPECT_FALSE(front.Resume(Ctx::Background()));
  EXPECT_FALSE(front.HookCheck(Ctx::Background(), HookIn{}));
  EXPECT_EQ(front.Status(Ctx::Background()).version, "");
  EXPECT_TRUE(front.Events(-1).events.empty());
}

class FrontListen : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set(name_); }
  void TearDown() override {
    ctx_.Cancel();
    // Once the listener is closed the name is free again.
    for (int i = 0; i < 500 && fs::exists(name_); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
  }
  Logger Log() {
    return Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.append(line);
    });
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    return log_;
  }

  net::IoPool pool_{2};
  Ctx ctx_ = Ctx::WithCancel(Ctx::Background());
  TestDir tmp_;
  const std::string name_ = platform::testing::FreshIpcName(tmp_.path());
  platform::testing::ScopedEnv env_{"AMBERTIDE_AGENT_PIPE", std::nullopt};
  std::mutex mu_;
  std::string log_;
};

TEST_F(FrontListen, ListensOnceAndServesWhicheverBackendIsStored) {
  auto setup = std::make_shared<FakeBackend>();
  setup->status.setup_required = true;
  auto front = std::make_shared<localAPI>(setup);
  front->listen(ctx_, pool_.executor(), Log());
  EXPECT_NE(Lines().find(R"("msg":"local_api_listening","address":)" + json::QuoteString(name_)),
            std::string::npos)
      << Lines();

  Status s;
  ASSERT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}, &s));
  EXPECT_TRUE(s.setup_required);

  // After enrollment: the agent backend, same listener, no second listen.
  auto agent = std::make_shared<FakeBackend>();
  agent->status.managed = true;
  startLocalAPI(ctx_, *front, agent, pool_.executor(), Log());
  ASSERT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}, &s));
  EXPECT_TRUE(s.managed);
  EXPECT_FALSE(s.setup_required);
  std::string lines = Lines();
  EXPECT_EQ(lines.find("local_api_listening"), lines.rfind("local_api_listening"));

  // The end of the context closes the listener.
  ctx_.Cancel();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !Call(Ctx::Background(), name_, {.op = "status"});
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(fs::exists(name_));  // (the socket file, on Linux)
}

TEST_F(FrontListen, AFailedListenIsLoggedAndTheAgentRunsOn) {
  auto other = platform::ListenIpc(pool_.executor(), name_, Logger([](std::string_view) {}));
  ASSERT_TRUE(other);
  auto front = std::make_shared<localAPI>(std::make_shared<FakeBackend>());
  front->listen(ctx_, pool_.executor(), Log());
  std::string lines = Lines();
  // The platform's own words for a taken name follow; its tests check them.
  std::string quoted = json::QuoteString(name_);
  EXPECT_NE(lines.find(R"("level":"ERROR","msg":"local_api_listen","address":)" + quoted + R"(,"error":)" +
                       quoted.substr(0, 1) + "listen " + quoted.substr(1, quoted.size() - 2) + ": "),
            std::string::npos)
      << lines;
  (*other)->Close();
}

}  // namespace
}  // namespace ambertide::localapi
