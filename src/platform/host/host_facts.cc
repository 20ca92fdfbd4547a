/*
 * Builds a HostFacts by reading small text files below a given root, so tests can point it at a
 * fixture tree. Each field has its own source and reader; a missing or unreadable source leaves
 * only that field empty. The live fallbacks, gethostname and uname, are used only when the root is
 * the real "/", so a fixture never mixes in the running machine's values.
 */
#include "platform/host/host_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace corvkest::platform::host {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& text) {
  // The cast to unsigned char keeps isspace defined for bytes above 127.
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto begin = std::find_if(text.begin(), text.end(), notSpace);
  auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  // For an all-space text begin lies after end, so the comparison yields the empty text instead of
  // an invalid range.
  return begin < end ? std::string(begin, end) : std::string();
}

// The first line of a small file, trimmed; empty when it cannot be read.
std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return Trim(line);
}

bool IsRealRoot(const fs::path& root) {
  std::error_code ec;
  // equivalent compares the files themselves, so "/." or a link to "/" also counts as the real
  // root; any error, such as a missing root, counts as not real.
  return fs::equivalent(root, "/", ec);
}

// The value of the first "key : value" line whose key is the given one.
std::string ColonField(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // The key is trimmed, so cpuinfo's "model name\t: ..." matches; the first matching line wins,
    // which in cpuinfo is the first processor.
    if (colon != std::string::npos && Trim(line.substr(0, colon)) == key)
      return Trim(line.substr(colon + 1));
  }
  return {};
}

// A value of an os-release file: KEY=value, the value optionally quoted with shell escapes.
std::string OsReleaseValue(const std::string& raw) {
  std::string value = Trim(raw);
  // Only a value that starts and ends with the same quote is unquoted; anything else is returned
  // trimmed as it stands.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
      value.back() != value.front())
    return value;
  const char quote = value.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // Inside double quotes a backslash takes the next character literally: "a\"b" gives a"b. A
    // backslash just before the closing quote has nothing to escape and is kept; single quotes
    // take no escapes.
    if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

void ReadOsRelease(const fs::path& root, HostFacts* facts) {
  std::ifstream in(root / "etc/os-release");
  // usr/lib/os-release is read only when etc/os-release cannot be opened.
  if (!in) in.open(root / "usr/lib/os-release");
  std::string line, name, prettyName;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // A line holding '=' has at least one character, so line[0] exists. A later duplicate key
    // replaces an earlier one.
    if (eq == std::string::npos || line[0] == '#') continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = OsReleaseValue(line.substr(eq + 1));
    if (key == "PRETTY_NAME") prettyName = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") facts->osVersion = value;
  }
  facts->osName = prettyName.empty() ? name : prettyName;
}

std::optional<std::uint64_t> ReadMemTotal(const fs::path& root) {
  const std::string text = ColonField(root / "proc/meminfo", "MemTotal");  // "16318588 kB"
  std::uint64_t kib = 0;
  std::size_t i = 0;
  // Digits stop at the space before "kB".
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Keeps kib * 10 + 9 within UINT64_MAX / 1024, so the final multiplication by 1024 cannot
    // wrap; a larger count gives no value.
    if (kib > (UINT64_MAX / 1024 - 9) / 10) return std::nullopt;
    kib = kib * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  // No leading digit (missing file or key) gives nullopt.
  if (i == 0) return std::nullopt;
  return kib * 1024;
}

// "1920x1080" (a suffix after the height, such as "i", is ignored).
bool ParseMode(const std::string& mode, std::uint32_t* width, std::uint32_t* height) {
  const auto x = mode.find('x');
  if (x == std::string::npos || x == 0) return false;
  try {
    std::size_t used = 0;
    const unsigned long w = std::stoul(mode.substr(0, x), &used);
    // used must reach the 'x', so "19a0x1080" is refused; the height is read only up to its first
    // non-digit, which drops a suffix such as "i".
    if (used != x) return false;
    const unsigned long h = std::stoul(mode.substr(x + 1));
    if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) return false;
    *width = static_cast<std::uint32_t>(w);
    *height = static_cast<std::uint32_t>(h);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<Display> ReadDisplays(const fs::path& root) {
  std::vector<std::pair<std::string, Display>> found;
  std::error_code ec;
  for (fs::directory_iterator it(root / "sys/class/drm", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const auto dash = entry.find('-');
    // Connector entries look like "card0-HDMI-A-1"; the card entry "card0" has no dash and is
    // skipped. The name keeps everything after the first dash.
    if (entry.rfind("card", 0) != 0 || dash == std::string::npos) continue;  // connectors only
    if (FirstLine(it->path() / "status") != "connected") continue;
    Display display;
    display.name = entry.substr(dash + 1);
    // A connected output without a readable first mode is left out.
    if (!ParseMode(FirstLine(it->path() / "modes"), &display.width, &display.height)) continue;
    found.emplace_back(entry, display);
  }
  // Directory order is unspecified, so sorting by the full entry name gives a stable order,
  // card0's connectors before card1's.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Display> displays;
  for (auto& [entry, display] : found)
    displays.push_back(std::move(display));
  return displays;
}

}  // namespace

HostFacts ReadHostFacts(const fs::path& root) {
  HostFacts facts;
  const bool realRoot = IsRealRoot(root);
  utsname uts{};
  const bool haveUname = realRoot && uname(&uts) == 0;

  facts.hostName = FirstLine(root / "proc/sys/kernel/hostname");
  if (facts.hostName.empty() && realRoot) {
    char name[256] = {};
    // The buffer is zeroed and gethostname is given one byte less, so the name stays terminated
    // even when cut short.
    if (gethostname(name, sizeof name - 1) == 0) facts.hostName = name;
  }
  facts.manufacturer = FirstLine(root / "sys/class/dmi/id/sys_vendor");
  facts.model = FirstLine(root / "sys/class/dmi/id/product_name");
  facts.family = FirstLine(root / "sys/class/dmi/id/product_family");
  ReadOsRelease(root, &facts);
  facts.kernelRelease = FirstLine(root / "proc/sys/kernel/osrelease");
  if (facts.kernelRelease.empty() && haveUname) facts.kernelRelease = uts.release;
  facts.architecture = FirstLine(root / "proc/sys/kernel/arch");
  if (facts.architecture.empty() && haveUname) facts.architecture = uts.machine;
  facts.processorName = ColonField(root / "proc/cpuinfo", "model name");
  facts.memoryBytes = ReadMemTotal(root);
  facts.displays = ReadDisplays(root);
  return facts;
}

}  // namespace corvkest::platform::host
