#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/fixtures.h"
#include "sim/room_part.h"

namespace corvkest::sim {

// One peripheral slot of the display hub's information report.
struct HubPeripheral {
  std::uint8_t code = 0;      // 0x10 table hub, 0x21-0x27 mic pods, 0x31-0x37 splitters
  std::string version;        // major.minor.build
  std::uint8_t progress = 0;  // the peripheral's own update progress in percent
};

// Whether a code names a peripheral slot the information report lists: 0x10 the table hub,
// 0x21-0x27 mic pods, 0x31-0x37 splitters.
bool IsPeripheralCode(unsigned code);

// The display hub's state at the start. Versions are major.minor.build; the display hub's two
// own versions need a single-digit major and minor (the information report carries them as one
// decimal number).
struct DisplayHubOptions {
  std::string productString = "Marlo Display Hub";
  std::string version = "1.5.210";     // audio part
  std::string bleVersion = "2.3.7";    // BLE part
  std::string packageVersion = "1.5.2";
  std::string micPodVersion = "1.2.8";    // of a mic pod added later
  std::string splitterVersion = "1.1.4";  // of a splitter added later
  std::string tableHubVersion = "1.5.34";
  bool brandFlag = false;
  std::array<std::uint8_t, 6> bleAddress = {0x0c, 0xf1, 0x5a, 0x20, 0x7e, 0x41};  // as shown
  std::string serial;  // 16 characters; empty: made from the product's serial
  std::array<std::uint8_t, 12> tableHubSerial = {0x4c, 0x31, 0x00, 0x07, 0x21, 0x19,
                                                 0x52, 0x0a, 0x33, 0x90, 0x6e, 0x05};
  std::vector<std::uint8_t> peripherals = {0x10, 0x21, 0x22, 0x31};  // codes, in slot order
  bool leftSpeaker = true;
  bool rightSpeaker = true;
  std::uint8_t hostConnection = 1;  // 1: the host computer is attached through the display hub
  std::array<std::uint8_t, 24> configuration{};  // the stored configuration record
};

// The display hub of a room system: one endpoint per HID collection over one shared state.
//
// Requests it accepts (the whole buffer, zero after the bytes shown; anything else is refused
// with ERROR_INVALID_PARAMETER and changes nothing):
//   out 1B 04 (5 bytes)        -> in 19 (5): build (16-bit LE), minor, major of the audio part
//   out 1B 16 (5)              -> in 19 (5): byte 1 is 1 for the brand flag
//   out 28 85 08 78 (128)      -> in 29 (128): byte 3 the length 6, then the BLE address reversed
//   out 28 85 08 AA 10 (128)   -> in 29 (128): bytes 4-19 the display hub's serial
//   out 28 85 08 BB 1B 00 01 30 00 00 00 0C (49)
//                              -> in 29 (128): the table hub's serial, second half at 12-17,
//                                 first half at 18-23
//   out 60 01 (141)            -> in 61 (6): build (16-bit LE) at 2-3, minor, major of the BLE part
//   out 80 01 (513)            -> in 81 (513): the 24-byte configuration record at 1-24
//   out 80 00 record (513)     stores the record (bytes 2-25)
//   in 3E (513)                the information report, built from the state on every read
// Unsolicited: state reports 71 00 STATE (64 bytes) reach the timed read of the collection that
// carries the version reports; up to 32 wait there, older ones are dropped.
//
// Control commands:
//   state N                        sends a state report with byte 2 = N (0-255)
//   peripheral add|remove CODE     CODE in hex (0x10, 0x21-0x27, 0x31-0x37)
//   speaker left|right on|off
//   fault collection N on|off      collection N (1-5, as in its instance id) cannot be opened
//   fault productstring on|off     the product string cannot be read
//   fault input ID on|off          input report ID (hex) fails with ERROR_GEN_FAILURE
//   fault stale on|off             replies no longer change: requests are taken but answered
//                                  with the reply given before
//   fault silent on|off            the hub stops answering: reports fail with ERROR_SEM_TIMEOUT
//                                  and the timed read never gets a report
//   fault hubnumber on|off         the information report carries a negative number as the
//                                  display hub's version
//   fault clear                    every display hub fault off
class DisplayHubModel : public RoomPart, public std::enable_shared_from_this<DisplayHubModel> {
 public:
  DisplayHubModel(const std::string& productSerial, RoomSystemLayout::Collections collections,
                  DisplayHubOptions options);

