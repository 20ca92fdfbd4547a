/*
 * Drives the display hub's audio and BLE functions, AudioDevice and AudioBleDevice, through HID
 * reports against a simulated room system, once per host type in testing::SuiteHosts. The typed
 * fixture installs that host and a mutex-guarded sleeper that records waits. It builds a
 * RoomSystemModel on demand and hands back its display hub model for setting state and faults.
 * Records are built the way plug-and-play gives them, from the hub's collection paths. The cases
 * check the bytes each exchange carries, retry waits and codes, probe and full opens, concurrent
 * record copies, timed reads and unplugging.
 */
#include "devices/hid_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_device.h"
#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "sim/room_system_model.h"
#include "testing/usb_hosts.h"

// The HID transport and the display hub's two functions against the display hub model, each
// case in-process and through the usbsim daemon.
namespace corvkest {
namespace {

namespace usb = platform::usb;
using device::DeviceInfo;
using Bytes = std::vector<std::uint8_t>;
using Collections = sim::RoomSystemLayout::Collections;

template <typename T>
class HidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usb::SetHost(fixture_.host);
    // Waits may be recorded from reader threads as well as the test thread, hence the lock.
    SetSleeperForTesting([this](std::chrono::milliseconds ms) {
      std::lock_guard<std::mutex> lock(sleepsMutex_);
      sleeps_.push_back(static_cast<int>(ms.count()));
    });
  }
  void TearDown() override {
    // The model is destroyed first, while the fixture's bus and host still exist.
    model_.reset();
    SetSleeperForTesting(nullptr);
    usb::SetHost(nullptr);
  }

  sim::DisplayHubModel& PlugRoom(sim::RoomSystemOptions options = {}) {
    // Each call replaces any earlier model, so a loop can plug a fresh room with other options.
    model_ = std::make_unique<sim::RoomSystemModel>(*fixture_.bus, "RS01", options);
    EXPECT_TRUE(model_->Plug());
    return model_->displayHub();
  }
  // The interface path of the display hub's n-th HID collection (1 = the first).
  std::string CollectionPath(int n) const {
    const sim::NodeSpec hub = model_->PartSpec(sim::RoomPartId::DisplayHub, nullptr);
    // Taken from the display hub part's first child, whose n-th child holds the collection. at()
    // throws for a collection the layout lacks.
    return hub.children.at(0).children.at(static_cast<std::size_t>(n - 1)).interfaces.at(0).path;
  }
  // A display hub record as plug-and-play gives it: the path of one of its collections.
  DeviceInfo Record(int collection = 2) const {
    DeviceInfo info;
    info.vid = kCorvalenVendorId;
    // The product id follows the layout's aux flag, as plug-and-play would report it.
    info.pid = model_->options().layout.auxDisplayHub ? kMarloAuxProductId : kDisplayHubProductId;
    info.path = CollectionPath(collection);
    info.id = info.path;
    return info;
  }
  std::vector<int> TakeSleeps() {
    std::lock_guard<std::mutex> lock(sleepsMutex_);
    // Hands back the recorded waits and empties the list, so each check sees only waits since the
    // last call.
    return std::exchange(sleeps_, {});
  }

  T fixture_;
  std::unique_ptr<sim::RoomSystemModel> model_;  // before the bus goes
  std::mutex sleepsMutex_;
  std::vector<int> sleeps_;
};

using Hosts = testing::SuiteHosts;
TYPED_TEST_SUITE(HidDeviceTest, Hosts);

