/*
 * Builds the service's error tables once, on first use, and looks up a code's group and message in
 * them. The device table copies the device layer's table and adds code 0, while the core table is
 * a fixed list. LookupError tries the device table, then the core table, then the core fallback
 * 99999. LookupDeviceError stops after the device table.
 */
#include "middleware/error_table.h"

#include <initializer_list>
#include <utility>

#include "devices/result_codes.h"

namespace corvkest::middleware {
namespace {

struct Row {
  std::int32_t code;
  std::int32_t group;
  const char* message;
};

// emplace never overwrites, so when a code appears twice in the list the first row wins. The log
// reference of every row starts empty.
ErrorTable MakeTable(std::initializer_list<Row> rows) {
  ErrorTable table;
  for (const Row& row : rows)
    table.emplace(row.code, ErrorInfo{row.code, row.group, row.message, {}});
  return table;
}

// On a miss, out is left untouched. A null out turns the call into a presence test.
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
  // The device layer's own table, plus code 0 (success, no message).
  static const ErrorTable table = [] {
    // Code 0 goes in before the device layer's entries, and emplace keeps it, so any entry for 0
    // from the device layer is ignored.
    ErrorTable built = MakeTable({{0, 0, ""}});
    for (const auto& [code, entry] : result::DeviceErrorTable())
      built.emplace(code, ErrorInfo{code, entry.group, entry.message, {}});
    return built;
  }();
  return table;
}

bool LookupDeviceError(std::int32_t code, ErrorInfo* out) {
  if (Find(DeviceErrorTable(), code, out)) return true;
  Find(DeviceErrorTable(), kErrUnknownDevice, out);
  return false;
}

bool LookupError(std::int32_t code, ErrorInfo* out) {
  // The device table is searched first, so a code present in both tables gets the device entry.
  if (Find(DeviceErrorTable(), code, out)) return true;
  if (Find(CoreErrorTable(), code, out)) return true;
  // 99999 is in the core list above, so a non-null out always ends up holding "Unknown core error"
  // here.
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
