/*
 * Exercises ProtoManager, which classifies incoming CorvKestMessage bytes as request kinds and
 * builds responses and events into serialized bytes from device records, settings, host data and
 * update states. The fixture pins the wall clock, so every built header carries timestamp
 * 1700000000123. Responses copy user_context and guid from the request, while events carry only
 * the timestamp. Each Build call fills an output string and returns 0 on success. `Built` parses
 * the bytes back and `SameMessage` compares them with a hand-written text form. Device records
 * become products through FillProduct and MapDeviceType, and text that is not UTF-8 comes out with
 * replacement characters.
 */
#include "middleware/proto_manager.h"

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "middleware/error_table.h"
#include "test_support.h"

namespace corvkest::middleware {
namespace {

namespace pb = corv::proto;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// The fixture's wall clock in milliseconds. Truncated to int64 it gives 1700000000123, the
// timestamp every expected header holds.
constexpr double kNowMs = 1'700'000'000'123.0;

// Parses protobuf text format; a parse failure is reported with the text but still returns the
// partly filled message.
pb::CorvKestMessage FromText(const std::string& text) {
  pb::CorvKestMessage message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Parses wire bytes as a built message would arrive, so the tests check what a receiver actually
// gets.
pb::CorvKestMessage FromBytes(const std::string& bytes) {
  pb::CorvKestMessage message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

::testing::AssertionResult SameMessage(const pb::CorvKestMessage& want,
                                       const pb::CorvKestMessage& got) {
  // MessageDifferencer compares field by field, repeated fields in order, and its report plus the
  // full received message become the failure text.
  std::string diff;
  MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(want, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff << "\ngot:\n" << got.DebugString();
}

// A device entry with only the fields the mapping reads; the BLE address defaults to empty.
device::DeviceEntry Entry(DeviceType type, std::int32_t pid, std::string uuid, std::string name,
                          std::string version, std::string ble = "") {
  device::DeviceEntry entry;
  entry.type = type;
  entry.pid = pid;
  entry.uuid = std::move(uuid);
  entry.name = std::move(name);
  entry.firmwareVersion = std::move(version);
  entry.bleAddress = std::move(ble);
  return entry;
}

// A room system with entries of the types 8, 5, 7, 1, 2, 3, 4, 9, 9, 11, 12, 6.
device::SystemInfo RoomSystem(std::uint8_t hostConnection = 1) {
  // The host connection value picks which entry is marked as connected to the host: 1 marks the
  // Audio display hub and 0 the table hub, as the FillProduct cases show.
  device::SystemInfo info;
  info.kind = ConferenceDeviceType::Marlo;
  info.uuid = "\\\\?\\hid#vid_1a2b&pid_0001";
  info.serialNumber = "SN-0042";
  info.hostConnection = hostConnection;
  // The Audio entry's BLE address is 8 bytes with trailing NULs; the product shows it as property
  // 2 with the NULs gone. The AudioCodec entry has no device in kRoomProduct, and the speakers'
  // empty versions give information with no firmware_version.
  info.devices = {
      Entry(DeviceType::TableHub, 0x11, "th", "Table Hub", "1.0.8"),
      Entry(DeviceType::Audio, 0x12, "dh", "Display Hub", "2.1.0", std::string("a1b2c\0\0\0", 8)),
      Entry(DeviceType::AudioBle, 0x13, "dh-ble", "Display Hub BLE", "3.0.1"),
      Entry(DeviceType::Video, 0x14, "cam", "Camera", "4.2.0"),
      Entry(DeviceType::Eeprom, 0x14, "cam-ee", "EEPROM", "5.0.0"),
      Entry(DeviceType::VideoBle, 0x15, "cam-ble", "Camera BLE", "6.0.0"),
      Entry(DeviceType::Mcu, 0x16, "cam-mcu", "MCU", "7.0.0"),
      Entry(DeviceType::MicPod, 0, "pod1", "Mic Pod", "8.0.1"),
      Entry(DeviceType::MicPod, 0, "pod2", "Mic Pod", "8.0.2"),
      Entry(DeviceType::LeftSpeaker, 0, "spk", "Left Speaker", ""),
      Entry(DeviceType::RightSpeaker, 0, "spk", "Right Speaker", ""),
      Entry(DeviceType::AudioCodec, 0x12, "codec", "Codec", "9.9.9"),
  };
  return info;
}

// The room system above as a client must see it (written out by hand).
const char kRoomProduct[] = R"(
  uuid: "\\\\?\\hid#vid_1a2b&pid_0001" model: MARLO name: "Marlo" serial_number: "SN-0042"
  devices { uuid: "th" name: "Table Hub" form_factor: MARLO_TABLE_HUB
            information { type: SELF pid: 17 firmware_version: "1.0.8" } }
  devices { uuid: "dh" name: "Display Hub" form_factor: MARLO_TV_HUB is_connected_to_host: true
            properties { key: 2 value: "a1b2c" }
            information { type: AUDIO pid: 18 firmware_version: "2.1.0" }
            information { type: AUDIO_BLE pid: 19 firmware_version: "3.0.1" } }
  devices { uuid: "cam" name: "Camera" form_factor: MARLO_CAMERA
            information { type: VIDEO pid: 20 firmware_version: "4.2.0" }
            information { type: EEPROM pid: 20 firmware_version: "5.0.0" }
            information { type: VIDEO_BLE pid: 21 firmware_version: "6.0.0" }
            information { type: MCU pid: 22 firmware_version: "7.0.0" } }
  devices { uuid: "pod1" name: "Mic Pod" form_factor: MARLO_MIC_POD
            information { type: SELF firmware_version: "8.0.1" } }
  devices { uuid: "pod2" name: "Mic Pod" form_factor: MARLO_MIC_POD
            information { type: SELF firmware_version: "8.0.2" } }
  devices { uuid: "spk" name: "Left Speaker" form_factor: MARLO_SPEAKER
            properties { key: 1 value: "0" } information { type: SELF } }
  devices { uuid: "spk" name: "Right Speaker" form_factor: MARLO_SPEAKER
            properties { key: 1 value: "1" } information { type: SELF } }
)";

// Six count keys with the values of Counts(4, 1, 2, 1, 1, 1): key 23 holds mic pods (4), key 25
// speakers (2) and key 20 table hubs (1), as the readers test confirms.
const char kAllCounts[] = R"(
  { key: 23 value: 4 }, { key: 24 value: 1 }, { key: 25 value: 2 },
  { key: 22 value: 1 }, { key: 20 value: 1 }, { key: 21 value: 1 })";

// Builds a count set in a fixed argument order; `hubs` fills the splitters field and `tvHubs` the
// display hubs.
device::Configuration Counts(std::uint8_t pods, std::uint8_t hubs, std::uint8_t speakers,
                             std::uint8_t cameras, std::uint8_t tableHubs, std::uint8_t tvHubs) {
  device::Configuration config;
  config.micPods = pods;
  config.splitters = hubs;
  config.speakers = speakers;
  config.cameras = cameras;
  config.tableHubs = tableHubs;
  config.displayHubs = tvHubs;
  return config;
}

class ProtoManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every header timestamp comes from this pinned clock instead of real time, which keeps the
    // expected texts exact.
    common::SetWallClockForTesting([] {
      return std::chrono::system_clock::time_point(
          std::chrono::milliseconds(static_cast<std::int64_t>(kNowMs)));
    });
  }
  // Resets the clock override so later tests see real time.
  void TearDown() override { common::SetWallClockForTesting(nullptr); }

