/*
 * Splits both texts on dots, pads each with "0" parts up to three, and compares the first three as
 * integers from left to right, returning at the first part that differs.
 */
#include "common/version.h"

#include <vector>

#include "common/text.h"

namespace corvkest::common {

int CompareVersions(const std::string& x, const std::string& y) {
  std::vector<std::string> xs = SplitString(x, ".");
  std::vector<std::string> ys = SplitString(y, ".");
  while (xs.size() < 3)
    xs.push_back("0");
  while (ys.size() < 3)
    ys.push_back("0");
  for (std::size_t i = 0; i < 3; ++i) {
    int a = 0;
    int b = 0;
    if (!TryParseInt(xs[i], &a)) a = 0;
    if (!TryParseInt(ys[i], &b)) b = 0;
    if (a > b) return 1;
    if (a < b) return -1;
  }
  return 0;
}

}  // namespace corvkest::common
