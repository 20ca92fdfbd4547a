#include "middleware/error_table.h"

#include <initializer_list>
#include <utility>

namespace corvkest::middleware {
namespace {

struct Row {
  std::int32_t code;
  std::int32_t group;
  const char* message;
};

ErrorTable MakeTable(std::initializer_list<Row> rows) {
  ErrorTable table;
  for (const Row& row : rows)
    table.emplace(row.code, ErrorInfo{row.code, row.group, row.message, {}});
  return table;
}

bool Find(const ErrorTable& table, std::int32_t code, ErrorInfo* out) {
  const auto it = table.find(code);
  if (it == table.end()) return false;
  if (out) *out = it->second;
  return true;
}

}  // namespace

const ErrorTable& CoreErrorTable() {
  static const ErrorTable table = MakeTable({
      {40000, 40000, "Failed to connect subscriber"},
      {40001, 40000, "NULL message queue context"},
      {40002, 40000, "Empty subscriber's address"},
      {40003, 40000, "Empty publisher's address"},
      {40004, 40000, "NULL subscriber in message queue"},
      {40005, 40000, "Subscriber is not connected"},
      {40006, 40000, "Failed to bind publisher"},
      {40007, 40000, "NULL publisher in message queue"},
      {40008, 40000, "Publisher is not connected"},
      {40009, 40000, "NULL subscriber's callback"},
      {40010, 40000, "Empty message to publish"},
      {50000, 50000, "Failed to serialize protomessage"},
      {50001, 50000, "Invalid proto request."},
      {50002, 50000, "Invalid proto request data"},
      {60000, 60000, "Error reading or saving settings"},
      {60001, 60000, "Try to set empty room name"},
      {70000, 70000, "Invalid download URL"},
      {70001, 70000, "Invalid download filepath"},
      {70002, 70000, "Init CURL failed"},
      {70003, 70000, "Failed to download file"},
      {70004, 70000, "Invalid zip path"},
      {70005, 70000, "Failed to unzip file"},
      {70006, 70000, "Failed to validate sig file"},
      {70007, 70000, "File not found http error 404"},
      {90000, 90000, "Empty log path"},
      {90001, 90000, "Try to terminate while updating firmware"},
      {99999, 90000, "Unknown core error"},
  });
  return table;
}

const ErrorTable& DeviceErrorTable() {
  static const ErrorTable table = MakeTable({
      {0, 0, ""},
      {10000, 10000, "Invalid VID"},
      {10001, 10000, "Invalid PID"},
      {10002, 10000, "Failed to open device"},
      {10003, 10000, "Device is not open"},
      {10004, 10000, "Audio device not found"},
      {10005, 10000, "Tablehub device not found"},
      {10006, 10000, "Device not found"},
      {10007, 10000, "Not Corv device"},
      {10008, 10000, "Zero HID data size"},
      {10009, 10000, "IO control operation failed"},
      {10010, 10000, "Unsupported Extension Unit"},
      {10011, 10000, "Invalid IO operation result data"},
      {10012, 10000, "Invalid IO operation input data"},
      {10013, 10000, "Failed to get product name"},
      {10014, 10000, "Uninitialized Bulk USB interface"},
      {10015, 10000, "Failed to query Bulk USB endpoint"},
      {10016, 10000, "Failed to initialize USB Bulk"},
      {10017, 10000, "Failed to read binary image data"},
      {10018, 10000, "Failed to read image version file"},
      {10019, 10000, "Failed to query device's BLE address"},
      {10020, 10000, "Invalid firmware version"},
      {10021, 10000, "Failed to reboot after update"},
      {10022, 20000, "Configuration Data limit reached."},
      {10023, 10000, "Device is updating."},
      {10024, 10000, "There is no task to perform."},
      {10025, 10000, "System is up to date."},
      {10026, 10000, "AIT initiate get data failed."},
      {10027, 10000, "AIT image burning finalize failed."},
      {10028, 10000, "Could not find video in composite device."},
      {10029, 10000, "Could not find video ble in composite device."},
      {10030, 10000, "Could not find video eeprom in composite device."},
      {10031, 10000, "Could not parse S19 binary."},
      {10032, 10000, "Could not send S19 binary."},
      {10033, 10000, "Could not verify image."},
      {10034, 10000, "Could not read S19 image byte."},
      {10035, 10000, "Could not detect pelmarin info."},
      {10036, 10000, "Could not set pelmarin info."},
      {10037, 10000, "Device is not up to date after firmware update."},
      {10038, 10000, "Could not find image file."},
      {10039, 10000, "Camera hid device."},
      {10040, 10000, "Could not disable tde mode."},
      {10041, 10000, "Device configuration is abnormal."},
      {20000, 20000, "Unsupported conference device"},
      {20001, 20000, "Failed to find parent device"},
      {20002, 20000, "Incorrect device"},
      {20003, 20000, "Failed to add usb device"},
      {20004, 20000, "Device is already existed"},
      {20005, 20000, "Multiple conference devices found"},
      {20006, 20000, "Failed to enumerate device's children"},
      {20007, 20000, "Failed to enumerate device's parents"},
      {20008, 20000, "Request version file callback not set"},
      {20009, 20000, "Request firmware payload file callback not set"},
      {20010, 20000,
       "One of the processes is running: communicator, lync, corvtesh, corvtesh2013, skype, "
       "corvskypeplugin, zoom, zoomroom, windows camera, corvalencamera, bluejeans, slack, "
       "WebexMeetings, MicrosoftTeams, CorvalenCapture, chrome"},
      {30000, 30000, "Passed invalid pointer to method"},
      {30001, 30000, "Called unimplementd method"},
      {30002, 30000, "Invalid input data"},
      {30003, 30000, "Feature is not supported"},
      {40000, 30000, "Exception"},
      {999999, 10000, "Unknown error"},
  });
  return table;
}

bool LookupDeviceError(std::int32_t code, ErrorInfo* out) {
  if (Find(DeviceErrorTable(), code, out)) return true;
  Find(DeviceErrorTable(), kErrUnknownDevice, out);
  return false;
}

bool LookupError(std::int32_t code, ErrorInfo* out) {
  if (Find(DeviceErrorTable(), code, out)) return true;
  if (Find(CoreErrorTable(), code, out)) return true;
  Find(CoreErrorTable(), kErrUnknownCore, out);
  return false;
}

const std::map<std::uint8_t, std::string>& ConferenceDeviceTypeNames() {
  static const std::map<std::uint8_t, std::string> names = {
      {0, ""},       {1, "Marlo"},        {2, "MarloCamera"},  {3, "Dunlet"},
      {4, "Pavix"},  {5, "PavixOstrel2"}, {6, "PavixFennick"}, {7, "Tiltor2"},
      {8, "Linvar"}, {9, "Clarn"},        {10, "Q640e"},
  };
  return names;
}

}  // namespace corvkest::middleware