  // A request envelope with a header the response must echo.
  static pb::CorvKestMessage Request(const std::string& body) {
    // The request header carries status 7, which the expected response headers leave out: only
    // user_context and guid are copied.
    return FromText("header { user_context: \"ctx-\\303\\251\" guid: \"{GUID-1}\" status: 7 } " +
                    body);
  }
  // The header a response to Request(...) must carry: the pinned timestamp plus the echoed context
  // and guid.
  static std::string ResponseHeader() {
    return "header { timestamp: 1700000000123 user_context: \"ctx-\\303\\251\" guid: "
           "\"{GUID-1}\" } ";
  }
  // Events answer no request, so their header holds the timestamp alone.
  static std::string EventHeader() { return "header { timestamp: 1700000000123 } "; }

  // Builds with `build`, which must succeed, and returns the parsed envelope.
  static pb::CorvKestMessage Built(const std::function<int(std::string*)>& build) {
    // A non-zero return from the build fails the test but still parses whatever bytes were
    // written.
    std::string bytes;
    EXPECT_EQ(build(&bytes), 0);
    return FromBytes(bytes);
  }

  ProtoManager proto_;
};

// Every request variant maps to its own kind; a kill counts as a request with or without a header.
// Envelopes with no request, or with a request group that names no concrete request, are
// kRequestNone.
TEST_F(ProtoManagerTest, ParseRequestClassifiesEveryEnvelope) {
  struct Case {
    const char* text;
    RequestKind kind;
  };
  const Case cases[] = {
      {"request { product_request { get_all_products_request {} } }", kRequestGetAllProducts},
      {"request { product_request { get_product_by_id_request { product_uuid: \"p\" } } }",
       kRequestGetProductById},
      {"request { configuration_request { get_corv_kest_configuration_request {} } }",
       kRequestGetConfiguration},
      {"request { configuration_request { set_corv_kest_configuration_request {} } }",
       kRequestSetConfiguration},
      {"request { configuration_request { get_host_information_request {} } }",
       kRequestGetHostInformation},
      {"request { firmware_request { get_firmware_update_progress_request {} } }",
       kRequestGetFirmwareUpdateProgress},
      {"request { firmware_request { get_latest_firmware_by_product_id_request {} } }",
       kRequestGetLatestFirmwareByProductId},
      {"request { firmware_request { update_all_firmware_request {} } }",
       kRequestUpdateAllFirmware},
      {"request { firmware_request { update_firmware_by_id_request {} } }",
       kRequestUpdateFirmwareByProductId},
      {"request { product_request { get_product_configuration_request {} } }",
       kRequestGetProductConfiguration},
      {"request { product_request { set_product_configuration_request {} } }",
       kRequestSetProductConfiguration},
      {"request { product_request { clear_product_configuration_request {} } }",
       kRequestClearProductConfiguration},
      {"header { guid: \"g\" } kill {}", kRequestKill},
      {"kill {}", kRequestKill},
      // Not requests.
      {"header { guid: \"g\" }", kRequestNone},
      {"ack { response_guid: \"g\" }", kRequestNone},
      {"response { product_response {} }", kRequestNone},
      {"event { product_event {} }", kRequestNone},
      {"pong {}", kRequestNone},
      {"request {}", kRequestNone},
      {"request { firmware_request {} }", kRequestNone},
      {"request { product_request {} }", kRequestNone},
      {"request { configuration_request {} }", kRequestNone},
  };
  // Captures log lines so the test can tell silent refusals from logged parse failures.
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes;
    ASSERT_TRUE(FromText(c.text).SerializeToString(&bytes));
    // Skips a case whose envelope serializes to nothing, since parsing zero bytes is checked on
    // its own below.
    if (bytes.empty()) continue;  // an all-default envelope: covered by the empty input below
    pb::CorvKestMessage parsed;
    EXPECT_EQ(proto_.ParseRequest(bytes, &parsed), c.kind);
    // A successful parse leaves the full envelope in `parsed`, not only its kind.
    EXPECT_TRUE(SameMessage(FromText(c.text), parsed));
  }
  EXPECT_FALSE(log.Contains("Failed to parse"));

