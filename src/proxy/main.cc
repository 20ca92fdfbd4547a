/*
 * Passes the command line to ProxyMain and returns its exit code.
 */
#include "proxy/proxy_service.h"

int main(int argc, char** argv) {
  return corvkest::proxy::ProxyMain(argc, argv);
}
