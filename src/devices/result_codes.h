/*
 * Integer result codes shared by the device layer, with declarations for reaching the device error
 * table. The codes fall in bands: 0, the 10000s, the 20000s, the 30000s, 40000 and 999999, and
 * each function here returns one of them as a plain std::int32_t.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Result codes of the device layer: 0 for success, otherwise a code of the device error table.
namespace corvkest::result {

// Every success path returns this, and callers in this layer test for equality with kOk rather
// than for a sign, so every other code counts as a failure.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kInvalidVid = 10000;
inline constexpr std::int32_t kInvalidPid = 10001;
inline constexpr std::int32_t kFailedToOpenDevice = 10002;
inline constexpr std::int32_t kDeviceNotOpen = 10003;
inline constexpr std::int32_t kAudioDeviceNotFound = 10004;
// Returned by IsUpdateNeeded and UpdateFirmware when no table hub is found.
inline constexpr std::int32_t kTableHubNotFound = 10005;
// Returned by WaitForPairUpdate when either part of a watched pair cannot be found.
inline constexpr std::int32_t kDeviceNotFound = 10006;
inline constexpr std::int32_t kNotCorvDevice = 10007;
inline constexpr std::int32_t kZeroHidDataSize = 10008;
inline constexpr std::int32_t kIoControlFailed = 10009;
inline constexpr std::int32_t kUnsupportedExtensionUnit = 10010;
inline constexpr std::int32_t kInvalidIoResultData = 10011;
inline constexpr std::int32_t kInvalidIoInputData = 10012;
inline constexpr std::int32_t kFailedToGetProductName = 10013;
inline constexpr std::int32_t kUninitializedBulkInterface = 10014;
inline constexpr std::int32_t kFailedToQueryBulkEndpoint = 10015;
inline constexpr std::int32_t kFailedToInitializeBulk = 10016;
inline constexpr std::int32_t kFailedToReadImageData = 10017;
inline constexpr std::int32_t kFailedToReadVersionFile = 10018;
inline constexpr std::int32_t kFailedToQueryBleAddress = 10019;
inline constexpr std::int32_t kInvalidFirmwareVersion = 10020;
inline constexpr std::int32_t kFailedToRebootAfterUpdate = 10021;
inline constexpr std::int32_t kConfigurationLimitReached = 10022;
// Returned by UpdateFirmware when another update already holds the updating flag; that path sends
// no finish notification.
inline constexpr std::int32_t kDeviceIsUpdating = 10023;
// Returned by CheckForUpdate when PlanUpdate declines the counted groups.
inline constexpr std::int32_t kNoTaskToPerform = 10024;
// Returned by CheckForUpdate when the table hub is not older than the image; UpdateFirmware hands
// it to NotifyFinished just as it does an error.
inline constexpr std::int32_t kSystemUpToDate = 10025;
inline constexpr std::int32_t kAitInitiateGetDataFailed = 10026;
inline constexpr std::int32_t kAitBurningFinalizeFailed = 10027;
inline constexpr std::int32_t kVideoNotFoundInComposite = 10028;
inline constexpr std::int32_t kVideoBleNotFoundInComposite = 10029;
inline constexpr std::int32_t kVideoEepromNotFoundInComposite = 10030;
inline constexpr std::int32_t kCouldNotParseS19 = 10031;
inline constexpr std::int32_t kCouldNotSendS19 = 10032;
inline constexpr std::int32_t kCouldNotVerifyImage = 10033;
inline constexpr std::int32_t kCouldNotReadS19Byte = 10034;
inline constexpr std::int32_t kCouldNotDetectPelmarinInfo = 10035;
inline constexpr std::int32_t kCouldNotSetPelmarinInfo = 10036;
inline constexpr std::int32_t kNotUpToDateAfterUpdate = 10037;
inline constexpr std::int32_t kCouldNotFindImageFile = 10038;
inline constexpr std::int32_t kCameraHidDevice = 10039;
inline constexpr std::int32_t kCouldNotDisableTdeMode = 10040;
inline constexpr std::int32_t kConfigurationAbnormal = 10041;
inline constexpr std::int32_t kUnsupportedConferenceDevice = 20000;
inline constexpr std::int32_t kFailedToFindParent = 20001;
inline constexpr std::int32_t kIncorrectDevice = 20002;
inline constexpr std::int32_t kFailedToAddUsbDevice = 20003;
inline constexpr std::int32_t kDeviceAlreadyExists = 20004;
inline constexpr std::int32_t kMultipleConferenceDevices = 20005;
inline constexpr std::int32_t kFailedToEnumerateChildren = 20006;
inline constexpr std::int32_t kFailedToEnumerateParents = 20007;
inline constexpr std::int32_t kVersionFileCallbackNotSet = 20008;
inline constexpr std::int32_t kPayloadFileCallbackNotSet = 20009;
inline constexpr std::int32_t kConflictingProcessRunning = 20010;
// Returned by IsUpdateNeeded when its output pointer is null.
inline constexpr std::int32_t kInvalidPointer = 30000;
inline constexpr std::int32_t kNotImplemented = 30001;
inline constexpr std::int32_t kInvalidInputData = 30002;
inline constexpr std::int32_t kNotSupported = 30003;
inline constexpr std::int32_t kException = 40000;
inline constexpr std::int32_t kUnknown = 999999;

// Pairs a code's group number with its message text; the table is keyed by the code itself.
struct ErrorEntry {
  std::int32_t group;
  std::string message;
};

// The device error table: code -> group and message.
const std::map<std::int32_t, ErrorEntry>& DeviceErrorTable();
// The entry of a code in the device error table; a code it lacks gives the entry of 999999.
const ErrorEntry& LookupDeviceError(std::int32_t code);

}  // namespace corvkest::result