  pb::CorvKestMessage untouched = FromText("header { guid: \"keep\" }");
  // Empty input is no request, leaves the output message as it was, and logs no parse failure.
  EXPECT_EQ(proto_.ParseRequest("", &untouched), kRequestNone);
  EXPECT_EQ(untouched.header().guid(), "keep");
  EXPECT_FALSE(log.Contains("Failed to parse protobuf request."));

  // Garbage, and a request whose text field is not UTF-8: both refused.
  pb::CorvKestMessage bad =
      FromText("request { product_request { get_product_by_id_request {} } }");
  // Setting a non-UTF-8 uuid here produces bytes that parse as protobuf framing but carry invalid
  // text.
  bad.mutable_request()
      ->mutable_product_request()
      ->mutable_get_product_by_id_request()
      ->set_product_uuid("\xff\xfe");
  std::string badUtf8;
  // The partial serializer writes the message out, so the parser under test is what meets the
  // invalid text.
  bad.SerializePartialToString(&badUtf8);
  for (const std::string& bytes : {std::string("\xff\xff\xff\xff", 4), badUtf8}) {
    pb::CorvKestMessage parsed;
    EXPECT_EQ(proto_.ParseRequest(bytes, &parsed), kRequestNone);
  }
  // The two refused inputs log the parse failure line, unlike the empty input.
  EXPECT_TRUE(log.Contains("error - Failed to parse protobuf request.\n"));
}

TEST_F(ProtoManagerTest, ProductResponses) {
  const auto getAll = Request("request { product_request { get_all_products_request {} } }");
  auto got = Built([&](std::string* out) {
    // The map of product errors holds an unknown code 12345 under "aa" and 10006 under "zz". The
    // expected errors come in key order, "aa" then "zz", with 12345 turned into 99999 "Unknown
    // core error". The keys themselves do not appear.
    return proto_.BuildGetAllProductsResponse(getAll, {RoomSystem()}, out,
                                              {{"zz", 10006}, {"aa", 12345}});
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() + R"(response { product_response { get_all_products_response {
        errors { error_code: 99999 error_message: "Unknown core error" }
        errors { error_code: 10006 error_message: "Device not found" }
        products {)" +
               std::string(kRoomProduct) + "} } } }"),
      got));

  // Not found: an error and a present, empty product.
  got = Built([&](std::string* out) {
    // An empty record with error 10006 still produces a product field, empty but present.
    return proto_.BuildGetProductByIdResponse(Request(""), device::SystemInfo{}, 10006, out);
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() + R"(response { product_response { get_product_by_id_response {
        errors { error_code: 10006 error_message: "Device not found" } product {} } } })"),
      got));
  // Checked apart because an empty submessage and an absent one look alike in the text comparison.
  EXPECT_TRUE(got.response().product_response().get_product_by_id_response().has_product());

  got = Built([&](std::string* out) {
    // The first count set is the expected configuration and the second the actual one. The actual
    // counts are all zero, yet all six keys appear with no value.
    return proto_.BuildGetProductConfigurationResponse(
        Request(""), "p1", 0, Counts(4, 1, 2, 1, 1, 1), Counts(0, 0, 0, 0, 0, 0), out);
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() +
               "response { product_response { get_product_configuration_response { "
               "product_uuid: \"p1\" expected_device_count [" +
               std::string(kAllCounts) +
               "] actual_device_count [{ key: 23 }, { key: 24 }, { key: 25 }, { key: 22 }, "
               "{ key: 20 }, { key: 21 }] } } }"),
      got));
  // Zero counts are sent as entries, not dropped: exactly six actual entries.
  EXPECT_EQ(got.response()
                .product_response()
                .get_product_configuration_response()
                .actual_device_count()
                .size(),
            6u);

  // Set: every requested entry echoed, also keys outside the count table.
  const auto set = Request(
      "request { product_request { set_product_configuration_request { product_uuid: \"p1\" "
      "expected_device_count { key: 23 value: 300 } expected_device_count { key: 99 value: 1 } "
      "} } }");
  // The response echoes the request's counts as given, including value 300 and key 99, which is
  // not in the count table, along with the error.
  got = Built([&](std::string* out) {
    return proto_.BuildSetProductConfigurationResponse(set, "p1", 10023, out);
  });
  EXPECT_TRUE(
      SameMessage(FromText(ResponseHeader() +
                           R"(response { product_response { set_product_configuration_response {
        errors { error_code: 10023 error_message: "Device is updating." } product_uuid: "p1"
        expected_device_count { key: 23 value: 300 } expected_device_count { key: 99 value: 1 }
      } } })"),
                  got));

  got = Built([&](std::string* out) {
    // Code 0 adds no error entry; only the product uuid is answered.
    return proto_.BuildClearProductConfigurationResponse(Request(""), "p1", 0, out);
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() + "response { product_response { "
                                  "clear_product_configuration_response { product_uuid: \"p1\" "
                                  "} } }"),
      got));
}

TEST_F(ProtoManagerTest, ResponseHeaderCopiesTheRequestOrStaysEmpty) {
  const auto got = Built([&](std::string* out) {
    // A default request has no header fields to copy, so the response header holds just the
    // timestamp. The configuration field is still present, though empty.
    return proto_.BuildSetConfigurationResponse(pb::CorvKestMessage(), 0, out);
  });
  EXPECT_TRUE(SameMessage(
      FromText("header { timestamp: 1700000000123 } response { configuration_response { "
               "set_corv_kest_configuration_response { configuration {} } } }"),
      got));
}

