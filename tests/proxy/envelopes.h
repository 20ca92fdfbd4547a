/*
 * Builds serialized CorvKestMessage envelopes for tests: Request, Response, Ack and Member fill a
 * message and pass it through Serialize. Parse turns received bytes back into a message and
 * records a non-fatal test failure when they don't parse.
 */
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "transport.pb.h"

// Envelopes as clients and the device manager service send them.
namespace corvkest::proxy::testing::envelopes {

using corv::proto::CorvKestMessage;

// Matches a braced, upper-case GUID such as {01234567-89AB-CDEF-0123-456789ABCDEF}; lower-case hex
// digits do not match.
inline const std::regex kGuidForm(R"(^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$)");

inline std::string Serialize(const CorvKestMessage& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

inline CorvKestMessage Parse(const std::string& bytes) {
  CorvKestMessage message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

inline std::string Request(const std::string& userContext = "ctx", const std::string& guid = "") {
  CorvKestMessage message;
  // Request("", "") gives a message with no header at all; the defaults give a header with context
  // "ctx", an empty guid and timestamp 1234.
  if (!userContext.empty() || !guid.empty()) {
    message.mutable_header()->set_user_context(userContext);
    message.mutable_header()->set_guid(guid);
    message.mutable_header()->set_timestamp(1234);
  }
  message.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return Serialize(message);
}

inline std::string Response(const std::string& guid, bool withHeader = true) {
  CorvKestMessage message;
  if (withHeader) {
    message.mutable_header()->set_guid(guid);
    message.mutable_header()->set_user_context("ctx");
  }
  message.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
  return Serialize(message);
}

inline std::string Ack(const std::string& guid) {
  CorvKestMessage message;
  message.mutable_ack()->set_response_guid(guid);
  return Serialize(message);
}

inline std::string Member(int which) {
  CorvKestMessage message;
  message.mutable_header()->set_timestamp(99);
  // Every case but kRequest keeps the header holding only timestamp 99; a value matching no case
  // yields that header with no body member set.
  switch (which) {
    case CorvKestMessage::kAck:
      message.mutable_ack();
      break;
    case CorvKestMessage::kRequest:
      return Request();
    case CorvKestMessage::kResponse:
      message.mutable_response();
      break;
    case CorvKestMessage::kEvent:
      message.mutable_event()
          ->mutable_product_event()
          ->mutable_product_unavailable_event()
          ->set_product_uuid("p1");
      break;
    case CorvKestMessage::kPong:
      message.mutable_pong();
      break;
    case CorvKestMessage::kKill:
      message.mutable_kill();
      break;
    default:
      break;
  }
  return Serialize(message);
}

}  // namespace corvkest::proxy::testing::envelopes
