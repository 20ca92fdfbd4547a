#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace corvkest::proxy {

// A file that could not be opened or read.
class FileIoException : public std::exception {
 public:
  FileIoException(const std::string& message, std::string path)
      : path_(std::move(path)), message_(message) {}
  const char* what() const noexcept override { return message_.what(); }
  const std::string& GetPath() const { return path_; }

 private:
  std::string path_;
  std::runtime_error message_;
};

// The proxy's JSON configuration file. Load reads it once, adds the two defaults that are
// written back ("logLevel", "logProtoMessages") and falls back to the defaults of every key
// when anything about the file is wrong. Reads after Load need no lock: they happen on the
// service's threads one at a time.
class ProxyConfigurationManager {
 public:
  // Throws std::invalid_argument for an empty or blank path.
  explicit ProxyConfigurationManager(std::string path);

  // Reads, completes and writes back the file; never throws.
  void Load();
  // True when the file holds only white space; throws FileIoException when it cannot be read.
  bool IsConfigFileEmpty() const;

  // The key's value, or defaultValue when the key is absent or the file was unusable. A present
  // value of another JSON type, or outside the int32 range, throws std::runtime_error.
  int GetIntOrDefault(const std::string& key, int defaultValue) const;
  bool GetBoolOrDefault(const std::string& key, bool defaultValue) const;
  // Texts of a list of texts; same rules (a present value that is not a list of texts throws).
  std::vector<std::string> GetStringListOrDefault(const std::string& key,
                                                  std::vector<std::string> defaultValue) const;

  const std::string& GetPath() const { return path_; }

 private:
  const nlohmann::ordered_json* Find(const std::string& key) const;
  void WriteBack() const;

  std::string path_;
  nlohmann::ordered_json document_;
};

// Reads a setting that the service needs at start-up: a present value of the wrong type is
// logged and the default used instead of ending the program.
int ReadIntSetting(const ProxyConfigurationManager& config, const std::string& key,
                   int defaultValue);
bool ReadBoolSetting(const ProxyConfigurationManager& config, const std::string& key,
                     bool defaultValue);
std::vector<std::string> ReadStringListSetting(const ProxyConfigurationManager& config,
                                               const std::string& key);

// A new GUID as braced upper-case text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GenerateGuidString();

}  // namespace corvkest::proxy
