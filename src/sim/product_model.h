#pragma once

#include <string>

// A simulated product with its device state, as the usbsim daemon keeps it between commands.
namespace corvkest::sim {

class ProductModel {
 public:
  virtual ~ProductModel() = default;

  virtual const std::string& serial() const = 0;
  // The instance id of the product's top node.
  virtual std::string TopInstanceId() const = 0;
  // Plugs or unplugs the whole product; false when it already is in that state or the bus
  // refuses. Its device state stays with the model across replugs.
  virtual bool Plug() = 0;
  virtual bool Unplug() = 0;
  virtual bool IsPlugged() const = 0;
  // One control command (words separated by blanks, as the usbsim CLI sends them). True with
  // the answer in *reply; false with the reason in *reply.
  virtual bool Control(const std::string& command, std::string* reply) = 0;
};

}  // namespace corvkest::sim
