// The schema is a contract with peers that were built from the same eleven files: these tests pin
// every file, message, field, enum and oneof as the peers expect them to be registered.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transport.pb.h"

namespace {

namespace pb = google::protobuf;

// The eleven files in alphabetical order, which is also the row order of kSchema.
// CountsOverAllFiles and EnumValues walk this list, and EnumValues relies on the shared order to
// line its findings up with kEnums.
const char* const kFileNames[] = {
    "common.proto",
    "configuration_requests.proto",
    "configuration_structures.proto",
    "connection_events.proto",
    "firmware_events.proto",
    "firmware_requests.proto",
    "firmware_structures.proto",
    "product_state_events.proto",
    "product_state_requests.proto",
    "product_state_structures.proto",
    "transport.proto",
};

// Looks up a file in the generated pool by the name it was compiled under and returns nullptr when
// none matches; callers assert on the result.
const pb::FileDescriptor* File(const std::string& name) {
  // Linking the envelope pulls in every file of the schema (it imports them all, directly or not).
  (void)corv::proto::CorvKestMessage::descriptor();
  // The match is exact, so a name that differs in any way, such as a path-qualified one, yields
  // nullptr.
  return pb::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Drops the package prefix, so corv.proto.Device.FormFactor becomes Device.FormFactor. A name
// outside the package comes back whole behind a '!', so a type from another package can never
// match a table row.
std::string ShortName(const std::string& full_name) {
  const std::string prefix = "corv.proto.";
  // rfind from position 0 only tests whether full_name starts with the prefix.
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : "!" + full_name;
}

// "number [repeated ]type name[ in oneof]" for each field, in declaration order.
std::string FieldSignature(const pb::Descriptor* message) {
  // Builds the text that the tables compare against; for Error it yields 1 uint32 error_code, 2
  // string error_message and so on, joined by a comma and a space.
  std::string out;
  // Fields are read in declaration order, not number order, so moving a field within a message
  // changes the signature.
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    if (i > 0) out += ", ";
    out += std::to_string(field->number()) + " ";
    // A map field is a repeated field of its entry type, so it prints as, for example, repeated
    // Device.PropertiesEntry properties.
    if (field->is_repeated()) out += "repeated ";
    if (field->message_type() != nullptr) {
      out += ShortName(field->message_type()->full_name());
    } else if (field->enum_type() != nullptr) {
      out += ShortName(field->enum_type()->full_name());
    } else {
      // Scalars print by their proto type name, such as uint32, string, bool, float or double.
      out += field->type_name();
    }
    out += " " + field->name();
    // Only declared oneofs are named here; the synthetic oneof of a proto3 optional field would
    // not print, and CountsOverAllFiles checks that there are none.
    if (field->real_containing_oneof() != nullptr) {
      out += " in " + field->real_containing_oneof()->name();
    }
  }
  return out;
}

// Visits a message before its nested types and recurses in declaration order, so parents come
// before children as they do in kSchema, with HostInformation before HostInformation.Display; map
// entries are nested types, so they are visited too.
template <typename Visit>
void ForEachMessage(const pb::Descriptor* message, const Visit& visit) {
  visit(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ForEachMessage(message->nested_type(i), visit);
  }
}

// Visits each top-level message of the file in declaration order, together with everything nested
// in it.
template <typename Visit>
void ForEachMessage(const pb::FileDescriptor* file, const Visit& visit) {
  for (int i = 0; i < file->message_type_count(); ++i)
    ForEachMessage(file->message_type(i), visit);
}

// One expected message, given as its ShortName and its FieldSignature; kEnums reuses the same row
// with an enum's name and its values.
struct MessageRow {
  const char* name;  // without the package; nested types follow their parent
  const char* fields;
};

struct FileRow {
  const char* name;
  // Compared in order against the file's dependencies, so reordering the imports in a .proto fails
  // the test.
  std::vector<const char*> imports;
  int descriptor_size;  // serialized FileDescriptorProto; 0 where no size is fixed
  // Listed in ForEachMessage order, with one row per message, map entries included.
  std::vector<MessageRow> messages;
};

// clang-format off
const FileRow kSchema[] = {
  {"common.proto", {}, 0, {
    {"Error", "1 uint32 error_code, 2 string error_message, 3 string error_log_uri, 4 string json_metadata"},
  }},
  {"configuration_requests.proto", {"common.proto", "configuration_structures.proto"}, 0, {
    {"GetCorvKestConfigurationRequest", "1 bool reserved"},
    {"GetCorvKestConfigurationResponse", "1 repeated Error errors, 2 CorvKestConfiguration configuration"},
    {"GetHostInformationRequest", "1 bool reserved"},
    {"GetHostInformationResponse", "1 repeated Error errors, 2 HostInformation information"},
    {"SetCorvKestConfigurationRequest", "1 CorvKestConfiguration configuration"},
    {"SetCorvKestConfigurationResponse", "1 repeated Error errors, 2 CorvKestConfiguration configuration"},
    {"CorvKestConfigurationRequest", "1 GetCorvKestConfigurationRequest get_corv_kest_configuration_request in request, 2 GetHostInformationRequest get_host_information_request in request, 3 SetCorvKestConfigurationRequest set_corv_kest_configuration_request in request"},
    {"CorvKestConfigurationResponse", "2 GetCorvKestConfigurationResponse get_corv_kest_configuration_response in response, 3 GetHostInformationResponse get_host_information_response in response, 4 SetCorvKestConfigurationResponse set_corv_kest_configuration_response in response"},
  }},
  {"configuration_structures.proto", {"common.proto"}, 0, {
    {"HostInformation", "1 string hardware_model, 2 string operating_system_name, 3 string operating_system_version, 4 string processor, 5 string memory, 6 repeated HostInformation.Display displays, 7 string host_name"},
    {"HostInformation.Display", "1 string resolution, 2 string refresh_rate"},
    {"CorvKestConfiguration", "1 repeated CorvKestConfiguration.ConfigurationEntry configuration"},
    {"CorvKestConfiguration.ConfigurationEntry", "1 uint32 key, 2 string value"},
  }},
  {"connection_events.proto", {"product_state_structures.proto", "firmware_structures.proto"}, 0, {
    {"ClientConnectionEvent", "1 repeated Product products, 2 repeated FirmwareUpdateProgress updates"},
    {"ConnectionEvent", "1 ClientConnectionEvent client_connection_event in event"},
  }},
  {"firmware_events.proto", {"common.proto", "firmware_structures.proto"}, 871, {
    {"FirmwareUpdateProgressEvent", "1 FirmwareUpdateProgress progress"},
    {"FirmwareUpdateStartedEvent", "1 string product_uuid, 2 string current_firmware_package_version, 3 string new_firmware_package_version"},
    {"FirmwareUpdateCompletedEvent", "1 string product_uuid, 2 string new_firmware_package_version"},
    {"FirmwareUpdateErrorEvent", "1 string product_uuid, 2 repeated Error errors"},
    {"FirmwareEvent", "1 FirmwareUpdateProgressEvent firmware_update_progress_event in event, 2 FirmwareUpdateStartedEvent firmware_update_started_event in event, 3 FirmwareUpdateErrorEvent firmware_update_error_event in event, 4 FirmwareUpdateCompletedEvent firmware_update_completed_event in event"},
  }},
  {"firmware_requests.proto", {"common.proto", "firmware_structures.proto"}, 1837, {
    {"GetFirmwareUpdateProgressRequest", "1 bool reserved"},
    {"GetFirmwareUpdateProgressResponse", "1 repeated Error errors, 2 repeated FirmwareUpdateProgress updates"},
    {"GetLatestFirmwareByProductIdRequest", "1 string product_uuid"},
    {"GetLatestFirmwareByProductIdResponse", "1 repeated Error errors, 2 string product_uuid, 3 string latest_firmware_package_version, 4 uint32 latest_firmware_published_date, 5 string latest_firmware_release_notes_uri, 6 repeated LatestDeviceFirmwareInfo latest_device_firmware_versions"},
    {"UpdateAllFirmwareRequest", "1 bool reserved"},
    {"UpdateAllFirmwareResponse", "1 repeated Error errors, 2 repeated FirmwareUpdateProgress updates"},
    {"UpdateFirmwareByProductIdRequest", "1 string product_uuid, 2 string firmware_package_version"},
    {"UpdateFirmwareByProductIdResponse", "1 repeated Error errors, 2 FirmwareUpdateProgress update"},
    {"FirmwareRequest", "1 GetFirmwareUpdateProgressRequest get_firmware_update_progress_request in request, 2 GetLatestFirmwareByProductIdRequest get_latest_firmware_by_product_id_request in request, 3 UpdateFirmwareByProductIdRequest update_firmware_by_id_request in request, 4 UpdateAllFirmwareRequest update_all_firmware_request in request"},
    {"FirmwareResponse", "2 GetFirmwareUpdateProgressResponse get_firmware_update_progress_response in response, 3 GetLatestFirmwareByProductIdResponse get_latest_firmware_by_product_id_response in response, 4 UpdateFirmwareByProductIdResponse update_firmware_by_id_response in response, 5 UpdateAllFirmwareResponse update_all_firmware_response in response"},
  }},
  {"firmware_structures.proto", {"common.proto", "product_state_structures.proto"}, 483, {
    {"LatestDeviceFirmwareInfo", "1 Device.FormFactor device_form_factor, 2 DeviceInfo.Type type, 3 string latest_firmware_version"},
    {"FirmwareUpdateProgress", "1 string product_uuid, 2 string device_uuid, 3 string firmware_package_version, 4 float current_progress, 5 float overall_progress, 6 uint32 remaining_update_time"},
  }},
  {"product_state_events.proto", {"common.proto", "product_state_structures.proto"}, 1985, {
    {"ProductStateChangedEvent", "1 string product_uuid, 2 KestConnectionState connection_state, 3 Product product"},
    {"ProductAvailableEvent", "1 Product product"},
    {"ProductUnavailableEvent", "1 string product_uuid"},
    {"DeviceConnectedToProductEvent", "1 string product_uuid, 2 repeated Device devices, 3 repeated DeviceEdge device_connection"},
    {"DeviceDisconnectedFromProductEvent", "1 string product_uuid, 2 repeated string device_uuids, 3 repeated DeviceEdge device_connection"},
    {"DevicePropertyChangedEvent", "1 string product_uuid, 2 string device_uuid, 3 Device.Property property_key, 4 string property_value, 5 bool is_removed"},
    {"ProductConfigurationChangedEvent", "1 string product_uuid, 2 repeated ProductConfigurationChangedEvent.ExpectedDeviceCountEntry expected_device_count, 3 repeated ProductConfigurationChangedEvent.ActualDeviceCountEntry actual_device_count"},
    {"ProductConfigurationChangedEvent.ExpectedDeviceCountEntry", "1 uint32 key, 2 uint32 value"},
    {"ProductConfigurationChangedEvent.ActualDeviceCountEntry", "1 uint32 key, 2 uint32 value"},
    {"ProductErrorEvent", "1 string product_uuid, 2 string device_uuid, 3 repeated Error errors"},
    {"ProductEvent", "1 ProductAvailableEvent product_available_event in event, 2 ProductUnavailableEvent product_unavailable_event in event, 3 DeviceConnectedToProductEvent device_connected_to_product_event in event, 4 DeviceDisconnectedFromProductEvent device_disconnected_from_product_event in event, 5 ProductErrorEvent product_error_event in event, 6 DevicePropertyChangedEvent device_property_changed_event in event, 7 ProductConfigurationChangedEvent product_configuration_changed_event in event, 8 ProductStateChangedEvent product_state_changed_event in event"},
  }},
  {"product_state_requests.proto", {"common.proto", "product_state_structures.proto"}, 0, {
    {"GetAllProductsRequest", "1 bool reserved"},
    {"GetAllProductsResponse", "1 repeated Error errors, 2 repeated Product products"},
    {"GetProductByIdRequest", "1 string product_uuid"},
    {"GetProductByIdResponse", "1 repeated Error errors, 2 Product product"},
    {"GetProductConfigurationRequest", "1 string product_uuid"},
    {"GetProductConfigurationResponse", "1 repeated Error errors, 2 string product_uuid, 3 repeated GetProductConfigurationResponse.ExpectedDeviceCountEntry expected_device_count, 4 repeated GetProductConfigurationResponse.ActualDeviceCountEntry actual_device_count"},
    {"GetProductConfigurationResponse.ExpectedDeviceCountEntry", "1 uint32 key, 2 uint32 value"},
    {"GetProductConfigurationResponse.ActualDeviceCountEntry", "1 uint32 key, 2 uint32 value"},
    {"SetProductConfigurationRequest", "1 string product_uuid, 2 repeated SetProductConfigurationRequest.ExpectedDeviceCountEntry expected_device_count"},
    {"SetProductConfigurationRequest.ExpectedDeviceCountEntry", "1 uint32 key, 2 uint32 value"},
    {"SetProductConfigurationResponse", "1 repeated Error errors, 2 string product_uuid, 3 repeated SetProductConfigurationResponse.ExpectedDeviceCountEntry expected_device_count"},
    {"SetProductConfigurationResponse.ExpectedDeviceCountEntry", "1 uint32 key, 2 uint32 value"},
    {"ClearProductConfigurationRequest", "1 string product_uuid"},
    {"ClearProductConfigurationResponse", "1 repeated Error errors, 2 string product_uuid"},
    {"ProductRequest", "1 GetAllProductsRequest get_all_products_request in request, 2 GetProductByIdRequest get_product_by_id_request in request, 3 GetProductConfigurationRequest get_product_configuration_request in request, 4 SetProductConfigurationRequest set_product_configuration_request in request, 5 ClearProductConfigurationRequest clear_product_configuration_request in request"},
    {"ProductResponse", "2 GetAllProductsResponse get_all_products_response in response, 3 GetProductByIdResponse get_product_by_id_response in response, 4 GetProductConfigurationResponse get_product_configuration_response in response, 5 SetProductConfigurationResponse set_product_configuration_response in response, 6 ClearProductConfigurationResponse clear_product_configuration_response in response"},
  }},
  {"product_state_structures.proto", {"common.proto"}, 0, {
    {"Product", "1 string uuid, 2 Product.Model model, 3 string name, 4 string firmware_package_version, 5 uint32 last_firmware_update_time, 6 repeated Device devices, 7 repeated DeviceEdge device_connections, 8 string serial_number, 9 KestConnectionState connection_state"},
    {"Device", "1 string uuid, 2 string name, 3 Device.FormFactor form_factor, 4 bool is_connected_to_host, 5 repeated Device.PropertiesEntry properties, 6 repeated DeviceInfo information, 7 string serial_number"},
    {"Device.PropertiesEntry", "1 uint32 key, 2 string value"},
    {"DeviceInfo", "1 DeviceInfo.Type type, 2 uint32 pid, 3 string firmware_version"},
    {"DeviceEdge", "1 string parent_device_uuid, 2 string child_device_uuid"},
  }},
  {"transport.proto", {"common.proto", "product_state_events.proto", "product_state_requests.proto", "firmware_events.proto", "firmware_requests.proto", "connection_events.proto", "configuration_requests.proto"}, 0, {
    {"Header", "1 double timestamp, 2 string user_context, 3 string guid, 4 uint32 status"},
    {"CorvKestMessage", "1 Header header, 2 Ack ack in message, 3 Request request in message, 4 Response response in message, 5 Event event in message, 6 Pong pong in message, 7 Kill kill in message"},
    {"Request", "2 FirmwareRequest firmware_request in payload, 3 ProductRequest product_request in payload, 4 CorvKestConfigurationRequest configuration_request in payload"},
    {"Response", "2 FirmwareResponse firmware_response in payload, 3 ProductResponse product_response in payload, 4 CorvKestConfigurationResponse configuration_response in payload"},
    {"Event", "2 FirmwareEvent firmware_event in payload, 3 ProductEvent product_event in payload, 4 ConnectionEvent connection_event in payload"},
    {"Ack", "1 repeated Error errors, 2 string response_guid"},
    {"Pong", "1 bool reserved"},
    {"Kill", "1 bool reserved"},
  }},
};

// Every enum of the schema, file by file in the order above, nested ones in declaration order.
const MessageRow kEnums[] = {
  {"KestConnectionState", "KEST_CONNECTION_STATE_UNKNOWN 0, KEST_CONNECTION_STATE_OFFLINE 10, KEST_CONNECTION_STATE_ONLINE 11, KEST_CONNECTION_STATE_ENUMERATING 20"},
  {"CorvKestConfiguration.Option", "RESERVED 0, COLLECTING_ANALYTICS 1, ROOM_NAME 2, EULA_ACCEPTED 3"},
  {"Product.Model", "UNKNOWN 0, DUNLET 1, MARLO 20, MARLO_CAMERA 21"},
  {"Device.FormFactor", "UNKNOWN 0, DUNLET 1, MARLO_TABLE_HUB 20, MARLO_TV_HUB 21, MARLO_CAMERA 22, MARLO_MIC_POD 23, MARLO_MIC_POD_HUB 24, MARLO_SPEAKER 25"},
  {"Device.Property", "RESERVED 0, AUDIO_CHANNEL 1, BLE_MAC_ADDRESS 2, ETHERNET_MAC_ADDRESS 3"},
  {"DeviceInfo.Type", "UNKNOWN 0, OTHER 1, SELF 2, EEPROM 3, VIDEO 4, AUDIO 5, AUDIO_CODEC 6, VIDEO_BLE 7, AUDIO_BLE 8, MCU 9, VALENS 10"},
};
// clang-format on

TEST(Schema, EachFileIsRegisteredExactlyAsDeclared) {
  // Keeps this table and the file list that the other tests walk at the same length.
  ASSERT_EQ(std::size(kSchema), std::size(kFileNames));
  for (const FileRow& row : kSchema) {
    SCOPED_TRACE(row.name);
    const pb::FileDescriptor* file = File(row.name);
    ASSERT_NE(file, nullptr) << "not registered under its plain name";
    // Every file must be proto3 and must sit in package corv.proto.
    EXPECT_EQ(file->package(), "corv.proto");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);

    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, std::vector<std::string>(row.imports.begin(), row.imports.end()));

