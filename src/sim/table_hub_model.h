#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fw_image_header.h"
#include "sim/node_reboot.h"
#include "sim/room_part.h"
#include "sim/sim_bus.h"

namespace corvkest::sim {

// The room system's table hub as its bulk function answers on the node's USB device interface:
// device descriptor, one bulk IN and one bulk OUT pipe, the init handshake (on every open, one
// open at a time), the version reply, the firmware transfer (start command, image blocks, flash
// progress at the hub's own pace) and the reboot that follows it, after which the hub reports the
// version of the start command's text and hands the versions its image carries on.
//
// As a part of the room system it attaches its endpoint to its node's USB device interface and
// takes these control commands:
//   fault handshake N        the next N init replies carry a wrong answer (0: off)
//   fault noreply on|off     nothing is answered: every read times out
//   fault stayaway on|off    after its next reboot the hub stays off the bus until this is off
//   fault clear              every table hub fault off
class TableHubModel : public RoomPart {
 public:
  static constexpr std::uint8_t kInPipe = 0x81;
  static constexpr std::uint8_t kOutPipe = 0x02;
  // The largest image the hub takes.
  static constexpr std::uint32_t kMaxImageSize = 64u << 20;

  struct Options {
    std::string version = "1.5.34";  // the firmware it reports until it takes an image
    bool shortVersionReply = false;  // a 20-byte version reply instead of the 40-byte one
    std::size_t descriptorSize = 18;
    // Flash progress messages, one per step.
    std::vector<std::uint32_t> flashProgress = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    std::chrono::milliseconds flashStep{200};
    std::chrono::milliseconds rebootDelay{3000};
    // Answers every start command with these 8 bytes when set (the hub takes the image anyway).
    std::vector<std::uint8_t> startReply;
  };

  // Faults, each on until cleared.
  enum class Fault : std::uint8_t {
    BadHandshake = 1,     // the next `count` init replies carry a wrong answer
    NoReply = 2,          // nothing is ever answered: every read times out
    NoFlashProgress = 3,  // the image is taken, but no flash progress message comes
    StayAway = 4,         // after a reboot the hub does not come back
    StalledOut = 5,       // the OUT pipe is stalled: every write fails
  };

  // Called on the reboot's thread once the hub is back with a new image: the image's own
  // version and the versions it carries.
  using FirmwareSink = std::function<void(const common::FwImageHeader& image)>;

  // The model of the table hub node with that instance id on bus (the node is not plugged here:
  // BulkEndpoint() goes into its USB device interface before the plug, or is attached afterwards).
  TableHubModel(SimBus& bus, std::string instanceId, Options options);
  TableHubModel(SimBus& bus, std::string instanceId);
  ~TableHubModel() override;
  TableHubModel(const TableHubModel&) = delete;
  TableHubModel& operator=(const TableHubModel&) = delete;

  // The endpoint of the node's USB device interface.
  std::shared_ptr<sim::Endpoint> BulkEndpoint() const;
  const std::string& InstanceId() const { return instanceId_; }
  void SetFirmwareSink(FirmwareSink sink);

  std::string Version() const;
  bool SetVersion(const std::string& version);  // false for a text the reply cannot hold
  void SetFault(Fault fault, bool on, int count = 0);
  void ClearFaults();
  // The sizes of the blocks of the last image received, in order.
  std::vector<std::size_t> ReceivedBlocks() const;
  // Whether the hub is away in a reboot.
  bool Rebooting() const;

  // RoomPart
  void AttachEndpoints(NodeSpec* subtree) override;
  Handled Control(const std::vector<std::string>& words, std::string* reply) override;
  void Versions(std::vector<std::string>* lines) const override;

  class Device;  // the endpoint and the hub's state

 private:
  const std::string instanceId_;
  NodeReboot reboot_;
  std::shared_ptr<Device> device_;
};

}  // namespace corvkest::sim
