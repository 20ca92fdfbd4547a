/*
 * Tests the host-check functions against a temporary machine root. Settings values are planted as
 * files under var/lib/corvkest/registry/HKLM, the way another program would write them, and the
 * tests then read them back through the functions under test. The cases cover test mode, the
 * update time window, clearing of the firmware-update instruction, installed versions, the log,
 * database and download paths, and download-folder cleanup. They also cover BYOD detection from
 * the DMI chassis type and an application folder, and UUID and process queries. The fixture clears
 * ProgramW6432 and ProgramFiles for each test, so the application check sees only folders a test
 * sets up.
 */
#include "handler/host_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handler/log_capture.h"
#include "platform/settings_store.h"
#include "platform/temp_root.h"

namespace corvkest::handler {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// A fresh machine root, with the environment variables of the application check cleared.
class HostChecksTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
      const char* value = getenv(name);
      // The value is saved as present or absent, so TearDown can restore a variable that was unset
      // as unset rather than as empty.
      saved_env_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The environment is restored before the base TearDown runs.
    TempRootTest::TearDown();
  }

  // Writes a value file of a key as another program would ("dword:5", "sz:text").
  void Plant(const std::string& key_path, const std::string& name, const std::string& content) {
    std::string folder = key_path;
    // Backslashes in the key path become folder separators under the registry folder, so the key
    // maps onto a folder path.
    std::replace(folder.begin(), folder.end(), '\\', '/');
    folder = Path("var/lib/corvkest/registry/HKLM/" + folder);
    fs::create_directories(folder);
    fs::permissions(Path("var"), fs::perms::owner_all, fs::perm_options::replace);
    // The type prefix ("dword:", "sz:") is part of the file content, written verbatim.
    std::ofstream(folder + "/" + name, std::ios::binary) << content;
  }
  void Remove(const std::string& name) {
    platform::SettingsKey key;
    // When the key does not exist there is nothing to delete, and this does nothing.
    if (key.OpenExisting(kHandlerKeyPath)) key.DeleteValue(name);
  }
  void SetChassis(const std::string& content) {
    fs::create_directories(Path("sys/class/dmi/id"));
    std::ofstream(Path("sys/class/dmi/id/chassis_type")) << content;
  }
  // <root>/apps/WindowsApps/<name> as the only application folder.
  void InstallApp(const std::string& name) {
    fs::remove_all(Path("apps"));
    fs::create_directories(Path("apps/WindowsApps/" + name));
    // ProgramW6432 points at <root>/apps, so the application check looks only in
    // <root>/apps/WindowsApps; removing apps first drops the previous case's folder.
    setenv("ProgramW6432", Path("apps").c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(HostChecksTest, SettingsReadersTakeShortValuesAsNumbers) {
  // 2 is the level returned when there is no value, and the loop below expects it for every
  // unreadable value too.
  EXPECT_EQ(ReadLogLevel(kHandlerKeyPath), 2);  // no key at all
  struct Case {
    const char* content;
    std::optional<std::uint32_t> number;  // nothing: absent
  };
  // Text of up to 4 bytes is read as a little-endian number, first character lowest: "abc" is
  // 0x61, 0x62, 0x63, giving 0x636261. Five bytes or an unknown prefix count as absent.
  const std::vector<Case> cases = {
      {"dword:4", 4u},           {"dword:0", 0u},
      {"sz:abc", 0x636261u},  // three bytes of text, read as a number
      {"sz:abcd", 0x64636261u},  {"sz:abcde", std::nullopt},  // longer than 4 bytes
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Plant(kHandlerKeyPath, "log_level", c.content);
    EXPECT_EQ(ReadLogLevel(kHandlerKeyPath), c.number ? static_cast<int>(*c.number) : 2);
    std::uint32_t out = 77;
    EXPECT_EQ(ReadRegistryDword(kHandlerKeyPath, "log_level", &out), c.number.has_value());
    // On failure ReadRegistryDword leaves its output at the caller's 77.
    EXPECT_EQ(out, c.number.value_or(77));
  }
}

TEST_F(HostChecksTest, TestModeAndTheUpdateWindow) {
  LogCapture log;
  EXPECT_FALSE(IsInTestMode(kHandlerKeyPath));
  // An empty key path never counts as test mode.
  EXPECT_FALSE(IsInTestMode(""));
  Plant(kHandlerKeyPath, "test_mode", "dword:0");  // present with 0 counts
  EXPECT_TRUE(IsInTestMode(kHandlerKeyPath));
  EXPECT_EQ(log.Count(spdlog::level::info, "[IsInTestMode] - true"), 1);

  struct Case {
    const char* start;
    const char* end;
    bool ok;
  };
  // The cases show the rules: both values must be present, each must be at most 23 (24 fails), and
  // start and end must differ. Start may be later than end, so 22 to 3 passes. On failure both
  // outputs stay at 99.
  const std::vector<Case> cases = {
      {"dword:22", "dword:3", true},  {"dword:1", "dword:2", true},   {"dword:5", "dword:5", false},
      {"dword:24", "dword:3", false}, {"dword:3", "dword:24", false}, {"dword:22", nullptr, false},
      {nullptr, "dword:3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start ? c.start : "-") + " " + (c.end ? c.end : "-"));
    // Both values are removed first, so a value planted in an earlier case cannot leak into this
    // one.
    Remove("start_time_range");
    Remove("end_time_range");
    if (c.start) Plant(kHandlerKeyPath, "start_time_range", c.start);
    if (c.end) Plant(kHandlerKeyPath, "end_time_range", c.end);
    std::uint32_t start = 99;
    std::uint32_t end = 99;
    EXPECT_EQ(GetUpdateTimeRange(&start, &end), c.ok);
    if (c.ok) {
      EXPECT_EQ("dword:" + std::to_string(start), c.start);
      EXPECT_EQ("dword:" + std::to_string(end), c.end);
    } else {
      EXPECT_EQ(start, 99u);
      EXPECT_EQ(end, 99u);
    }
  }
}

TEST_F(HostChecksTest, ClearingTheInstructionKeepsTheOtherValues) {
  // Runs before any key exists, to show that a missing key is not an error.
  ClearFirmwareUpdateInstruction();  // no key: nothing happens
  Plant(kHandlerKeyPath, "update_firmware_flag", "dword:1");
  Plant(kHandlerKeyPath, "product_model", "dword:21");
  Plant(kHandlerKeyPath, "no_wu_support", "dword:0");
  // Only update_firmware_flag and product_model are deleted; no_wu_support stays readable.
  ClearFirmwareUpdateInstruction();
  std::uint32_t out = 0;
  EXPECT_FALSE(ReadRegistryDword(kHandlerKeyPath, "update_firmware_flag", &out));
  EXPECT_FALSE(ReadRegistryDword(kHandlerKeyPath, "product_model", &out));
  EXPECT_TRUE(ReadRegistryDword(kHandlerKeyPath, "no_wu_support", &out));
  ClearFirmwareUpdateInstruction();  // values already gone: nothing happens
}

TEST_F(HostChecksTest, InstalledVersions) {
  std::string version = "unchanged";
  // With no values both getters fail and leave the string untouched.
  EXPECT_FALSE(GetAppVersion(&version));
  EXPECT_FALSE(GetAgentVersion(&version));
  EXPECT_EQ(version, "unchanged");
  Plant(kAppUninstallKeyPath, "DisplayVersion", "sz:1.4.21\n");
  Plant(kAgentKeyPath, "DisplayVersion", "sz:2.0.7");
  ASSERT_TRUE(GetAppVersion(&version));
  EXPECT_EQ(version, "1.4.21");
  ASSERT_TRUE(GetAgentVersion(&version));
  EXPECT_EQ(version, "2.0.7");
  // A 300-character value is refused, and GetAgentVersion then returns false.
  Plant(kAgentKeyPath, "DisplayVersion", "sz:" + std::string(300, '9'));  // over the buffer
  EXPECT_FALSE(GetAgentVersion(&version));
}

TEST_F(HostChecksTest, FoldersAndDownloadNames) {
  EXPECT_EQ(GetLogDirectory(kLogFileName),
            Path("var/lib/corvkest/tmp/CorvKest/CorvKestHandler.log"));
  EXPECT_EQ(GetLogDirectory(""), Path("var/lib/corvkest/tmp/CorvKest"));
  EXPECT_TRUE(fs::is_directory(Path("var/lib/corvkest/tmp/CorvKest")));
  EXPECT_EQ(GetDatabasePath(), Path("var/lib/corvkest/common/Corvalen/CorvKest/kest.db"));
  EXPECT_TRUE(fs::is_directory(Path("var/lib/corvkest/common/Corvalen/CorvKest")));
  // readlink does not write a terminating zero, so the buffer is zeroed and one byte is kept free.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(GetModuleDirectory(), fs::path(self).parent_path().string());

  const std::string folder = Path("var/lib/corvkest/tmp/CorvKest/Download/");
  struct Case {
    const char* base;
    const char* extension;
    const char* prefix;
    const char* suffix;
  };
  // Each name is folder + prefix + digits + suffix. An empty base with no extension becomes
  // "Installer-", and an empty base with an extension leaves just "-".
  const std::vector<Case> cases = {{"", "", "Installer-", ""},
                                   {"manifest", "", "manifest-", ""},
                                   {"Setup", ".sig", "Setup-", ".sig"},
                                   {"", ".json", "-", ".json"}};
  std::set<std::string> names;
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {  // the same arguments twice: two names
      const std::string path = GetDownloadFileName(c.base, c.extension);
      SCOPED_TRACE(path);
      ASSERT_EQ(path.rfind(folder + c.prefix, 0), 0u);
      const std::string rest = path.substr(folder.size() + std::string(c.prefix).size());
      // The digits are what remains after the prefix and before the suffix: "Setup-123...789.sig"
      // gives the middle run, which must be at least 13 digits long.
      const std::string digits = rest.substr(0, rest.size() - std::string(c.suffix).size());
      EXPECT_EQ(rest.substr(digits.size()), c.suffix);
      EXPECT_GE(digits.size(), 13u);
      EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
      // Every call must produce a new path, even with the same arguments.
      EXPECT_TRUE(names.insert(path).second);
    }
  }
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(HostChecksTest, CleaningTheDownloadFolderLeavesSubfoldersAndLinkTargets) {
  CleanDownloadFolder();  // no folder yet: nothing happens
  const std::string folder = GetDownloadFolder();
  // The name itself is not used: the call creates the download folder that the files below go
  // into.
  ASSERT_FALSE(GetDownloadFileName("x", "").empty());
  std::ofstream(folder + "/Installer-1") << "a";
  std::ofstream(folder + "/Installer-1.sig") << "b";
  fs::create_directories(folder + "/unzipped");
  std::ofstream(folder + "/unzipped/inner") << "c";
  std::ofstream(Path("outside")) << "d";
  // The link points outside the folder, to check that cleaning removes the link itself and not its
  // target.
  fs::create_symlink(Path("outside"), folder + "/link");

  EXPECT_EQ(ListSubfolders(folder), std::vector<std::string>{"unzipped"});
  const auto files = ListFiles(folder);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{"Installer-1", "Installer-1.sig", "link"}));
  EXPECT_TRUE(ListFiles(Path("missing")).empty());

  CleanDownloadFolder();
  EXPECT_TRUE(ListFiles(folder).empty());
  // Cleaning removes only the top-level files; the subfolder's contents and the link's target
  // survive.
  EXPECT_TRUE(fs::exists(folder + "/unzipped/inner"));
  EXPECT_TRUE(fs::exists(Path("outside")));
}

TEST_F(HostChecksTest, ByodFromTheChassisType) {
  struct Case {
    const char* name;
    std::optional<std::string> chassis;  // nothing: no DMI data
    std::optional<std::string> app;      // a folder under WindowsApps
    bool determined;
    bool byod;
  };
  // BYOD needs a readable chassis of the kind in the first cases and no room-system app folder. An
  // unreadable value or missing DMI data makes IsBYOD return false and leaves byod false.
  const std::vector<Case> cases = {
      {"laptop", "9\n", std::nullopt, true, true},
      {"notebook", "10\n", std::nullopt, true, true},
      {"notebook with the room-system app", "10\n", "Microsoft.SkypeRoomSystem_1.2_x64", true,
       false},
      {"pattern in lower case", "10\n", "microsoft.skyperoomsystem", true, false},
      {"other app", "10\n", "Example.Notes", true, true},
      {"desktop", "3\n", std::nullopt, true, false},
      {"unreadable", "n/a\n", std::nullopt, false, false},
      {"no DMI data", std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sys tree is removed each round, so a chassis file from the previous case does not carry
    // over.
    fs::remove_all(Path("sys"));
    if (c.chassis) SetChassis(*c.chassis);
    if (c.app) {
      InstallApp(*c.app);
    } else {
      // Without this, ProgramW6432 would still point at the last case's app folder.
      unsetenv("ProgramW6432");
    }
    bool byod = false;
    EXPECT_EQ(IsBYOD(&byod), c.determined);
    EXPECT_EQ(byod, c.byod);
  }

  // In test mode the computer is never BYOD.
  SetChassis("9\n");
  // With test_mode set, even a chassis that otherwise gives BYOD reports false.
  Plant(kHandlerKeyPath, "test_mode", "dword:1");
  bool byod = true;
  EXPECT_TRUE(IsBYOD(&byod));
  EXPECT_FALSE(byod);
}

TEST_F(HostChecksTest, RoomSystemAppPattern) {
  EXPECT_FALSE(IsRoomSystemAppInstalled());  // neither variable set
  struct Case {
    const char* folder;
    bool installed;
  };
  // The cases show the match ignoring case and not anchored at the folder name's start. A single
  // character is allowed where the dot is, and the name may be cut after its last full word or
  // repeat its end. A doubled separator or a shorter cut does not match.
  const std::vector<Case> cases = {
      {"Microsoft.SkypeRoomSystem_2.0_x64", true},
      {"x-MICROSOFT_SKYPEROOMSYSTEMMM", true},  // any one character; the last letter repeats
      {"Microsoft.SkypeRoomSyste", true},       // ...or is missing
      {"Microsoft..SkypeRoomSystem", false},    // two characters where one is allowed
      {"Microsoft.SkypeRoomSys", false},
      {"SkypeRoomSystem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    InstallApp(c.folder);
    EXPECT_EQ(IsRoomSystemAppInstalled(), c.installed);
  }
  // An empty ProgramW6432 falls back to ProgramFiles; a file of that name is no folder.
  InstallApp("Microsoft.SkypeRoomSystem");
  setenv("ProgramW6432", "", 1);
  setenv("ProgramFiles", Path("apps").c_str(), 1);
  EXPECT_TRUE(IsRoomSystemAppInstalled());
  fs::remove_all(Path("apps/WindowsApps/Microsoft.SkypeRoomSystem"));
  // A regular file named like the app folder does not count as installed.
  std::ofstream(Path("apps/WindowsApps/Microsoft.SkypeRoomSystem")) << "";
  EXPECT_FALSE(IsRoomSystemAppInstalled());
}

TEST_F(HostChecksTest, MissingChassisIsLoggedOnce) {
  LogCapture log;
  bool byod = false;
  EXPECT_FALSE(IsBYOD(&byod));
  EXPECT_FALSE(IsBYOD(&byod));
  // Once per process: another test of this program may have logged it already.
  EXPECT_LE(log.CountPrefix("[IsBYOD] - Chassis type not available"), 1);
}

TEST(HostChecksProcessTest, UuidsAndProcesses) {
  std::string first;
  std::string second;
  ASSERT_TRUE(CreateUuidString(&first));
  ASSERT_TRUE(CreateUuidString(&second));
  EXPECT_NE(first, second);
  // 36 characters of lower-case hex digits and hyphens, and a null output pointer makes the call
  // fail.
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_FALSE(CreateUuidString(nullptr));

  std::vector<pid_t> pids;
  ASSERT_TRUE(EnumerateProcessIds(&pids));
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  const std::string self = GetProcessImageName(getpid());
  ASSERT_FALSE(self.empty());
  std::string upper = self;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The name must change when upper-cased, or the case checks below would show nothing.
  ASSERT_NE(upper, self);

  EXPECT_TRUE(IsProcessRunning(self));
  EXPECT_FALSE(IsProcessRunning(upper));  // letter case counts here...
  EXPECT_FALSE(IsProcessRunning(""));
  platform::ProcessIdentity identity;
  ASSERT_EQ(GetProcessTokenByName(upper, &identity), 0);  // ...but not here
  EXPECT_EQ(identity.uid, geteuid());
  // An unknown or empty name gives kNoLogonToken instead of 0.
  EXPECT_EQ(GetProcessTokenByName("no-such-program-here", &identity), kNoLogonToken);
  EXPECT_EQ(GetProcessTokenByName("", &identity), kNoLogonToken);
}

}  // namespace
}  // namespace corvkest::handler
