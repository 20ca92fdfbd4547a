/*
 * Builds the updater's outgoing protobuf envelopes and classifies incoming ones. Every outgoing
 * message starts from NewEnvelope, which fills the header with the current time and a user
 * context. The builder then sets one request or an acknowledgement and ends in Serialize, the only
 * place that writes the caller's string. Incoming bytes go through DecodeMessage, which parses
 * them and maps the response or event case, two oneof levels deep, onto a ProtoMessageKind;
 * anything it does not recognise becomes kProtoNone. No state is kept between calls.
 */
#include "handler/proto_manager.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/text_format.h>

#include <vector>

#include "handler/logger.h"
#include "handler/utils.h"

namespace corvkest::handler {

using corv::proto::CorvKestMessage;

ProtoManager::ProtoManager() {
  // Stops the process when the protobuf headers this code was compiled against disagree with the
  // linked library, so a mismatch shows at construction rather than as bad parses.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

namespace {

ProtoMessageKind KindOfResponse(const corv::proto::Response& response) {
  // Dispatches on the outer payload, then on the inner response case; an unset or unlisted case at
  // either level gives kProtoNone. Of the configuration responses, only the host-information one
  // is recognised.
  switch (response.payload_case()) {
    case corv::proto::Response::kFirmwareResponse:
      switch (response.firmware_response().response_case()) {
        case corv::proto::FirmwareResponse::kGetFirmwareUpdateProgressResponse:
          return kProtoResponseGetFirmwareUpdateProgress;
        case corv::proto::FirmwareResponse::kGetLatestFirmwareByProductIdResponse:
          return kProtoResponseGetLatestFirmware;
        case corv::proto::FirmwareResponse::kUpdateAllFirmwareResponse:
          return kProtoResponseUpdateAllFirmware;
        case corv::proto::FirmwareResponse::kUpdateFirmwareByIdResponse:
          return kProtoResponseUpdateFirmwareById;
        default:
          return kProtoNone;
      }
    case corv::proto::Response::kConfigurationResponse:
      return response.configuration_response().response_case() ==
                     corv::proto::CorvKestConfigurationResponse::kGetHostInformationResponse
                 ? kProtoResponseGetHostInformation
                 : kProtoNone;
    case corv::proto::Response::kProductResponse:
      switch (response.product_response().response_case()) {
        case corv::proto::ProductResponse::kGetAllProductsResponse:
          return kProtoResponseGetAllProducts;
        case corv::proto::ProductResponse::kGetProductByIdResponse:
          return kProtoResponseGetProductById;
        default:
          return kProtoNone;
      }
    default:
      return kProtoNone;
  }
}

ProtoMessageKind KindOfEvent(const corv::proto::Event& event) {
  // Only firmware events are recognised; any other payload, or an unset event case, gives
  // kProtoNone.
  if (event.payload_case() != corv::proto::Event::kFirmwareEvent) return kProtoNone;
  switch (event.firmware_event().event_case()) {
    case corv::proto::FirmwareEvent::kFirmwareUpdateStartedEvent:
      return kProtoEventFirmwareUpdateStarted;
    case corv::proto::FirmwareEvent::kFirmwareUpdateCompletedEvent:
      return kProtoEventFirmwareUpdateCompleted;
    case corv::proto::FirmwareEvent::kFirmwareUpdateErrorEvent:
      return kProtoEventFirmwareUpdateError;
    default:
      return kProtoNone;
  }
}

// A new envelope whose header carries the time stamp and the user context.
CorvKestMessage NewEnvelope(const std::string& context) {
  CorvKestMessage message;
  corv::proto::Header* header = message.mutable_header();
  header->set_timestamp(GetTimestampMs());
  header->set_user_context(context);
  return message;
}

}  // namespace

ProtoMessageKind ProtoManager::DecodeMessage(const std::string& bytes, CorvKestMessage* message) {
  if (bytes.empty() || !message) return kProtoNone;
  if (!message->ParseFromString(bytes)) {
    Log()->error("[ProtoManager::DecodeMessage] - Failed to parse protobuf request.");
    return kProtoNone;
  }
  // Requests, acknowledgements and an unset message case all come back as kProtoNone, so only
  // responses and events receive a kind.
  switch (message->message_case()) {
    case CorvKestMessage::kResponse:
      return KindOfResponse(message->response());
    case CorvKestMessage::kEvent:
      return KindOfEvent(message->event());
    default:
      return kProtoNone;
  }
}

int ProtoManager::GenerateGetFirmwareUpdateProgressRequest(const std::string& context,
                                                           std::string* out) {
  if (!out) return kMissingArgument;
  Log()->debug("[ProtoManager::GenerateGetFirmwareUpdateProgressRequest]");
  CorvKestMessage message = NewEnvelope(context);
  // Requesting the mutable empty sub-message is what sets each oneof case, so the request is
  // recognisable even though it carries no fields.
  message.mutable_request()
      ->mutable_firmware_request()
      ->mutable_get_firmware_update_progress_request();
  return Serialize(message, out);
}

int ProtoManager::GenerateObtainAllProductIdRequest(const std::string& context, std::string* out) {
  if (!out) return kMissingArgument;
  Log()->debug("[ProtoManager::GenerateObtainAllProductIdRequest]");
  CorvKestMessage message = NewEnvelope(context);
  message.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return Serialize(message, out);
}

int ProtoManager::GenerateUpdateFirmwareByProductIdRequest(const std::string& context,
                                                           const std::string& product_uuid,
                                                           std::string* out) {
  if (!out) return kMissingArgument;
  CorvKestMessage message = NewEnvelope(context);
  message.mutable_request()
      ->mutable_firmware_request()
      ->mutable_update_firmware_by_id_request()
      ->set_product_uuid(product_uuid);
  return Serialize(message, out);
}

int ProtoManager::GenerateAck(const std::string& response_guid, std::string* out) {
  if (!out) return kMissingArgument;
  CorvKestMessage message = NewEnvelope(kAckContext);
  message.mutable_ack()->set_response_guid(response_guid);
  return Serialize(message, out);
}

int ProtoManager::Serialize(const CorvKestMessage& message, std::string* out) {
  if (!out) return kMissingArgument;
  const size_t size = message.ByteSizeLong();
  // A message with nothing set serializes to zero bytes; that is refused with kSerializeFailed.
  if (size < 1) {
    Log()->error("Failed to serialize proto message: message size 0.");
    return kSerializeFailed;
  }
  std::string buffer(size, '\0');
  // SerializeToArray takes an int length, so sizes beyond INT32_MAX are refused before the cast
  // could wrap.
  if (size > static_cast<size_t>(INT32_MAX) ||
      !message.SerializeToArray(buffer.data(), static_cast<int>(size))) {
    Log()->error("Failed to serialize proto message");
    return kSerializeFailed;
  }
  *out = std::move(buffer);
  return kUpdaterSuccess;
}

void ProtoManager::PrintDebugMessage(const std::string& bytes) {
  CorvKestMessage message;
  // Bytes that do not parse are logged raw in the error line instead of in the text format.
  if (!message.ParseFromString(bytes)) {
    Log()->error("PrintProtoMessage: Failed to parse {0}", bytes);
    return;
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  Log()->info("[ProtoManager::PrintDebugMessage] - {0}", text);
}

}  // namespace corvkest::handler
