#pragma once

#include <string>

#include "handler/result_codes.h"
#include "transport.pb.h"

namespace corvkest::handler {

// What a received envelope is to the updater.
enum ProtoMessageKind : int {
  kProtoNone = 0,
  kProtoResponseGetFirmwareUpdateProgress = 1,
  kProtoResponseGetLatestFirmware = 2,
  kProtoResponseUpdateAllFirmware = 3,
  kProtoResponseUpdateFirmwareById = 4,
  kProtoResponseGetHostInformation = 5,
  kProtoResponseGetAllProducts = 6,
  kProtoResponseGetProductById = 7,
  kProtoEventFirmwareUpdateStarted = 8,
  kProtoEventFirmwareUpdateCompleted = 9,
  kProtoEventFirmwareUpdateError = 10,
};

// The updater's only code that builds and reads envelopes. Stateless: every operation is
// a class-level function; the one object the updater owns checks, when it is made, that
// the linked runtime matches the generated code.
class ProtoManager {
 public:
  // User context of every acknowledgement the updater sends.
  static constexpr const char* kAckContext = "KestHandler: Ack";

  ProtoManager();
  virtual ~ProtoManager() = default;

  // Parses `bytes` into the caller's `message` and classifies it. Empty bytes or no
  // message: kProtoNone, silently; bytes that do not parse: kProtoNone and an error line.
  static ProtoMessageKind DecodeMessage(const std::string& bytes,
                                        corv::proto::CorvKestMessage* message);

  // The updater's three requests, each with a fresh header (time stamp, `context` as user
  // context). On success `out` holds the serialized envelope and the result is 0;
  // otherwise `out` is unchanged.
  static int GenerateGetFirmwareUpdateProgressRequest(const std::string& context, std::string* out);
  static int GenerateObtainAllProductIdRequest(const std::string& context, std::string* out);
  static int GenerateUpdateFirmwareByProductIdRequest(const std::string& context,
                                                      const std::string& product_uuid,
                                                      std::string* out);
  // The acknowledgement of a received response.
  static int GenerateAck(const std::string& response_guid, std::string* out);

  // 0; 30000 without `out`; 50000 when the message is empty or cannot be serialized.
  static int Serialize(const corv::proto::CorvKestMessage& message, std::string* out);

  // Logs the envelope held in `bytes` in the text format.
  static void PrintDebugMessage(const std::string& bytes);
};

}  // namespace corvkest::handler
