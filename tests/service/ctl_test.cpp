#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/server.h"
#include "service/ctl.h"
#include "service/sandbox_root.h"

using namespace vesk;
using namespace std::chrono_literals;
using vesk::testing::SandboxRoot;

namespace {

class Listening : public ipc::Listener {
 public:
  explicit Listening(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
  }
  int fd() const override { return fd_; }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_), ::unlink(path_.c_str());
    fd_ = -1;
    return ok();
  }

 private:
  std::string path_;
  int fd_;
};

struct CtlRun {
  int status;
  std::string out, err;
};

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sb.paths.socketDir);
    env.paths = sb.paths;
    env.limit = 2s;
  }
  void serve() {
    engine = core::Engine::NewEngine({});
    ipc::Server::Config cfg;
    cfg.Engine = engine;
    cfg.AllowUnauthenticated = true;
    cfg.AppVer = "0.4.39";
    server = ipc::Server::New(cfg);
    listener = std::make_shared<Listening>(sb.paths.socketPath(::getuid()));
    thread = std::thread([this] { server->Serve(listener); });
  }
  void TearDown() override {
    if (server) server->Close();
    if (thread.joinable()) thread.join();
  }
  CtlRun ctl(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int st = service::ctl(args, env);
    std::fflush(stdout);
    std::fflush(stderr);
    CtlRun r{st, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    return r;
  }
  SandboxRoot sb;
  service::CtlEnv env;
  std::shared_ptr<core::Engine> engine;
  std::shared_ptr<ipc::Server> server;
  std::shared_ptr<Listening> listener;
  std::thread thread;
};

}  // namespace

TEST_F(Ctl, UsageAndUnreachableService) {
  auto r = ctl({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, 20), "vesk-service 0.4.39\n");
  EXPECT_EQ(ctl({"connect"}).status, 2);
  r = ctl({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("служба недоступна: ", 0), 0u) << r.err;
}

TEST_F(Ctl, StatusPrintsOnlyTheAnswer) {
  serve();
  auto r = ctl({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":true,\"state\":{\"revision\":0,\"status\":\"idle\",\"attempt\":0}}\n");
  r = ctl({"Status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"code\":\"unknown_command\""), std::string::npos);
}

TEST_F(Ctl, DisconnectWhenIdleEndsAtOnce) {
  serve();
  auto r = ctl({"disconnect"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"status\":\"idle\""), std::string::npos);
}

TEST_F(Ctl, MissingProfileIsRefusedBeforeAnythingIsSent) {
  serve();
  auto file = (sb.root / "sub.json").string();
  std::ofstream(file) << R"([{"remarks":"a","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"a.example.com","port":443}]}}]},
{"remarks":"b","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"b.example.com","port":443}]}}]},
{"remarks":"c","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"c.example.com","port":443}]}}]}])";
  auto r = ctl({"connect", file, "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "нет профиля 5\n");
  EXPECT_EQ(r.out, "");
  r = ctl({"connect", (sb.root / "missing.json").string()});
  EXPECT_EQ(r.status, 1);
}

TEST_F(Ctl, WatchPrintsStatesUntilTheDeadline) {
  serve();
  env.limit = 600ms;
  std::jthread publisher([this] {
    std::this_thread::sleep_for(100ms);
    engine->set(0, [](core::State& s) { s.Retry = 1; });
  });
  auto r = ctl({"watch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("канал закрыт: ", 0), 0u) << r.err;
  // The first event arrives before the answer and is printed too; the change after it as well.
  EXPECT_NE(r.out.find(" state {\"revision\":1,\"status\":\"idle\",\"attempt\":0,\"retry\":1}"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"id\":1,\"ok\":true"), std::string::npos);
}
