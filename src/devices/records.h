#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The plain records and enumerations that pass between the parts of the device layer and to the
// service core. All are value types owning their strings and containers.
namespace corvkest {

// Product kind; every value fits in 8 bits.
enum class ConferenceDeviceType : std::uint32_t {
  None = 0,
  Marlo = 1,        // the modular room system
  MarloCamera = 2,  // the standalone conference camera
  Dunlet = 3,
  Pavix = 4,
  PavixOstrel2 = 5,
  PavixFennick = 6,
  Tiltor2 = 7,
  Linvar = 8,
  Clarn = 9,
  Q640e = 10,
};

// Kind of a device within a product; every value fits in 8 bits.
enum class DeviceType : std::uint32_t {
  None = 0,
  Video = 1,       // camera video function
  Eeprom = 2,      // camera EEPROM
  VideoBle = 3,    // camera Bluetooth function
  Mcu = 4,         // camera microcontroller
  Audio = 5,       // display hub audio function
  AudioCodec = 6,  // display hub codec
  AudioBle = 7,    // display hub Bluetooth function
  TableHub = 8,
  MicPod = 9,
  MicPodHub = 10,
  LeftSpeaker = 11,
  RightSpeaker = 12,
};

namespace device {

// A product's connection state.
enum DeviceState : std::int32_t {
  kOffline = 1,
  kOnline = 2,
  kEnumerating = 5,  // the display hub reports that its devices are changing
};

// When a record's probeMarker holds this value, the transports do not open the device while it
// is being built; only its explicit open does.
inline constexpr std::uint64_t kProbeMarker = 10789;

// One USB device interface as the operating system presents it.
struct DeviceInfo {
  std::uint16_t vid = 0;  // parsed from the path; 0 when it did not parse
  std::uint16_t pid = 0;
  std::uint64_t devInst = 0;  // device node, 0 when unknown (notifications leave it 0)
  std::uint64_t probeMarker = 0;
  std::string path;            // interface path, lower case
  std::string id;              // lower-case copy of path; identifies the device everywhere
  std::int16_t parentVid = 0;  // companion device found by the camera probe
  std::int16_t parentPid = 0;
  std::string parentId;  // id of the device under whose node this interface was found
  std::string parentInstanceId;
  std::string parentPath;
  std::string instanceId;  // lower-case device instance id; empty for notifications
};

// One queued plug-and-play event.
struct PnpEventInfo {
  bool arrival = false;
  DeviceInfo info;
};

// One product as the device layer reports it.
struct SystemInfo {
  struct Device {
    DeviceType type = DeviceType::None;
    std::int32_t pid = 0;
    std::string uuid;
    std::string name;
    std::string firmwareVersion;
    std::uint8_t flag = 0;            // kept at 0
    std::uint8_t updateProgress = 0;  // a peripheral's own update progress in percent
    std::string bleAddress;
    std::string serialNumber;
    std::int32_t connectionState = 0;
    std::int32_t updateState = 1;
  };

  ConferenceDeviceType kind = ConferenceDeviceType::None;
  std::string firmwareVersion;  // the installed firmware package version
  std::string uuid;             // the id of the key device
  std::string serialNumber;
  std::vector<Device> devices;
  std::uint8_t hostConnection = 0;  // 1: the host computer is attached through the display hub
  std::int32_t connectionState = 0;
  std::int32_t updateState = 1;
};

// One sub-device entry of a product, as the service core calls it.
using DeviceEntry = SystemInfo::Device;

// A product's expected or actual device configuration: 24 bytes exchanged as a whole with the
// display hub (ToBytes / FromBytes give that layout) and by value with the service core.
struct Configuration {
  static constexpr std::size_t kSize = 24;
  // Counts; the first three are multi-unit counts, the last three single-unit counts.
  std::uint8_t micPods = 0;
  std::uint8_t splitters = 0;  // mic pod hubs
  std::uint8_t speakers = 0;
  std::uint8_t cameras = 0;
  std::uint8_t tableHubs = 0;
  std::uint8_t displayHubs = 0;
  // Time of the last firmware update in seconds since 1970 (0: none) and whether it succeeded.
  std::int64_t lastUpdateTime = 0;
  std::uint8_t lastUpdateSucceeded = 0;

  // Bytes 0-5 the counts, 6-7 zero, 8-15 the time little-endian, 16 the flag, 17-23 zero.
  std::array<std::uint8_t, kSize> ToBytes() const;
  // Reads the layout above from the first kSize bytes (the reserved bytes are ignored).
  static Configuration FromBytes(const std::uint8_t* bytes);

  bool operator==(const Configuration& other) const { return ToBytes() == other.ToBytes(); }
  bool operator!=(const Configuration& other) const { return !(*this == other); }
};

// The progress of a running firmware update.
struct CompFirmwareUpdateState {
  std::string productUuid;
  std::string packageVersion;
  std::string deviceUuid;  // empty for mic pods and mic pod hubs
  std::map<std::string, std::string> targetVersions;
  double progress = 0;
  double overallProgress = 0;
  std::int32_t remainingSeconds = 0;
};

}  // namespace device

// The latest firmware published for a product, from the product family's version file.
struct LatestFirmwareInfo {
  std::uint8_t kind = 0;
  std::string productUuid;
  std::string packageVersion;
  std::string releaseDate;
  std::string releaseNotesUrl;
  std::map<DeviceType, std::string> deviceVersions;
};

}  // namespace corvkest
