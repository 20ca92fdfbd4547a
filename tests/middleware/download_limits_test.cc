// The device manager program under a hostile update server: every download ends within its
// bounds, the service's memory stays flat whatever the size of a file, and the download folder
// keeps nothing of an update once it has ended, nor of a killed run once the service starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "middleware/download_manager.h"
#include "middleware/proxy_peer.h"
#include "middleware/registry.h"
#include "middleware/update_server.h"
#include "platform/settings_store.h"
#include "proxy/child_process.h"
#include "support/camera_family.h"
#include "support/memory.h"
#include "support/temp_dir.h"

namespace corvkest::middleware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvkest::testing::LoopbackHttpServer;
using proxy::testing::ChildProcess;
using testing::CorvKestMessage;
using testing::MakeRequest;
using testing::ProxyPeer;

constexpr char kProgram[] = CORVKEST_MIDDLEWARE_PROGRAM;
constexpr char kUsbSim[] = CORVKEST_USBSIM_PROGRAM;
constexpr char kCameraVersions[] = "/corvalen/vc/fw/tamrock/latest/any/versions.bin";
constexpr char kCameraPackage[] = "/corvalen/vc/fw/tamrock/latest/any/firmware.bin";
// The programs run at 20 times their pace, which leaves the version file its shortest bound.
constexpr char kTimeScale[] = "20";
constexpr std::chrono::milliseconds kVersionFileBound = kMinScaledTime;
// What a loaded machine may add to a bound.
constexpr std::chrono::milliseconds kSlack = 4s;

std::uint32_t FirstErrorCode(const google::protobuf::RepeatedPtrField<corv::proto::Error>& errors) {
  return errors.empty() ? 0 : errors.Get(0).error_code();
}

bool IsUpdateEnd(const CorvKestMessage& m) {
  const auto& event = m.event().firmware_event();
  return event.has_firmware_update_error_event() || event.has_firmware_update_completed_event();
}