TEST_F(ProtoManagerTest, ConfigurationAndHostResponses) {
  auto got = Built([&](std::string* out) {
    // An empty settings map gives a present, empty configuration and no errors.
    return proto_.BuildGetConfigurationResponse(Request(""), {}, 0, out);
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() + "response { configuration_response { "
                                  "get_corv_kest_configuration_response { configuration {} } } }"),
      got));

  // Setting texts come from the store: invalid UTF-8 becomes U+FFFD.
  got = Built([&](std::string* out) {
    // Setting names map to numbered keys: Analytics to 1, Name to 2, Eula to 3. "Other" has no key
    // and is dropped. An empty value is still sent, and Name's invalid byte comes out as U+FFFD.
    return proto_.BuildGetConfigurationResponse(
        Request(""), {{"Analytics", "1"}, {"Eula", ""}, {"Name", "Room\xff"}, {"Other", "x"}},
        60000, out);
  });
  EXPECT_TRUE(SameMessage(FromText(ResponseHeader() + R"(response { configuration_response {
        get_corv_kest_configuration_response {
          errors { error_code: 60000 error_message: "Error reading or saving settings" }
          configuration { configuration { key: 1 value: "1" } configuration { key: 3 value: "" }
                          configuration { key: 2 value: "Room\357\277\275" } } } } })"),
                          got));

  const auto set =
      Request(R"(request { configuration_request { set_corv_kest_configuration_request {
      configuration { configuration { key: 2 value: "Room" } configuration { key: 9 value: "x" } }
    } } })");
  // A set response echoes the requested configuration, including key 9, which the reader would
  // ignore, and reports error 60000.
  got = Built(
      [&](std::string* out) { return proto_.BuildSetConfigurationResponse(set, 60000, out); });
  EXPECT_TRUE(SameMessage(FromText(ResponseHeader() + R"(response { configuration_response {
        set_corv_kest_configuration_response {
          errors { error_code: 60000 error_message: "Error reading or saving settings" }
          configuration { configuration { key: 2 value: "Room" } configuration { key: 9 value: "x" } }
        } } })"),
                          got));

  HostInfo host;
  // Valid UTF-8 in the host name passes through byte for byte.
  host.hostName = "Salle-\xc3\xa9";
  host.manufacturer = "Acme";
  // The model field plays no part: hardware_model is the manufacturer and system family joined by
  // one space, "Acme RoomBox".
  host.model = "unused";
  host.systemFamily = "RoomBox";
  host.osCaption = "Debian GNU/Linux 12 (bookworm)";
  host.osVersion = "12";
  // A lone non-UTF-8 byte becomes one U+FFFD in the processor text.
  host.processorName = "CPU \xe9";  // Latin-1 from the host
  host.memory = "17.00 GB";
  // Only the resolution of each display is sent, in the given order; the display names are left
  // out.
  host.displays = {{"DP-1", "1920 x 1080", ""}, {"HDMI-A-1", "2560 x 1440", ""}};
  got = Built([&](std::string* out) {
    return proto_.BuildGetHostInformationResponse(Request(""), 0, host, out);
  });
  EXPECT_TRUE(
      SameMessage(FromText(ResponseHeader() +
                           R"pb(response {
                                  configuration_response {
                                    get_host_information_response {
                                      information {
                                        hardware_model: "Acme RoomBox"
                                        operating_system_name: "Debian GNU/Linux 12 (bookworm)"
                                        operating_system_version: "12"
                                        processor: "CPU \357\277\275"
                                        memory: "17.00 GB"
                                        host_name: "Salle-\303\251"
                                        displays { resolution: "1920 x 1080" }
                                        displays { resolution: "2560 x 1440" }
                                      }
                                    }
                                  }
                                })pb"),
                  got));
}

