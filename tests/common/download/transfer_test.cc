/*
 * Tests TransferToFile against a loopback HTTP server that can redirect, answer an error status,
 * stall, trickle or misstate its length. Each test checks the result code and the local file. A
 * success leaves exactly the expected bytes, and every failure leaves no file, even where a stale
 * one existed before. The limit cases show that each TransferLimits bound on its own ends a
 * hostile transfer, long before the looser bounds would.
 */
#include "common/download/transfer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/download/codes.h"
#include "common/download/signature.h"
#include "common/file_util.h"
#include "pkgtool/package.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace corvkest::download {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(pkgtool::WriteFile(server_.root() + "/files/a.bin", content_));
    // A one-second low-speed window and a two-second connect timeout keep the stalled cases short;
    // the other limits keep their defaults.
    limits_.lowSpeedSeconds = 1;
    limits_.connectTimeoutMs = 2000;
  }

  int Get(const std::string& path) {
    return TransferToFile(server_.BaseUrl() + path, local_, limits_);
  }

  LoopbackHttpServer server_;
  testing::TempDir dir_;
  const std::string local_ = dir_.Sub("local");
  const Bytes content_ = Bytes(100000, 0x5a);
  TransferLimits limits_;
};

TEST_F(TransferTest, WritesTheFileAndFollowsRedirects) {
  server_.Redirect("/moved", "/files/a.bin");
  for (const char* path : {"/files/a.bin", "/moved"}) {
    Bytes got;
    ASSERT_EQ(Get(path), kOk) << path;
    ASSERT_TRUE(common::ReadBinaryFile(local_, &got));
    EXPECT_EQ(got, content_) << path;
  }
}

TEST_F(TransferTest, FailuresLeaveNoLocalFile) {
  server_.AnswerStatus("/error", 500);
  server_.Redirect("/to-missing", "/missing");
  server_.Redirect("/loop", "/loop");
  // A redirect to a file URL must fail rather than read the local disk, just as a redirect that
  // loops must.
  server_.Redirect("/to-file", "file:///etc/hostname");
  struct Case {
    const char* path;
    int code;
  };
  const Case cases[] = {
      {"/missing", kFileNotFound}, {"/to-missing", kFileNotFound}, {"/error", kDownloadFailed},
      {"/loop", kDownloadFailed},  {"/to-file", kDownloadFailed},
  };
  for (const Case& c : cases) {
    // A stale file is written before each case, so finding no file afterwards shows that the
    // failure removed it, not merely that nothing was written.
    pkgtool::WriteFile(local_, std::string("stale"));
    EXPECT_EQ(Get(c.path), c.code) << c.path;
    EXPECT_FALSE(fs::exists(local_)) << c.path;
  }
}

TEST_F(TransferTest, StalledServerFailsWithinTheBound) {
  server_.Stall("/stall-headers", LoopbackHttpServer::StallKind::kBeforeHeaders);
  server_.Stall("/stall-body", LoopbackHttpServer::StallKind::kInBody);
  for (const char* path : {"/stall-headers", "/stall-body"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(path), kDownloadFailed) << path;
    EXPECT_FALSE(fs::exists(local_)) << path;
    // Generous: the bound is one second of silence; only "never returns" is the fault here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << path;
  }
}

