/*
 * Tests the file-backed settings store. A SettingsKey maps a backslash-separated key under the
 * test's machine root to a folder below var/lib/corvkest/registry/HKLM, and each value is one file
 * holding an "sz:" or "dword:" prefix followed by its data. The tests check round trips between
 * two handles, and files planted by hand or by a shell command. They also cover name escaping,
 * permissions, refusal of links, and forked writers that must never expose a partial value. Each
 * test gets a fresh root from TempRootTest, so the paths built by KeyFolder and Path never collide
 * between tests.
 */
#include "platform/settings_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "platform/temp_root.h"

namespace corvkest::platform {
namespace {

namespace fs = std::filesystem;

using namespace std::string_view_literals;

// Components are separated by backslashes, and each one becomes a folder level, as KeyFolder
// shows.
constexpr char kKey[] = "Software\\Corvalen\\CorvKestHandler";

class SettingsStoreTest : public testing::TempRootTest {
 protected:
  // The folder the store must use for kKey: the root, then HKLM, then each key component in order.
  std::string KeyFolder() const {
    return Path("var/lib/corvkest/registry/HKLM/Software/Corvalen/CorvKestHandler");
  }
  // Writes a value file by hand, as another program would.
  void Plant(const std::string& name, const std::string& content) {
    fs::create_directories(KeyFolder());
    // Binary mode keeps embedded NUL bytes and line feeds exactly as given. The file is
    // overwritten in place rather than renamed.
    std::ofstream(KeyFolder() + "/" + name, std::ios::binary) << content;
  }
};

TEST_F(SettingsStoreTest, ValuesRoundTrip) {
  SettingsKey key;
  ASSERT_TRUE(key.CreateOrOpen(kKey));
  EXPECT_EQ(key.folder(), KeyFolder());
  // Holds quotes, bytes above 0x7F and an embedded line feed, so equality after the round trip
  // shows the text is kept byte for byte.
  const std::string room = "Salle \xC3\xA9t\xC3\xA9 \"B\"\nline";
  ASSERT_TRUE(key.WriteString("Name", room));
  // A trailing line feed survives a store round trip, while hand-planted "sz:" files lose one (see
  // StringReader).
  ASSERT_TRUE(key.WriteString("trailing", "ends with a line feed\n"));
  ASSERT_TRUE(key.WriteDword("log_level", 4));
  ASSERT_TRUE(key.WriteDword("big", 0xFFFFFFFFu));

  SettingsKey again;  // a second handle sees what the first wrote
  ASSERT_TRUE(again.OpenExisting(kKey));
  std::string text;
  EXPECT_TRUE(again.ReadString("Name", &text));
  EXPECT_EQ(text, room);
  EXPECT_TRUE(again.ReadString("trailing", &text));
  EXPECT_EQ(text, "ends with a line feed\n");
  std::uint32_t number = 0;
  EXPECT_TRUE(again.ReadDword("log_level", &number));
  EXPECT_EQ(number, 4u);
  EXPECT_TRUE(again.ReadDword("big", &number));
  EXPECT_EQ(number, 0xFFFFFFFFu);
  ValueType type;
  std::string data;
  ASSERT_TRUE(again.ReadValue("log_level", &type, &data));
  EXPECT_EQ(type, ValueType::kDword);
  // The raw DWORD comes back as four little-endian bytes, so 4 becomes 04 00 00 00.
  EXPECT_EQ(data, std::string("\x04\0\0\0", 4));

  // Overwrite, then delete.
  ASSERT_TRUE(key.WriteDword("log_level", 1));
  // The second handle sees the overwrite without being reopened.
  EXPECT_TRUE(again.ReadDword("log_level", &number));
  EXPECT_EQ(number, 1u);
  EXPECT_TRUE(key.DeleteValue("log_level"));
  // Deleting a value that is already gone reports false.
  EXPECT_FALSE(key.DeleteValue("log_level"));
  number = 77;
  EXPECT_FALSE(again.ReadDword("log_level", &number));
  EXPECT_EQ(number, 77u) << "absent leaves the output alone";
}

TEST_F(SettingsStoreTest, OpenExistingNeverCreates) {
  SettingsKey key;
  EXPECT_FALSE(key.OpenExisting(kKey));
  // A failed OpenExisting creates no folders, not even the parents.
  EXPECT_FALSE(fs::exists(Path("var/lib/corvkest/registry/HKLM/Software")));
  EXPECT_FALSE(key.IsOpen());
  std::string text;
  std::uint32_t number;
  EXPECT_FALSE(key.ReadString("Name", &text));
  EXPECT_FALSE(key.ReadDword("log_level", &number));
  EXPECT_FALSE(key.WriteString("Name", "x"));
  // Rejected keys: empty, a trailing or leading separator, an empty component, and a ".."
  // component.
  for (const char* bad :
       {"", "Software\\", "\\Software", "Software\\\\Corvalen", "Software\\..\\x"}) {
    EXPECT_FALSE(key.CreateOrOpen(bad)) << bad;
  }
}

// The number reader takes any value of at most 4 bytes as a little-endian number, whatever its
// type; presence is what callers such as "test_mode" look at.
TEST_F(SettingsStoreTest, DwordReaderQuirks) {
  // A "dword:" body is decimal or 0x hex with surrounding spaces allowed; overflow, a sign, an
  // empty body or trailing junk all count as absent. An "sz:" body loses one final line feed and
  // is then read little-endian, so "1234" gives 0x34333231.
  const struct {
    std::string_view content;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"dword:7"sv, 7},
      {"dword:0\n"sv, 0},
      {"dword: 22 \n"sv, 22},
      {"dword:0x1F"sv, 31},
      {"dword:4294967295"sv, 0xFFFFFFFFu},
      {"dword:4294967296"sv, std::nullopt},
      {"dword:-1"sv, std::nullopt},
      {"dword:"sv, std::nullopt},
      {"dword:12abc"sv, std::nullopt},
      {"sz:1"sv, 0x31},
      {"sz:1\n"sv, 0x31},
      {"sz:1234"sv, 0x34333231},
      {"sz:12345"sv, std::nullopt},
      {"sz:"sv, 0},
      {"sz:\0\x01"sv, 0x0100},
      {"REG_DWORD 5"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  SettingsKey key;
  ASSERT_TRUE(key.CreateOrOpen(kKey));
  for (const auto& c : cases) {
    Plant("test_mode", std::string(c.content));
    // Sentinel that must survive whenever the value counts as absent.
    std::uint32_t number = 0xDEADBEEF;
    const bool present = key.ReadDword("test_mode", &number);
    EXPECT_EQ(present, c.expected.has_value()) << c.content;
    EXPECT_EQ(number, c.expected.value_or(0xDEADBEEF)) << c.content;
  }
}

TEST_F(SettingsStoreTest, StringReader) {
  // "sz:" text stops at the first NUL and loses one final line feed, and an empty result counts as
  // absent. A "dword:" body yields the number's bytes up to the first NUL, so 65 gives "A" and 0
  // gives an empty but present string.
  const struct {
    std::string_view content;
    std::optional<std::string> expected;
  } cases[] = {
      {"sz:http://127.0.0.1:8080"sv, "http://127.0.0.1:8080"},
      {"sz:with line feed\n"sv, "with line feed"},
      {"sz:a\0b"sv, "a"},
      {"sz:"sv, std::nullopt},
      {"sz:\n"sv, std::nullopt},
      {"dword:65"sv, std::string("A")},
      {"dword:0"sv, std::string()},
      {"text"sv, std::nullopt},
  };
  SettingsKey key;
  ASSERT_TRUE(key.CreateOrOpen(kKey));
  for (const auto& c : cases) {
    Plant("server", std::string(c.content));
    std::string text = "unchanged";
    EXPECT_EQ(key.ReadString("server", &text), c.expected.has_value()) << c.content;
    EXPECT_EQ(text, c.expected.value_or("unchanged")) << c.content;
  }
  // 2 << 20 is 2097152 bytes, and a value this large is refused.
  Plant("huge", "sz:" + std::string(2 << 20, 'x'));
  std::string text;
  EXPECT_FALSE(key.ReadString("huge", &text));
}

TEST_F(SettingsStoreTest, NamesStayInsideTheirKey) {
  SettingsKey key;
  // Key components are escaped the same way as names, as the check on the folder name below shows.
  ASSERT_TRUE(key.CreateOrOpen("Software\\Corvalen\\..odd/key name"));
  for (const char* name : {"../escape", "a/b", ".hidden", "with space", "%41"}) {
    ASSERT_TRUE(key.WriteString(name, name)) << name;
    std::string text;
    EXPECT_TRUE(key.ReadString(name, &text));
    EXPECT_EQ(text, name);
  }
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(key.folder())) {
    files.insert(entry.path().filename().string());
  }
  // Percent-encoding of a leading dot, a slash, a space and the percent sign itself. So
  // "../escape" becomes "%2E.%2Fescape", and "%41" becomes "%2541" rather than meeting the file
  // for "A".
  EXPECT_EQ(files, (std::set<std::string>{"%2E.%2Fescape", "a%2Fb", "%2Ehidden", "with%20space",
                                          "%2541"}));
  EXPECT_EQ(fs::path(key.folder()).filename(), "%2E.odd%2Fkey%20name");
  // An empty value name is rejected.
  EXPECT_FALSE(key.WriteString("", "default values are not supported"));
}

TEST_F(SettingsStoreTest, PrivateAndLinkFree) {
  SettingsKey key;
  ASSERT_TRUE(key.CreateOrOpen(kKey));
  ASSERT_TRUE(key.WriteString("Eula", "true"));
  struct stat st {};
  ASSERT_EQ(stat((KeyFolder() + "/Eula").c_str(), &st), 0);
  // Value files are readable only by their owner (0600), and key folders by theirs (0700).
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(KeyFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A value that is a link to a file elsewhere is not read; a key that is a link is not opened.
  std::ofstream(Path("outside")) << "sz:secret";
  fs::create_symlink(Path("outside"), KeyFolder() + "/server");
  std::string text;
  EXPECT_FALSE(key.ReadString("server", &text));
  fs::create_directories(Path("elsewhere"));
  fs::create_directory_symlink(Path("elsewhere"), KeyFolder() + "/Sub");
  SettingsKey sub;
  // Fails although the link's target exists, because the component is a directory link.
  EXPECT_FALSE(sub.CreateOrOpen(std::string(kKey) + "\\Sub"));

  // A registry folder writable by everyone is refused.
  chmod(Path("var/lib/corvkest/registry/HKLM").c_str(), 0777);
  // A key that opened earlier now fails, because an ancestor folder is writable by everyone.
  EXPECT_FALSE(sub.OpenExisting(kKey));
}

// The shell command documented for people and other programs.
TEST_F(SettingsStoreTest, ShellOneLinerWritesAValue) {
  // Writes to a dot-prefixed file and renames it over test_mode, so a reader sees the whole old or
  // new file. ${CORVKEST_ROOT:-} resolves to the test root that TempRootTest sets.
  const std::string command =
      "k=\"${CORVKEST_ROOT:-}/var/lib/corvkest/registry/HKLM/Software/Corvalen/CorvKestHandler\"; "
      "mkdir -p -m 700 \"$k\" && printf 'dword:1\\n' > \"$k/.new\" && mv -f \"$k/.new\" "
      "\"$k/test_mode\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  SettingsKey key;
  ASSERT_TRUE(key.OpenExisting(kKey));
  std::uint32_t number = 0;
  EXPECT_TRUE(key.ReadDword("test_mode", &number));
  EXPECT_EQ(number, 1u);
}

// Writers in several processes and threads: every read sees one whole value.
TEST_F(SettingsStoreTest, ConcurrentWritersNeverTearAValue) {
  constexpr int kWriters = 3;
  constexpr int kWrites = 300;
  // Writers differ in letter and length (3000, 4000, 5000 bytes), so any mix or truncation matches
  // none of them.
  auto value_of = [](int writer) { return std::string(3000 + 1000 * writer, char('a' + writer)); };
  {
    SettingsKey key;
    ASSERT_TRUE(key.CreateOrOpen(kKey));
    // Written before forking, so the reader's first read already finds a value.
    ASSERT_TRUE(key.WriteString("Name", value_of(0)));
  }
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SettingsKey key;
      bool ok = key.CreateOrOpen(kKey);
      for (int i = 0; ok && i < kWrites; ++i)
        ok = key.WriteString("Name", value_of(w));
      // _exit skips the exit handlers and destructors the child inherited, and the exit status
      // alone reports success.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  SettingsKey reader;
  ASSERT_TRUE(reader.OpenExisting(kKey));
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // The value exists throughout, so a failed read also counts as torn.
    if (!reader.ReadString("Name", &text)) {
      ++torn;
      continue;
    }
    bool whole = false;
    for (int w = 0; w < kWriters; ++w)
      whole = whole || text == value_of(w);
    if (!whole) ++torn;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0);
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(KeyFolder())) {
    // Names starting with a dot are temporary files, like the shell's ".new", and none may remain
    // once every writer has exited.
    EXPECT_EQ(entry.path().filename().string()[0] != '.', true) << entry.path();
  }
}

}  // namespace
}  // namespace corvkest::platform