    // One file option and nothing else: no services, extensions, public or weak imports.
    pb::FileOptions options = file->options();
    // The one option a file may carry is this java_package value; clearing it and then requiring
    // an empty serialization catches any other file option, which ShortDebugString prints.
    EXPECT_EQ(options.java_package(), "com.corvalen.vc.kest.proto.messages");
    options.clear_java_package();
    EXPECT_EQ(options.ByteSizeLong(), 0u) << options.ShortDebugString();
    // Services, extensions and public or weak imports would change the schema without touching any
    // message row.
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);

    std::vector<std::string> names;
    std::vector<std::string> signatures;
    // names and signatures are filled in visit order and compared position by position with the
    // rows, so a reordered message also fails.
    ForEachMessage(file, [&](const pb::Descriptor* message) {
      names.push_back(ShortName(message->full_name()));
      signatures.push_back(FieldSignature(message));
      // Map entries are the only messages with options.
      EXPECT_EQ(message->options().ByteSizeLong() != 0, message->options().map_entry())
          << message->full_name();
    });
    // ASSERT rather than EXPECT keeps the indexed loop below within both vectors.
    ASSERT_EQ(names.size(), row.messages.size());
    for (std::size_t i = 0; i < row.messages.size(); ++i) {
      EXPECT_EQ(names[i], row.messages[i].name);
      EXPECT_EQ(signatures[i], row.messages[i].fields) << names[i];
    }

    // A nonzero size pins the length of the whole serialized descriptor, which catches descriptor
    // changes that no field signature prints.
    if (row.descriptor_size != 0) {
      pb::FileDescriptorProto proto;
      file->CopyTo(&proto);
      EXPECT_EQ(proto.ByteSizeLong(), static_cast<std::size_t>(row.descriptor_size));
    }
  }
}

