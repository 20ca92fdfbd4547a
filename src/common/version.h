#pragma once

#include <string>

namespace corvkest::common {

// Compares dotted version texts on their first three numbers: 1 when x is newer, -1 when it is
// older, 0 when equal. Empty fields vanish (1..2 is 1.2), missing parts count as 0 and a part
// that does not start with a number counts as 0 (1.x.3 is 1.0.3, 12abc is 12). A fourth and
// later part is never looked at.
int CompareVersions(const std::string& x, const std::string& y);

}  // namespace corvkest::common
