#pragma once

#include <functional>
#include <string>

namespace corvkest::protodefs {

// Receives one log line of the protobuf runtime. level uses the programs' logger levels
// (0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical); text names the runtime's source
// location and carries its message, for example
// "[libprotobuf wire_format_lite.cc:581] String field 'corv.proto.Header.guid' contains ...".
using ProtoLogSink = std::function<void(int level, const std::string& text)>;

// Sends every log line of the protobuf runtime to sink, from whichever thread logs it.
// An empty sink gives the runtime back its own handler (standard error); a line that another
// thread is logging at that moment may still reach the previous sink.
// The sink must not itself use the protobuf runtime's logging.
void ForwardProtobufLogs(ProtoLogSink sink);

}  // namespace corvkest::protodefs