// A camera on the simulated bus, the device manager program serving it and the camera family's
// signed files on a loopback update server.
class DownloadLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("CORVKEST_TIME_SCALE", kTimeScale, 1), 0);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.PublishCameraFamily());
    usb_ = std::make_unique<ChildProcess>(
        kUsbSim, std::vector<std::string>{"serve", "--plug", "camera:CAM1"}, Root(),
        Root() + "/usbsim.out", Root() + "/usbsim.err");
    const std::string socket = Root() + "/run/corvkest/usbsim.sock";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket));
  }
  void TearDown() override {
    StopService();
    StopUsb();
    ::unsetenv("CORVKEST_TIME_SCALE");
  }
  void StopUsb() {
    if (!usb_) return;
    usb_->Signal(SIGTERM);
    EXPECT_EQ(usb_->Wait(10s), 0);
    usb_.reset();
  }

  std::string Root() const { return root_.path().string(); }
  std::string Folder() const { return Root() + "/var/lib/corvkest/tmp/CorvKest"; }

  void Launch() {
    service_ = std::make_unique<ChildProcess>(kProgram, std::vector<std::string>{}, Root(),
                                              Root() + "/stdout", Root() + "/stderr");
  }
  // Waits until the service lists the camera; the camera's uuid.
  std::string AwaitCamera() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
      const std::string guid = "all-" + std::to_string(n);
      peer_.Send(MakeRequest(guid, "ctx", [](corv::proto::Request* r) {
        r->mutable_product_request()->mutable_get_all_products_request();
      }));
      const auto answer = peer_.ResponseTo(guid, 1s);
      if (answer) {
        const auto& list = answer->response().product_response().get_all_products_response();
        if (list.products_size() > 0) return list.products(0).uuid();
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  std::string StartWithCamera() {
    Launch();
    return AwaitCamera();
  }
  void StopService() {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(30s), 0);
    service_.reset();
  }

  void OrderUpdate(const std::string& uuid, const std::string& guid) {
    peer_.Send(MakeRequest(guid, "ctx", [&](corv::proto::Request* r) {
      r->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(
          uuid);
    }));
  }
  // The update's error or completed event.
  std::optional<CorvKestMessage> AwaitUpdateEnd(std::chrono::milliseconds bound = 60s) {
    return peer_.WaitFor(IsUpdateEnd, bound);
  }
  static std::uint32_t ErrorOf(const CorvKestMessage& end) {
    return FirstErrorCode(end.event().firmware_event().firmware_update_error_event().errors());
  }

  // The entries of the download folder that carry the service's download names.
  std::vector<std::string> Downloads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(Folder(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("FirmwareDownload-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // The files of an update go when its end has been announced: just after.
  bool AwaitNoDownloads() const {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!Downloads().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  corvkest::testing::ScopedMachineRoot root_;
  testing::SignedUpdateServer server_;
  ProxyPeer peer_;
  std::unique_ptr<ChildProcess> usb_;
  std::unique_ptr<ChildProcess> service_;
};

// A version file that sends 20 of its 1,000 bytes and then nothing: the order that needs it is
// answered with the transfer's error once the version file's bound has passed, and a request
// that arrived meanwhile is answered right after.
TEST_F(DownloadLimitsTest, StalledVersionFileHoldsTheServiceNoLongerThanItsBound) {
  const std::string uuid = StartWithCamera();
  ASSERT_FALSE(uuid.empty());
  server_.http().Serve(kCameraVersions, {1000, LoopbackHttpServer::kTrueLength, 20});

  const auto start = std::chrono::steady_clock::now();
  OrderUpdate(uuid, "update");
  std::this_thread::sleep_for(kVersionFileBound / 4);
  peer_.Send(testing::GetConfigurationRequest("during"));
  const auto answer = peer_.ResponseTo("update", kVersionFileBound + 20s);
  const auto answered = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(FirstErrorCode(
                answer->response().firmware_response().update_firmware_by_id_response().errors()),
            70003u);
  EXPECT_GE(answered, kVersionFileBound);
  EXPECT_LT(answered, kVersionFileBound + kSlack);
  ASSERT_TRUE(peer_.ResponseTo("during", kSlack).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kVersionFileBound + kSlack);
  EXPECT_TRUE(Downloads().empty());
}

// A package of 1 GiB without a length streams through the service until the size cap ends it:
// its memory does not grow with the file, and nothing of it stays.
TEST_F(DownloadLimitsTest, GibibytePackageFailsInFlatMemoryAndLeavesNothing) {
  const std::string uuid = StartWithCamera();
  ASSERT_FALSE(uuid.empty());
  server_.http().Serve(kCameraPackage, {1LL << 30, LoopbackHttpServer::kNoLength});
  const pid_t pid = service_->pid();
  const long before = corvkest::testing::ResidentKb(pid, "VmRSS");
  if (!corvkest::testing::ResetPeakMemory(pid)) GTEST_SKIP() << "no peak memory reset here";

  OrderUpdate(uuid, "update");
  const auto end = AwaitUpdateEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(ErrorOf(*end), 70003u);
  const long peak = corvkest::testing::ResidentKb(pid, "VmHWM");
  EXPECT_LT(peak - before, 8 * 1024) << "kB above " << before << " kB";
  EXPECT_TRUE(AwaitNoDownloads());
}

// A signed package whose images sit beside 64 MiB of zeros packed into 64 kB: refused, and
// nothing of it stays.
TEST_F(DownloadLimitsTest, ZipBombIsRefusedAndLeavesNothing) {
  pkgtool::FirmwareFamily family = corvkest::testing::CameraTestFamily();
  family.images.push_back({"zeros.bin", pkgtool::Bytes(64 << 20, 0)});
  ASSERT_TRUE(server_.Publish(family));
  const std::string uuid = StartWithCamera();
  ASSERT_FALSE(uuid.empty());
  OrderUpdate(uuid, "update");
  const auto end = AwaitUpdateEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(ErrorOf(*end), 70005u);
  EXPECT_TRUE(AwaitNoDownloads());
}

// The download folder keeps nothing once the request or update that used a file has ended: the
// version file of a product's arrival or of a latest-firmware request once read, and the package,
// folder and version file of an update that failed on the device after its package was
// unpacked, of one that completed, and of an order refused as up to date.
TEST_F(DownloadLimitsTest, DownloadFolderKeepsNothingOfEndedRequestsAndUpdates) {
  pkgtool::FirmwareFamily family = corvkest::testing::CameraTestFamily();
  family.images.erase(family.images.begin());  // no video image
  ASSERT_TRUE(server_.Publish(family));
  const std::string uuid = StartWithCamera();
  ASSERT_FALSE(uuid.empty());
  EXPECT_TRUE(Downloads().empty());
  peer_.Send(MakeRequest("latest", "ctx", [&](corv::proto::Request* r) {
    r->mutable_firmware_request()
        ->mutable_get_latest_firmware_by_product_id_request()
        ->set_product_uuid(uuid);
  }));
  ASSERT_TRUE(peer_.ResponseTo("latest", 20s).has_value());
  EXPECT_TRUE(Downloads().empty());

  OrderUpdate(uuid, "failing");
  auto end = AwaitUpdateEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->event().firmware_event().has_firmware_update_error_event());
  EXPECT_NE(ErrorOf(*end), 0u);
  EXPECT_TRUE(AwaitNoDownloads());

  ASSERT_TRUE(server_.PublishCameraFamily());
  ASSERT_EQ(AwaitCamera(), uuid);  // listed again after its re-enumeration
  OrderUpdate(uuid, "completing");
  end = AwaitUpdateEnd(120s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->event().firmware_event().has_firmware_update_completed_event());
  EXPECT_TRUE(AwaitNoDownloads());

  ASSERT_EQ(AwaitCamera(), uuid);
  OrderUpdate(uuid, "up-to-date");
  const auto answer = peer_.ResponseTo("up-to-date", 20s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(FirstErrorCode(
                answer->response().firmware_response().update_firmware_by_id_response().errors()),
            10025u);
  EXPECT_TRUE(Downloads().empty());
}

// A service killed while it downloads a package leaves the package and its version file; the
// next start removes them and nothing else of the folder.
TEST_F(DownloadLimitsTest, StartAfterAKillRemovesTheLeftovers) {
  server_.http().Serve(kCameraPackage, {1 << 20, LoopbackHttpServer::kTrueLength, 100 * 1024});
  const std::string uuid = StartWithCamera();
  ASSERT_FALSE(uuid.empty());
  OrderUpdate(uuid, "update");
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> left;
  while ((left = Downloads()).size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(left.size(), 2u);  // the version file and the package
  service_->Signal(SIGKILL);
  EXPECT_EQ(service_->Wait(10s), 128 + SIGKILL);
  service_.reset();
  corvkest::testing::WriteFile(Folder() + "/notes.txt", "not the service's");

  StopUsb();  // no product, so that the new run downloads nothing itself
  Launch();
  ASSERT_TRUE(peer_.Connect(testing::GetConfigurationRequest(), 20s).has_value());
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(fs::exists(Folder() + "/notes.txt"));
  EXPECT_TRUE(fs::exists(Folder() + "/CorvKest-Core-Service.log"));
}

}  // namespace
}  // namespace corvkest::middleware
