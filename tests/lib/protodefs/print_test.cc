// Every message type of the schema can be built, serialized, parsed and printed as text and JSON,
// with every field filled, as the programs' debug logs and the proxy's message log do.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "transport.pb.h"

namespace {

namespace pb = google::protobuf;

// Sets every field to a value other than its default, one member per oneof, two elements per
// repeated field and one entry per map, down to a few levels of nesting.
void Fill(pb::Message* message, int depth) {
  const pb::Descriptor* descriptor = message->GetDescriptor();
  const pb::Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    // Fields come in declaration order, so only the first member of each oneof is set; setting a
    // later member would clear it.
    if (oneof != nullptr && reflection->HasOneof(*message, oneof)) continue;
    // A map gets one entry, because a second entry filled the same way would repeat the key.
    const int copies = field->is_map() ? 1 : field->is_repeated() ? 2 : 1;
    for (int n = 0; n < copies; ++n) {
      switch (field->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // Nesting stops at depth 4: a message reached at that depth keeps its scalar fields but
          // gets no submessages, which bounds the recursion.
          if (depth < 4) {
            Fill(field->is_repeated() ? reflection->AddMessage(message, field)
                                      : reflection->MutableMessage(message, field),
                 depth + 1);
          }
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
          // Each string is a fixed prefix plus the field's name, so no two fields of a message
          // share a value.
          field->is_repeated()
              ? reflection->AddString(message, field, "Gr\xC3\xBC\xC3\x9F " + field->name())
              : reflection->SetString(message, field, "Gr\xC3\xBC\xC3\x9F " + field->name());
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          // 20 plus the field number is never zero and differs from field to field; field 4, for
          // example, gets 24.
          reflection->SetUInt32(message, field, 20 + field->number());
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          reflection->SetBool(message, field, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          reflection->SetFloat(message, field, 42.5f);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          // A whole number below 2^53, so the double holds it exactly and text and JSON must bring
          // it back unchanged.
          reflection->SetDouble(message, field, 1765700000123.0);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          // Index 1 is the second declared value; every enum in the schema numbers its first value
          // 0, so this is never the default.
          reflection->SetEnum(message, field, field->enum_type()->value(1));
          break;
        default:
          // Any other cpp type, such as int32 or int64, fails the test.
          ADD_FAILURE() << "field type the schema does not use: " << field->full_name();
      }
    }
  }
}

// Collects every message type reachable from transport.proto. The files vector is walked by index
// while dependencies are appended to it, so it serves as both the queue and the visited list; an
// index stays valid after push_back where an iterator would not. Nested types, map entries among
// them, are then added depth first from the pending stack.
std::vector<const pb::Descriptor*> AllMessageTypes() {
  std::vector<const pb::Descriptor*> all;
  std::vector<const pb::Descriptor*> pending;
  const pb::FileDescriptor* transport = corv::proto::CorvKestMessage::descriptor()->file();
  std::vector<const pb::FileDescriptor*> files = {transport};
  for (int i = 0; i < static_cast<int>(files.size()); ++i) {
    for (int d = 0; d < files[i]->dependency_count(); ++d) {
      const pb::FileDescriptor* dep = files[i]->dependency(d);
      if (std::find(files.begin(), files.end(), dep) == files.end()) files.push_back(dep);
    }
    for (int m = 0; m < files[i]->message_type_count(); ++m)
      pending.push_back(files[i]->message_type(m));
  }
  while (!pending.empty()) {
    const pb::Descriptor* next = pending.back();
    pending.pop_back();
    all.push_back(next);
    for (int n = 0; n < next->nested_type_count(); ++n)
      pending.push_back(next->nested_type(n));
  }
  return all;
}

TEST(Printing, EveryMessageRoundTripsThroughBinaryTextAndJson) {
  const std::vector<const pb::Descriptor*> types = AllMessageTypes();
  // 72 is the schema's 64 messages plus its 8 map entries.
  ASSERT_EQ(types.size(), 72u);
  for (const pb::Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<pb::Message> message(prototype->New());
    Fill(message.get(), 0);
    // A nonzero size shows that Fill set at least one field.
    ASSERT_GT(message->ByteSizeLong(), 0u);

    std::unique_ptr<pb::Message> parsed(prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(message->SerializeAsString()));
    // Binary, text and JSON each go through a print and a parse into a fresh message, which must
    // compare equal to the filled one.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*message, *parsed));

    std::string text;
    ASSERT_TRUE(pb::TextFormat::PrintToString(*message, &text));
    std::unique_ptr<pb::Message> from_text(prototype->New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(text, from_text.get())) << text;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*message, *from_text)) << text;

    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*message, &json).ok());
    // MessageToJsonString adds no whitespace unless asked, so the JSON is a single line.
    EXPECT_EQ(json.find('\n'), std::string::npos) << "one line by default";
    std::unique_ptr<pb::Message> from_json(prototype->New());
    ASSERT_TRUE(pb::util::JsonStringToMessage(json, from_json.get()).ok()) << json;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*message, *from_json)) << json;
  }
}

TEST(Printing, JsonUsesLowerCamelNamesAndLeavesDefaultsOut) {
  corv::proto::CorvKestMessage message;
  message.mutable_header()->set_user_context("KestHandler: Ack");
  message.mutable_ack()->set_response_guid("{G}");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(message, &json).ok());
  // Proto3 JSON uses lowerCamelCase names, and unset fields such as timestamp, guid and status are
  // left out.
  EXPECT_EQ(json, R"({"header":{"userContext":"KestHandler: Ack"},"ack":{"responseGuid":"{G}"}})");
}

}  // namespace
