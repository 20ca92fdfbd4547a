/*
 * Returns the update server URL and signing keys fixed by build-time macros.
 */
#include "common/download/defaults.h"

namespace corvkest::download {

std::string DefaultServerUrl() {
  return CORVKEST_DEFAULT_SERVER_URL;
}

std::string DefaultSigningKey(int index) {
  return index == 0 ? CORVKEST_DEFAULT_SIGNING_KEY_0 : CORVKEST_DEFAULT_SIGNING_KEY_1;
}

}  // namespace corvkest::download
