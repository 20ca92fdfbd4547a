/*
 * Loads the proxy's JSON configuration and answers typed lookups on it. Load checks whether the
 * file is blank and seeds it with an empty object, then parses it strictly. It adds the two
 * default keys and writes the result back through ReplaceFile, keeping the parsed document in
 * memory. Any failure on the way leaves the document null, so every later Find misses and each
 * getter returns its default. The getters throw on a present value of the wrong type. The free
 * Read*Setting wrappers turn that throw into a log line and the default.
 */
#include "proxy/proxy_configuration_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/guid.h"
#include "proxy/logger.h"

namespace corvkest::proxy {
namespace {

constexpr char kWhiteSpace[] = " \t\n\v\f\r";

// An empty string counts as blank too, since find_first_not_of then returns npos.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(kWhiteSpace) == std::string::npos;
}

std::runtime_error WrongType(const std::string& key, const char* expected,
                             const nlohmann::ordered_json& value) {
  return std::runtime_error("Configuration option \"" + key + "\": expected " + expected +
                            ", found " + value.type_name());
}

// Reads errno at the moment of the call, so it has to run before any later system call can
// overwrite errno.
std::string ErrnoText() {
  return std::strerror(errno);
}

// Replaces the file by a new one holding text: a temporary file in the same folder, renamed
// over the old one, so a crash never leaves a half-written configuration. A file without any
// write permission is refused, as is a folder we cannot write to.
void ReplaceFile(const std::string& path, const std::string& text) {
  struct stat info {};
  // Used when no file exists yet. An existing file keeps its own permission bits, including
  // setuid, setgid and sticky, through the 07777 mask.
  mode_t mode = 0644;
  if (::stat(path.c_str(), &info) == 0) {
    if ((info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) {
      throw std::runtime_error("Unable to write the configuration file " + path +
                               ": the file is read-only.");
    }
    mode = info.st_mode & 07777;
  }
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the trailing XXXXXX in place, which is why a writable std::string buffer is
  // passed. It creates the file exclusively, so an existing file is never reused.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    throw std::runtime_error("Unable to write the configuration file " + path + ": " + ErrnoText());
  }
  bool ok = ::fchmod(fd, mode) == 0;
  // Loops because write may store only part of the text. EINTR retries without counting; a return
  // of 0 is treated as a failure so the loop cannot spin forever.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // fsync runs before rename, so the new name never points at data still only in the page cache.
  ok = ok && ::fsync(fd) == 0;
  // The error text is captured before close, because close could change errno.
  const std::string failure = ok ? std::string() : ErrnoText();
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When writing succeeded but close or rename failed, failure is empty and errno from that call
    // is reported. In every failing case the temporary file is removed.
    const std::string reason = failure.empty() ? ErrnoText() : failure;
    ::unlink(temp.c_str());
    throw std::runtime_error("Unable to write the configuration file " + path + ": " + reason);
  }
}

template <typename Read>
auto ReadOrLogDefault(const std::string& key, Read read, decltype(read()) defaultValue) {
  try {
    return read();
  } catch (const std::exception& e) {
    Log().error("Invalid value of the configuration option {0}: {1}. Using its default value.", key,
                e.what());
    return defaultValue;
  }
}

}  // namespace

ProxyConfigurationManager::ProxyConfigurationManager(std::string path) : path_(std::move(path)) {
  if (IsBlank(path_)) throw std::invalid_argument("Configuration file path cannot be empty.");
}

bool ProxyConfigurationManager::IsConfigFileEmpty() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw FileIoException("Unable to open and read the provided file.", path_);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw FileIoException("Unable to open and read the provided file.", path_);
  return IsBlank(content);
}

