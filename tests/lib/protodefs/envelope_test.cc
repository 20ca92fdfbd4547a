/*
 * Builds a CorvKestMessage with a header and a request nested three messages deep. It serializes
 * the message, parses it back, and checks that the oneof case and both strings came through.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport.pb.h"

namespace {

using corv::proto::CorvKestMessage;

TEST(Envelope, RequestSurvivesSerializeAndParse) {
  // Aborts if the linked protobuf runtime cannot serve the generated code.
  GOOGLE_PROTOBUF_VERIFY_VERSION;  // the runtime accepts the generated code

  CorvKestMessage sent;
  sent.mutable_header()->set_user_context("ctx");
  sent.mutable_request()
      ->mutable_firmware_request()
      ->mutable_update_firmware_by_id_request()
      ->set_product_uuid("product-1");

  std::string bytes;
  ASSERT_TRUE(sent.SerializeToString(&bytes));
  CorvKestMessage received;
  ASSERT_TRUE(received.ParseFromString(bytes));

  EXPECT_EQ(received.message_case(), CorvKestMessage::kRequest);
  EXPECT_EQ(received.header().user_context(), "ctx");
  EXPECT_EQ(received.request().firmware_request().update_firmware_by_id_request().product_uuid(),
            "product-1");
}

}  // namespace
