/*
 * Tests the download manager against a loopback HTTP server. Most tests build a manager through
 * MakeManager, publish version files or packages signed with one of keys_, and request a file by
 * family number (1 is served from the zandor paths, 2 from the tamrock ones). They then check the
 * returned code, the path handed out, the requests the server saw and what stays in the download
 * folder. The log callback collects "level text" lines in lines_ under a mutex, because one test
 * downloads from several threads. adjust_ lets a test change the configuration before the manager
 * is built.
 */
#include "middleware/download_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/download/codes.h"
#include "common/file_util.h"
#include "middleware/registry.h"
#include "middleware/test_support.h"
#include "pkgtool/package.h"
#include "platform/settings_store.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace corvkest::middleware {
namespace {

namespace fs = std::filesystem;
using download::Bytes;
using pkgtool::ZipEntry;

const char kRoomVersions[] = "/corvalen/vc/fw/zandor/latest/any/versions.bin";
const char kCameraPackage[] = "/corvalen/vc/fw/tamrock/latest/any/firmware.bin";

class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be running before any test publishes into its root or asks for its base URL.
    ASSERT_TRUE(server_.Start());
    for (auto& key : keys_) {
      // Three fresh keys per test. The ASSERT inside the loop ends SetUp at the first key that
      // fails to generate.
      key = pkgtool::GenerateSigningKey(512);
      ASSERT_TRUE(key);
    }
  }
  // Undoes the frozen wall clock that SimultaneousDownloadsGetNamesOfTheirOwn installs, so it
  // cannot reach later tests.
  void TearDown() override { common::SetWallClockForTesting(nullptr); }

  // A manager that trusts keys_[0] and keys_[1] and finds the server through its setting.
  std::unique_ptr<DownloadManager> MakeManager(bool withKeys = true) {
    DownloadConfig config;
    config.defaultServerUrl = "http://127.0.0.1:9";  // never used while the setting is present
    config.serverUrl = [this] { return server_.BaseUrl(); };
    if (withKeys) {
      config.signingKeys = {pkgtool::PublicModulusHex(keys_[0].get()),
                            pkgtool::PublicModulusHex(keys_[1].get())};
    }
    config.downloadFolder = downloads_;
    // Both file sizes get a one-second low-speed window, so a transfer that stops moving fails
    // fast in these tests.
    config.smallFiles.lowSpeedSeconds = config.largeFiles.lowSpeedSeconds = 1;
    // Applied after the defaults above, so a test's adjust_ wins;
    // VersionFileAndItsSigEndWithinOneBound raises lowSpeedSeconds back to 60 this way.
    if (adjust_) adjust_(&config);
    return std::make_unique<DownloadManager>(config, [this](int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.push_back(std::to_string(level) + " " + text);
    });
  }

  void Publish(const std::string& family, EVP_PKEY* key, std::vector<ZipEntry> images = {}) {
    // Every family is published with the same versions_, so any fetched version file can be
    // compared with FormatVersionFile(versions_).
    pkgtool::FirmwareFamily files{family, versions_, std::move(images)};
    ASSERT_TRUE(pkgtool::WriteFirmwareFamily(key, server_.root(), files));
  }

  std::vector<std::string> DownloadFolderEntries() const {
    std::vector<std::string> names;
    // A folder the manager has not created yet counts as empty, so tests can assert emptiness
    // before any download.
    if (!fs::exists(downloads_)) return names;
    for (const auto& entry : fs::directory_iterator(downloads_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static std::string Read(const std::string& path) {
    std::string text;
    // The "<missing>" text makes a comparison fail visibly instead of matching an expected empty
    // string.
    return download::ReadWholeFile(path, &text) ? text : "<missing>";
  }

  corvkest::testing::LoopbackHttpServer server_;
  corvkest::testing::TempDir dir_;
  // Depends on dir_ being declared before downloads_, since members are initialised in declaration
  // order.
  const std::string downloads_ = dir_.Sub("CorvKest");
  pkgtool::SigningKey keys_[3];  // [2] is a key the manager does not trust
  const std::vector<std::pair<std::string, std::string>> versions_{
      {"Zandor_TableHub", "1.2.30"}, {"Zandor_System_Version", "2.0.1"}};
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  std::function<void(DownloadConfig*)> adjust_;  // changes the next manager's configuration
};

TEST_F(DownloadManagerTest, VersionFileVerifiesWithEitherKey) {
  auto manager = MakeManager();
  // Two families times two trusted keys make the four version files counted at the end.
  for (int kind : {1, 2}) {
    for (int index : {0, 1}) {
      Publish(kind == 1 ? "zandor" : "tamrock", keys_[index].get());
      std::string path;
      ASSERT_EQ(manager->RequestVersionFile(kind, &path), 0) << kind << " " << index;
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(downloads_));
      EXPECT_EQ(fs::path(path).filename().string().rfind("FirmwareDownload-", 0), 0u) << path;
      EXPECT_EQ(Read(path), pkgtool::FormatVersionFile(versions_));
    }
  }
  // The version file is requested before its ".sig".
  EXPECT_EQ(server_.Requests().front(), kRoomVersions);
  EXPECT_EQ(server_.Requests().at(1), std::string(kRoomVersions) + ".sig");
  // The four version files; each ".sig" went once it was checked.
  EXPECT_EQ(manager->Downloads().size(), 4u);
  EXPECT_EQ(DownloadFolderEntries().size(), 4u);
  // A run with no failures writes no log lines.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DownloadManagerTest, UnverifiedFilesGive70006AndLeaveNothing) {
  auto manager = MakeManager();
  const std::string folder = server_.root() + "/corvalen/vc/fw/zandor/latest/any/";
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Each case publishes afresh before spoiling, so no case depends on what the one before it left.
  const Case cases[] = {
      {"third key", [&] { Publish("zandor", keys_[2].get()); }},
      {"tampered file",
       [&] {
         Publish("zandor", keys_[0].get());
         pkgtool::WriteFile(folder + "versions.bin", std::string("Zandor_TableHub: 9_9_9\n"));
       }},
      {"signature with a trailing newline",
       [&] {
         Publish("zandor", keys_[0].get());
         std::string sig = Read(folder + "versions.bin.sig");
         pkgtool::WriteFile(folder + "versions.bin.sig", sig + "\n");
       }},
      {"truncated signature",
       [&] {
         Publish("zandor", keys_[0].get());
         std::string sig = Read(folder + "versions.bin.sig");
         pkgtool::WriteFile(folder + "versions.bin.sig", sig.substr(0, sig.size() / 2));
       }},
  };
  for (const Case& c : cases) {
    c.spoil();
    // The sentinel shows that a failed request leaves the out-parameter untouched.
    std::string path = "unchanged";
    EXPECT_EQ(manager->RequestVersionFile(1, &path), download::kSignatureInvalid) << c.what;
    EXPECT_EQ(path, "unchanged") << c.what;
    // Both the downloaded file and its ".sig" are gone after each refusal.
    EXPECT_TRUE(DownloadFolderEntries().empty()) << c.what;
  }
  EXPECT_TRUE(manager->Downloads().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DownloadManagerTest, NoKeySetFailsVerificationWithALogLine) {
  // With no keys configured, the manager logs one level-4 line for each of key slots 0 and 1.
  auto manager = MakeManager(/*withKeys=*/false);
  Publish("zandor", keys_[0].get());
  std::string path;
  EXPECT_EQ(manager->RequestVersionFile(1, &path), download::kSignatureInvalid);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "4 Signature key 0 is not set: no file can be verified with it",
                        "4 Signature key 1 is not set: no file can be verified with it"}));
}