TEST(Schema, CountsOverAllFiles) {
  // Totals over all eleven files, with map entries counted apart from the other messages.
  int messages = 0;
  int map_entries = 0;
  int enums = 0;
  int oneofs = 0;
  for (const char* name : kFileNames) {
    const pb::FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr) << name;
    // File-level enums are counted here and nested enums per message below; the six in all match
    // the rows of kEnums.
    enums += file->enum_type_count();
    ForEachMessage(file, [&](const pb::Descriptor* message) {
      (message->options().map_entry() ? map_entries : messages) += 1;
      enums += message->enum_type_count();
      // 13 is two oneofs each in the configuration, firmware and product request files, one each
      // in the connection, firmware event and product event files, and four in transport.proto.
      oneofs += message->real_oneof_decl_count();
      EXPECT_EQ(message->oneof_decl_count(),
                message->real_oneof_decl_count());  // no proto3 optional
      // The generated factory serves every type of the schema.
      EXPECT_NE(pb::MessageFactory::generated_factory()->GetPrototype(message), nullptr);
    });
  }
  EXPECT_EQ(messages, 64);
  EXPECT_EQ(map_entries, 8);
  // 64 plus 8 is the 72 types that AllMessageTypes in print_test must find.
  EXPECT_EQ(messages + map_entries, 72);
  EXPECT_EQ(enums, 6);
  EXPECT_EQ(oneofs, 13);
}