  // RoomPart
  void AttachEndpoints(NodeSpec* subtree) override;
  void PlugChanged(bool plugged) override;
  Handled Control(const std::vector<std::string>& words, std::string* reply) override;
  void Versions(std::vector<std::string>* lines) const override;

  // State.
  void SendState(std::uint8_t state);  // a state report 71 00 STATE
  // Any unsolicited input report for the timed read (dropped while unplugged or silent).
  void SendInputReport(usb::Bytes report);
  // False when the code is not a peripheral code, is present already (add) or absent (remove),
  // or all 15 slots are taken.
  bool AddPeripheral(std::uint8_t code);
  bool RemovePeripheral(std::uint8_t code);
  void SetPeripheral(const HubPeripheral& peripheral);  // adds or replaces by code
  std::vector<HubPeripheral> Peripherals() const;
  void SetSpeaker(bool left, bool present);
  // False for a text that is not major.minor.build (single-digit major and minor for the two
  // hub versions).
  bool SetVersion(const std::string& version);
  bool SetBleVersion(const std::string& version);
  bool SetPackageVersion(const std::string& version);
  std::array<std::uint8_t, 24> Configuration() const;
  void SetConfiguration(const std::array<std::uint8_t, 24>& record);
  // The information report as a read gets it now.
  std::vector<std::uint8_t> InformationReport() const;

  // The handles open on the hub's collections now.
  int OpenHandles() const;

  // Faults.
  void SetCollectionMissing(int collection, bool missing);
  void SetProductStringFails(bool fails);
  void SetInputReportFails(std::uint8_t reportId, bool fails);
  void SetStale(bool stale);
  void SetSilent(bool silent);
  void SetHubNumberInvalid(bool invalid);
  void ClearFaults();

  // Reports and roles of the collections (bits of Role).
  enum Role : unsigned {
    kVersionRole = 1,   // out 1B, in 19, in 71
    kInfoRole = 2,      // in 3E
    kBleRole = 4,       // in 29, in 61
    kCommandRole = 8,   // out 28, out 60
    kConfigRole = 16,   // out 80, in 81
  };
  unsigned RolesOf(int collection) const;

  // The endpoint side, called by the collection endpoints.
  bool Offers(int collection) const;
  void HandleOpened();
  void HandleClosed();
  std::uint32_t ProductString(int collection, std::string* utf8);
  std::uint32_t Caps(int collection, std::vector<usb::ReportCap>* caps);
  std::uint32_t SetOutputReport(int collection, const usb::Bytes& report);
  std::uint32_t GetInputReport(int collection, usb::Bytes* report);
  std::uint32_t ReadInputReport(int collection, usb::Bytes* report,
                                std::chrono::milliseconds timeout);

 private:
  std::vector<usb::ReportCap> CapsOf(int collection) const;
  bool Carries(int collection, usb::ReportKind kind, std::uint8_t id) const;
  bool SetHubVersion(std::string* field, const std::string& version);
  usb::Bytes InformationReportLocked() const;
  std::string VersionOf(std::uint8_t code) const;

  const RoomSystemLayout::Collections collections_;
  const DisplayHubOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable reportArrived_;
  std::string serial_;  // 16 characters
  std::string version_;
  std::string bleVersion_;
  std::string packageVersion_;
  std::vector<HubPeripheral> peripherals_;
  bool leftSpeaker_ = true;
  bool rightSpeaker_ = true;
  std::array<std::uint8_t, 24> configuration_{};
  std::map<std::uint8_t, usb::Bytes> replies_;  // by input report id
  usb::Bytes lastInformation_;                  // what a stale information read repeats
  std::deque<usb::Bytes> stateReports_;
  bool plugged_ = false;
  int openHandles_ = 0;
  std::uint64_t plugGeneration_ = 0;  // a timed read waiting across an unplug gives up
  // Faults.
  std::set<int> missingCollections_;
  bool productStringFails_ = false;
  std::set<std::uint8_t> failingInputs_;
  bool stale_ = false;
  bool silent_ = false;
  bool hubNumberInvalid_ = false;
};

}  // namespace corvkest::sim
