#pragma once

namespace corvkest::handler {

// Result codes of the updater's operations (the WebSocket client numbers its own codes,
// connection_manager.h; downloads use the signed-download codes).
enum UpdaterResult : int {
  kUpdaterSuccess = 0,
  kMissingArgument = 30000,          // an output argument is missing
  kProgramMissing = 30002,           // a program to launch is missing or unreadable
  kSerializeFailed = 50000,          // a message cannot be serialized
  kProcessCreationFailed = 100000,   // a program could not be started
  kNoPendingUpdateRequest = 100001,  // no pending update request to ask about
  kNoLogonToken = 100004,            // no process gave the identity to run a program as
};

}  // namespace corvkest::handler
