#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/display_hub_model.h"
#include "sim/fixtures.h"
#include "sim/product_model.h"
#include "sim/room_part.h"
#include "sim/sim_bus.h"
#include "sim/table_hub_model.h"

namespace corvkest::sim {

struct RoomSystemOptions {
  RoomSystemLayout layout;
  DisplayHubOptions displayHub;
  // The table hub; its version is also the one the display hub reports for it (peripheral
  // 0x10), whatever displayHub.tableHubVersion says.
  TableHubModel::Options tableHub;
  // The pace at which the devices behind the table hub take the firmware it hands on: the
  // display hub one step after the table hub is back, then each peripheral's progress byte
  // rises by 10 a step, and the package version follows the peripherals.
  std::chrono::milliseconds handoverStep{1000};
};

// The room system as one simulated product: builds its device tree (RoomSystemSpec), lets each
// part attach its endpoints to its own subtree before the subtree is plugged, keeps the parts'
// device state across replugs, and plugs and unplugs the whole product or one part. The display
// hub part, the table hub part (TableHubModel) and the camera part (CameraNodePart) are built in;
// a part object with other endpoints may replace one (ReplacePart, before the first Plug). When
// the table hub is back from its reboot with new firmware, the room system hands the versions the
// image carries to the display hub (types 5 and 7, and 0 for the package), to the mic pods (9)
// and splitters (10) behind it, and to the camera part (types 1, 3 and 2, as its
// "version camera|camera-ble|camera-eeprom" commands), on a thread of its own and at the pace of
// handoverStep.
//
// Control commands (Control):
//   part displayhub|tablehub|camera plug|unplug
//   versions                          every version the product reports, one "NAME VERSION" a line
//   version NAME VERSION              sets one: tablehub, displayhub, displayhub-ble, package,
//                                     peripheral-CODE (CODE in hex, as versions lists it); other
//                                     names go to the camera part
//   fault clear                       offered to every part: each switches its own faults off
//   anything else is offered to the parts in the order display hub, table hub, camera (the
//   display hub's commands are listed with DisplayHubModel, the table hub's with TableHubModel,
//   the camera's with CameraNodePart).
//
// The bus must outlive the model. Thread-safe.
class RoomSystemModel : public ProductModel {
 public:
  RoomSystemModel(SimBus& bus, std::string serial, RoomSystemOptions options = {});
  ~RoomSystemModel() override;  // unplugs the product
  RoomSystemModel(const RoomSystemModel&) = delete;
  RoomSystemModel& operator=(const RoomSystemModel&) = delete;

  // ProductModel
  const std::string& serial() const override { return serial_; }
  std::string TopInstanceId() const override;
  bool Plug() override;
  bool Unplug() override;
  bool IsPlugged() const override;
  bool Control(const std::string& command, std::string* reply) override;

  // One part's node and everything below it. A part unplugged while the product is plugged stays
  // out when the product is replugged, until PlugPart. Both are false when the product is not
  // plugged or the part already is in that state.
  bool PlugPart(RoomPartId part);
  bool UnplugPart(RoomPartId part);
  bool IsPartPlugged(RoomPartId part) const;

  // The part's subtree as it is plugged, with the instance id of the node it hangs from.
  NodeSpec PartSpec(RoomPartId part, std::string* parentInstanceId) const;

  DisplayHubModel& displayHub() { return *displayHub_; }
  TableHubModel& tableHub() { return *tableHub_; }
  const RoomSystemOptions& options() const { return options_; }
  std::shared_ptr<RoomPart> part(RoomPartId id) const;
  // Puts a part object with its own endpoints in place of the plain one; only while the product
  // is not plugged (false otherwise).
  bool ReplacePart(RoomPartId id, std::shared_ptr<RoomPart> part);

 private:
  NodeSpec BuildSpec() const;
  void NotifyParts(bool plugged);
  bool SetVersion(const std::string& name, const std::string& version);
  // The table hub is back with new firmware: the versions its image carries go on.
  void FirmwareArrived(const common::FwImageHeader& image);
  void HandOver();
  void HandToCamera(const std::vector<common::FwImageVersion>& carried);
  void RunHandOver(const std::vector<common::FwImageVersion>& carried);
  bool Pause();  // one handover step; false when the model stops

  SimBus& bus_;
  const std::string serial_;
  const RoomSystemOptions options_;
  std::shared_ptr<DisplayHubModel> displayHub_;
  std::shared_ptr<TableHubModel> tableHub_;

  mutable std::mutex mutex_;  // plug state and the part table; never held by an endpoint call
  bool plugged_ = false;
  std::array<std::shared_ptr<RoomPart>, kRoomPartCount> parts_;
  std::array<bool, kRoomPartCount> partPlugged_{};

  std::mutex handOverMutex_;  // the queue of handovers and the stop flag
  std::condition_variable handOverCv_;
  std::deque<std::vector<common::FwImageVersion>> handOvers_;
  bool stopping_ = false;
  std::thread handOverThread_;
};

}  // namespace corvkest::sim
