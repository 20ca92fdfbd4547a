#pragma once

#include <cstdint>

// The identity of the maker's hardware: USB vendor and product ids, the table hub's handshake
// values and the camera's extension-unit GUIDs. The device layer compares against these names
// only. The values are our own choice for this build and belong to no real company.
namespace corvkest {

inline constexpr std::uint16_t kCorvalenVendorId = 0xFC6B;

// The camera's video function, in a room system and in the standalone camera.
inline constexpr std::uint16_t kCameraProductId = 0x0C11;
// The room system's display hub (HID) and table hub (bulk).
inline constexpr std::uint16_t kDisplayHubProductId = 0x0D21;
inline constexpr std::uint16_t kTableHubProductId = 0x0E31;
// The room system's key device and its partner id; a device with one of them is not the key
// device when a device with the other sits above it.
inline constexpr std::uint16_t kMarloSystemProductId = 0x0A41;
inline constexpr std::uint16_t kMarloSystemAltProductId = 0x0A42;
// A room-system device outside the key device's subtree whose children join the room system.
inline constexpr std::uint16_t kMarloCompanionProductId = 0x0A43;
// A further room-system device.
inline constexpr std::uint16_t kMarloAuxProductId = 0x0A44;
// The key devices of the standalone camera product (one per camera model).
inline constexpr std::uint16_t kTamrockSystemProductId1 = 0x0B51;
inline constexpr std::uint16_t kTamrockSystemProductId2 = 0x0B52;
inline constexpr std::uint16_t kTamrockSystemProductId3 = 0x0B53;
inline constexpr std::uint16_t kTamrockSystemProductId4 = 0x0B54;

// Table hub bulk handshake: the tag the host sends and the answer the hub gives.
inline constexpr std::uint16_t kTableHubInitTag = 0x5AC3;
inline constexpr std::uint16_t kTableHubInitAnswer = 0x3CA5;

// The camera's extension units, as GUID texts without braces.
inline constexpr const char kCameraControlXuGuid[] = "7d3e41b2-94c5-4f0a-b6e1-2c58a9d30f17";
inline constexpr const char kCameraInfoXuGuid[] = "a51c07e9-3b6d-48f2-8e4a-91d2c6b57e03";
inline constexpr const char kCameraEepromXuGuid[] = "3f9b62d4-c81e-4a57-9d20-6e4b8f1ac529";
inline constexpr const char kCameraFirmwareXuGuid[] = "c62e9a15-07d8-4b3c-a1f6-58e2d94b7c30";

}  // namespace corvkest