// The exact bytes each exchange carries, and what the device makes of them.
TYPED_TEST(HidDeviceTest, ExchangesCarryTheirBytes) {
  sim::RoomSystemOptions options;
  options.displayHub.version = "1.2.3";
  options.displayHub.bleVersion = "4.0.517";
  options.displayHub.bleAddress = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  options.displayHub.tableHubSerial = {0x0f, 0x01, 0x02, 0x03, 0x04, 0x05,
                                       0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
  options.displayHub.serial = "CKDH-0001-ABCDEF";
  options.displayHub.brandFlag = true;
  options.displayHub.productString = "Display \xff\xfe Hub";  // not UTF-8: passed on as it is
  this->PlugRoom(options);
  AudioDevice audio(this->Record());
  ASSERT_EQ(audio.Open(), 0);
  // The record names collection 2, yet once opened the device's path is collection 1's.
  EXPECT_EQ(audio.GetDeviceInfo().path, this->CollectionPath(1));  // the version collection

  // For 1.2.3 the reply after its id is 03 00 02 01. The last number fills two bytes, low first,
  // ahead of the middle and first numbers; the 1.9.65535 case further down needs those two bytes.
  Bytes request = {0x1B, 0x04, 0, 0, 0};
  ASSERT_EQ(audio.SetOutputReport(&request), 0);
  Bytes reply = {0x19, 0, 0, 0, 0};
  ASSERT_EQ(audio.GetInputReport(&reply), 0);
  EXPECT_EQ(reply, (Bytes{0x19, 0x03, 0x00, 0x02, 0x01}));
  std::string text;
  EXPECT_EQ(audio.GetVersion(&text), 0);
  EXPECT_EQ(text, "1.2.3");

  request.assign(128, 0);
  request[0] = 0x28, request[1] = 0x85, request[2] = 0x08, request[3] = 0x78;
  ASSERT_EQ(audio.SetOutputReport(&request), 0);
  reply.assign(128, 0);
  reply[0] = 0x29;
  ASSERT_EQ(audio.GetInputReport(&reply), 0);
  // From byte 3 the reply holds the count 6, then the address from 01 up to 06. GetBleAddress
  // prints it back as 06:05:04:03:02:01.
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 10), (Bytes{6, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(audio.GetBleAddress(&text), 0);
  EXPECT_EQ(text, "06:05:04:03:02:01");

  EXPECT_EQ(audio.GetSerialNumber(DeviceType::Audio, &text), 0);
  EXPECT_EQ(text, "CKDH-0001-ABCDEF");
  EXPECT_EQ(audio.GetSerialNumber(DeviceType::TableHub, &text), 0);
  EXPECT_EQ(text, "0f01:02030405:060708090a0b");  // reply bytes 18-23, then 12-17

  bool brand = false;
  EXPECT_EQ(audio.DetectPelmarinInfo(&brand), 0);
  EXPECT_TRUE(brand);
  EXPECT_EQ(audio.GetProductName(&text), 0);
  EXPECT_EQ(text, "Display \xff\xfe Hub");

  AudioBleDevice ble(this->Record());
  ASSERT_EQ(ble.Open(), 0);
  EXPECT_EQ(ble.GetVersion(&text), 0);
  EXPECT_EQ(text, "4.0.517");
  // Only the version is served by the BLE function here; the other calls return kNotImplemented
  // and leave brand false.
  EXPECT_EQ(ble.DetectPelmarinInfo(&brand), result::kNotImplemented);
  EXPECT_FALSE(brand);
  EXPECT_EQ(ble.GetBleAddress(&text), result::kNotImplemented);
  EXPECT_EQ(ble.ReadConfigurationData(nullptr), result::kNotImplemented);
  EXPECT_EQ(this->TakeSleeps(), (std::vector<int>{100, 100, 100}));  // one wait per 28 request
}

// Seven zero bytes pass and eight fail, for both serials. The display hub serials are 16
// characters each (9 + 7 and 8 + 8), and the 12-byte table hub rows hold 7 and 8 zeros.
TYPED_TEST(HidDeviceTest, SerialWithEightZeroBytesIsRefused) {
  struct Case {
    std::string serial;
    std::array<std::uint8_t, 12> tableHub;
    std::int32_t audioCode;
    std::int32_t tableHubCode;
  };
  const std::string sevenZeros = "ABCDEFGHI" + std::string(7, '\0');
  const Case cases[] = {
      {sevenZeros, {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"ABCDEFGH" + std::string(8, '\0'),
       {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0},
       result::kInvalidIoResultData,
       result::kInvalidIoResultData},
  };
  for (const Case& c : cases) {
    sim::RoomSystemOptions options;
    options.displayHub.serial = c.serial;
    options.displayHub.tableHubSerial = c.tableHub;
    this->PlugRoom(options);
    AudioDevice audio(this->Record());
    ASSERT_EQ(audio.Open(), 0);
    std::string text;
    EXPECT_EQ(audio.GetSerialNumber(DeviceType::Audio, &text), c.audioCode);
    if (c.audioCode == 0) {
      EXPECT_EQ(text, sevenZeros);  // zero bytes kept as characters
    }
    EXPECT_EQ(audio.GetSerialNumber(DeviceType::TableHub, &text), c.tableHubCode);
    audio.Close();
    // The model is dropped so the next PlugRoom starts a fresh room.
    this->model_.reset();
  }
}

TYPED_TEST(HidDeviceTest, ConfigurationRecordReadAndWrittenWholeAndKeptAcrossReplugs) {
  sim::DisplayHubModel& hub = this->PlugRoom();
  std::array<std::uint8_t, 24> stored{};
  for (std::size_t i = 0; i < stored.size(); ++i)
    stored[i] = static_cast<std::uint8_t>(i < 6 ? i + 1 : (i >= 8 && i <= 16 ? 0x40 + i : 0));
  hub.SetConfiguration(stored);
  AudioDevice audio(this->Record());
  ASSERT_EQ(audio.Open(), 0);
  device::Configuration read;
  ASSERT_EQ(audio.ReadConfigurationData(&read), 0);
  EXPECT_EQ(read.ToBytes(), stored);  // reply bytes 1-24

  device::Configuration written;
  written.micPods = 3;
  written.cameras = 1;
  written.lastUpdateTime = 1700000000;
  written.lastUpdateSucceeded = 1;
  ASSERT_EQ(audio.WriteConfigurationData(written), 0);  // request bytes 2-25
  EXPECT_EQ(hub.Configuration(), written.ToBytes());
  // The write records one 500 ms wait.
  EXPECT_EQ(this->TakeSleeps(), (std::vector<int>{500}));

  audio.Close();
  // The configuration lives in the model across unplug and replug, and the same AudioDevice object
  // reopens.
  ASSERT_TRUE(this->model_->Unplug());
  ASSERT_TRUE(this->model_->Plug());
  ASSERT_EQ(audio.Open(), 0);
  ASSERT_EQ(audio.ReadConfigurationData(&read), 0);
  EXPECT_EQ(read, written);
  // A null output is refused while open. After Close, both read and write give kDeviceNotOpen.
  EXPECT_EQ(audio.ReadConfigurationData(nullptr), result::kInvalidPointer);
  audio.Close();
  EXPECT_EQ(audio.ReadConfigurationData(&read), result::kDeviceNotOpen);
  EXPECT_EQ(audio.WriteConfigurationData(written), result::kDeviceNotOpen);
}

// Tries, their waits and their codes, with a hub whose replies never change (all zeros).
TYPED_TEST(HidDeviceTest, RetriesWaitAndGiveTheLastCode) {
  struct Case {
    const char* name;
    std::function<std::int32_t(AudioDevice&)> call;
    std::int32_t code;
    std::vector<int> sleeps;
  };
  std::string text;
  device::Configuration configuration;
  // The version case still succeeds, leaving "0.0.0" as checked at the end. The others end with
  // the last code after their listed waits.
  const Case cases[] = {
      {"version 0.0.0", [&](AudioDevice& d) { return d.GetVersion(&text); }, 0, {500, 500, 500}},
      {"BLE address length 0",
       [&](AudioDevice& d) { return d.GetBleAddress(&text); },
       result::kFailedToQueryBleAddress,
       {100, 50, 100, 50, 100, 50}},
      {"display hub serial all zero",
       [&](AudioDevice& d) { return d.GetSerialNumber(DeviceType::Audio, &text); },
       result::kInvalidIoResultData,
       {100, 50, 100, 50, 100, 50, 100, 50}},
      {"serial of another type",
       [&](AudioDevice& d) { return d.GetSerialNumber(DeviceType::Video, &text); },
       result::kNotSupported,
       {50, 50, 50, 50}},
      {"configuration reply fails",
       [&](AudioDevice& d) { return d.ReadConfigurationData(&configuration); },
       static_cast<std::int32_t>(usb::kErrorGenFailure),
       {500, 50, 500, 50, 500, 50}},
  };
  sim::DisplayHubModel& hub = this->PlugRoom();
  // Stale replies never change, and input report 0x81 is made to fail, which the configuration
  // case sees as kErrorGenFailure.
  hub.SetStale(true);
  hub.SetInputReportFails(0x81, true);
  AudioDevice audio(this->Record());
  ASSERT_EQ(audio.Open(), 0);
  for (const Case& c : cases) {
    // Drops waits left by Open or by the previous case.
    this->TakeSleeps();
    EXPECT_EQ(c.call(audio), c.code) << c.name;
    EXPECT_EQ(this->TakeSleeps(), c.sleeps) << c.name;
  }
  EXPECT_EQ(text, "0.0.0");
}

TYPED_TEST(HidDeviceTest, EveryLayoutFindsItsCollections) {
  struct Case {
    Collections collections;
    bool aux;
  };
  const Case cases[] = {{Collections::Three, false},
                        {Collections::Five, false},
                        {Collections::One, false},
                        {Collections::Three, true},
                        {Collections::Five, true}};
  for (const Case& c : cases) {
    // The trace joins layout and aux flag into one number, so a failure names its case.
    SCOPED_TRACE(static_cast<int>(c.collections) * 10 + (c.aux ? 1 : 0));
    sim::RoomSystemOptions options;
    options.layout.collections = c.collections;
    options.layout.auxDisplayHub = c.aux;
    this->PlugRoom(options);
    // The one-collection layout has no collection 2, so its record names collection 1.
    const int recordCollection = c.collections == Collections::One ? 1 : 2;
    AudioDevice audio(this->Record(recordCollection));
    EXPECT_EQ(audio.IsMarloAuxDevice(), c.aux);
    EXPECT_EQ(audio.GetDeviceInfo().path, this->CollectionPath(1));  // located while built
    ASSERT_EQ(audio.Open(), 0);
    std::string text;
    EXPECT_EQ(audio.GetVersion(&text), 0);
    EXPECT_EQ(text, "1.5.210");
    EXPECT_EQ(audio.GetBleAddress(&text), 0);
    EXPECT_EQ(text, "0c:f1:5a:20:7e:41");
    device::Configuration configuration;
    EXPECT_EQ(audio.ReadConfigurationData(&configuration), 0);
    Bytes info(513, 0);
    info[0] = 0x3E;
    EXPECT_EQ(audio.GetInputReport(&info), 0);
    // The info report is read whole at 513 bytes, and bytes 184 to 186 are compared with what the
    // model sends.
    EXPECT_EQ(Bytes(info.begin() + 184, info.begin() + 187), (Bytes{1, 5, 2}));
    AudioBleDevice ble(this->Record(recordCollection));
    ASSERT_EQ(ble.Open(), 0);
    EXPECT_EQ(ble.GetVersion(&text), 0);
    EXPECT_EQ(text, "2.3.7");
    audio.Close();
    ble.Close();
    this->model_.reset();
  }
}

TYPED_TEST(HidDeviceTest, ProbeDeviceOpensNothingUntilItsOpenAndThenChecks) {
  sim::DisplayHubModel& hub = this->PlugRoom();
  for (int collection : {1, 2}) {
    DeviceInfo record = this->Record(collection);
    // The probe marker makes the first Open a check only: it opens nothing, locates nothing and
    // clears the marker.
    record.probeMarker = device::kProbeMarker;
    AudioDevice probe(record);
    EXPECT_EQ(probe.GetDeviceInfo().path, record.path);  // nothing located while being built
    // Only the version collection passes the probe check.
    EXPECT_EQ(probe.Open(), collection == 1 ? 0 : result::kFailedToOpenDevice);
    EXPECT_FALSE(probe.isOpen());
    EXPECT_EQ(hub.OpenHandles(), 0);
    EXPECT_EQ(probe.GetDeviceInfo().probeMarker, 0u);
    EXPECT_EQ(probe.Open(), 0);  // now the full open
    EXPECT_TRUE(probe.isOpen());
    EXPECT_EQ(probe.GetDeviceInfo().path, this->CollectionPath(1));
    // Opening an already open device again returns 0.
    EXPECT_EQ(probe.Open(), 0);
    probe.Close();
    // Close releases every handle the full open took.
    EXPECT_EQ(hub.OpenHandles(), 0);
  }
}

// A product copies its devices' records on other threads (its lookups by id) while one of them
// is opened and writes where it found the device: each copy is whole.
TYPED_TEST(HidDeviceTest, RecordIsCopiedWholeWhileAnOpenLocatesTheDevice) {
  this->PlugRoom();
  for (int round = 0; round < 20; ++round) {
    DeviceInfo record = this->Record(2);
    record.probeMarker = device::kProbeMarker;
    // Longer than a string keeps in place, so that the open's write frees the old text.
    record.instanceId = "USB\\VID_FC6B&PID_0B44&MI_03\\7&1B2C3D4E&0&0003-AS-PLUG-AND-PLAY-GAVE-IT";
    AudioDevice device(record);
    std::atomic<bool> done{false};
    int torn = 0;
    DeviceInfo firstTorn;
    std::thread reader([&] {
      while (!done) {
        const DeviceInfo copy = device.GetDeviceInfo();
        // Record sets id equal to path, so a copy where they differ caught the open's write half
        // done. Only the first such copy is kept for the message.
        if (copy.id != copy.path && torn++ == 0) firstTorn = copy;
      }
    });
    // The probe of a collection other than the version one fails; the full open then locates
    // the version collection and writes its path.
    EXPECT_EQ(device.Open(), result::kFailedToOpenDevice);
    EXPECT_EQ(device.Open(), 0);
    device.Close();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "id " << firstTorn.id << " beside path " << firstTorn.path;
    EXPECT_EQ(device.GetDeviceInfo().path, this->CollectionPath(1));
    // The open stores the instance id in lower case.
    EXPECT_EQ(device.GetDeviceInfo().instanceId, ToLower(device.GetDeviceInfo().instanceId));
  }
}

TYPED_TEST(HidDeviceTest, VersionOutdatedAgainstATarget) {
  struct Case {
    std::string target;
    std::string current;
    bool open;
    std::int32_t code;
    bool outdated;
  };
  const Case cases[] = {
      {"", "1.2.3", false, 0, false},  // an empty target never makes a device outdated
      {"1.2.3", "1.2.3", false, result::kDeviceNotOpen, false},
      {"1.2.3", "1.2.3", true, 0, false},
      {"1.2.3", "1.2.2", true, 0, true},
      {"1.2.3", "1.3.0", true, 0, false},
      {"2.0.0", "1.9.65535", true, 0, true},
  };
  sim::DisplayHubModel& hub = this->PlugRoom();
  AudioDevice audio(this->Record());
  for (const Case& c : cases) {
    // The hub version is set before each row. Each row ends closed, so the row with open false
    // sees kDeviceNotOpen.
    ASSERT_TRUE(hub.SetVersion(c.current));
    if (c.open) {
      ASSERT_EQ(audio.Open(), 0);
    }
    // Starts opposite to the expected answer, so a call that left it untouched fails the check.
    bool outdated = !c.outdated;
    EXPECT_EQ(audio.IsVersionOutdated(c.target, &outdated), c.code) << c.target << c.current;
    if (c.code == 0) {
      EXPECT_EQ(outdated, c.outdated) << c.target << " " << c.current;
    }
    audio.Close();
  }
}

TYPED_TEST(HidDeviceTest, TimedReadReturnsOnlyAStateReportItReceived) {
  // Only the simulated host can deliver a report the collections do not declare.
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "a report of an undeclared id never arrives";
  sim::DisplayHubModel& hub = this->PlugRoom();
  AudioDevice audio(this->Record());
  Bytes buffer(256, 0);
  EXPECT_FALSE(audio.ReadInputReport(&buffer));  // nothing within 500 ms: no pause either
  EXPECT_TRUE(this->TakeSleeps().empty());
  // A null buffer is refused.
  EXPECT_FALSE(audio.ReadInputReport(nullptr));

  hub.SendState(2);  // the read left pending picks it up
  ASSERT_TRUE(audio.ReadInputReport(&buffer));
  EXPECT_EQ(buffer[0], 0x71);
  EXPECT_EQ(buffer[2], 2);
  // A received state report is followed by one 500 ms wait.
  EXPECT_EQ(this->TakeSleeps(), (std::vector<int>{500}));
  EXPECT_FALSE(audio.ReadInputReport(&buffer));  // the buffer still holds 0x71: not new

  Bytes other(64, 0);
  other[0] = 0x72;
  hub.SendInputReport(other);
  // A report with another id is copied into the buffer, but the read is still false.
  EXPECT_FALSE(audio.ReadInputReport(&buffer));
  EXPECT_EQ(buffer[0], 0x72);

  Bytes small(3, 0);
  hub.SendState(1);
  // A three-byte buffer gets 0x71, 0 and the state 1.
  ASSERT_TRUE(audio.ReadInputReport(&small));
  EXPECT_EQ(small, (Bytes{0x71, 0, 1}));

  // A failing read pauses and is false even with a state report left in the buffer.
  ASSERT_TRUE(this->model_->UnplugPart(sim::RoomPartId::DisplayHub));
  // Waits from the unplug are dropped so only the failing read's wait is compared.
  this->TakeSleeps();
  EXPECT_FALSE(audio.ReadInputReport(&small));
  EXPECT_EQ(this->TakeSleeps(), (std::vector<int>{500}));
}

TYPED_TEST(HidDeviceTest, StopInputReadsEndsTheReadAndAllowsANewOne) {
  sim::DisplayHubModel& hub = this->PlugRoom();
  AudioDevice audio(this->Record());
  ASSERT_EQ(audio.Open(), 0);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    Bytes buffer(256, 0);
    while (reading) {
      // The reader keeps issuing blocking reads. Each StopInputReads below ends the pending one,
      // and the loop starts another.
      audio.ReadInputReport(&buffer);
    }
  });
  for (int i = 0; i < 4; ++i) {
    hub.SendState(1);
    std::string text;
    EXPECT_EQ(audio.GetVersion(&text), 0);  // the collections serve this thread meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    audio.StopInputReads();
  }
  reading = false;
  reader.join();
  // Stopping with no read pending leaves the next read able to work.
  audio.StopInputReads();
  hub.SendState(2);
  Bytes buffer(256, 0);
  EXPECT_TRUE(audio.ReadInputReport(&buffer));  // reopened after the stop
  EXPECT_TRUE(audio.isOpen());                  // the collections were left alone
}

TYPED_TEST(HidDeviceTest, FaultsGiveTheirCodes) {
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "collections that fail to open are the bus's";
  struct Case {
    const char* command;
    std::int32_t open;
    std::function<std::int32_t(AudioDevice&)> call;
    std::int32_t code;
  };
  std::string text;
  device::Configuration configuration;
  // Reads the whole 513-byte report 0x3E.
  const auto info = [](AudioDevice& d) {
    Bytes report(513, 0);
    report[0] = 0x3E;
    return d.GetInputReport(&report);
  };
  // Each command is sent to the model's control channel. The first two make Open fail; the rest
  // let Open succeed and make the later call fail.
  const Case cases[] = {
      {"fault collection 1 on", result::kFailedToOpenDevice, nullptr, 0},
      {"fault productstring on", result::kFailedToGetProductName, nullptr, 0},
      {"fault collection 2 on", 0, info, result::kInvalidIoResultData},
      {"fault collection 3 on", 0,
       [&](AudioDevice& d) { return d.ReadConfigurationData(&configuration); },
       result::kInvalidIoResultData},
      {"fault input 0x19 on", 0, [&](AudioDevice& d) { return d.GetVersion(&text); },
       static_cast<std::int32_t>(usb::kErrorGenFailure)},
      {"fault input 0x3e on", 0, info, static_cast<std::int32_t>(usb::kErrorGenFailure)},
      {"fault silent on", 0, [&](AudioDevice& d) { return d.GetVersion(&text); },
       static_cast<std::int32_t>(usb::kErrorSemTimeout)},
  };
  sim::DisplayHubModel& hub = this->PlugRoom();
  for (const Case& c : cases) {
    AudioDevice audio(this->Record());
    EXPECT_EQ(hub.OpenHandles(), 0);  // being built opens and closes again
    std::string reply;
    ASSERT_TRUE(this->model_->Control(c.command, &reply)) << reply;
    EXPECT_EQ(audio.Open(), c.open) << c.command;
    EXPECT_EQ(audio.isOpen(), c.open == 0) << c.command;
    if (c.open != 0) {
      EXPECT_EQ(hub.OpenHandles(), 0) << c.command;  // a failed open keeps nothing open
    }
    if (c.call) {
      EXPECT_EQ(c.call(audio), c.code) << c.command;
    }
    // Clearing the faults lets the same object open at once.
    ASSERT_TRUE(this->model_->Control("fault clear", &reply));
    EXPECT_EQ(audio.Open(), 0) << c.command;  // a failed open left nothing in the way
  }
}

// A report to a collection that was not found is not sent and its operation succeeds.
TYPED_TEST(HidDeviceTest, ReportsToAMissingCollectionAreNotSent) {
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "collections that fail to open are the bus's";
  sim::RoomSystemOptions options;
  options.layout.collections = Collections::Five;
  sim::DisplayHubModel& hub = this->PlugRoom(options);
  hub.SetCollectionMissing(3, true);  // BLE replies
  hub.SetCollectionMissing(5, true);  // configuration
  AudioDevice audio(this->Record(1));
  ASSERT_EQ(audio.Open(), 0);
  std::string text;
  EXPECT_EQ(audio.GetBleAddress(&text), result::kFailedToQueryBleAddress);  // all-zero reply
  device::Configuration configuration;
  configuration.micPods = 4;
  EXPECT_EQ(audio.WriteConfigurationData(configuration), 0);
  // The write reports success, but byte 0 of the hub's configuration stays 0, so nothing reached
  // the hub.
  EXPECT_EQ(hub.Configuration()[0], 0);
}

TYPED_TEST(HidDeviceTest, UnpluggedDisplayHubFailsAndComesBackWithItsState) {
  sim::DisplayHubModel& hub = this->PlugRoom();
  AudioDevice audio(this->Record());
  ASSERT_EQ(audio.Open(), 0);
  device::Configuration configuration;
  configuration.displayHubs = 1;
  ASSERT_EQ(audio.WriteConfigurationData(configuration), 0);
  ASSERT_TRUE(this->model_->UnplugPart(sim::RoomPartId::DisplayHub));
  std::string text;
  // The transport's not-connected code comes back unchanged.
  EXPECT_EQ(audio.GetVersion(&text), static_cast<std::int32_t>(usb::kErrorDeviceNotConnected));
  audio.Close();
  // Reopening fails while the display hub is gone.
  EXPECT_EQ(audio.Open(), result::kFailedToOpenDevice);
  ASSERT_TRUE(this->model_->PlugPart(sim::RoomPartId::DisplayHub));
  ASSERT_EQ(audio.Open(), 0);
  device::Configuration read;
  ASSERT_EQ(audio.ReadConfigurationData(&read), 0);
  // The configuration written before the unplug is read back unchanged.
  EXPECT_EQ(read, configuration);
  EXPECT_EQ(hub.Configuration(), configuration.ToBytes());
}

// A display hub that carries every report in one collection and answers each input report
// shorter than asked.
class ShortReplies : public sim::Endpoint {
 public:
  // Only the HID function is offered, so the node has no USB function of its own.
  bool Offers(Function function) const override { return function == Function::Hid; }
  std::uint32_t HidProductString(std::string* utf8) override {
    *utf8 = "Short";
    return 0;
  }
  // All report ids sit in one collection, so every function locates its reports here.
  std::uint32_t HidCaps(std::vector<usb::ReportCap>* caps) override {
    using usb::ReportKind;
    *caps = {{ReportKind::Output, 0x1B}, {ReportKind::Input, 0x19}, {ReportKind::Input, 0x3E},
             {ReportKind::Input, 0x29},  {ReportKind::Input, 0x61}, {ReportKind::Output, 0x28},
             {ReportKind::Output, 0x60}, {ReportKind::Output, 0x80}, {ReportKind::Input, 0x81}};
    return 0;
  }
  std::uint32_t HidSetOutputReport(const Bytes&) override { return 0; }
  // Each input reply is cut to three bytes, the asked id then 1 and 2, whatever length was
  // requested.
  std::uint32_t HidGetInputReport(Bytes* report) override {
    report->assign({(*report)[0], 1, 2});
    return 0;
  }
};

TYPED_TEST(HidDeviceTest, ShortReplyGivesTheInvalidResultCode) {
  if (!TypeParam::kSimulatedHost) {
    GTEST_SKIP() << "a collection plugged without its USB function is the bus's own";
  }
  const std::string instanceId = "HID\\VID_FC6B&PID_0D21&MI_03&COL01\\9&1&0&0000";
  sim::NodeSpec node;
  node.instanceId = instanceId;
  // A single HID interface with a Windows-style path is plugged straight under the root hub. The
  // record's path and id are that path in lower case.
  node.interfaces.push_back({usb::kHidClass, usb::WindowsInterfacePath(instanceId, usb::kHidClass),
                             std::make_shared<ShortReplies>()});
  ASSERT_NE(this->fixture_.bus->Plug(this->fixture_.bus->RootHub(), node), 0u);
  DeviceInfo info;
  info.vid = kCorvalenVendorId;
  info.pid = kDisplayHubProductId;
  info.path = info.id = ToLower(node.interfaces[0].path);

  AudioDevice audio(info);
  ASSERT_EQ(audio.Open(), 0);
  AudioBleDevice ble(info);
  ASSERT_EQ(ble.Open(), 0);
  std::string text;
  bool brand = false;
  device::Configuration configuration;
  const std::vector<std::pair<const char*, std::function<std::int32_t()>>> reads = {
      {"version", [&] { return audio.GetVersion(&text); }},
      {"brand flag", [&] { return audio.DetectPelmarinInfo(&brand); }},
      {"BLE address", [&] { return audio.GetBleAddress(&text); }},
      {"display hub serial", [&] { return audio.GetSerialNumber(DeviceType::Audio, &text); }},
      {"table hub serial", [&] { return audio.GetSerialNumber(DeviceType::TableHub, &text); }},
      {"configuration", [&] { return audio.ReadConfigurationData(&configuration); }},
      {"BLE version", [&] { return ble.GetVersion(&text); }},
  };
  // Every read, on both devices, turns the three-byte reply into kInvalidIoResultData.
  for (const auto& [what, read] : reads)
    EXPECT_EQ(read(), result::kInvalidIoResultData) << what;
}

}  // namespace
}  // namespace corvkest
