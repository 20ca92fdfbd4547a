#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvkest::middleware {

// One entry of an error table: the code, its group, the text shown for it and a log reference.
struct ErrorInfo {
  std::int32_t code = 0;
  std::int32_t group = 0;
  std::string message;
  std::string logUri;
};

using ErrorTable = std::map<std::int32_t, ErrorInfo>;

// Codes of the service's own components (the core table).
enum CoreError : std::int32_t {
  kErrSubscriberConnect = 40000,
  kErrNullContext = 40001,
  kErrEmptySubscriberAddress = 40002,
  kErrEmptyPublisherAddress = 40003,
  kErrNullSubscriber = 40004,
  kErrSubscriberNotConnected = 40005,
  kErrPublisherBind = 40006,
  kErrNullPublisher = 40007,
  kErrPublisherNotConnected = 40008,
  kErrNullSubscriberCallback = 40009,
  kErrEmptyPublishMessage = 40010,
  kErrSerialize = 50000,
  kErrInvalidRequest = 50001,
  kErrInvalidRequestData = 50002,
  kErrSettings = 60000,
  kErrEmptyRoomName = 60001,
  kErrInvalidDownloadUrl = 70000,
  kErrInvalidDownloadPath = 70001,
  kErrCurlInit = 70002,
  kErrDownload = 70003,
  kErrInvalidZipPath = 70004,
  kErrUnzip = 70005,
  kErrSignature = 70006,
  kErrHttpNotFound = 70007,
  kErrEmptyLogPath = 90000,
  kErrTerminateWhileUpdating = 90001,
  kErrUnknownCore = 99999,
};

// The fallback of the device table.
inline constexpr std::int32_t kErrUnknownDevice = 999999;

// The core table: message queue 40000, messages 50000, settings 60000, downloads 70000,
// service 90000.
const ErrorTable& CoreErrorTable();

// The device layer's codes (10000-10041, 20000-20010, 30000-30003) plus 0, 40000 and 999999.
const ErrorTable& DeviceErrorTable();

// The one lookup of the service: the device table first, then the core table. A code in
// neither gives the core entry 99999 ("Unknown core error") and false.
bool LookupError(std::int32_t code, ErrorInfo* out);

// The device-table step of LookupError: a missing code gives the entry 999999 and false.
bool LookupDeviceError(std::int32_t code, ErrorInfo* out);

// Product family names by product kind (an 8-bit value); kind 0 is the empty name.
const std::map<std::uint8_t, std::string>& ConferenceDeviceTypeNames();

// The name under which the device layer registers its device-notification listener.
inline constexpr std::string_view NotificationWindowClass =
    "__tavora__73D0CFC501DA4AF988757F0CD4CA207A__";

}  // namespace corvkest::middleware
