/*
 * Checks the two text forms of a Guid for known bytes: braced upper case and plain lower case.
 * Checks that new random texts have the 8-4-4-4-12 layout with the version-4 and variant digits.
 * Checks that texts made on several threads at once never repeat.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvkest::common {
namespace {

TEST(Guid, TextFormsOfKnownBytes) {
  const Guid guid{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0xBF, 0xCA,
                   0xDB, 0xEC, 0xFD}};
  // The sixteen bytes print in array order, with no reordering inside the first groups.
  EXPECT_EQ(BracedGuidText(guid), "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFCADBECFD}");
  EXPECT_EQ(PlainGuidText(guid), "0a1b2c3d-4e5f-6a7b-8c9d-aebfcadbecfd");
}

// 8-4-4-4-12 hexadecimal digits of one letter case, the version nibble 4 first in the third
// group, and the variant (8, 9, A or B) first in the fourth.
bool HasGuidForm(const std::string& text, bool braced, const std::string& digits) {
  const std::string body = braced ? text.substr(1, text.size() - 2) : text;
  if (braced && (text.front() != '{' || text.back() != '}')) return false;
  if (body.size() != 36) return false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // In the 36-character body the hyphens sit at 8, 13, 18 and 23, so index 14 opens the third
    // group and index 19 the fourth.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (body[i] == '-')) return false;
    if (!hyphen && digits.find(body[i]) == std::string::npos) return false;
  }
  return body[14] == '4' && std::string("89abAB").find(body[19]) != std::string::npos;
}

TEST(Guid, NewTextsHaveTheirFormAndVersion4Bits) {
  // Repeated so that the random variant digit takes several of its values.
  for (int i = 0; i < 200; ++i) {
    const std::string braced = NewBracedGuidText();
    const std::string plain = NewPlainGuidText();
    ASSERT_EQ(braced.size(), 38u);
    ASSERT_EQ(plain.size(), 36u);
    ASSERT_TRUE(HasGuidForm(braced, true, "0123456789ABCDEF")) << braced;
    ASSERT_TRUE(HasGuidForm(plain, false, "0123456789abcdef")) << plain;
  }
}

TEST(Guid, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its own list without the lock and takes the lock once to merge it. The set
    // reaches 4 × 5000 = 20000 only if no text repeats within or across threads.
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i)
        mine.push_back(NewBracedGuidText());
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace corvkest::common