void ProxyConfigurationManager::Load() {
  try {
    // A missing file makes IsConfigFileEmpty throw FileIoException, so Load never creates a file
    // that does not exist. It only fills an existing blank one with an empty object.
    if (IsConfigFileEmpty()) {
      std::ofstream out(path_, std::ios::trunc);
      if (!out) {
        throw std::runtime_error("Unable to create new configuration file at " + path_);
      }
      out << "{\n}\n";
    }
    std::ifstream in(path_);
    if (!in) throw std::runtime_error("Unable to open the configuration file " + path_);
    // Strict JSON: no comments, no trailing commas, nothing after the value.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(in, nullptr, true, false);
    if (!document.is_object()) {
      throw std::runtime_error(std::string("The configuration must be a JSON object, found ") +
                               document.type_name());
    }
    // Only absent keys are added; existing values, even of a wrong type, stay as they are. For
    // example, {"port": 9506} is written back as port, logLevel 2 and logProtoMessages false, in
    // that order, because ordered_json keeps insertion order.
    if (!document.contains("logLevel")) document["logLevel"] = 2;
    if (!document.contains("logProtoMessages")) document["logProtoMessages"] = false;
    ReplaceFile(path_, document.dump(1, '\t') + "\n");
    // document_ is replaced only after the write-back succeeded. A failed write therefore leaves
    // the defaults in force, not a document that differs from the file.
    document_ = std::move(document);
  } catch (const FileIoException& e) {
    document_ = nullptr;
    Log().error(
        "Unable to read the configuration file to determine if it's empty = {0}. Will use "
        "default values for all configuration options. Exception message = {1}.",
        path_, e.what());
  } catch (const std::runtime_error& e) {
    document_ = nullptr;
    Log().error(
        "Unable to read the configuration file = {0}. Will use default values for all "
        "configuration options. Exception message = {1}.",
        path_, e.what());
  } catch (const std::exception& e) {
    document_ = nullptr;
    Log().error(
        "Unable to parse the contents of the configuration file = {0}. Ensure that the JSON "
        "file is not malformed. Exception message = {1}.",
        path_, e.what());
  }
}

const nlohmann::ordered_json* ProxyConfigurationManager::Find(const std::string& key) const {
  // document_ is null before Load and after a failed Load, so every lookup misses and each getter
  // returns its default.
  if (!document_.is_object()) return nullptr;
  const auto found = document_.find(key);
  return found == document_.end() ? nullptr : &*found;
}

int ProxyConfigurationManager::GetIntOrDefault(const std::string& key, int defaultValue) const {
  const nlohmann::ordered_json* value = Find(key);
  if (value == nullptr) return defaultValue;
  // nlohmann converts booleans and floating-point numbers silently: check the stored type.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) {
      throw std::runtime_error("Integer out of range");
    }
    return static_cast<int>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      throw std::runtime_error("Integer out of range");
    }
    return static_cast<int>(number);
  }
  // Booleans, floats such as 2.5 and strings all end here. They are never converted to integers.
  throw WrongType(key, "integer", *value);
}

bool ProxyConfigurationManager::GetBoolOrDefault(const std::string& key, bool defaultValue) const {
  const nlohmann::ordered_json* value = Find(key);
  if (value == nullptr) return defaultValue;
  if (!value->is_boolean()) throw WrongType(key, "boolean", *value);
  return value->get<bool>();
}

std::vector<std::string> ProxyConfigurationManager::GetStringListOrDefault(
    const std::string& key, std::vector<std::string> defaultValue) const {
  const nlohmann::ordered_json* value = Find(key);
  if (value == nullptr) return defaultValue;
  if (!value->is_array()) throw WrongType(key, "array of strings", *value);
  std::vector<std::string> texts;
  for (const nlohmann::ordered_json& item : *value) {
    // One non-string item rejects the whole list. An empty array yields an empty vector, not
    // defaultValue.
    if (!item.is_string()) throw WrongType(key, "array of strings", *value);
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

int ReadIntSetting(const ProxyConfigurationManager& config, const std::string& key,
                   int defaultValue) {
  return ReadOrLogDefault(
      key, [&] { return config.GetIntOrDefault(key, defaultValue); }, defaultValue);
}

bool ReadBoolSetting(const ProxyConfigurationManager& config, const std::string& key,
                     bool defaultValue) {
  return ReadOrLogDefault(
      key, [&] { return config.GetBoolOrDefault(key, defaultValue); }, defaultValue);
}

std::vector<std::string> ReadStringListSetting(const ProxyConfigurationManager& config,
                                               const std::string& key) {
  // The default for a list is always empty, so an absent key and a malformed value look the same
  // to the caller.
  return ReadOrLogDefault(
      key, [&] { return config.GetStringListOrDefault(key, {}); }, std::vector<std::string>{});
}

std::string GenerateGuidString() {
  return common::NewBracedGuidText();
}

}  // namespace corvkest::proxy