TEST_F(ProtoManagerTest, FirmwareResponses) {
  device::CompFirmwareUpdateState a;
  a.productUuid = "pa";
  a.deviceUuid = "da";
  a.packageVersion = "1.2.3";
  a.progress = 12.5;
  a.overallProgress = 40.25;
  a.remainingSeconds = 300;
  device::CompFirmwareUpdateState b;
  b.productUuid = "pb";
  // Updates are keyed by product uuid and come out in key order, "pa" before "pb". State b's unset
  // fields do not appear.
  auto got = Built([&](std::string* out) {
    return proto_.BuildGetFirmwareUpdateProgressResponse(Request(""), {{"pb", b}, {"pa", a}}, out);
  });
  EXPECT_TRUE(SameMessage(FromText(ResponseHeader() + R"(response { firmware_response {
        get_firmware_update_progress_response {
          updates { product_uuid: "pa" device_uuid: "da" firmware_package_version: "1.2.3"
                    current_progress: 12.5 overall_progress: 40.25 remaining_update_time: 300 }
          updates { product_uuid: "pb" } } } })"),
                          got));

  LatestFirmwareInfo latest;
  latest.kind = 1;
  latest.productUuid = "pa";
  latest.packageVersion = "2.0.0";
  latest.releaseDate = "20231001";
  latest.releaseNotesUrl = "https://notes.example.test/2.0.0";
  // Device versions come out in the order Video, Mcu, AudioCodec, TableHub, whatever order they
  // were given in. Each gets its form factor and information type as MapDeviceType would give
  // them; the table hub shows type SELF.
  latest.deviceVersions = {{DeviceType::Mcu, "m"},
                           {DeviceType::Video, "v"},
                           {DeviceType::AudioCodec, "c"},
                           {DeviceType::TableHub, "t"}};
  got = Built([&](std::string* out) {
    return proto_.BuildGetLatestFirmwareResponse(Request(""), 0, latest, out);
  });
  // The release date text "20231001" is sent as the number 20231001.
  EXPECT_TRUE(SameMessage(FromText(ResponseHeader() + R"(response { firmware_response {
        get_latest_firmware_by_product_id_response {
          product_uuid: "pa" latest_firmware_package_version: "2.0.0"
          latest_firmware_published_date: 20231001
          latest_firmware_release_notes_uri: "https://notes.example.test/2.0.0"
          latest_device_firmware_versions { device_form_factor: MARLO_CAMERA type: VIDEO latest_firmware_version: "v" }
          latest_device_firmware_versions { device_form_factor: MARLO_CAMERA type: MCU latest_firmware_version: "m" }
          latest_device_firmware_versions { device_form_factor: MARLO_TV_HUB type: AUDIO_CODEC latest_firmware_version: "c" }
          latest_device_firmware_versions { device_form_factor: MARLO_TABLE_HUB type: SELF latest_firmware_version: "t" }
        } } })"),
                          got));

  // A failure, a camera product (its MCU has no form factor) and a date that is no number.
  latest.kind = 2;
  // A date that is not a number leaves the published date unset, and an empty notes URL leaves the
  // uri unset.
  latest.releaseDate = "soon";
  latest.releaseNotesUrl.clear();
  latest.deviceVersions = {{DeviceType::Mcu, "m"}};
  got = Built([&](std::string* out) {
    return proto_.BuildGetLatestFirmwareResponse(Request(""), 20008, latest, out);
  });
  // With an error code the remaining fields are still filled. With kind 2 the MCU entry has no
  // form factor, matching MapDeviceType's camera case.
  EXPECT_TRUE(SameMessage(FromText(ResponseHeader() + R"(response { firmware_response {
        get_latest_firmware_by_product_id_response {
          errors { error_code: 20008 error_message: "Request version file callback not set" }
          product_uuid: "pa" latest_firmware_package_version: "2.0.0"
          latest_device_firmware_versions { type: MCU latest_firmware_version: "m" } } } })"),
                          got));

  // The uuid inside json_metadata is escaped as a JSON string.
  got = Built([&](std::string* out) {
    return proto_.BuildUpdateAllFirmwareResponse(Request(""), {{"q\"2\\", 10025}, {"p1", 10023}},
                                                 {{"p4", "4.0"}, {"p3", "3.0"}}, out);
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() + R"(response { firmware_response { update_all_firmware_response {
        errors { error_code: 10023 error_message: "Device is updating." json_metadata: "{\"product_uuid\" : \"p1\"}" }
        errors { error_code: 10025 error_message: "System is up to date." json_metadata: "{\"product_uuid\" : \"q\\\"2\\\\\"}" }
        updates { product_uuid: "p3" firmware_package_version: "3.0" }
        updates { product_uuid: "p4" firmware_package_version: "4.0" } } } })"),
      got));
  // Checks the raw metadata text once more, without the text-format escaping of the expected
  // message.
  EXPECT_EQ(
      got.response().firmware_response().update_all_firmware_response().errors(0).json_metadata(),
      "{\"product_uuid\" : \"p1\"}");

  got = Built([&](std::string* out) {
    // An empty version gives an update holding only the product uuid, next to the error.
    return proto_.BuildUpdateFirmwareByIdResponse(Request(""), 10006, "px", "", out);
  });
  EXPECT_TRUE(SameMessage(
      FromText(ResponseHeader() + R"(response { firmware_response { update_firmware_by_id_response {
        errors { error_code: 10006 error_message: "Device not found" }
        update { product_uuid: "px" } } } })"),
      got));
}

