// What peers see on the wire: exact bytes of the messages the programs build, how oneofs are
// numbered and switched, and how parsing treats damaged, unknown or repeated input.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/utf8.h"
#include "transport.pb.h"

namespace {

namespace pb = google::protobuf;
using corv::proto::CorvKestMessage;

// "0A 09 ..." to bytes.
std::string Bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    // Any character that is not a hex digit, spaces included, is skipped, so digits pair up
    // however the text is spaced. An empty string gives no bytes, and a lone trailing digit is
    // dropped.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    digits += c;
    if (digits.size() == 2) {
      // Base 16 turns each pair into 0..255. For example, "F7" becomes 247, which is then stored
      // in a char.
      out += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  return out;
}

// Writes uppercase hex pairs joined by single spaces, the same form as the expectations. Comparing
// Hex strings therefore gives readable failures and ignores how the expected text was spaced.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading each byte as unsigned char keeps bytes above 0x7F from going negative, so 0xF7 indexes
  // digits 15 and 7.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// 2025-12-14 08:13:20.123456789 UTC; the header keeps whole milliseconds.
double FixedStamp() {
  using namespace std::chrono;
  const auto at = system_clock::time_point(duration_cast<system_clock::duration>(
      milliseconds(1'765'700'000'123) + nanoseconds(456'789)));
  // kStampBytes encodes only the whole millisecond count, so the 456 789 ns added above must not
  // survive HeaderTimestamp. Any fraction left in would change every golden case that carries a
  // timestamp.
  return corvkest::common::HeaderTimestamp(at);
}
// These eight bytes follow tag 09 (field 1, 64-bit wire type) in every header below.
const std::string kStampBytes = "00 B0 97 BD BE B1 79 42";  // 1765700000123.0, little-endian

// A golden case holds a trace name, a factory that builds a fresh message on each call, and the
// exact serialized bytes in hex.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> build;
  std::string hex;
};

// Adapts a filler for one concrete message type into a factory that returns the common base, so
// cases of different types share one array. The filler is copied into the lambda and runs on a new
// message at every call.
template <typename T>
std::function<std::unique_ptr<pb::Message>()> Build(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return std::unique_ptr<pb::Message>(std::move(message));
  };
}

TEST(Wire, GoldenBytes) {
  using corv::proto::CorvKestConfigurationRequest;
  using corv::proto::FirmwareRequest;
  using corv::proto::FirmwareResponse;
  using corv::proto::FirmwareUpdateProgress;
  using corv::proto::Product;
  const double t = FixedStamp();
  const GoldenCase cases[] = {
      {"heartbeat", Build<CorvKestMessage>([t](auto& m) {
         // The header is field 1 (tag 0A) with 9 bytes: tag 09 plus the eight timestamp bytes. The
         // empty pong still costs two bytes, tag 0x32 = 6 << 3 | 2 and length 0, because a set
         // message member is written even when it is empty.
         m.mutable_header()->set_timestamp(t);
         m.mutable_pong();
       }),
       "0A 09 09" + kStampBytes + "32 00"},
      {"kill without header", Build<CorvKestMessage>([](auto& m) { m.mutable_kill(); }), "3A 00"},
      {"status 503", Build<CorvKestMessage>([t](auto& m) {
         m.mutable_header()->set_timestamp(t);
         // Status is a varint in field 4 (tag 0x20). 503 = 3 × 128 + 119, so the low group 119 |
         // 0x80 gives F7 and 03 follows. The header grows to 9 + 3 = 12 bytes, hence 0A 0C.
         m.mutable_header()->set_status(503);
       }),
       "0A 0C 09" + kStampBytes + "20 F7 03"},
      {"status 504", Build<CorvKestMessage>([t](auto& m) {
         m.mutable_header()->set_timestamp(t);
         m.mutable_header()->set_status(504);
       }),
       "0A 0C 09" + kStampBytes + "20 F8 03"},
      {"empty header", Build<CorvKestMessage>([](auto& m) { m.mutable_header(); }), "0A 00"},
      {"start-up connection event", Build<CorvKestMessage>([t](auto& m) {
         m.mutable_header()->set_timestamp(t);
         // Three nested empty wrappers: the event is envelope field 5 (2A) holding 4 bytes, its
         // connection event is field 4 (22) holding 2, and the client connection event is field 1
         // (0A) with length 0.
         m.mutable_event()->mutable_connection_event()->mutable_client_connection_event();
       }),
       "0A 09 09" + kStampBytes + "2A 04 22 02 0A 00"},
      {"progress query",
       Build<FirmwareRequest>([](auto& m) { m.mutable_get_firmware_update_progress_request(); }),
       "0A 00"},
      {"progress answer, nothing running",
       Build<FirmwareResponse>([](auto& m) { m.mutable_get_firmware_update_progress_response(); }),
       "12 00"},
      {"settings query", Build<CorvKestConfigurationRequest>([](auto& m) {
         // Request wrappers number their first member 1 and response wrappers number theirs 2. An
         // empty first member is therefore 0A 00 in a request and 12 00 in the matching response.
         m.mutable_get_corv_kest_configuration_request();
       }),
       "0A 00"},
      {"progress at defaults", Build<FirmwareUpdateProgress>([](auto&) {}), ""},
      {"progress 100", Build<FirmwareUpdateProgress>([](auto& m) { m.set_current_progress(100); }),
       "25 00 00 C8 42"},
      {"progress set to zero", Build<FirmwareUpdateProgress>([](auto& m) {
         // Explicit zeros encode to nothing, just like the untouched defaults above, so a reader
         // cannot tell zero from unset in these float fields.
         m.set_current_progress(0.0f);
         m.set_overall_progress(0.0f);
       }),
       ""},
      {"progress NaN", Build<FirmwareUpdateProgress>([](auto& m) {
         // NaN is not equal to zero, so it is written as field 5 with the 32-bit wire type (tag 2D
         // = 5 << 3 | 5). Comparing bytes rather than values keeps the round trip checkable, since
         // NaN never equals itself.
         m.set_overall_progress(std::numeric_limits<float>::quiet_NaN());
       }),
       "2D 00 00 C0 7F"},
      {"remaining time 660",
       Build<FirmwareUpdateProgress>([](auto& m) { m.set_remaining_update_time(660); }),
       "30 94 05"},
      {"negative enum",
       Build<Product>([](auto& m) { m.set_model(static_cast<Product::Model>(-1)); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
  };
  // Each case is serialized and compared byte for byte. The expected bytes are then parsed into a
  // fresh message of the same type and written again.
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<pb::Message> built = c.build();
    // The size computed before writing must match the bytes written. For the negative enum that is
    // 11, because -1 is sign-extended to 64 bits and takes a ten-byte varint after its tag.
    EXPECT_EQ(built->ByteSizeLong(), Bytes(c.hex).size());
    std::string bytes;
    ASSERT_TRUE(built->SerializeToString(&bytes));
    EXPECT_EQ(Hex(bytes), Hex(Bytes(c.hex)));

    // New() gives an empty message of the built message's concrete type, so the expected bytes are
    // read by the same schema that wrote them.
    std::unique_ptr<pb::Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(Bytes(c.hex)));
    std::string again;
    ASSERT_TRUE(parsed->SerializeToString(&again));
    // Writing the parsed copy must reproduce the bytes, so each golden form is also what the
    // runtime writes after reading it.
    EXPECT_EQ(Hex(again), Hex(Bytes(c.hex)));
  }
}

// Every oneof of the schema, with the number of its first member and how many it has.
struct OneofRow {
  // The message that owns the oneof, which is looked up by name. Its members must be numbered
  // first, first + 1 and so on, count of them in declaration order.
  const pb::Descriptor* wrapper;
  const char* oneof;
  int first;
  int count;
};

TEST(Wire, OneofMembersAreNumberedAndSwitched) {
  using namespace corv::proto;
  const OneofRow rows[] = {
      {CorvKestMessage::descriptor(), "message", 2, 6},
      {Request::descriptor(), "payload", 2, 3},
      {Response::descriptor(), "payload", 2, 3},
      {Event::descriptor(), "payload", 2, 3},
      {ProductRequest::descriptor(), "request", 1, 5},
      {ProductResponse::descriptor(), "response", 2, 5},
      {ProductEvent::descriptor(), "event", 1, 8},
      {CorvKestConfigurationRequest::descriptor(), "request", 1, 3},
      {CorvKestConfigurationResponse::descriptor(), "response", 2, 3},
      {ConnectionEvent::descriptor(), "event", 1, 1},
      {FirmwareRequest::descriptor(), "request", 1, 4},
      {FirmwareResponse::descriptor(), "response", 2, 4},
      {FirmwareEvent::descriptor(), "event", 1, 4},
  };
  // The generated factory yields a prototype for any compiled descriptor, so each wrapper is
  // instantiated without naming its C++ type.
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  for (const OneofRow& row : rows) {
    SCOPED_TRACE(row.wrapper->full_name());
    const pb::OneofDescriptor* oneof = row.wrapper->FindOneofByName(row.oneof);
    ASSERT_NE(oneof, nullptr);
    ASSERT_EQ(oneof->field_count(), row.count);
    // The bool converts to 1 only for the envelope, so one field is subtracted only there.
    EXPECT_EQ(row.wrapper->field_count() - (row.wrapper == CorvKestMessage::descriptor()),
              row.count)
        << "only the envelope has a field outside its oneof";

    std::unique_ptr<pb::Message> message(factory->GetPrototype(row.wrapper)->New());
    const pb::Reflection* reflection = message->GetReflection();
    const pb::FieldDescriptor* previous = nullptr;
    for (int i = 0; i < oneof->field_count(); ++i) {
      const pb::FieldDescriptor* member = oneof->field(i);
      EXPECT_EQ(member->number(), row.first + i) << member->name();
      // Selecting a member, even an empty one, switches the case and drops the previous member.
      reflection->MutableMessage(message.get(), member);
      EXPECT_EQ(reflection->GetOneofFieldDescriptor(*message, oneof), member);
      if (previous != nullptr) {
        EXPECT_FALSE(reflection->HasField(*message, previous));
      }
      previous = member;

      std::string bytes;
      ASSERT_TRUE(message->SerializeToString(&bytes));
      // Only the selected empty member is written: its tag, number << 3 | 2, then length 0, e.g.
      // 0x3A 0x00 for the envelope's member 7. A one-byte tag holds only for numbers up to 15, and
      // every row here stays within that.
      EXPECT_EQ(Hex(bytes), Hex(std::string{static_cast<char>(member->number() << 3 | 2), '\0'}));
      std::unique_ptr<pb::Message> parsed(message->New());
      ASSERT_TRUE(parsed->ParseFromString(bytes));
      // Those two bytes alone select the member again, so the case travels as the field number and
      // nothing else.
      EXPECT_EQ(reflection->GetOneofFieldDescriptor(*parsed, oneof), member);
    }
    // Clearing leaves no member set and nothing to write.
    reflection->ClearOneof(message.get(), oneof);
    EXPECT_EQ(reflection->GetOneofFieldDescriptor(*message, oneof), nullptr);
    EXPECT_EQ(message->ByteSizeLong(), 0u);
  }
}

TEST(Wire, EachResponseIsNumberedOneAboveItsRequest) {
  using namespace corv::proto;
  const std::pair<const pb::Descriptor*, const pb::Descriptor*> pairs[] = {
      {ProductRequest::descriptor(), ProductResponse::descriptor()},
      {CorvKestConfigurationRequest::descriptor(), CorvKestConfigurationResponse::descriptor()},
      {FirmwareRequest::descriptor(), FirmwareResponse::descriptor()},
  };
  for (const auto& [request, response] : pairs) {
    ASSERT_EQ(request->field_count(), response->field_count());
    for (int i = 0; i < request->field_count(); ++i) {
      std::string answer = request->field(i)->message_type()->name();
      // The last "Request" in the type name becomes "Response", e.g.
      // GetFirmwareUpdateProgressRequest gives GetFirmwareUpdateProgressResponse. A name without
      // "Request" makes rfind return npos, and replace then throws.
      answer.replace(answer.rfind("Request"), 7, "Response");
      // Each response member sits one number above its request member, matching the first numbers
      // 1 and 2 in the oneof table.
      EXPECT_EQ(response->field(i)->number(), request->field(i)->number() + 1);
      EXPECT_EQ(response->field(i)->message_type()->name(), answer);
    }
  }
  // The case values the programs switch on are the field numbers.
  static_assert(CorvKestMessage::kAck == 2 && CorvKestMessage::kKill == 7);
  static_assert(FirmwareResponse::kUpdateFirmwareByIdResponse == 4);
  static_assert(FirmwareEvent::kFirmwareUpdateErrorEvent == 3);
  static_assert(ProductEvent::kProductStateChangedEvent == 8);
}

struct ParseCase {
  const char* name;
  const pb::Message* prototype;
  std::string input;
  bool parses;
  std::function<void(const pb::Message&)> check;  // on success
  // Serialized again: "=" for the input itself; "any order" where map entries may be reordered,
  // then the result must parse back to the same content.
  std::string output;
};

// The static_cast is valid because each parsed message is created from its case's own prototype.
template <typename T>
std::function<void(const pb::Message&)> Check(std::function<void(const T&)> check) {
  return [check](const pb::Message& m) { check(static_cast<const T&>(m)); };
}

TEST(Wire, ParsingDamagedUnknownAndRepeatedInput) {
  using namespace corv::proto;
  // Default instances serve only as prototypes. Every case parses into a fresh New() copy, so no
  // state carries between cases.
  const auto& envelope = CorvKestMessage::default_instance();
  const ParseCase cases[] = {
      {"empty input", &envelope, "", true, Check<CorvKestMessage>([](const auto& m) {
         EXPECT_FALSE(m.has_header());
         EXPECT_EQ(m.message_case(), CorvKestMessage::MESSAGE_NOT_SET);
       }),
       "="},
      {"kill without header", &envelope, "3A 00", true, Check<CorvKestMessage>([](const auto& m) {
         EXPECT_EQ(m.message_case(), CorvKestMessage::kKill);
         EXPECT_FALSE(m.has_header());
         EXPECT_EQ(m.header().timestamp(), 0.0);  // the default header
         EXPECT_EQ(m.header().status(), 0u);
       }),
       "="},
      {"invalid UTF-8 in the header's guid", &envelope, "0A 03 1A 01 FF", false, nullptr, ""},
      {"overlong UTF-8 in a string", &envelope, "0A 04 12 02 C0 AF", false, nullptr, ""},
      {"invalid UTF-8 in a map value", &Product::default_instance(), "32 07 2A 05 08 02 12 01 FF",
       false, nullptr, ""},
      {"invalid UTF-8 in a repeated string",
       &DeviceDisconnectedFromProductEvent::default_instance(), "12 01 61 12 01 FF", false, nullptr,
       ""},
      {"truncated", &envelope, "0A 05 09 00", false, nullptr, ""},
      {"field number 0", &envelope, "00 00", false, nullptr, ""},
      {"field 1 of a payload oneof", &Request::default_instance(), "08 05", true,
       Check<Request>([](const auto& m) {
         // Request's oneof starts at 2, so field 1 is not a member. Its value is kept as an
         // unknown field, the case stays unset, and the bytes are written back unchanged.
         EXPECT_EQ(m.payload_case(), Request::PAYLOAD_NOT_SET);
         EXPECT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
       }),
       "="},
      {"field 1 of a response wrapper", &FirmwareResponse::default_instance(), "0A 00", true,
       Check<FirmwareResponse>(
           [](const auto& m) { EXPECT_EQ(m.response_case(), FirmwareResponse::RESPONSE_NOT_SET); }),
       "="},
      {"unknown field goes after the declared ones", &Header::default_instance(), "78 01 1A 01 67",
       true, Check<Header>([](const auto& m) { EXPECT_EQ(m.guid(), "g"); }), "1A 01 67 78 01"},
      {"declared field with another wire type", &Header::default_instance(), "22 01 00 1A 01 67",
       true, Check<Header>([](const auto& m) { EXPECT_EQ(m.status(), 0u); }), "1A 01 67 22 01 00"},
      {"scalar twice keeps the last", &Header::default_instance(), "20 01 20 02", true,
       Check<Header>([](const auto& m) { EXPECT_EQ(m.status(), 2u); }), "20 02"},
      {"undeclared enum number", &Product::default_instance(), "10 63", true,
       Check<Product>([](const auto& m) { EXPECT_EQ(m.model(), 99); }), "="},
      {"undeclared enum numbers in firmware info", &LatestDeviceFirmwareInfo::default_instance(),
       "08 C8 01 10 63", true, Check<LatestDeviceFirmwareInfo>([](const auto& m) {
         // Enum numbers the schema does not declare keep their raw values, 200 and 99 here, and
         // are written back as read.
         EXPECT_EQ(m.device_form_factor(), 200);
         EXPECT_EQ(m.type(), 99);
       }),
       "="},
      {"duplicate map key, the later wins", &SetProductConfigurationRequest::default_instance(),
       "12 04 08 17 10 05 12 04 08 17 10 07", true,
       Check<SetProductConfigurationRequest>([](const auto& m) {
         // Key 23 (0x17) appears twice. The second value, 7, replaces 5, leaving a single entry on
         // output.
         ASSERT_EQ(m.expected_device_count_size(), 1);
         EXPECT_EQ(m.expected_device_count().at(23), 7u);
       }),
       "12 04 08 17 10 07"},
      {"map entries without key or value", &SetProductConfigurationRequest::default_instance(),
       "12 02 08 17 12 02 10 05", true, Check<SetProductConfigurationRequest>([](const auto& m) {
         // An entry without a value gets 0, and one without a key gets key 0, so 23 maps to 0 and
         // 0 maps to 5.
         ASSERT_EQ(m.expected_device_count_size(), 2);
         EXPECT_EQ(m.expected_device_count().at(23), 0u);
         EXPECT_EQ(m.expected_device_count().at(0), 5u);
       }),
       "any order"},
      {"two oneof members, the later wins", &ProductEvent::default_instance(),
       "0A 00 12 03 0A 01 78", true, Check<ProductEvent>([](const auto& m) {
         // Member 1 (0A 00) is read first, then member 2 with uuid "x". The later member replaces
         // the earlier one, which is gone from the output.
         EXPECT_EQ(m.event_case(), ProductEvent::kProductUnavailableEvent);
         EXPECT_EQ(m.product_unavailable_event().product_uuid(), "x");
       }),
       "12 03 0A 01 78"},
      {"one oneof member twice is merged", &ProductEvent::default_instance(),
       "2A 03 0A 01 70 2A 03 12 01 64", true, Check<ProductEvent>([](const auto& m) {
         // The same message member read twice is merged field by field, so both uuids end up in
         // one six-byte member.
         EXPECT_EQ(m.product_error_event().product_uuid(), "p");
         EXPECT_EQ(m.product_error_event().device_uuid(), "d");
       }),
       "2A 06 0A 01 70 12 01 64"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> message(c.prototype->New());
    ASSERT_EQ(message->ParseFromString(Bytes(c.input)), c.parses);
    if (!c.parses) continue;
    c.check(*message);
    // Map entries need not come back in input order, so the output is parsed and checked again
    // instead of compared as bytes.
    if (c.output == "any order") {
      std::unique_ptr<pb::Message> again(message->New());
      ASSERT_TRUE(again->ParseFromString(message->SerializeAsString()));
      c.check(*again);
      continue;
    }
    // The expected output differs from the input where the runtime reorders or drops fields, e.g.
    // unknown field 15 (tag 78) is moved after the guid.
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(Bytes(c.output == "=" ? c.input : c.output)));
  }
}

TEST(Wire, SanitizedOutsideTextAlwaysParses) {
  // The runtime rejects exactly what the sanitiser replaces.
  const std::string samples[] = {
      "plain",
      "caf\xC3\xA9",
      "\xFF",
      "a\x80"
      "b",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xED\xA0\x80",
      "\xED\x9F\xBF",
      "\xF4\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "\xE2\x82",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98",
      std::string("\0", 1),
  };
  for (const std::string& raw : samples) {
    SCOPED_TRACE(Hex(raw));
    const std::string clean = corvkest::common::SanitizeUtf8(raw);
    CorvKestMessage with_raw;
    with_raw.mutable_header()->set_user_context(raw);
    CorvKestMessage parsed;
    // The envelope is built by hand so the raw bytes reach the parser without passing through a
    // setter. It is header tag 0A with length size + 2, then field 2 as a string (tag 12) with
    // length size, then the raw bytes; e.g. "\xFF" gives 0A 03 12 01 FF. One-byte lengths suffice
    // for these short samples.
    const bool raw_parses = parsed.ParseFromString(
        Bytes("0A " + Hex(std::string(1, static_cast<char>(raw.size() + 2))) + " 12 " +
              Hex(std::string(1, static_cast<char>(raw.size())))) +
        raw);
    // The parser must accept the raw text exactly when the sanitiser leaves it unchanged.
    EXPECT_EQ(raw_parses, clean == raw);

    CorvKestMessage with_clean;
    with_clean.mutable_header()->set_user_context(clean);
    // Sanitised text must survive a full write and read unchanged. ParseFromString replaces
    // whatever the reused message held before.
    ASSERT_TRUE(parsed.ParseFromString(with_clean.SerializeAsString()));
    EXPECT_EQ(parsed.header().user_context(), clean);
  }
}

}  // namespace
