#include "common/guid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvkest::common {
namespace {

TEST(Guid, TextFormsOfKnownBytes) {
  const Guid guid{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0xBF, 0xCA,
                   0xDB, 0xEC, 0xFD}};
  EXPECT_EQ(BracedGuidText(guid), "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFCADBECFD}");
  EXPECT_EQ(PlainGuidText(guid), "0a1b2c3d-4e5f-6a7b-8c9d-aebfcadbecfd");
}

TEST(Guid, NewTextsHaveTheirFormAndVersion4Bits) {
  // Version nibble 4 starts the third group; the variant puts 8, 9, A or B first in the fourth.
  const std::regex braced(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  const std::regex plain("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string b = NewBracedGuidText();
    const std::string p = NewPlainGuidText();
    ASSERT_EQ(b.size(), 38u);
    ASSERT_EQ(p.size(), 36u);
    ASSERT_TRUE(std::regex_match(b, braced)) << b;
    ASSERT_TRUE(std::regex_match(p, plain)) << p;
  }
}

TEST(Guid, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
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