TEST_F(ProtoManagerTest, FillProductMapsDevicesAndComponents) {
  struct Case {
    const char* name;
    device::SystemInfo record;
    const char* want;
  };
  device::SystemInfo viaTableHub = RoomSystem(0);
  // Keeps only the table hub and the Audio entry, with host connection 0, so the table hub is
  // marked as connected to the host. Without the AudioBle entry the display hub has only AUDIO
  // information.
  viaTableHub.devices = {viaTableHub.devices[0], viaTableHub.devices[1]};
  device::SystemInfo camera;
  camera.kind = ConferenceDeviceType::MarloCamera;
  camera.uuid = "c";
  camera.devices = {Entry(DeviceType::Video, 7, "v", "Cam", "1", "")};
  // The AudioBle and Eeprom entries lack the Audio and Video entries they would attach to, and
  // type 42 has no mapping, so none yields a device. The Dunlet kind gets no model or name,
  // leaving only the uuid.
  device::SystemInfo orphans;  // components without their device, a kind without a model
  orphans.kind = ConferenceDeviceType::Dunlet;
  orphans.uuid = "o";
  orphans.devices = {Entry(DeviceType::AudioBle, 1, "b", "BLE", "1"),
                     Entry(DeviceType::Eeprom, 2, "e", "EE", "1"),
                     Entry(static_cast<DeviceType>(42), 3, "x", "X", "1")};
  // A camera product is named "Marlo Camera" and has no serial number; an empty record gives an
  // empty product.
  const Case cases[] = {
      {"room system", RoomSystem(), kRoomProduct},
      {"host on the table hub", viaTableHub,
       R"(uuid: "\\\\?\\hid#vid_1a2b&pid_0001" model: MARLO name: "Marlo" serial_number: "SN-0042"
          devices { uuid: "th" name: "Table Hub" form_factor: MARLO_TABLE_HUB is_connected_to_host: true
                    information { type: SELF pid: 17 firmware_version: "1.0.8" } }
          devices { uuid: "dh" name: "Display Hub" form_factor: MARLO_TV_HUB
                    properties { key: 2 value: "a1b2c" }
                    information { type: AUDIO pid: 18 firmware_version: "2.1.0" } })"},
      {"camera", camera,
       R"(uuid: "c" model: MARLO_CAMERA name: "Marlo Camera"
          devices { uuid: "v" name: "Cam" form_factor: MARLO_CAMERA
                    information { type: VIDEO pid: 7 firmware_version: "1" } })"},
      {"orphans", orphans, R"(uuid: "o")"},
      {"empty", device::SystemInfo{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Product want, got;
    ASSERT_TRUE(TextFormat::ParseFromString(c.want, &want));
    // FillProduct is static, so it needs no ProtoManager; it fills the product passed in.
    ProtoManager::FillProduct(c.record, &got);
    std::string diff;
    MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differencer.Compare(want, got)) << diff;
  }
  // A null product must be ignored without crashing.
  ProtoManager::FillProduct(RoomSystem(), nullptr);
}

TEST_F(ProtoManagerTest, InvalidUtf8FromADeviceStillGivesAParsableMessage) {
  device::SystemInfo record = RoomSystem();
  // Each lone invalid byte becomes one U+FFFD: "\xc3" without its follow-up byte and the stray
  // "\xff".
  record.devices[0].name = "Table \xc3 Hub \xff";
  record.devices[1].bleAddress = std::string("\xfe\xfe\0", 3);
  // An encoded surrogate is refused byte by byte, giving three U+FFFD, as the expected serial
  // number shows.
  record.serialNumber = "\xed\xa0\x80";  // an encoded surrogate
  std::string bytes;
  // Building must succeed and produce bytes a receiver can parse despite the invalid text from the
  // device.
  ASSERT_EQ(proto_.BuildProductAvailableEvent(record, &bytes), 0);
  pb::CorvKestMessage received;
  ASSERT_TRUE(received.ParseFromString(bytes));
  const pb::Product& product = received.event().product_event().product_available_event().product();
  EXPECT_EQ(product.devices(0).name(), "Table \xef\xbf\xbd Hub \xef\xbf\xbd");
  // The BLE address's two bad bytes become two replacements and its trailing NUL is dropped.
  EXPECT_EQ(product.devices(1).properties().at(2), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(product.serial_number(), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(ProtoManagerTest, MapDeviceType) {
  struct Case {
    ConferenceDeviceType kind;
    DeviceType type;
    pb::Device::FormFactor formFactor;
    pb::DeviceInfo::Type infoType;
  };
  using K = ConferenceDeviceType;
  using T = DeviceType;
  // The product kind decides the form factor. In a Marlo room system the MCU and EEPROM belong to
  // the camera and the codec and audio BLE to the TV hub. Under MarloCamera only the camera's own
  // components get MARLO_CAMERA, and under Dunlet nothing gets a form factor. The information type
  // depends on the entry type alone, with SELF for whole devices.
  const Case cases[] = {
      {K::Marlo, T::Video, pb::Device::MARLO_CAMERA, pb::DeviceInfo::VIDEO},
      {K::Marlo, T::Mcu, pb::Device::MARLO_CAMERA, pb::DeviceInfo::MCU},
      {K::Marlo, T::AudioCodec, pb::Device::MARLO_TV_HUB, pb::DeviceInfo::AUDIO_CODEC},
      {K::Marlo, T::AudioBle, pb::Device::MARLO_TV_HUB, pb::DeviceInfo::AUDIO_BLE},
      {K::Marlo, T::MicPodHub, pb::Device::MARLO_MIC_POD_HUB, pb::DeviceInfo::SELF},
      {K::Marlo, T::RightSpeaker, pb::Device::MARLO_SPEAKER, pb::DeviceInfo::SELF},
      {K::MarloCamera, T::Eeprom, pb::Device::MARLO_CAMERA, pb::DeviceInfo::EEPROM},
      {K::MarloCamera, T::VideoBle, pb::Device::MARLO_CAMERA, pb::DeviceInfo::VIDEO_BLE},
      {K::MarloCamera, T::Mcu, pb::Device::UNKNOWN, pb::DeviceInfo::MCU},
      {K::MarloCamera, T::TableHub, pb::Device::UNKNOWN, pb::DeviceInfo::SELF},
      {K::Dunlet, T::Video, pb::Device::UNKNOWN, pb::DeviceInfo::VIDEO},
      {K::Marlo, T::None, pb::Device::UNKNOWN, pb::DeviceInfo::UNKNOWN},
      {K::Marlo, static_cast<T>(13), pb::Device::UNKNOWN, pb::DeviceInfo::UNKNOWN},
  };
  // The type number names the failing case, since the kind alone would not tell the cases apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    pb::Device::FormFactor formFactor;
    pb::DeviceInfo::Type infoType;
    ProtoManager::MapDeviceType(c.kind, c.type, &formFactor, &infoType);
    EXPECT_EQ(formFactor, c.formFactor);
    EXPECT_EQ(infoType, c.infoType);
  }
}

TEST_F(ProtoManagerTest, RequestReaders) {
  // The stale entry shows the reader replaces the whole map instead of merging into it.
  SettingsMap settings{{"stale", "x"}};
  const auto setName = Request(R"(request { configuration_request {
      set_corv_kest_configuration_request { configuration {
        configuration { key: 2 value: "Room \303\251" } configuration { key: 7 value: "x" } } } } })");
  EXPECT_EQ(proto_.ReadConfiguration(setName, &settings), 0);
  // Key 2 sets Name and key 7 is ignored; Analytics and Eula, absent from the request, come back
  // as empty strings.
  EXPECT_EQ(settings, (SettingsMap{{"Analytics", ""}, {"Eula", ""}, {"Name", "Room \xc3\xa9"}}));

  const auto setCounts = Request(R"(request { product_request { set_product_configuration_request {
      product_uuid: "p1" expected_device_count { key: 23 value: 300 }
      expected_device_count { key: 20 value: 1 } expected_device_count { key: 99 value: 5 } } } })");
  // The log is captured before reading the counts so the reader's summary line can be checked.
  testing::LogCapture log;
  std::string uuid;
  device::Configuration counts = Counts(0, 0, 0, 0, 0, 0);
  counts.speakers = 2;  // absent from the request: kept as the caller set it
  // Key 23 value 300 stores 44 mic pods, that is 300 - 256, and key 20 stores one table hub. Key
  // 99 is ignored, and fields absent from the request keep the caller's values, such as speakers
  // 2.
  EXPECT_EQ(proto_.ReadProductConfiguration(setCounts, &uuid, &counts), 0);
  EXPECT_EQ(uuid, "p1");
  EXPECT_EQ(counts, Counts(44, 0, 2, 0, 1, 0));
  EXPECT_TRUE(
      log.Contains("debug - Setting config tablehub: 1 tvhub: 0 camera: 0 micpods: 44 "
                   "splitters: 0 speakers: 2\n"))
      << log.Text();

  // Each reader refuses the other's request (and anything else) and changes nothing.
  EXPECT_EQ(proto_.ReadConfiguration(setCounts, &settings), kErrInvalidRequestData);
  // The refused read left the previously read Name in place.
  EXPECT_EQ(settings.at("Name"), "Room \xc3\xa9");
  // A settings request, a kill and any non-product request return kErrInvalidRequestData and leave
  // the uuid and the counts unchanged.
  EXPECT_EQ(proto_.ReadProductConfiguration(setName, &uuid, &counts), kErrInvalidRequestData);
  EXPECT_EQ(proto_.ReadProductConfiguration(FromText("kill {}"), &uuid, &counts),
            kErrInvalidRequestData);
  EXPECT_EQ(uuid, "p1");
  EXPECT_EQ(counts, Counts(44, 0, 2, 0, 1, 0));
}

