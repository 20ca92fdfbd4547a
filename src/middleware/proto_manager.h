#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/records.h"
#include "middleware/host_info.h"
#include "middleware/settings_manager.h"
#include "transport.pb.h"

namespace corvkest::middleware {

// What ProtoManager::ParseRequest finds in a received envelope.
enum RequestKind : int {
  kRequestNone = 0,
  kRequestGetAllProducts = 1,
  kRequestGetProductById = 2,
  kRequestGetConfiguration = 3,
  kRequestSetConfiguration = 4,
  kRequestGetHostInformation = 5,
  kRequestGetFirmwareUpdateProgress = 6,
  kRequestGetLatestFirmwareByProductId = 7,
  kRequestUpdateAllFirmware = 8,
  kRequestUpdateFirmwareByProductId = 9,
  kRequestGetProductConfiguration = 10,
  kRequestSetProductConfiguration = 11,
  kRequestClearProductConfiguration = 12,
  kRequestKill = 13,
};

// Maps keyed by product uuid, walked in key order.
using ProductCodeMap = std::map<std::string, std::int32_t>;    // uuid -> result code
using ProductVersionMap = std::map<std::string, std::string>;  // uuid -> package version
using UpdateStateMap = std::map<std::string, device::CompFirmwareUpdateState>;

// Translates between the service's messages and its records. Holds no state: every operation
// builds its own message, so calls may run on several threads at once. Builders serialize the
// envelope into `out` and return 0, or 50000 with `out` unchanged. Outside texts (device
// strings, host data, settings) are made valid UTF-8 before they enter a message.
class ProtoManager {
 public:
  using Message = corv::proto::CorvKestMessage;

  ProtoManager();
  virtual ~ProtoManager() = default;

  // The kind of request the bytes hold; the parsed envelope stays in `message`.
  RequestKind ParseRequest(const std::string& bytes, Message* message);

  // Responses: each copies the request's user context and guid into its header.
  int BuildGetAllProductsResponse(const Message& request,
                                  const std::vector<device::SystemInfo>& products, std::string* out,
                                  const ProductCodeMap& failures);
  int BuildGetProductByIdResponse(const Message& request, const device::SystemInfo& product,
                                  std::int32_t code, std::string* out);
  int BuildGetConfigurationResponse(const Message& request, const SettingsMap& settings,
                                    std::int32_t code, std::string* out);
  int BuildSetConfigurationResponse(const Message& request, std::int32_t code, std::string* out);
  int BuildGetHostInformationResponse(const Message& request, std::int32_t code,
                                      const HostInfo& host, std::string* out);
  int BuildGetFirmwareUpdateProgressResponse(const Message& request, const UpdateStateMap& updates,
                                             std::string* out);
  int BuildGetLatestFirmwareResponse(const Message& request, std::int32_t code,
                                     const LatestFirmwareInfo& latest, std::string* out);
  int BuildUpdateAllFirmwareResponse(const Message& request, const ProductCodeMap& failed,
                                     const ProductVersionMap& started, std::string* out);
  int BuildUpdateFirmwareByIdResponse(const Message& request, std::int32_t code,
                                      const std::string& productUuid,
                                      const std::string& packageVersion, std::string* out);
  int BuildGetProductConfigurationResponse(const Message& request, const std::string& productUuid,
                                           std::int32_t code, const device::Configuration& expected,
                                           const device::Configuration& actual, std::string* out);
  int BuildSetProductConfigurationResponse(const Message& request, const std::string& productUuid,
                                           std::int32_t code, std::string* out);
  int BuildClearProductConfigurationResponse(const Message& request, const std::string& productUuid,
                                             std::int32_t code, std::string* out);

  // Readers of the two setting requests: 0, or 50002 when the envelope is another message.
  // ReadConfiguration always yields the three names (an absent option as the empty text).
  int ReadConfiguration(const Message& request, SettingsMap* settings);
  // Only the counts named in the request are set (each to the value's low 8 bits).
  int ReadProductConfiguration(const Message& request, std::string* productUuid,
                               device::Configuration* counts);

  // Events and the heartbeat: a header with a time stamp only.
  int BuildProductAvailableEvent(const device::SystemInfo& product, std::string* out);
  int BuildProductUnavailableEvent(const std::string& productUuid, std::string* out);
  int BuildDeviceConnectedEvent(const device::SystemInfo& product, std::string* out);
  int BuildDeviceDisconnectedEvent(const device::SystemInfo& product, std::string* out);
  int BuildProductErrorEvent(std::int32_t code, const std::string& productUuid,
                             const std::string& deviceUuid, std::string* out);
  int BuildProductConfigurationChangedEvent(const std::string& productUuid,
                                            const device::Configuration& expected,
                                            const device::Configuration& actual, std::string* out);
  int BuildProductStateChangedEvent(const std::string& productUuid, device::DeviceState state,
                                    std::string* out);
  int BuildClientConnectionEvent(const std::vector<device::SystemInfo>& products, std::string* out);
  int BuildFirmwareUpdateStartedEvent(const std::string& productUuid,
                                      const std::string& currentVersion,
                                      const std::string& newVersion, std::string* out);
  int BuildFirmwareUpdateProgressEvent(const device::CompFirmwareUpdateState& state,
                                       std::string* out);
  int BuildFirmwareUpdateCompletedEvent(const std::string& productUuid,
                                        const std::string& newVersion, std::string* out);
  int BuildFirmwareUpdateErrorEvent(const std::string& productUuid, std::int32_t code,
                                    std::string* out);
  int BuildPong(std::string* out);

  // Record conversions.
  static void FillProduct(const device::SystemInfo& record, corv::proto::Product* product);
  static corv::proto::Device* AddDevice(corv::proto::Product* product,
                                        corv::proto::Device::FormFactor formFactor,
                                        const device::DeviceEntry& entry);
  static void AddDeviceInfo(corv::proto::Device* device, corv::proto::DeviceInfo::Type type,
                            const device::DeviceEntry& entry);
  // The form factor and component type of a product kind's device type (0 when none).
  static void MapDeviceType(ConferenceDeviceType kind, DeviceType type,
                            corv::proto::Device::FormFactor* formFactor,
                            corv::proto::DeviceInfo::Type* infoType);
  static void FillUpdateProgress(const device::CompFirmwareUpdateState& state,
                                 corv::proto::FirmwareUpdateProgress* progress);
  static void FillDeviceCounts(const device::Configuration& counts,
                               google::protobuf::Map<std::uint32_t, std::uint32_t>* map);
  // Appends one Error for the code, filled from the error tables.
  static corv::proto::Error* AddError(
      google::protobuf::RepeatedPtrField<corv::proto::Error>* errors, std::int32_t code);
  // 0, or 50000 (logged) with `out` unchanged.
  static int Serialize(const google::protobuf::MessageLite& message, std::string* out);
};

// Writes the envelope's text form to the log at debug level.
void PrintProtoMessage(const std::string& bytes);

}  // namespace corvkest::middleware
