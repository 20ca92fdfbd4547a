/*
 * Exercises ProxyConfigurationManager from a file on disk. A parameterised test writes a file (or
 * none) into a temporary folder, optionally makes it read-only, and calls Load. It then checks
 * what the file holds afterwards, the values the getters return, and the one error line logged for
 * each kind of failure. The remaining tests check that typed getters reject values of the wrong
 * JSON type or outside the 32-bit range, that the Read*Setting helpers fall back to their default
 * and log, that blank paths are refused, and the form and uniqueness of GenerateGuidString.
 */
#include "proxy/proxy_configuration_manager.h"

#include <sys/stat.h>

#include <optional>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/log_capture.h"
#include "support/temp_dir.h"

namespace corvkest::proxy {
namespace {

using testing::LogCapture;
using corvkest::testing::ReadFile;
using corvkest::testing::TempDir;
using corvkest::testing::WriteFile;

// Which error line Load must log; kNone means Load must log nothing at all.
enum class Failure { kNone, kUnreadable, kRuntime, kParse };

struct FileCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  // When true the file is made 0444 before Load, so writing the completed file back fails and the
  // case expects kRuntime with every default.
  bool readOnly;
  std::optional<std::string> after;  // nullopt: the file is left as it was
  // The values GetIntOrDefault must return for "port" (default 9506) and "logLevel" (default 2).
  int port;
  int logLevel;
  Failure failure;
};

// Lets gtest print a parameter by its case name alone in failure messages.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// What Load writes back for a file with no members: only logLevel and logProtoMessages are added,
// tab-indented with a final newline, while port stays absent.
constexpr char kCompleted[] = "{\n\t\"logLevel\": 2,\n\t\"logProtoMessages\": false\n}\n";

// Returns only the text up to "Exception message = ", because the exception text that follows is
// not fixed; the test pairs it with an EndsWith(".") check.
std::string FailureLine(Failure failure, const std::string& path) {
  switch (failure) {
    case Failure::kUnreadable:
      return "error Unable to read the configuration file to determine if it's empty = " + path +
             ". Will use default values for all configuration options. Exception message = ";
    case Failure::kRuntime:
      return "error Unable to read the configuration file = " + path +
             ". Will use default values for all configuration options. Exception message = ";
    case Failure::kParse:
      return "error Unable to parse the contents of the configuration file = " + path +
             ". Ensure that the JSON file is not malformed. Exception message = ";
    case Failure::kNone:
      break;
  }
  return {};
}

class ConfigurationFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigurationFile, LoadCompletesTheFileOrFallsBackToDefaults) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path path = dir.path() / "CorvKestServer.config";
  if (c.content) WriteFile(path, *c.content);
  // The read-only mode is set before the log capture starts, so only Load's own lines are
  // recorded.
  if (c.readOnly) ::chmod(path.c_str(), 0444);
  LogCapture log;

  ProxyConfigurationManager config(path.string());
  config.Load();

  // A file that did not exist must not be created by Load.
  if (c.content) {
    EXPECT_EQ(ReadFile(path), c.after.value_or(*c.content));
  } else {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Port is never added to the file, and maxQueuedRequests is neither given nor added, so both
  // getters here must fall back to the defaults passed in.
  EXPECT_EQ(config.GetIntOrDefault("port", 9506), c.port);
  EXPECT_EQ(config.GetIntOrDefault("logLevel", 2), c.logLevel);
  EXPECT_FALSE(config.GetBoolOrDefault("logProtoMessages", false));
  EXPECT_EQ(config.GetIntOrDefault("maxQueuedRequests", 500), 500);

  const std::vector<std::string> lines = log.Lines();
  if (c.failure == Failure::kNone) {
    EXPECT_THAT(lines, ::testing::IsEmpty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(FailureLine(c.failure, path.string())));
    EXPECT_THAT(lines[0], ::testing::EndsWith("."));
  }
  // Nothing but the configuration file is left behind (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.content ? 1 : 0);
}

