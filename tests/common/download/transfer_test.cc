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

TEST_F(TransferTest, RefusesBadUrlsAndPaths) {
  EXPECT_EQ(TransferToFile("", local_, limits_), kInvalidUrl);
  EXPECT_EQ(TransferToFile(server_.BaseUrl() + "/files/a.bin", "", limits_), kInvalidPath);
  EXPECT_EQ(TransferToFile("file:///etc/hostname", local_, limits_), kDownloadFailed);
  EXPECT_EQ(TransferToFile(server_.BaseUrl() + "/files/a.bin", dir_.Sub("no/such/dir"), limits_),
            kDownloadFailed);

  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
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
  fs::create_symlink(victim, local_);
  EXPECT_EQ(Get("/files/a.bin"), kDownloadFailed);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(victim, &text));
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace corvkest::download