// A server that stalls, trickles, lies about its length or sends without end: each bound on its
// own ends the transfer as a broken one, with no file left.
TEST_F(TransferTest, EveryLimitEndsAHostileTransfer) {
  using Body = LoopbackHttpServer::Body;
  constexpr long long kGiB = 1LL << 30;
  constexpr long long kNone = LoopbackHttpServer::kNoLength;
  constexpr long long kTrue = LoopbackHttpServer::kTrueLength;
  // Every bound but the one a case sets lies a minute away.
  TransferLimits loose;
  loose.maxBytes = 64 * 1024;
  loose.maxTimeMs = 60000;
  loose.lowSpeedBytes = 1;
  loose.lowSpeedSeconds = 60;
  TransferLimits stall = loose;
  // The stall copy tightens only the low-speed bound, to 1024 bytes over one second; the time copy
  // below tightens only the total time, to two seconds.
  stall.lowSpeedBytes = 1024;
  stall.lowSpeedSeconds = 1;
  TransferLimits time = loose;
  time.maxTimeMs = 2000;
  struct Case {
    const char* what;
    Body body;
    TransferLimits limits;
  };
  const Case cases[] = {
      {"announces past the size cap", {kGiB}, loose},
      {"streams past the size cap unannounced", {kGiB, kNone}, loose},
      {"announces past the size cap, sends little", {kGiB, kGiB, 10}, loose},
      {"ends before its announced length", {20, 1000}, loose},
      {"stalls after 20 of 1000 bytes", {1000, kTrue, 20}, stall},
      {"trickles below the stall rate", {60000, kTrue, -1, 200}, stall},
      {"trickles past the time bound", {60000, kTrue, -1, 8000}, time},
  };
  for (const Case& c : cases) {
    server_.Serve("/hostile", c.body);
    limits_ = c.limits;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/hostile"), kDownloadFailed) << c.what;
    EXPECT_FALSE(fs::exists(local_)) << c.what;
    // Generous, yet well before the loose bounds: the case's own bound ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
  }
}

TEST_F(TransferTest, SlowButSteadyTransferWithinTheLimitsSucceeds) {
  using Body = LoopbackHttpServer::Body;
  // Under these limits 64 KiB is the largest body kept, and a rate of about 4 kB a second stays
  // above the floor of 1024 bytes a second.
  limits_.maxBytes = 64 * 1024;
  limits_.maxTimeMs = 10000;
  limits_.lowSpeedBytes = 1024;
  limits_.lowSpeedSeconds = 1;
  struct Case {
    const char* what;
    Body body;
    long long kept;
  };
  const Case cases[] = {
      {"4 kB a second for 1.5 s", {6000, LoopbackHttpServer::kTrueLength, -1, 4000}, 6000},
      {"exactly the size cap, unannounced", {64 * 1024, LoopbackHttpServer::kNoLength}, 64 * 1024},
      // Bytes past the announced length are no part of the answer.
      {"sends more than it announced", {1LL << 30, 1000}, 1000},
  };
  for (const Case& c : cases) {
    server_.Serve("/steady", c.body);
    ASSERT_EQ(Get("/steady"), kOk) << c.what;
    Bytes got;
    ASSERT_TRUE(common::ReadBinaryFile(local_, &got));
    // The kept size can differ from what was sent: when the server sends more than it announced,
    // only the announced 1000 bytes count.
    ASSERT_EQ(static_cast<long long>(got.size()), c.kept) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Each byte must match the server's pattern at its offset, so a shifted, repeated or dropped
      // chunk is caught, not just a wrong length.
      ASSERT_EQ(got[i], LoopbackHttpServer::PatternByte(static_cast<long long>(i))) << c.what;
    }
  }
}

TEST_F(TransferTest, RefusesBadUrlsAndPaths) {
  EXPECT_EQ(TransferToFile("", local_, limits_), kInvalidUrl);
  // An empty local path gets its own code, kInvalidPath, apart from the failed-download code.
  EXPECT_EQ(TransferToFile(server_.BaseUrl() + "/files/a.bin", "", limits_), kInvalidPath);
  EXPECT_EQ(TransferToFile("file:///etc/hostname", local_, limits_), kDownloadFailed);
  // A local path inside a missing folder fails as a download, not as an invalid path.
  EXPECT_EQ(TransferToFile(server_.BaseUrl() + "/files/a.bin", dir_.Sub("no/such/dir"), limits_),
            kDownloadFailed);

  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // The address has port 0, so the system picks a free port, which getsockname reads back. Closing
  // the socket then leaves that port with no listener.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  EXPECT_EQ(TransferToFile("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x",
                           local_, limits_),
            kDownloadFailed);
}

TEST_F(TransferTest, DoesNotWriteThroughALink) {
  const std::string victim = dir_.Sub("victim");
  ASSERT_TRUE(pkgtool::WriteFile(victim, std::string("keep")));
  // local_ is made a symbolic link to another file. The transfer must fail and leave that file's
  // content unchanged rather than write through the link.
  fs::create_symlink(victim, local_);
  EXPECT_EQ(Get("/files/a.bin"), kDownloadFailed);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(victim, &text));
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace corvkest::download
