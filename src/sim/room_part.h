#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/sim_bus.h"

// One part of a simulated room system (display hub, table hub, camera): the object that owns the
// part's device state and gives the endpoints of the part's node subtree.
namespace corvkest::sim {

enum class RoomPartId : std::size_t { DisplayHub = 0, TableHub = 1, Camera = 2 };
inline constexpr std::size_t kRoomPartCount = 3;

// "displayhub", "tablehub", "camera".
const char* RoomPartName(RoomPartId id);
// The part of a name; false for any other text.
bool RoomPartNamed(const std::string& name, RoomPartId* id);

class RoomPart {
 public:
  virtual ~RoomPart() = default;

  // Attaches the part's endpoints to the interfaces of its subtree, just before the subtree is
  // plugged (with the product or alone). The default attaches nothing.
  virtual void AttachEndpoints(NodeSpec* /*subtree*/) {}
  // The part's subtree has been plugged (true) or unplugged (false). Called under the room
  // system's plug lock: it must not call back into the room system.
  virtual void PlugChanged(bool /*plugged*/) {}

  enum class Handled { NotMine, Done, Refused };
  // One control command, as words. NotMine leaves it to the next part; Done and Refused put the
  // answer or the reason in *reply.
  virtual Handled Control(const std::vector<std::string>& /*words*/, std::string* /*reply*/) {
    return Handled::NotMine;
  }
  // Appends one "NAME VERSION" line per version the part reports.
  virtual void Versions(std::vector<std::string>* /*lines*/) const {}
};

}  // namespace corvkest::sim