TEST_F(ProtoManagerTest, Events) {
  device::SystemInfo camera;
  camera.kind = ConferenceDeviceType::MarloCamera;
  camera.uuid = "cam-product";
  camera.devices = {Entry(DeviceType::Video, 7, "v", "Cam", "1")};
  device::SystemInfo twoEntries = RoomSystem();
  twoEntries.devices = {Entry(DeviceType::TableHub, 1, "th", "Table Hub", "1"),
                        Entry(DeviceType::AudioBle, 2, "ble", "BLE", "1")};
  device::CompFirmwareUpdateState state;
  state.productUuid = "p";
  state.deviceUuid = "d";
  state.packageVersion = "1.0";
  state.progress = 50;
  state.overallProgress = 25;
  state.remainingSeconds = 60;
  const std::string room(kRoomProduct);
  // The room product's text from its first device onward: the device list a connected event
  // repeats.
  const std::string roomDevices = room.substr(room.find("devices"));

  struct Case {
    const char* name;
    std::function<int(ProtoManager&, std::string*)> build;
    std::string want;
  };
  // A room system's connected event lists all of its devices, while a camera product's lists none.
  // A disconnected event lists every raw entry uuid, including the BLE entry a product would fold
  // into its parent, except for a camera product. Error code 0 still gives an empty error entry.
  const Case cases[] = {
      {"available",
       [](ProtoManager& p, std::string* o) {
         return p.BuildProductAvailableEvent(RoomSystem(), o);
       },
       "event { product_event { product_available_event { product {" + room + "} } } }"},
      {"available, empty record",
       [](ProtoManager& p, std::string* o) { return p.BuildProductAvailableEvent({}, o); },
       "event { product_event { product_available_event { product {} } } }"},
      {"unavailable",
       [](ProtoManager& p, std::string* o) { return p.BuildProductUnavailableEvent("p1", o); },
       "event { product_event { product_unavailable_event { product_uuid: \"p1\" } } }"},
      {"connected, room system",
       [](ProtoManager& p, std::string* o) { return p.BuildDeviceConnectedEvent(RoomSystem(), o); },
       "event { product_event { device_connected_to_product_event { product_uuid: "
       "\"\\\\\\\\?\\\\hid#vid_1a2b&pid_0001\" " +
           roomDevices + " } } }"},
      {"connected, camera",
       [&](ProtoManager& p, std::string* o) { return p.BuildDeviceConnectedEvent(camera, o); },
       "event { product_event { device_connected_to_product_event { product_uuid: "
       "\"cam-product\" } } }"},
      {"disconnected, every entry",
       [&](ProtoManager& p, std::string* o) {
         return p.BuildDeviceDisconnectedEvent(twoEntries, o);
       },
       "event { product_event { device_disconnected_from_product_event { product_uuid: "
       "\"\\\\\\\\?\\\\hid#vid_1a2b&pid_0001\" device_uuids: \"th\" device_uuids: \"ble\" } } }"},
      {"disconnected, camera",
       [&](ProtoManager& p, std::string* o) { return p.BuildDeviceDisconnectedEvent(camera, o); },
       "event { product_event { device_disconnected_from_product_event { product_uuid: "
       "\"cam-product\" } } }"},
      {"error with code 0",
       [](ProtoManager& p, std::string* o) { return p.BuildProductErrorEvent(0, "p1", "", o); },
       "event { product_event { product_error_event { product_uuid: \"p1\" errors {} } } }"},
      {"error for a device",
       [](ProtoManager& p, std::string* o) {
         return p.BuildProductErrorEvent(20003, "p1", "d1", o);
       },
       "event { product_event { product_error_event { product_uuid: \"p1\" device_uuid: \"d1\" "
       "errors { error_code: 20003 error_message: \"Failed to add usb device\" } } } }"},
      {"configuration changed, all zero",
       [](ProtoManager& p, std::string* o) {
         // The first count set is the expected one (all zero here) and the second the actual one,
         // so the zero keys land under expected_device_count.
         return p.BuildProductConfigurationChangedEvent("p1", {}, Counts(4, 1, 2, 1, 1, 1), o);
       },
       "event { product_event { product_configuration_changed_event { product_uuid: \"p1\" "
       "expected_device_count [{ key: 23 }, { key: 24 }, { key: 25 }, { key: 22 }, { key: 20 }, "
       "{ key: 21 }] actual_device_count [" +
           std::string(kAllCounts) + "] } } }"},
      {"state offline",
       [](ProtoManager& p, std::string* o) {
         return p.BuildProductStateChangedEvent("p1", device::kOffline, o);
       },
       "event { product_event { product_state_changed_event { product_uuid: \"p1\" "
       "connection_state: KEST_CONNECTION_STATE_OFFLINE } } }"},
      {"state enumerating",
       [](ProtoManager& p, std::string* o) {
         return p.BuildProductStateChangedEvent("p1", device::kEnumerating, o);
       },
       "event { product_event { product_state_changed_event { product_uuid: \"p1\" "
       "connection_state: KEST_CONNECTION_STATE_ENUMERATING } } }"},
      {"state unknown",
       [](ProtoManager& p, std::string* o) {
         // A state with no mapping leaves connection_state unset instead of failing the build.
         return p.BuildProductStateChangedEvent("p1", static_cast<device::DeviceState>(3), o);
       },
       "event { product_event { product_state_changed_event { product_uuid: \"p1\" } } }"},
      {"client connection, no products",
       [](ProtoManager& p, std::string* o) { return p.BuildClientConnectionEvent({}, o); },
       "event { connection_event { client_connection_event {} } }"},
      {"client connection, two products",
       [&](ProtoManager& p, std::string* o) {
         // Products are listed in the order given, duplicates included.
         return p.BuildClientConnectionEvent({camera, camera}, o);
       },
       "event { connection_event { client_connection_event { products { uuid: \"cam-product\" "
       "model: MARLO_CAMERA name: \"Marlo Camera\" devices { uuid: \"v\" name: \"Cam\" "
       "form_factor: MARLO_CAMERA information { type: VIDEO pid: 7 firmware_version: \"1\" } } } "
       "products { uuid: \"cam-product\" model: MARLO_CAMERA name: \"Marlo Camera\" devices { "
       "uuid: \"v\" name: \"Cam\" form_factor: MARLO_CAMERA information { type: VIDEO pid: 7 "
       "firmware_version: \"1\" } } } } } }"},
      {"update started",
       [](ProtoManager& p, std::string* o) {
         return p.BuildFirmwareUpdateStartedEvent("p1", "1.0", "2.0", o);
       },
       "event { firmware_event { firmware_update_started_event { product_uuid: \"p1\" "
       "current_firmware_package_version: \"1.0\" new_firmware_package_version: \"2.0\" } } }"},
      {"update progress",
       [&](ProtoManager& p, std::string* o) {
         return p.BuildFirmwareUpdateProgressEvent(state, o);
       },
       "event { firmware_event { firmware_update_progress_event { progress { product_uuid: \"p\" "
       "device_uuid: \"d\" firmware_package_version: \"1.0\" current_progress: 50 "
       "overall_progress: 25 remaining_update_time: 60 } } } }"},
      {"update completed",
       [](ProtoManager& p, std::string* o) {
         return p.BuildFirmwareUpdateCompletedEvent("p1", "2.0", o);
       },
       "event { firmware_event { firmware_update_completed_event { product_uuid: \"p1\" "
       "new_firmware_package_version: \"2.0\" } } }"},
      {"update error",
       [](ProtoManager& p, std::string* o) {
         // A code with no table entry keeps its number and gets the text "Unknown error".
         return p.BuildFirmwareUpdateErrorEvent("p1", 999999, o);
       },
       "event { firmware_event { firmware_update_error_event { product_uuid: \"p1\" errors { "
       "error_code: 999999 error_message: \"Unknown error\" } } } }"},
      {"pong", [](ProtoManager& p, std::string* o) { return p.BuildPong(o); }, "pong {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case's envelope carries the event header, the pong included.
    const auto got = Built([&](std::string* out) { return c.build(proto_, out); });
    EXPECT_TRUE(SameMessage(FromText(EventHeader() + c.want), got));
  }
}

TEST_F(ProtoManagerTest, SerializeFailureKeepsTheOutput) {
  testing::LogCapture log;
  std::string out = "previous";
  // An empty envelope serializes to zero bytes, which counts as a failure: kErrSerialize is
  // returned, the output keeps its old content and the size is logged.
  EXPECT_EQ(ProtoManager::Serialize(pb::CorvKestMessage(), &out), kErrSerialize);
  EXPECT_EQ(out, "previous");
  EXPECT_TRUE(log.Contains("error - Failed to serialize proto message: message size 0.\n"));
}

TEST_F(ProtoManagerTest, PrintProtoMessageLogsTheTextForm) {
  testing::LogCapture log;
  std::string bytes;
  ASSERT_EQ(proto_.BuildProductUnavailableEvent("p-printed", &bytes), 0);
  // Logs the text form of bytes that parse, and for bytes that do not, the failure with the raw
  // input.
  PrintProtoMessage(bytes);
  PrintProtoMessage("\xff\xff");
  EXPECT_TRUE(log.Contains("product_uuid: \"p-printed\"")) << log.Text();
  EXPECT_TRUE(log.Contains("debug - PrintProtoMessage: Failed to parse \xff\xff"));
}

}  // namespace
}  // namespace corvkest::middleware
