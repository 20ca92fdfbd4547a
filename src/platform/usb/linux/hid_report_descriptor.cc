/*
 * Splits a HID report descriptor into top-level collections and works out the byte length of each
 * report. It follows only the items that shape reports: usage page, report size, count and id,
 * push and pop of globals, usages, and the main items. Bits of Input, Output and Feature items add
 * up per kind and report id while a top-level collection is open. At its End Collection they
 * become HidReport entries in order of first appearance. Limits on nesting, pushes, descriptor
 * size and report size make a malformed descriptor fail as a whole.
 */
#include "platform/usb/linux/hid_report_descriptor.h"

#include <algorithm>
#include <map>
#include <utility>

namespace corvkest::platform::usb::linuxhost {
namespace {

// One past these depths fails the parse.
constexpr int kMaxDepth = 32;       // nested collections
constexpr int kMaxPushDepth = 16;   // saved global states

// Item tags (prefix byte without the size bits).
constexpr std::uint8_t kInput = 0x80, kOutput = 0x90, kFeature = 0xB0, kCollection = 0xA0,
                       kEndCollection = 0xC0;
constexpr std::uint8_t kUsagePage = 0x04, kReportSize = 0x74, kReportId = 0x84,
                       kReportCount = 0x94, kPush = 0xA4, kPop = 0xB4;
constexpr std::uint8_t kUsage = 0x08;
constexpr std::uint8_t kLongItem = 0xFE;

struct Globals {
  std::uint16_t usagePage = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint8_t reportId = 0;
};

}  // namespace

// Returns 0 when the collection has no report of that kind.
std::size_t HidCollection::Length(ReportKind kind) const {
  std::size_t longest = 0;
  for (const HidReport& r : reports) {
    if (r.kind == kind) longest = std::max(longest, r.bytes);
  }
  return longest;
}

// Id 0 stands for the reports of a descriptor that uses no report ids.
bool HidCollection::Carries(ReportKind kind, std::uint8_t id) const {
  return std::any_of(reports.begin(), reports.end(),
                     [&](const HidReport& r) { return r.kind == kind && r.id == id; });
}

bool ParseHidReportDescriptor(const std::uint8_t* data, std::size_t size,
                              std::vector<HidCollection>* out) {
  out->clear();
  // Null, empty or oversized input is refused before parsing.
  if (data == nullptr || size == 0 || size > kMaxReportDescriptorSize) return false;

  std::vector<HidCollection> collections;
  // Bits per (kind, id) of the open top-level collection.
  std::map<std::pair<ReportKind, std::uint8_t>, std::uint64_t> bits;
  std::vector<std::pair<ReportKind, std::uint8_t>> order;
  Globals globals;
  std::vector<Globals> saved;
  std::vector<std::uint32_t> usages;  // local usages since the last main item
  int depth = 0;

  auto closeTopLevel = [&]() -> bool {
    HidCollection& c = collections.back();
    for (const auto& key : order) {
      // Bits are rounded up to whole bytes, plus one byte for the report id. A size of 8 with a
      // count of 3 gives 24 bits, so 3 + 1 = 4 bytes; a single bit gives 2 bytes.
      const std::uint64_t bytes = (bits[key] + 7) / 8 + 1;
      if (bytes > kMaxReportBytes) return false;
      c.reports.push_back({key.first, key.second, static_cast<std::size_t>(bytes)});
    }
    bits.clear();
    order.clear();
    return true;
  };

  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t prefix = data[pos];
    if (prefix == kLongItem) {
      // Long items carry nothing this parser uses; skip them within bounds.
      if (size - pos < 3) return false;
      // A long item has the prefix, a data length and a tag, then its data, so the header is 3
      // bytes.
      const std::size_t length = data[pos + 1];
      if (size - pos - 3 < length) return false;
      pos += 3 + length;
      continue;
    }
    // The size code in the low two bits means 0, 1, 2 or 4 data bytes.
    const std::size_t length = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (size - pos - 1 < length) return false;
    std::uint32_t value = 0;
    // Data bytes are little-endian.
    for (std::size_t i = 0; i < length; ++i)
      value |= static_cast<std::uint32_t>(data[pos + 1 + i]) << (8 * i);
    pos += 1 + length;

    // Masking off the size bits lets a tag match whatever its data length.
    switch (prefix & 0xFC) {
      case kUsagePage:
        globals.usagePage = static_cast<std::uint16_t>(value);
        break;
      case kReportSize:
        globals.reportSize = value;
        break;
      case kReportCount:
        globals.reportCount = value;
        break;
      case kReportId:
        // Report id 0 is refused, as is any id that does not fit a byte.
        if (value == 0 || value > 0xFF) return false;
        globals.reportId = static_cast<std::uint8_t>(value);
        break;
      case kPush:
        if (saved.size() >= static_cast<std::size_t>(kMaxPushDepth)) return false;
        saved.push_back(globals);
        break;
      case kPop:
        if (saved.empty()) return false;
        globals = saved.back();
        saved.pop_back();
        break;
      // With page 0x01, a short usage of 0x02 becomes 0x00010002.
      case kUsage:
        // A four-byte usage carries its own page in the high half.
        usages.push_back(length == 4 ? value : (static_cast<std::uint32_t>(globals.usagePage) << 16) | value);
        break;
      case kCollection:
        if (depth == kMaxDepth) return false;
        // A top-level collection takes the first local usage before it. Without one, it takes the
        // current page with usage 0.
        if (depth == 0) {
          HidCollection c;
          const std::uint32_t usage =
              usages.empty() ? static_cast<std::uint32_t>(globals.usagePage) << 16 : usages.front();
          c.usagePage = static_cast<std::uint16_t>(usage >> 16);
          c.usage = static_cast<std::uint16_t>(usage);
          collections.push_back(std::move(c));
        }
        ++depth;
        // Each main item consumes the local usages before it.
        usages.clear();
        break;
      case kEndCollection:
        if (depth == 0) return false;
        // Closing a top-level collection turns its gathered bits into reports and may fail when
        // one is too long.
        if (--depth == 0 && !closeTopLevel()) return false;
        usages.clear();
        break;
      case kInput:
      case kOutput:
      case kFeature: {
        if (depth == 0) return false;  // a report outside every collection
        const ReportKind kind = (prefix & 0xFC) == kInput    ? ReportKind::Input
                                : (prefix & 0xFC) == kOutput ? ReportKind::Output
                                                             : ReportKind::Feature;
        const auto key = std::make_pair(kind, globals.reportId);
        // order keeps first appearance; the report id is a global, so it carries over into later
        // collections.
        if (bits.find(key) == bits.end()) order.push_back(key);
        // Both factors are at most 32 bits wide: the product fits; the sum is checked at the
        // collection's end and kept far from overflow here.
        bits[key] += static_cast<std::uint64_t>(globals.reportSize) * globals.reportCount;
        // The running total is bounded at every item, far below the 64-bit limit.
        if (bits[key] > 8 * kMaxReportBytes) return false;
        usages.clear();
        break;
      }
      default:
        break;  // other global and local items do not change the reports' shape
    }
  }
  // A collection left open, or a descriptor with none, is refused.
  if (depth != 0 || collections.empty()) return false;
  *out = std::move(collections);
  return true;
}

}  // namespace corvkest::platform::usb::linuxhost
