#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/display_hub_model.h"
#include "sim/fixtures.h"
#include "sim/product_model.h"
#include "sim/room_part.h"
#include "sim/sim_bus.h"

namespace corvkest::sim {

struct RoomSystemOptions {
  RoomSystemLayout layout;
  DisplayHubOptions displayHub;
};

// The room system as one simulated product: builds its device tree (RoomSystemSpec), lets each
// part attach its endpoints to its own subtree before the subtree is plugged, keeps the parts'
// device state across replugs, and plugs and unplugs the whole product or one part. The display
// hub part is built in; the table hub and the camera are plain nodes until a part object with
// endpoints replaces them (ReplacePart, before the first Plug).
//
// Control commands (Control):
//   part displayhub|tablehub|camera plug|unplug
//   versions                          every version the product reports, one "NAME VERSION" a line
//   fault clear                       offered to every part: each switches its own faults off
//   anything else is offered to the parts in the order display hub, table hub, camera (the
//   display hub's commands are listed with DisplayHubModel).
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
  const RoomSystemOptions& options() const { return options_; }
  std::shared_ptr<RoomPart> part(RoomPartId id) const;
  // Puts a part object with its own endpoints in place of the plain one; only while the product
  // is not plugged (false otherwise).
  bool ReplacePart(RoomPartId id, std::shared_ptr<RoomPart> part);

 private:
  NodeSpec BuildSpec() const;
  void NotifyParts(bool plugged);

  SimBus& bus_;
  const std::string serial_;
  const RoomSystemOptions options_;
  std::shared_ptr<DisplayHubModel> displayHub_;

  mutable std::mutex mutex_;  // plug state and the part table; never held by an endpoint call
  bool plugged_ = false;
  std::array<std::shared_ptr<RoomPart>, kRoomPartCount> parts_;
  std::array<bool, kRoomPartCount> partPlugged_{};
};

}  // namespace corvkest::sim