TEST_F(DownloadManagerTest, ServerErrorsLeaveNoFiles) {
  auto manager = MakeManager();
  std::string path = "unchanged";
  // A missing file gives kFileNotFound. A 500 on the ".sig" below gives the broader
  // kDownloadFailed.
  EXPECT_EQ(manager->RequestVersionFile(1, &path), download::kFileNotFound);  // nothing published

  Publish("zandor", keys_[0].get());
  server_.AnswerStatus(std::string(kRoomVersions) + ".sig", 500);
  EXPECT_EQ(manager->RequestVersionFile(1, &path), download::kDownloadFailed);
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(DownloadFolderEntries().empty());
}

TEST_F(DownloadManagerTest, UnsupportedFamilyMakesNoRequest) {
  auto manager = MakeManager();
  // Any family other than 1 or 2 is refused by both calls before any request reaches the server,
  // as the check below the loop shows.
  for (int kind : {0, 3, 10, 255}) {
    std::string path = "unchanged";
    EXPECT_EQ(manager->RequestVersionFile(kind, &path), kUnsupportedConferenceDevice);
    EXPECT_EQ(manager->RequestFirmwareFile(kind, &path), kUnsupportedConferenceDevice);
    EXPECT_EQ(path, "unchanged");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DownloadManagerTest, PackageIsUnpackedAndOnlyWhatIsHandedOutStays) {
  auto manager = MakeManager();
  const Bytes video = pkgtool::MakeFirmwareImage(1, "3.4.5", "AIT842", 64);
  // The parents of "ble/v2/VIDEOBLE.bin" have no entries of their own in the archive, so unpacking
  // must create them itself.
  Publish("tamrock", keys_[1].get(),
          {{"images/", {}, ZipEntry::Kind::kFolder},
           {"images/VIDEO.bin", video, ZipEntry::Kind::kFile},
           {"ble/v2/VIDEOBLE.bin", Bytes(40, 7), ZipEntry::Kind::kFile}});
  std::string folder;
  ASSERT_EQ(manager->RequestFirmwareFile(2, &folder), 0);
  // A package request fetches the archive and its ".sig" and nothing else.
  EXPECT_EQ(server_.Requests(),
            (std::vector<std::string>{kCameraPackage, std::string(kCameraPackage) + ".sig"}));
  // The path ends in "-unzipped": the suffix starts 9 characters before the end, and 9 is that
  // suffix's length.
  EXPECT_EQ(folder.size() - folder.rfind("-unzipped"), 9u);
  Bytes got;
  ASSERT_TRUE(common::ReadBinaryFile(folder + "/images/VIDEO.bin", &got));
  EXPECT_EQ(got, video);
  EXPECT_TRUE(fs::is_regular_file(folder + "/ble/v2/VIDEOBLE.bin"));
  EXPECT_EQ(manager->Downloads().back(), folder);

  // Only what was handed out stays: the archive and both ".sig" files are gone.
  std::string versionFile;
  ASSERT_EQ(manager->RequestVersionFile(2, &versionFile), 0);
  // Downloads() keeps the order of hand-out, and the folder now holds exactly these two entries.
  EXPECT_EQ(manager->Downloads(), (std::vector<std::string>{folder, versionFile}));
  EXPECT_EQ(DownloadFolderEntries().size(), 2u);

  // Releasing deletes what it gave, and nothing it did not.
  const std::string foreign = dir_.Sub("foreign");
  ASSERT_TRUE(pkgtool::WriteFile(foreign, std::string("keep")));
  // Releasing a path the manager never handed out deletes nothing.
  manager->Release(foreign);
  manager->Release(versionFile);
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(manager->Downloads(), std::vector<std::string>{folder});
  EXPECT_EQ(DownloadFolderEntries().size(), 1u);
  // Cleanup removes what is still handed out, here the unpacked folder.
  manager->Cleanup();
  EXPECT_TRUE(DownloadFolderEntries().empty());
}

TEST_F(DownloadManagerTest, BadPackageGives70005) {
  auto manager = MakeManager();
  const std::string package = server_.root() + kCameraPackage;
  // The 100 bytes carry a valid signature, so verification passes and only unpacking fails, giving
  // kUnzipFailed.
  ASSERT_TRUE(pkgtool::WriteSignedFile(keys_[0].get(), package, Bytes(100, 'x')));
  std::string folder = "unchanged";
  EXPECT_EQ(manager->RequestFirmwareFile(2, &folder), download::kUnzipFailed);
  EXPECT_EQ(folder, "unchanged");
  ASSERT_EQ(lines_.size(), 1u);
  // The single level-4 line names the download file under the folder's own naming prefix.
  EXPECT_EQ(lines_[0].rfind("4 Error unzip file " + downloads_ + "/FirmwareDownload-", 0), 0u);
  EXPECT_TRUE(DownloadFolderEntries().empty());
}

// The ".sig" shares the bound of its file: a stalled ".sig" after a slow version file ends the
// request when the version file's bound ends, not one bound later.
TEST_F(DownloadManagerTest, VersionFileAndItsSigEndWithinOneBound) {
  // The 60-second low-speed window and 1-byte floor keep the low-speed rule out of the way, so
  // only the 3000 ms bound can end the request.
  adjust_ = [](DownloadConfig* config) {
    config->smallFiles.maxTimeMs = 3000;
    config->smallFiles.lowSpeedBytes = 1;
    config->smallFiles.lowSpeedSeconds = 60;
  };
  auto manager = MakeManager();
  // Sends 2000 bytes slowly enough to use about two of the three seconds.
  server_.Serve(kRoomVersions,
                {2000, corvkest::testing::LoopbackHttpServer::kTrueLength, -1, 1000});
  // The ".sig" never sends headers, so only the remaining share of the bound can end it.
  server_.Stall(std::string(kRoomVersions) + ".sig",
                corvkest::testing::LoopbackHttpServer::StallKind::kBeforeHeaders);
  const auto start = std::chrono::steady_clock::now();
  std::string path = "unchanged";
  EXPECT_EQ(manager->RequestVersionFile(1, &path), download::kDownloadFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  // The file takes two of the three seconds; one bound more would end at five.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(DownloadFolderEntries().empty());
}

// At start the service deletes what an earlier run left under its own names, and nothing else:
// a link under such a name goes, not what it points to.
TEST_F(DownloadManagerTest, LeftoversOfAnEarlierRunAreRemoved) {
  fs::create_directories(downloads_);
  const std::string outside = dir_.Sub("outside");
  ASSERT_TRUE(pkgtool::WriteFile(outside + "/kept.bin", std::string("keep")));
  // The service's names are "FirmwareDownload-" followed by digits, with or without "-unzipped";
  // these two and the two links below must go.
  ASSERT_TRUE(pkgtool::WriteFile(downloads_ + "/FirmwareDownload-1700000000001", std::string("x")));
  ASSERT_TRUE(pkgtool::WriteFile(downloads_ + "/FirmwareDownload-1700000000002-unzipped/a/b.bin",
                                 std::string("x")));
  fs::create_symlink(outside + "/kept.bin", downloads_ + "/FirmwareDownload-1700000000003");
  fs::create_symlink(outside, downloads_ + "/FirmwareDownload-1700000000004-unzipped");
  // Near misses of the service's names: no digits, non-digits, an extra suffix, lower case, and a
  // leading character. Every one of them must survive.
  const std::vector<std::string> others = {"CorvKest-Core-Service.log",
                                           "FirmwareDownload-",
                                           "FirmwareDownload-12x",
                                           "FirmwareDownload--unzipped",
                                           "FirmwareDownload-5-unzipped.old",
                                           "firmwaredownload-6",
                                           "xFirmwareDownload-7"};
  for (const std::string& name : others) {
    ASSERT_TRUE(pkgtool::WriteFile(downloads_ + "/" + name, std::string("mine")));
  }
  // A fresh manager's RemoveLeftovers does the cleanup that a service start runs.
  MakeManager()->RemoveLeftovers();
  std::vector<std::string> left = DownloadFolderEntries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = others;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // The link to the outside folder was removed without deleting what it pointed to.
  EXPECT_EQ(Read(outside + "/kept.bin"), "keep");
}

TEST_F(DownloadManagerTest, SimultaneousDownloadsGetNamesOfTheirOwn) {
  // Every download sees the same millisecond.
  const auto frozen = std::chrono::system_clock::now();
  // With every download seeing the same millisecond, names drawn from the clock alone would
  // collide; the four threads must still get four distinct paths.
  common::SetWallClockForTesting([frozen] { return frozen; });
  auto manager = MakeManager();
  Publish("zandor", keys_[0].get());
  std::vector<std::string> paths(4);
  std::vector<int> codes(4, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { codes[i] = manager->RequestVersionFile(1, &paths[i]); });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(codes, std::vector<int>(4, 0));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 4u);
  EXPECT_EQ(DownloadFolderEntries().size(), 4u);
  for (const std::string& path : paths) {
    EXPECT_EQ(Read(path), pkgtool::FormatVersionFile(versions_));
  }
}

TEST_F(DownloadManagerTest, UnusableDownloadFolderFailsBeforeAnyRequest) {
  // The download folder's path is taken by a regular file, so creating a download file fails. It
  // fails before any HTTP request and with one log line.
  ASSERT_TRUE(pkgtool::WriteFile(downloads_, std::string("a file, not a folder")));
  auto manager = MakeManager();
  Publish("zandor", keys_[0].get());
  std::string path = "unchanged";
  EXPECT_EQ(manager->RequestVersionFile(1, &path), download::kDownloadFailed);
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(lines_, std::vector<std::string>{"4 Cannot create a download file in the folder \"" +
                                             downloads_ + "\""});
}

TEST_F(DownloadManagerTest, DefaultServerServesWhenTheSettingIsEmpty) {
  DownloadConfig config;
  config.defaultServerUrl = server_.BaseUrl();
  config.serverUrl = [] { return std::string(); };
  // Slot 0 is an empty string and slot 1 a real key, so a file signed with keys_[1] still
  // verifies.
  config.signingKeys = {"", pkgtool::PublicModulusHex(keys_[1].get())};
  config.downloadFolder = downloads_;
  // The manager accepts a null log callback.
  DownloadManager manager(config, nullptr);
  Publish("zandor", keys_[1].get());
  std::string path;
  EXPECT_EQ(manager.RequestVersionFile(1, &path), 0);
}

TEST_F(DownloadManagerTest, ServiceFormReadsItsSettings) {
  // Settings and the default download folder both land under this temporary machine root.
  middleware::testing::ScopedMachineRoot root;
  middleware::testing::LogCapture log;
  platform::SettingsKey key;
  ASSERT_TRUE(key.CreateOrOpen(kServiceKeyPath));
  ASSERT_TRUE(key.WriteString("server", server_.BaseUrl()));
  ASSERT_TRUE(key.WriteString("signing_key_1", pkgtool::PublicModulusHex(keys_[1].get())));

  // The default constructor takes the server and signing_key_1 from the settings under
  // kServiceKeyPath.
  DownloadManager manager;
  Publish("zandor", keys_[1].get());
  std::string path;
  ASSERT_EQ(manager.RequestVersionFile(1, &path), 0);
  // The download folder defaults to var/lib/corvkest/tmp/CorvKest under the machine root.
  EXPECT_EQ(fs::path(path).parent_path(), root.path() / "var/lib/corvkest/tmp/CorvKest");

  // Key 0 is not set (the build sets none): a file signed with it is refused, and said so.
  Publish("zandor", keys_[0].get());
  EXPECT_EQ(manager.RequestVersionFile(1, &path), download::kSignatureInvalid);
  EXPECT_TRUE(log.Contains("Signature key 0 is not set"));
  // Only unset slots are reported; slot 1 was written above.
  EXPECT_FALSE(log.Contains("Signature key 1"));
  manager.Cleanup();
  // Cleanup also removes the first version file, leaving the folder empty.
  EXPECT_TRUE(fs::is_empty(root.path() / "var/lib/corvkest/tmp/CorvKest"));
}

}  // namespace
}  // namespace corvkest::middleware
