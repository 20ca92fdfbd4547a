#pragma once

// The event log: one JSON object per line, appended to <root>/var/log/corvkest/eventlog.jsonl:
//
//   {"time":"2026-12-14T15:04:05.123Z","source":"CorvKestProxy","type":"error","strings":["...",
//   "..."]}
//
// "time" is UTC with milliseconds (common/clock.h, so tests may fix it); "type" is "success",
// "error", "warning", "information", "audit_success", "audit_failure", or the number for any other
// type; "strings" are the entry's insertion strings, made valid UTF-8. Writing never fails loudly:
// when the log cannot be written the entry is dropped, as a missing event source drops it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvkest::platform {

inline constexpr std::uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// Appends one entry from `source` (a service name) with `type` and `strings`. Thread- and
// process-safe: each entry is one append of one whole line.
void ReportEvent(std::string_view source, std::uint16_t type,
                 const std::vector<std::string>& strings);

// The file the entries go to (created with the log folder by the first entry).
std::string EventLogPath();

}  // namespace corvkest::platform
