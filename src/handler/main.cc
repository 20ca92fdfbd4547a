/*
 * Runs the handler service, then frees protobuf's global data before returning the service's code.
 */
#include <google/protobuf/stubs/common.h>

#include "handler/handler_service.h"

int main(int argc, char** argv) {
  const int code = corvkest::handler::HandlerMain(argc, argv);
  google::protobuf::ShutdownProtobufLibrary();
  return code;
}
