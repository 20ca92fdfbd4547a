/*
 * Appends event entries to a JSON-lines file in the log folder. ReportEvent builds an ordered
 * object of time, source, type and strings, serializes it on one line and appends it with a single
 * write; when the folder, the file or the write fails, the entry is dropped.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/file_util.h"
#include "platform/folders.h"

namespace corvkest::platform {
namespace {

constexpr char kFileName[] = "eventlog.jsonl";

std::string TypeName(std::uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "success";
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "audit_success";
    case EVENTLOG_AUDIT_FAILURE:
      return "audit_failure";
    default:
      return std::to_string(type);
  }
}

std::string UtcTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  // Seconds are rounded toward minus infinity and the milliseconds kept in 0..999: ms = -1500
  // gives -2 s and .500, that is -1.5 s.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(((ms % 1000) + 1000) % 1000));
  return std::string(text, n) + millis;
}

}  // namespace

std::string EventLogPath() {
  return PathUnderRoot("var/log/corvkest") + "/" + kFileName;
}

void ReportEvent(std::string_view source, std::uint16_t type,
                 const std::vector<std::string>& strings) {
  const std::string folder = LogFolder();
  if (folder.empty()) return;
  nlohmann::ordered_json entry;
  entry["time"] = UtcTime(common::Now());
  entry["source"] = std::string(source);
  entry["type"] = TypeName(type);
  entry["strings"] = strings;
  const std::string line =
      entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  internal::UniqueFd fd(open((folder + "/" + kFileName).c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  const ssize_t written = ::write(fd.get(), line.data(), line.size());
  (void)written;  // a lost entry is dropped silently
}

}  // namespace corvkest::platform
