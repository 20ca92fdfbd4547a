/*
 * Converts between the service's protobuf messages and its own records. ParseRequest decodes
 * incoming bytes and names the request kind. Each Build method starts a fresh envelope, fills it
 * from records, serializes it into the caller's string and returns 0 or kErrSerialize; responses
 * copy the request's user context and guid, while events carry only a time stamp. Constant tables
 * pair record fields with protobuf keys. The count and option tables serve both a builder and a
 * reader, so both directions translate alike. Error entries take their code and message from
 * LookupError.
 */
#include "middleware/proto_manager.h"

#include <climits>
#include <cstdio>

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/text_format.h>

#include "common/clock.h"
#include "common/text.h"
#include "common/utf8.h"
#include "middleware/error_table.h"
#include "middleware/logger.h"

namespace corvkest::middleware {
namespace {

namespace pb = corv::proto;
using Counts = google::protobuf::Map<std::uint32_t, std::uint32_t>;

// Outside text as it may enter a message.
std::string Utf8(const std::string& text) {
  // Used on text from records, settings and the host before a string field takes it, since
  // protobuf string fields are expected to hold valid UTF-8.
  return common::SanitizeUtf8(text);
}

// Comparisons and switch cases go through the underlying byte, so both enum types are matched the
// same way. A value outside the enumerators simply falls to a default case.
constexpr std::uint8_t Byte(DeviceType type) {
  return static_cast<std::uint8_t>(type);
}
constexpr std::uint8_t Byte(ConferenceDeviceType kind) {
  return static_cast<std::uint8_t>(kind);
}

// A JSON string's content: quotes, backslashes and control characters escaped.
std::string JsonEscape(const std::string& text) {
  // Escapes byte by byte: a"b followed by a newline becomes a\"b\n. Bytes from 0x80 up pass
  // through unchanged, so sanitized UTF-8 stays intact.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          // Six characters plus the terminating NUL fit the eight-byte buffer.
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The count table: a count map's key (a form factor) and the record's count, in the order the
// maps are filled.
struct CountSlot {
  // The protobuf form-factor value used as the count map's key.
  std::uint32_t key;
  // Pointer to the counted field of device::Configuration, read and written through .*.
  std::uint8_t device::Configuration::*count;
};
// FillDeviceCounts writes these pairs and ReadProductConfiguration reads them, so a change here
// changes both directions at once.
constexpr CountSlot kCountSlots[] = {
    {pb::Device::MARLO_MIC_POD, &device::Configuration::micPods},
    {pb::Device::MARLO_MIC_POD_HUB, &device::Configuration::splitters},
    {pb::Device::MARLO_SPEAKER, &device::Configuration::speakers},
    {pb::Device::MARLO_CAMERA, &device::Configuration::cameras},
    {pb::Device::MARLO_TABLE_HUB, &device::Configuration::tableHubs},
    {pb::Device::MARLO_TV_HUB, &device::Configuration::displayHubs},
};

// The device table of a product: the entries that make a device of their own.
struct DeviceSlot {
  DeviceType type;
  pb::Device::FormFactor formFactor;
  pb::DeviceInfo::Type infoType;
};
// Left and right speakers share one form factor and are told apart only by the audio-channel
// property. AudioBle, Eeprom, VideoBle, Mcu and AudioCodec have no slot, so FillProduct's first
// pass skips them.
constexpr DeviceSlot kDeviceSlots[] = {
    {DeviceType::TableHub, pb::Device::MARLO_TABLE_HUB, pb::DeviceInfo::SELF},
    {DeviceType::Audio, pb::Device::MARLO_TV_HUB, pb::DeviceInfo::AUDIO},
    {DeviceType::MicPod, pb::Device::MARLO_MIC_POD, pb::DeviceInfo::SELF},
    {DeviceType::MicPodHub, pb::Device::MARLO_MIC_POD_HUB, pb::DeviceInfo::SELF},
    {DeviceType::Video, pb::Device::MARLO_CAMERA, pb::DeviceInfo::VIDEO},
    {DeviceType::LeftSpeaker, pb::Device::MARLO_SPEAKER, pb::DeviceInfo::SELF},
    {DeviceType::RightSpeaker, pb::Device::MARLO_SPEAKER, pb::DeviceInfo::SELF},
};

// A linear search over the seven slots; it returns nullptr for any type without one.
const DeviceSlot* FindDeviceSlot(DeviceType type) {
  for (const DeviceSlot& slot : kDeviceSlots)
    if (Byte(slot.type) == Byte(type)) return &slot;
  return nullptr;
}

// Settings names by configuration option, in the order they are handled.
struct OptionName {
  std::uint32_t option;
  const char* name;
};
// Both the get-configuration response and ReadConfiguration walk this list, so settings names and
// option keys stay paired.
constexpr OptionName kOptionNames[] = {
    {pb::CorvKestConfiguration::COLLECTING_ANALYTICS, "Analytics"},
    {pb::CorvKestConfiguration::EULA_ACCEPTED, "Eula"},
    {pb::CorvKestConfiguration::ROOM_NAME, "Name"},
};

// Switches on the state's integer value. Only 1, 2 and 5 have their own connection states; every
// other value, 0 included, maps to unknown.
pb::KestConnectionState ConnectionState(device::DeviceState state) {
  switch (static_cast<int>(state)) {
    case 1:
      return pb::KEST_CONNECTION_STATE_OFFLINE;
    case 2:
      return pb::KEST_CONNECTION_STATE_ONLINE;
    case 5:
      return pb::KEST_CONNECTION_STATE_ENUMERATING;
    default:
      return pb::KEST_CONNECTION_STATE_UNKNOWN;
  }
}

// A response envelope: fresh time stamp, the request's user context and guid.
void CopyRequestHeader(const pb::CorvKestMessage& request, pb::CorvKestMessage* response) {
  // The time stamp is new, not the request's. User context and guid are copied so the client can
  // match the response to its request.
  pb::Header* header = response->mutable_header();
  header->set_timestamp(common::HeaderTimestamp());
  header->set_user_context(request.header().user_context());
  header->set_guid(request.header().guid());
}

pb::CorvKestMessage NewResponse(const pb::CorvKestMessage& request) {
  pb::CorvKestMessage response;
  CopyRequestHeader(request, &response);
  return response;
}

// Events answer no request, so guid and user context stay unset.
pb::CorvKestMessage NewEvent() {
  pb::CorvKestMessage event;
  event.mutable_header()->set_timestamp(common::HeaderTimestamp());
  return event;
}

template <typename Response>
void AddErrorIf(Response* response, std::int32_t code) {
  // Code 0 means success and adds no error entry. BuildProductErrorEvent and
  // BuildFirmwareUpdateErrorEvent call AddError directly and add an entry whatever the code.
  if (code != 0) ProtoManager::AddError(response->mutable_errors(), code);
}

}  // namespace

ProtoManager::ProtoManager() {
  // Aborts when the linked protobuf library does not match the headers the generated code was
  // built against.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

RequestKind ProtoManager::ParseRequest(const std::string& bytes, Message* message) {
  // Empty bytes or a null message give kRequestNone without parsing. A parsed message is still
  // filled when the kind comes out as none, for instance when the bytes hold an event.
  if (bytes.empty() || !message) return kRequestNone;
  if (!message->ParseFromString(bytes)) {
    Logger::GetInstance().Log(kLogError, "Failed to parse protobuf request.");
    return kRequestNone;
  }
  // Kill is checked before the request case because it is a separate branch of the message's
  // top-level case.
  if (message->message_case() == Message::kKill) return kRequestKill;
  if (message->message_case() != Message::kRequest) return kRequestNone;
  const pb::Request& request = message->request();
  // There are two levels of cases: the payload picks the request family, then its request case
  // picks the kind. An unset or unlisted case at either level gives kRequestNone.
  switch (request.payload_case()) {
    case pb::Request::kProductRequest:
      switch (request.product_request().request_case()) {
        case pb::ProductRequest::kGetAllProductsRequest:
          return kRequestGetAllProducts;
        case pb::ProductRequest::kGetProductByIdRequest:
          return kRequestGetProductById;
        case pb::ProductRequest::kGetProductConfigurationRequest:
          return kRequestGetProductConfiguration;
        case pb::ProductRequest::kSetProductConfigurationRequest:
          return kRequestSetProductConfiguration;
        case pb::ProductRequest::kClearProductConfigurationRequest:
          return kRequestClearProductConfiguration;
        default:
          return kRequestNone;
      }
    case pb::Request::kConfigurationRequest:
      switch (request.configuration_request().request_case()) {
        case pb::CorvKestConfigurationRequest::kGetCorvKestConfigurationRequest:
          return kRequestGetConfiguration;
        case pb::CorvKestConfigurationRequest::kSetCorvKestConfigurationRequest:
          return kRequestSetConfiguration;
        case pb::CorvKestConfigurationRequest::kGetHostInformationRequest:
          return kRequestGetHostInformation;
        default:
          return kRequestNone;
      }
    case pb::Request::kFirmwareRequest:
      switch (request.firmware_request().request_case()) {
        case pb::FirmwareRequest::kGetFirmwareUpdateProgressRequest:
          return kRequestGetFirmwareUpdateProgress;
        case pb::FirmwareRequest::kGetLatestFirmwareByProductIdRequest:
          return kRequestGetLatestFirmwareByProductId;
        case pb::FirmwareRequest::kUpdateAllFirmwareRequest:
          return kRequestUpdateAllFirmware;
        case pb::FirmwareRequest::kUpdateFirmwareByIdRequest:
          return kRequestUpdateFirmwareByProductId;
        default:
          return kRequestNone;
      }
    default:
      return kRequestNone;
  }
}

// ---- Responses ----

int ProtoManager::BuildGetAllProductsResponse(const Message& request,
                                              const std::vector<device::SystemInfo>& products,
                                              std::string* out, const ProductCodeMap& failures) {
  // Adds one error per failure entry, then one product per record in the given order. Only each
  // failure's code enters the response, not its uuid key.
  Message message = NewResponse(request);
  auto* response =
      message.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
  for (const auto& [uuid, code] : failures)
    AddError(response->mutable_errors(), code);
  for (const auto& record : products)
    FillProduct(record, response->add_products());
  return Serialize(message, out);
}

int ProtoManager::BuildGetProductByIdResponse(const Message& request,
                                              const device::SystemInfo& product, std::int32_t code,
                                              std::string* out) {
  Message message = NewResponse(request);
  auto* response =
      message.mutable_response()->mutable_product_response()->mutable_get_product_by_id_response();
  AddErrorIf(response, code);
  // The product is filled even when the code reports an error.
  FillProduct(product, response->mutable_product());
  return Serialize(message, out);
}

int ProtoManager::BuildGetConfigurationResponse(const Message& request, const SettingsMap& settings,
                                                std::int32_t code, std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_configuration_response()
                       ->mutable_get_corv_kest_configuration_response();
  AddErrorIf(response, code);
  auto* values = response->mutable_configuration()->mutable_configuration();
  // Only these three options are reported; settings under other names are ignored.
  for (const OptionName& option : kOptionNames) {
    const auto it = settings.find(option.name);
    // Only options whose settings name is present get a key: settings {"Name": "Room A"} yield a
    // map holding ROOM_NAME alone.
    if (it != settings.end()) (*values)[option.option] = Utf8(it->second);
  }
  return Serialize(message, out);
}

int ProtoManager::BuildSetConfigurationResponse(const Message& request, std::int32_t code,
                                                std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_configuration_response()
                       ->mutable_set_corv_kest_configuration_response();
  // After any error, the request's own configuration is echoed back, not what was stored. A
  // request of another kind reads as an empty default configuration.
  AddErrorIf(response, code);
  *response->mutable_configuration() = request.request()
                                           .configuration_request()
                                           .set_corv_kest_configuration_request()
                                           .configuration();
  return Serialize(message, out);
}

int ProtoManager::BuildGetHostInformationResponse(const Message& request, std::int32_t code,
                                                  const HostInfo& host, std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_configuration_response()
                       ->mutable_get_host_information_response();
  AddErrorIf(response, code);
  pb::HostInformation* info = response->mutable_information();
  // Manufacturer and family are joined by one space, so when both are empty the field is a single
  // space.
  info->set_hardware_model(Utf8(host.manufacturer + " " + host.systemFamily));
  info->set_operating_system_name(Utf8(host.osCaption));
  info->set_operating_system_version(Utf8(host.osVersion));
  info->set_processor(Utf8(host.processorName));
  info->set_memory(Utf8(host.memory));
  info->set_host_name(Utf8(host.hostName));
  // One display entry per host display; the display's device name is not sent.
  for (const HostDisplay& display : host.displays) {
    pb::HostInformation::Display* entry = info->add_displays();
    entry->set_resolution(Utf8(display.resolution));
    // GetHostInformation leaves the refresh rate empty, so this field gets an empty string.
    entry->set_refresh_rate(Utf8(display.refreshRate));
  }
  return Serialize(message, out);
}

int ProtoManager::BuildGetFirmwareUpdateProgressResponse(const Message& request,
                                                         const UpdateStateMap& updates,
                                                         std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_firmware_response()
                       ->mutable_get_firmware_update_progress_response();
  // One progress entry per map entry, in the map's iteration order.
  for (const auto& [uuid, state] : updates)
    FillUpdateProgress(state, response->add_updates());
  return Serialize(message, out);
}

int ProtoManager::BuildGetLatestFirmwareResponse(const Message& request, std::int32_t code,
                                                 const LatestFirmwareInfo& latest,
                                                 std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_firmware_response()
                       ->mutable_get_latest_firmware_by_product_id_response();
  AddErrorIf(response, code);
  // Uuid and package version are set even when the code reports an error.
  response->set_product_uuid(Utf8(latest.productUuid));
  response->set_latest_firmware_package_version(Utf8(latest.packageVersion));
  int date = 0;
  // The release date arrives as text. Text that does not parse as an integer leaves the field
  // unset, while "12345" becomes 12345.
  if (common::TryParseInt(latest.releaseDate, &date)) {
    response->set_latest_firmware_published_date(static_cast<std::uint32_t>(date));
  }
  // The notes URI is set only when there is one.
  if (!latest.releaseNotesUrl.empty()) {
    response->set_latest_firmware_release_notes_uri(Utf8(latest.releaseNotesUrl));
  }
  // One entry per device type in the latest firmware's version list.
  for (const auto& [type, version] : latest.deviceVersions) {
    pb::LatestDeviceFirmwareInfo* entry = response->add_latest_device_firmware_versions();
    pb::Device::FormFactor formFactor;
    pb::DeviceInfo::Type infoType;
    // The product kind decides the form factor. For a product of kind MarloCamera, an Mcu entry
    // gets UNKNOWN while its info type is still MCU.
    MapDeviceType(static_cast<ConferenceDeviceType>(latest.kind), type, &formFactor, &infoType);
    entry->set_device_form_factor(formFactor);
    entry->set_type(infoType);
    entry->set_latest_firmware_version(Utf8(version));
  }
  return Serialize(message, out);
}

int ProtoManager::BuildUpdateAllFirmwareResponse(const Message& request,
                                                 const ProductCodeMap& failed,
                                                 const ProductVersionMap& started,
                                                 std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_firmware_response()
                       ->mutable_update_all_firmware_response();
  // Failed products come first as errors, each naming its product in JSON metadata; started
  // products follow as progress entries.
  for (const auto& [uuid, code] : failed) {
    pb::Error* error = AddError(response->mutable_errors(), code);
    // The metadata is built by hand: the uuid is sanitized, then escaped, so a"b gives
    // {"product_uuid" : "a\"b"}.
    error->set_json_metadata("{\"product_uuid\" : \"" + JsonEscape(Utf8(uuid)) + "\"}");
  }
  // Each started update is reported with its package version and both progress values at 0.
  for (const auto& [uuid, version] : started) {
    pb::FirmwareUpdateProgress* update = response->add_updates();
    update->set_product_uuid(Utf8(uuid));
    update->set_firmware_package_version(Utf8(version));
    update->set_current_progress(0);
    update->set_overall_progress(0);
  }
  return Serialize(message, out);
}

int ProtoManager::BuildUpdateFirmwareByIdResponse(const Message& request, std::int32_t code,
                                                  const std::string& productUuid,
                                                  const std::string& packageVersion,
                                                  std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_firmware_response()
                       ->mutable_update_firmware_by_id_response();
  AddErrorIf(response, code);
  // The update entry is filled even when the code reports an error, with both progress values at
  // 0.
  pb::FirmwareUpdateProgress* update = response->mutable_update();
  update->set_product_uuid(Utf8(productUuid));
  update->set_firmware_package_version(Utf8(packageVersion));
  update->set_current_progress(0);
  update->set_overall_progress(0);
  return Serialize(message, out);
}

int ProtoManager::BuildGetProductConfigurationResponse(
    const Message& request, const std::string& productUuid, std::int32_t code,
    const device::Configuration& expected, const device::Configuration& actual, std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_product_response()
                       ->mutable_get_product_configuration_response();
  response->set_product_uuid(Utf8(productUuid));
  AddErrorIf(response, code);
  // Expected and actual counts each get all six keys, zero counts included.
  FillDeviceCounts(expected, response->mutable_expected_device_count());
  FillDeviceCounts(actual, response->mutable_actual_device_count());
  return Serialize(message, out);
}

int ProtoManager::BuildSetProductConfigurationResponse(const Message& request,
                                                       const std::string& productUuid,
                                                       std::int32_t code, std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_product_response()
                       ->mutable_set_product_configuration_response();
  // The uuid passed in is the one set, not the one inside the request.
  response->set_product_uuid(Utf8(productUuid));
  // After any error, the request's expected counts are echoed back as they arrived, without the
  // byte truncation that ReadProductConfiguration applies.
  AddErrorIf(response, code);
  *response->mutable_expected_device_count() = request.request()
                                                   .product_request()
                                                   .set_product_configuration_request()
                                                   .expected_device_count();
  return Serialize(message, out);
}

int ProtoManager::BuildClearProductConfigurationResponse(const Message& request,
                                                         const std::string& productUuid,
                                                         std::int32_t code, std::string* out) {
  Message message = NewResponse(request);
  auto* response = message.mutable_response()
                       ->mutable_product_response()
                       ->mutable_clear_product_configuration_response();
  // Carries only the uuid and any error.
  response->set_product_uuid(Utf8(productUuid));
  AddErrorIf(response, code);
  return Serialize(message, out);
}

// ---- Request readers ----

int ProtoManager::ReadConfiguration(const Message& request, SettingsMap* settings) {
  // Only a set-configuration request is accepted; anything else gives kErrInvalidRequestData and
  // leaves settings untouched.
  if (request.message_case() != Message::kRequest ||
      request.request().payload_case() != pb::Request::kConfigurationRequest ||
      request.request().configuration_request().request_case() !=
          pb::CorvKestConfigurationRequest::kSetCorvKestConfigurationRequest) {
    return kErrInvalidRequestData;
  }
  const auto& values = request.request()
                           .configuration_request()
                           .set_corv_kest_configuration_request()
                           .configuration()
                           .configuration();
  SettingsMap read;
  for (const OptionName& option : kOptionNames) {
    const auto it = values.find(option.option);
    // Every option name gets an entry, empty when the request lacks that option. The values are
    // taken as they are, without sanitizing.
    read[option.name] = it == values.end() ? std::string() : it->second;
  }
  // settings is written only on success; a null pointer just validates the request.
  if (settings) *settings = std::move(read);
  return 0;
}

int ProtoManager::ReadProductConfiguration(const Message& request, std::string* productUuid,
                                           device::Configuration* counts) {
  // Only a set-product-configuration request is accepted; anything else gives
  // kErrInvalidRequestData with productUuid and counts untouched.
  if (request.message_case() != Message::kRequest ||
      request.request().payload_case() != pb::Request::kProductRequest ||
      request.request().product_request().request_case() !=
          pb::ProductRequest::kSetProductConfigurationRequest) {
    return kErrInvalidRequestData;
  }
  const auto& set = request.request().product_request().set_product_configuration_request();
  // The uuid is copied raw, not sanitized.
  if (productUuid) *productUuid = set.product_uuid();
  // Starts from the caller's counts, so a key missing from the request keeps the caller's value.
  device::Configuration config = counts ? *counts : device::Configuration{};
  for (const CountSlot& slot : kCountSlots) {
    const auto it = set.expected_device_count().find(slot.key);
    if (it != set.expected_device_count().end())
      config.*slot.count = static_cast<std::uint8_t>(it->second & 0xFF);
  }
  // The debug line shows the merged counts before they are written back.
  Logger::GetInstance().Write(
      kLogDebug,
      "Setting config tablehub: {0} tvhub: {1} camera: {2} micpods: {3} splitters: {4} "
      "speakers: {5}",
      config.tableHubs, config.displayHubs, config.cameras, config.micPods, config.splitters,
      config.speakers);
  if (counts) *counts = config;
  return 0;
}

// ---- Events ----

int ProtoManager::BuildProductAvailableEvent(const device::SystemInfo& product, std::string* out) {
  // The available event carries the whole product, devices included, just as the product responses
  // do.
  Message message = NewEvent();
  FillProduct(product, message.mutable_event()
                           ->mutable_product_event()
                           ->mutable_product_available_event()
                           ->mutable_product());
  return Serialize(message, out);
}

int ProtoManager::BuildProductUnavailableEvent(const std::string& productUuid, std::string* out) {
  // The unavailable event carries only the uuid.
  Message message = NewEvent();
  message.mutable_event()
      ->mutable_product_event()
      ->mutable_product_unavailable_event()
      ->set_product_uuid(Utf8(productUuid));
  return Serialize(message, out);
}

int ProtoManager::BuildDeviceConnectedEvent(const device::SystemInfo& product, std::string* out) {
  Message message = NewEvent();
  auto* event =
      message.mutable_event()->mutable_product_event()->mutable_device_connected_to_product_event();
  event->set_product_uuid(Utf8(product.uuid));
  // Only products of kind ConferenceDeviceType::Marlo list their devices; other kinds carry just
  // the product uuid.
  if (Byte(product.kind) == Byte(ConferenceDeviceType::Marlo)) {
    pb::Product filled;
    FillProduct(product, &filled);
    // The product is built in full and its device list swapped out, which reuses FillProduct's
    // mapping without copying the devices.
    event->mutable_devices()->Swap(filled.mutable_devices());
  }
  return Serialize(message, out);
}

int ProtoManager::BuildDeviceDisconnectedEvent(const device::SystemInfo& product,
                                               std::string* out) {
  Message message = NewEvent();
  auto* event = message.mutable_event()
                    ->mutable_product_event()
                    ->mutable_device_disconnected_from_product_event();
  event->set_product_uuid(Utf8(product.uuid));
  if (Byte(product.kind) == Byte(ConferenceDeviceType::Marlo)) {
    // Every entry's uuid is listed, including component entries such as AudioBle that FillProduct
    // never turns into devices of their own.
    for (const auto& entry : product.devices)
      event->add_device_uuids(Utf8(entry.uuid));
  }
  return Serialize(message, out);
}

int ProtoManager::BuildProductErrorEvent(std::int32_t code, const std::string& productUuid,
                                         const std::string& deviceUuid, std::string* out) {
  Message message = NewEvent();
  auto* event = message.mutable_event()->mutable_product_event()->mutable_product_error_event();
  // Empty uuids leave their fields unset.
  if (!productUuid.empty()) event->set_product_uuid(Utf8(productUuid));
  if (!deviceUuid.empty()) event->set_device_uuid(Utf8(deviceUuid));
  // Code 0 finds the device table's entry 0, so the error then carries code 0 and an empty
  // message.
  AddError(event->mutable_errors(), code);  // also for code 0
  return Serialize(message, out);
}

int ProtoManager::BuildProductConfigurationChangedEvent(const std::string& productUuid,
                                                        const device::Configuration& expected,
                                                        const device::Configuration& actual,
                                                        std::string* out) {
  Message message = NewEvent();
  auto* event = message.mutable_event()
                    ->mutable_product_event()
                    ->mutable_product_configuration_changed_event();
  event->set_product_uuid(Utf8(productUuid));
  // The same six-key count maps as in the get-configuration response.
  FillDeviceCounts(expected, event->mutable_expected_device_count());
  FillDeviceCounts(actual, event->mutable_actual_device_count());
  return Serialize(message, out);
}

int ProtoManager::BuildProductStateChangedEvent(const std::string& productUuid,
                                                device::DeviceState state, std::string* out) {
  Message message = NewEvent();
  auto* event =
      message.mutable_event()->mutable_product_event()->mutable_product_state_changed_event();
  event->set_product_uuid(Utf8(productUuid));
  event->set_connection_state(ConnectionState(state));
  return Serialize(message, out);
}

int ProtoManager::BuildClientConnectionEvent(const std::vector<device::SystemInfo>& products,
                                             std::string* out) {
  Message message = NewEvent();
  auto* event =
      message.mutable_event()->mutable_connection_event()->mutable_client_connection_event();
  // The full product list, one entry per record.
  for (const auto& record : products)
    FillProduct(record, event->add_products());
  return Serialize(message, out);
}

int ProtoManager::BuildFirmwareUpdateStartedEvent(const std::string& productUuid,
                                                  const std::string& currentVersion,
                                                  const std::string& newVersion, std::string* out) {
  Message message = NewEvent();
  auto* event =
      message.mutable_event()->mutable_firmware_event()->mutable_firmware_update_started_event();
  event->set_product_uuid(Utf8(productUuid));
  event->set_current_firmware_package_version(Utf8(currentVersion));
  event->set_new_firmware_package_version(Utf8(newVersion));
  return Serialize(message, out);
}

int ProtoManager::BuildFirmwareUpdateProgressEvent(const device::CompFirmwareUpdateState& state,
                                                   std::string* out) {
  Message message = NewEvent();
  // The progress event carries one entry, filled like each entry of the progress response.
  FillUpdateProgress(state, message.mutable_event()
                                ->mutable_firmware_event()
                                ->mutable_firmware_update_progress_event()
                                ->mutable_progress());
  return Serialize(message, out);
}

int ProtoManager::BuildFirmwareUpdateCompletedEvent(const std::string& productUuid,
                                                    const std::string& newVersion,
                                                    std::string* out) {
  Message message = NewEvent();
  auto* event =
      message.mutable_event()->mutable_firmware_event()->mutable_firmware_update_completed_event();
  event->set_product_uuid(Utf8(productUuid));
  event->set_new_firmware_package_version(Utf8(newVersion));
  return Serialize(message, out);
}

int ProtoManager::BuildFirmwareUpdateErrorEvent(const std::string& productUuid, std::int32_t code,
                                                std::string* out) {
  Message message = NewEvent();
  auto* event =
      message.mutable_event()->mutable_firmware_event()->mutable_firmware_update_error_event();
  event->set_product_uuid(Utf8(productUuid));
  AddError(event->mutable_errors(), code);
  return Serialize(message, out);
}

int ProtoManager::BuildPong(std::string* out) {
  Message message = NewEvent();
  // mutable_pong selects the pong case, so it is serialized even with no fields and the message is
  // never empty.
  message.mutable_pong();
  return Serialize(message, out);
}

// ---- Record conversions ----

void ProtoManager::FillProduct(const device::SystemInfo& record, pb::Product* product) {
  // A null product is ignored, and the serial number is set only when it is known.
  if (!product) return;
  product->set_uuid(Utf8(record.uuid));
  if (!record.serialNumber.empty()) product->set_serial_number(Utf8(record.serialNumber));
  // Model and name are set only for the two kinds below. Any other kind leaves both unset but
  // still gets its devices.
  switch (Byte(record.kind)) {
    case Byte(ConferenceDeviceType::Marlo):
      product->set_model(pb::Product::MARLO);
      product->set_name("Marlo");
      break;
    case Byte(ConferenceDeviceType::MarloCamera):
      product->set_model(pb::Product::MARLO_CAMERA);
      product->set_name("Marlo Camera");
      break;
    default:
      break;
  }

  // First pass: the devices of their own, remembering the last display hub and camera.
  pb::Device* displayHub = nullptr;
  pb::Device* camera = nullptr;
  // Entries are taken in record order, so devices appear in the product in that same order.
  for (const device::DeviceEntry& entry : record.devices) {
    const DeviceSlot* slot = FindDeviceSlot(entry.type);
    if (!slot) continue;
    // RepeatedPtrField keeps each element at a fixed address as more are added, so the remembered
    // display hub and camera pointers stay valid for the second pass.
    pb::Device* device = AddDevice(product, slot->formFactor, entry);
    AddDeviceInfo(device, slot->infoType, entry);
    auto& properties = *device->mutable_properties();
    switch (Byte(entry.type)) {
      case Byte(DeviceType::TableHub):
        // A hostConnection of 1 marks the display hub as connected to the host and the table hub
        // as not; any other value does the reverse.
        device->set_is_connected_to_host(record.hostConnection != 1);
        break;
      case Byte(DeviceType::Audio):
        device->set_is_connected_to_host(record.hostConnection == 1);
        displayHub = device;
        break;
      case Byte(DeviceType::Video):
        camera = device;
        break;
      case Byte(DeviceType::LeftSpeaker):
        properties[pb::Device::AUDIO_CHANNEL] = "0";
        break;
      case Byte(DeviceType::RightSpeaker):
        properties[pb::Device::AUDIO_CHANNEL] = "1";
        break;
      default:
        break;
    }
    // The address is cut at the first NUL: "AA:BB" followed by two NUL bytes becomes "AA:BB", and
    // an address with no NUL is kept whole.
    if ((device == displayHub || device == camera) && !entry.bleAddress.empty()) {
      // The address may carry NUL padding after its text.
      properties[pb::Device::BLE_MAC_ADDRESS] =
          Utf8(entry.bleAddress.substr(0, entry.bleAddress.find('\0')));
    }
  }

  // Second pass: further firmware components of the display hub and the camera.
  for (const device::DeviceEntry& entry : record.devices) {
    // Runs after the first pass so that components listed before their device still attach. With
    // several display hubs or cameras, they all go to the last one; with none, they are dropped.
    switch (Byte(entry.type)) {
      case Byte(DeviceType::AudioBle):
        if (displayHub) AddDeviceInfo(displayHub, pb::DeviceInfo::AUDIO_BLE, entry);
        break;
      case Byte(DeviceType::Eeprom):
        if (camera) AddDeviceInfo(camera, pb::DeviceInfo::EEPROM, entry);
        break;
      case Byte(DeviceType::VideoBle):
        if (camera) AddDeviceInfo(camera, pb::DeviceInfo::VIDEO_BLE, entry);
        break;
      case Byte(DeviceType::Mcu):
        if (camera) AddDeviceInfo(camera, pb::DeviceInfo::MCU, entry);
        break;
      default:
        break;
    }
  }
}

pb::Device* ProtoManager::AddDevice(pb::Product* product, pb::Device::FormFactor formFactor,
                                    const device::DeviceEntry& entry) {
  // Appends a device with a sanitized uuid and name; information entries are added separately by
  // AddDeviceInfo.
  pb::Device* device = product->add_devices();
  device->set_uuid(Utf8(entry.uuid));
  device->set_name(Utf8(entry.name));
  device->set_form_factor(formFactor);
  return device;
}

void ProtoManager::AddDeviceInfo(pb::Device* device, pb::DeviceInfo::Type type,
                                 const device::DeviceEntry& entry) {
  // Each call appends another information entry, so one device can list its own firmware alongside
  // its components' firmware.
  pb::DeviceInfo* info = device->add_information();
  info->set_type(type);
  // The pid is cast to unsigned 32 bits, and the version text is sanitized.
  info->set_pid(static_cast<std::uint32_t>(entry.pid));
  info->set_firmware_version(Utf8(entry.firmwareVersion));
}

void ProtoManager::MapDeviceType(ConferenceDeviceType kind, DeviceType type,
                                 pb::Device::FormFactor* formFactor,
                                 pb::DeviceInfo::Type* infoType) {
  pb::Device::FormFactor marlo = pb::Device::UNKNOWN;  // form factor in a room system
  bool inCamera = false;                               // also shown by the standalone camera
  pb::DeviceInfo::Type info = pb::DeviceInfo::UNKNOWN;
  // The first switch sets the information type, with SELF for the five types that are devices of
  // their own.
  switch (Byte(type)) {
    case Byte(DeviceType::Video):
      info = pb::DeviceInfo::VIDEO;
      break;
    case Byte(DeviceType::Eeprom):
      info = pb::DeviceInfo::EEPROM;
      break;
    case Byte(DeviceType::VideoBle):
      info = pb::DeviceInfo::VIDEO_BLE;
      break;
    case Byte(DeviceType::Mcu):
      info = pb::DeviceInfo::MCU;
      break;
    case Byte(DeviceType::Audio):
      info = pb::DeviceInfo::AUDIO;
      break;
    case Byte(DeviceType::AudioCodec):
      info = pb::DeviceInfo::AUDIO_CODEC;
      break;
    case Byte(DeviceType::AudioBle):
      info = pb::DeviceInfo::AUDIO_BLE;
      break;
    case Byte(DeviceType::TableHub):
    case Byte(DeviceType::MicPod):
    case Byte(DeviceType::MicPodHub):
    case Byte(DeviceType::LeftSpeaker):
    case Byte(DeviceType::RightSpeaker):
      info = pb::DeviceInfo::SELF;
      break;
    default:
      break;
  }
  // The second switch sets the form factor in a room system. inCamera marks the types a standalone
  // camera also shows, which leaves out Mcu.
  switch (Byte(type)) {
    case Byte(DeviceType::Video):
    case Byte(DeviceType::Eeprom):
    case Byte(DeviceType::VideoBle):
      inCamera = true;
      marlo = pb::Device::MARLO_CAMERA;
      break;
    case Byte(DeviceType::Mcu):
      marlo = pb::Device::MARLO_CAMERA;
      break;
    case Byte(DeviceType::Audio):
    case Byte(DeviceType::AudioCodec):
    case Byte(DeviceType::AudioBle):
      marlo = pb::Device::MARLO_TV_HUB;
      break;
    case Byte(DeviceType::TableHub):
      marlo = pb::Device::MARLO_TABLE_HUB;
      break;
    case Byte(DeviceType::MicPod):
      marlo = pb::Device::MARLO_MIC_POD;
      break;
    case Byte(DeviceType::MicPodHub):
      marlo = pb::Device::MARLO_MIC_POD_HUB;
      break;
    case Byte(DeviceType::LeftSpeaker):
    case Byte(DeviceType::RightSpeaker):
      marlo = pb::Device::MARLO_SPEAKER;
      break;
    default:
      break;
  }
  pb::Device::FormFactor result = pb::Device::UNKNOWN;
  // A product of kind Marlo takes the room form factor, a product of kind MarloCamera takes it
  // only for Video, Eeprom and VideoBle, and any other kind gets UNKNOWN.
  if (Byte(kind) == Byte(ConferenceDeviceType::Marlo)) result = marlo;
  if (Byte(kind) == Byte(ConferenceDeviceType::MarloCamera) && inCamera) result = marlo;
  // Either out pointer may be null.
  if (formFactor) *formFactor = result;
  if (infoType) *infoType = info;
}

void ProtoManager::FillUpdateProgress(const device::CompFirmwareUpdateState& state,
                                      pb::FirmwareUpdateProgress* progress) {
  if (!progress) return;
  progress->set_product_uuid(Utf8(state.productUuid));
  progress->set_device_uuid(Utf8(state.deviceUuid));
  progress->set_firmware_package_version(Utf8(state.packageVersion));
  // Both progress values are converted to float, and the remaining seconds to an unsigned 32-bit
  // count.
  progress->set_current_progress(static_cast<float>(state.progress));
  progress->set_overall_progress(static_cast<float>(state.overallProgress));
  progress->set_remaining_update_time(static_cast<std::uint32_t>(state.remainingSeconds));
}

void ProtoManager::FillDeviceCounts(const device::Configuration& counts, Counts* map) {
  if (!map) return;
  // Every slot is written, zeros included, so the map always holds these six keys; entries already
  // there are overwritten.
  for (const CountSlot& slot : kCountSlots)
    (*map)[slot.key] = counts.*slot.count;
}

pb::Error* ProtoManager::AddError(google::protobuf::RepeatedPtrField<pb::Error>* errors,
                                  std::int32_t code) {
  ErrorInfo info;
  // The return value is ignored, so an unknown code is reported with the fallback entry's code
  // 99999, not the code passed in. The tables built in error_table.cc leave logUri empty.
  LookupError(code, &info);
  pb::Error* error = errors->Add();
  error->set_error_code(static_cast<std::uint32_t>(info.code));
  error->set_error_message(info.message);
  error->set_error_log_uri(info.logUri);
  return error;
}

// Serializes into a buffer of the measured size and returns 0 or kErrSerialize, logging any
// failure.
int ProtoManager::Serialize(const google::protobuf::MessageLite& message, std::string* out) {
  // A message with nothing set measures zero bytes and is treated as a failure.
  const std::size_t size = message.ByteSizeLong();
  if (size == 0) {
    Logger::GetInstance().Log(kLogError, "Failed to serialize proto message: message size 0.");
    return kErrSerialize;
  }
  std::string bytes(size, '\0');
  // SerializeToArray takes an int size, so a message over INT_MAX bytes is refused before the
  // cast.
  if (size > static_cast<std::size_t>(INT_MAX) ||
      !message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
    Logger::GetInstance().Log(kLogError, "Failed to serialize proto message");
    return kErrSerialize;
  }
  // out is written only on success; a null out still runs the check without keeping the bytes.
  if (out) *out = std::move(bytes);
  return 0;
}

void PrintProtoMessage(const std::string& bytes) {
  // Decoding and printing a whole message is not for nothing: only when the line is written.
  if (!Logger::GetInstance().Writes(kLogDebug)) return;
  corv::proto::CorvKestMessage message;
  std::string text;
  if (message.ParseFromString(bytes) &&
      google::protobuf::TextFormat::PrintToString(message, &text)) {
    Logger::GetInstance().Log(kLogDebug, text);
  } else {
    // On failure, the raw bytes are appended to the line as they are.
    Logger::GetInstance().Log(kLogDebug, "PrintProtoMessage: Failed to parse " + bytes);
  }
}

}  // namespace corvkest::middleware