TEST(Schema, EnumValues) {
  std::vector<const pb::EnumDescriptor*> found;
  // std::function lets the lambda call itself for nested types; each message's own enums come
  // before those of its nested messages.
  std::function<void(const pb::Descriptor*)> collect = [&](const pb::Descriptor* message) {
    for (int i = 0; i < message->enum_type_count(); ++i)
      found.push_back(message->enum_type(i));
    for (int i = 0; i < message->nested_type_count(); ++i)
      collect(message->nested_type(i));
  };
  // Within each file, top-level enums come first and then the messages' enums, following
  // kFileNames, which is the order kEnums lists them in.
  for (const char* name : kFileNames) {
    const pb::FileDescriptor* file = File(name);
    for (int i = 0; i < file->enum_type_count(); ++i)
      found.push_back(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i)
      collect(file->message_type(i));
  }
  // The counts are compared first, because the loop below pairs found and kEnums by index.
  ASSERT_EQ(found.size(), std::size(kEnums));
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::string values;
    for (int v = 0; v < found[i]->value_count(); ++v) {
      if (v > 0) values += ", ";
      // Each value is written as its name and number, joined by a comma and a space in declaration
      // order; Product.Model, for example, gives UNKNOWN 0, DUNLET 1, MARLO 20, MARLO_CAMERA 21.
      values += found[i]->value(v)->name() + " " + std::to_string(found[i]->value(v)->number());
    }
    EXPECT_EQ(ShortName(found[i]->full_name()), kEnums[i].name);
    EXPECT_EQ(values, kEnums[i].fields) << kEnums[i].name;
  }
  // The values the programs name in code reach the nested enums through their parent class.
  static_assert(corv::proto::Product::MARLO == 20 && corv::proto::Product::MARLO_CAMERA == 21);
  // static_assert checks these values at compile time, so renumbering one breaks the build rather
  // than a test run.
  static_assert(corv::proto::Device::MARLO_SPEAKER == 25 && corv::proto::DeviceInfo::MCU == 9);
  static_assert(corv::proto::CorvKestConfiguration::EULA_ACCEPTED == 3);
}

}  // namespace
