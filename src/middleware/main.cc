/*
 * Runs the service, then frees protobuf's global data before returning the exit code.
 */
#include <google/protobuf/stubs/common.h>

#include "middleware/tavora_service.h"

int main(int argc, char** argv) {
  const int code = corvkest::middleware::MiddlewareMain(argc, argv);
  google::protobuf::ShutdownProtobufLibrary();
  return code;
}