// Blank, zero-byte and "{}" files all end up as kCompleted. Existing members, even unknown nested
// ones, keep their order and value, and a given logLevel is not added twice. Comments, trailing
// commas and two values are parse errors that leave the file as it was. Arrays, null and numbers
// parse but are not objects, giving kRuntime.
INSTANTIATE_TEST_SUITE_P(
    Contents, ConfigurationFile,
    ::testing::Values(
        FileCase{"Missing", std::nullopt, false, std::nullopt, 9506, 2, Failure::kUnreadable},
        FileCase{"Blank", std::string("   \r\n"), false, std::string(kCompleted), 9506, 2,
                 Failure::kNone},
        FileCase{"ZeroBytes", std::string(""), false, std::string(kCompleted), 9506, 2,
                 Failure::kNone},
        FileCase{"EmptyObject", std::string("{}"), false, std::string(kCompleted), 9506, 2,
                 Failure::kNone},
        FileCase{"Port", std::string("{\"port\":9600}"), false,
                 std::string("{\n\t\"port\": 9600,\n\t\"logLevel\": 2,\n\t\"logProtoMessages\": "
                             "false\n}\n"),
                 9600, 2, Failure::kNone},
        FileCase{"UnknownMembersKeepOrderAndValue",
                 std::string("{\"zeta\": {\"b\": [1, \"x\"], \"a\": null}, \"logLevel\": 0, "
                             "\"alpha\": \"text\"}"),
                 false,
                 std::string("{\n\t\"zeta\": {\n\t\t\"b\": [\n\t\t\t1,\n\t\t\t\"x\"\n\t\t],\n"
                             "\t\t\"a\": null\n\t},\n\t\"logLevel\": 0,\n\t\"alpha\": \"text\",\n"
                             "\t\"logProtoMessages\": false\n}\n"),
                 9506, 0, Failure::kNone},
        FileCase{"Comment", std::string("{\n// the port\n\"port\": 9600\n}\n"), false, std::nullopt,
                 9506, 2, Failure::kParse},
        FileCase{"TrailingComma", std::string("{\"port\": 9600,}"), false, std::nullopt, 9506, 2,
                 Failure::kParse},
        FileCase{"TwoValues", std::string("{} {}"), false, std::nullopt, 9506, 2, Failure::kParse},
        FileCase{"Array", std::string("[]"), false, std::nullopt, 9506, 2, Failure::kRuntime},
        FileCase{"Null", std::string("null"), false, std::nullopt, 9506, 2, Failure::kRuntime},
        FileCase{"Number", std::string("42"), false, std::nullopt, 9506, 2, Failure::kRuntime},
        FileCase{"ReadOnly", std::string("{\"port\": 9600}"), true, std::nullopt, 9506, 2,
                 Failure::kRuntime}),
    [](const ::testing::TestParamInfo<FileCase>& p) { return p.param.name; });

// A present value must have exactly the getter's type. Booleans, 5.0 and "5835" are not integers,
// and 1 and 0 are not booleans.
TEST(ConfigurationValues, PresentValuesMustHaveTheirExactType) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "c.config";
  WriteFile(path,
            R"({"port": true, "bindPort": 5.0, "gluePort": "5835", "messageRetries": 2147483648,
                "messageTimeoutMillis": -2147483649, "maxQueuedRequests": -2147483648,
                "maxSimultaneousMessages": 2147483647, "logProtoMessages": 1, "logLevel": 0,
                "allowedOrigins": ["http://localhost:8080"], "badOrigins": ["a", 1]})");
  ProxyConfigurationManager config(path.string());
  config.Load();

  for (const char* key : {"port", "bindPort", "gluePort"}) {
    EXPECT_THROW(config.GetIntOrDefault(key, 1), std::runtime_error) << key;
  }
  // 2147483648 and -2147483649 lie one step outside the int32 range, so the error text differs
  // from a type mismatch.
  for (const char* key : {"messageRetries", "messageTimeoutMillis"}) {
    try {
      config.GetIntOrDefault(key, 1);
      ADD_FAILURE() << key;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Integer out of range") << key;
    }
  }
  // The two int32 limits themselves are accepted unchanged.
  EXPECT_EQ(config.GetIntOrDefault("maxQueuedRequests", 1), -2147483648);
  EXPECT_EQ(config.GetIntOrDefault("maxSimultaneousMessages", 1), 2147483647);
  EXPECT_EQ(config.GetIntOrDefault("logLevel", 2), 0);
  EXPECT_THROW(config.GetBoolOrDefault("logProtoMessages", false), std::runtime_error);
  EXPECT_THROW(config.GetBoolOrDefault("logLevel", false), std::runtime_error);
  EXPECT_THAT(config.GetStringListOrDefault("allowedOrigins", {}),
              ::testing::ElementsAre("http://localhost:8080"));
  EXPECT_THAT(config.GetStringListOrDefault("missing", {}), ::testing::IsEmpty());
  // A list with one non-string element throws as a whole rather than dropping that element.
  EXPECT_THROW(config.GetStringListOrDefault("badOrigins", {}), std::runtime_error);

  // Settings read at start-up fall back to their default, with a line naming the key.
  LogCapture log;
  // The helpers catch the getter's exception. The three bad keys give three log lines, while the
  // valid logLevel 0 is returned without a line.
  EXPECT_EQ(ReadIntSetting(config, "port", 9506), 9506);
  EXPECT_FALSE(ReadBoolSetting(config, "logProtoMessages", false));
  EXPECT_THAT(ReadStringListSetting(config, "badOrigins"), ::testing::IsEmpty());
  EXPECT_EQ(ReadIntSetting(config, "logLevel", 2), 0);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("error Invalid value of the configuration option port: "));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("logProtoMessages"));
}

TEST(ConfigurationValues, BlankPathIsRefused) {
  // A path of only whitespace counts as blank, the same as an empty one.
  for (const char* path : {"", " \t\r\n\v\f"}) {
    EXPECT_THROW(ProxyConfigurationManager{path}, std::invalid_argument);
  }
}

TEST(GuidText, BracedUpperCaseAndDistinct) {
  // Uppercase hex digits in 8-4-4-4-12 groups, wrapped in braces.
  const std::regex form(R"(^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$)");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = GenerateGuidString();
    ASSERT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // All 1,000 generated values must be different.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace corvkest::proxy
