#pragma once

#include <string>

namespace corvkest::download {

// Built-in defaults of the download settings, fixed when the program is built (CMake options
// CORVKEST_UPDATE_SERVER_URL, CORVKEST_SIGNING_KEY_0 and CORVKEST_SIGNING_KEY_1).

// Base URL of the update server, without a trailing slash.
std::string DefaultServerUrl();

// Public signing key `index` (0 or 1) as hexadecimal text of its modulus; empty when the build
// sets none.
std::string DefaultSigningKey(int index);

}  // namespace corvkest::download
