// corvkest-cli: a person's client of the message proxy. Each verb sends one request (or the
// kill order) through the proxy's WebSocket endpoint on 127.0.0.1 and prints the answer;
// 'watch' prints the events the proxy broadcasts.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/proxy_client.h"
#include "common/text.h"
#include "common/time_scale.h"
#include "shared/command_line.h"

namespace {

using corvkest::cli::EventName;
using corvkest::cli::EventNames;
using corvkest::cli::EventProduct;
using corvkest::cli::ProductLabel;
using corvkest::cli::ProxyClient;
using corvkest::tools::kExitFailed;
using corvkest::tools::kExitOk;
using corvkest::tools::VerbCall;
namespace pb = corv::proto;
namespace cli = corvkest::tools;

constexpr long long kDefaultTimeoutSeconds = 20;
constexpr long long kMaxTimeoutSeconds = 86400;

// A schema enum value's name as a person reads it: "MARLO_TABLE_HUB" -> "table-hub".
std::string Word(std::string name, const std::string& drop = "MARLO_") {
  // The prefix is cut only when the name starts with `drop` and is longer than it, so a name that
  // is just the prefix keeps its letters. An empty `drop` matches at position 0 but erases
  // nothing, which is how callers keep the whole name.
  if (name.rfind(drop, 0) == 0 && name.size() > drop.size()) name.erase(0, drop.size());
  // The cast to unsigned char keeps tolower defined for bytes above 127; each underscore becomes a
  // hyphen and every other letter is lowercased in place.
  for (char& c : name)
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Two models get fixed words; any other model goes through Word with nothing dropped, so its full
// enum name is lowercased and hyphenated.
std::string ModelWord(pb::Product::Model model) {
  switch (model) {
    case pb::Product::MARLO:
      return "room system";
    case pb::Product::MARLO_CAMERA:
      return "camera";
    default:
      return Word(pb::Product::Model_Name(model), "");
  }
}

// Takes a plain int because values come off the wire: a number the enum does not define, such as
// 99, prints as "99" rather than as an empty name.
std::string FormFactorWord(int formFactor) {
  return pb::Device::FormFactor_IsValid(formFactor)
             ? Word(pb::Device::FormFactor_Name(static_cast<pb::Device::FormFactor>(formFactor)))
             : std::to_string(formFactor);
}

// The form factors a product configuration counts, by their words.
const std::vector<std::pair<std::string, int>>& CountedKinds() {
  // Built once, on the first call, by a function-local static. The order of this list fixes the
  // column order of PrintCounts and the order of KindWords in the help text.
  static const std::vector<std::pair<std::string, int>> kinds = [] {
    std::vector<std::pair<std::string, int>> all;
    // These six form factors are the only KIND words `config set` accepts and the only kinds that
    // `config get` prints.
    for (const int f : {pb::Device::MARLO_TABLE_HUB, pb::Device::MARLO_TV_HUB,
                        pb::Device::MARLO_CAMERA, pb::Device::MARLO_MIC_POD,
                        pb::Device::MARLO_MIC_POD_HUB, pb::Device::MARLO_SPEAKER}) {
      all.emplace_back(FormFactorWord(f), f);
    }
    return all;
  }();
  return kinds;
}

// Same words, same order as CountedKinds; used both to validate KIND arguments and to list them in
// the help.
std::vector<std::string> KindWords() {
  std::vector<std::string> words;
  for (const auto& [word, value] : CountedKinds())
    words.push_back(word);
  return words;
}

// The service settings a client may read and write, by their words.
const std::vector<std::pair<std::string, int>>& SettingKeys() {
  // These three words are the only KEY names `settings set` accepts, and PrintSettings prints
  // exactly these, in this order.
  static const std::vector<std::pair<std::string, int>> keys = {
      {"analytics", pb::CorvKestConfiguration::COLLECTING_ANALYTICS},
      {"name", pb::CorvKestConfiguration::ROOM_NAME},
      {"eula", pb::CorvKestConfiguration::EULA_ACCEPTED}};
  return keys;
}

// What a verb needs of the command line and the proxy.
struct Session {
  // A reference, so a Session must not outlive the VerbCall it was made from; WithProxy builds
  // both inside one call, which keeps that true.
  const VerbCall& call;
  ProxyClient client;
  // Used as the wait for each request in Ask, as the watch's deadline, and as the time `kill`
  // waits for the proxy to drop the connection.
  std::chrono::milliseconds timeout;
  // Read once from --json. Ask prints each answer as JSON while it is true; AskProducts and
  // Settings flip it around requests whose answers must stay unprinted.
  bool json;
  explicit Session(const VerbCall& c, int port, long long seconds)
      : call(c), client(port), timeout(std::chrono::seconds(seconds)), json(c.Has("--json")) {}
};

// Fills *port and *seconds from --port and --timeout, or from their defaults. On a value out of
// range (port 1 to 65535, seconds 1 to kMaxTimeoutSeconds) it sets *status through UsageError and
// returns false, before any connection.
bool Options(const VerbCall& call, int* port, long long* seconds, int* status) {
  long long value = corvkest::cli::kDefaultProxyPort;
  std::string error;
  if (call.Has("--port") &&
      !cli::ParseNumber("PORT", call.Value("--port"), 1, 65535, &value, &error)) {
    *status = call.UsageError(error);
    return false;
  }
  *port = static_cast<int>(value);
  *seconds = kDefaultTimeoutSeconds;
  if (call.Has("--timeout") && !cli::ParseNumber("SECONDS", call.Value("--timeout"), 1,
                                                 kMaxTimeoutSeconds, seconds, &error)) {
    *status = call.UsageError(error);
    return false;
  }
  return true;
}

// Runs body with a connected session; the usage checks of the verb come first in body's
// caller, so a usage error never needs a proxy.
template <typename Body>
int WithProxy(const VerbCall& call, Body body) {
  int port = 0;
  long long seconds = 0;
  int status = kExitOk;
  // Option errors return here, before any socket is opened.
  if (!Options(call, &port, &seconds, &status)) return status;
  Session session(call, port, seconds);
  std::string reason;
  // The connect wait is a fixed 5 s whatever --timeout says; a refused or timed-out connect ends
  // the verb as a failure with the client's reason.
  if (!session.client.Connect(std::chrono::seconds(5), &reason)) return call.Failure(reason);
  return body(session);
}

// Joins every error of a response into one line. For example, codes 3 and 7, the second with
// message "busy", give "error 3; error 7 (busy)"; no errors give an empty string, which Finish
// takes as success.
template <typename Response>
std::string ErrorsOf(const Response& response) {
  std::string text;
  for (const pb::Error& e : response.errors()) {
    text += (text.empty() ? "" : "; ") + std::string("error ") + std::to_string(e.error_code());
    if (!e.error_message().empty()) text += " (" + e.error_message() + ")";
  }
  return text;
}

// Sends the request and hands the answer on; a failure or a status message from the proxy
// ends the verb with its reason.
bool Ask(Session& s, pb::CorvKestMessage request, pb::CorvKestMessage* answer, int* status) {
  // The request is taken by value and moved into Call, so callers may pass a local they still
  // need.
  std::string reason;
  if (!s.client.Call(std::move(request), s.timeout, answer, &reason)) {
    *status = s.call.Failure(reason);
    return false;
  }
  // A message with no response part is the proxy's own status reply, not the device manager's
  // answer; only its header status is shown.
  if (!answer->has_response()) {
    const unsigned code = answer->header().status();
    *status = s.call.Failure(
        "the proxy answered with status " + std::to_string(code) +
        (code == 503   ? " (too many requests waiting)"
         : code == 504 ? " (the device manager did not answer in time)"
                       : ""));
    return false;
  }
  // JSON is printed for every answer that arrives, before the verb looks at its errors, so --json
  // output appears even when the exit status is a failure.
  if (s.json) std::printf("%s\n", corvkest::cli::ToJson(*answer).c_str());
  return true;
}

// The end of a verb whose answer may carry errors.
template <typename Response>
int Finish(Session& s, const Response& response) {
  // Output has already been printed by the caller; this only turns the response's errors into the
  // exit status.
  const std::string errors = ErrorsOf(response);
  return errors.empty() ? kExitOk : s.call.Failure("the device manager answered: " + errors);
}

// One "type version" pair per information record, separated by two spaces, with "-" for an empty
// firmware version.
std::string Versions(const pb::Device& device) {
  std::string text;
  for (const pb::DeviceInfo& info : device.information()) {
    if (!text.empty()) text += "  ";
    text += Word(pb::DeviceInfo::Type_Name(info.type()), "") + " " +
            (info.firmware_version().empty() ? "-" : info.firmware_version());
  }
  return text;
}

// The device manager's estimate of the seconds left is in the devices' time; under a time scale
// every device wait is that many times shorter, and so is the time left.
unsigned SecondsLeft(std::uint32_t deviceSeconds) {
  // Divides by the scale and rounds to nearest by adding 0.5 before truncation: 90 device seconds
  // at scale 4 give 22.5 + 0.5, so 23 s.
  return static_cast<unsigned>(deviceSeconds / corvkest::common::TimeScale() + 0.5);
}

// A product is shown by its serial (the name the commands take); the record's own serial number,
// which a room system reads from its table hub, is shown on the table hub's line.
void PrintProductTable(const std::vector<const pb::Product*>& products) {
  // An empty list prints a single line instead of a header with no rows.
  if (products.empty()) {
    std::printf("no products\n");
    return;
  }
  // The header and row formats share the same widths; a longer value pushes the later columns
  // right instead of being cut.
  std::printf("%-12s %-24s %-26s %-10s %s\n", "PRODUCT", "NAME", "SERIAL", "PACKAGE", "UUID");
  for (const pb::Product* p : products) {
    // The shown serial is derived from the uuid by ProductSerial, the same name FindProduct
    // accepts, and "-" stands in when none can be derived.
    const std::string serial = corvkest::cli::ProductSerial(p->uuid());
    std::printf("%-12s %-24s %-26s %-10s %s\n", ModelWord(p->model()).c_str(), p->name().c_str(),
                serial.empty() ? "-" : serial.c_str(),
                p->firmware_package_version().empty() ? "-" : p->firmware_package_version().c_str(),
                p->uuid().c_str());
    for (const pb::Device& d : p->devices()) {
      std::string deviceSerial = d.serial_number();
      // Only a table hub with no serial of its own borrows the product record's serial number;
      // other devices without one show "-".
      if (deviceSerial.empty() && d.form_factor() == pb::Device::MARLO_TABLE_HUB)
        deviceSerial = p->serial_number();
      std::printf("  %-12s %-22s %-26s %s\n", FormFactorWord(d.form_factor()).c_str(),
                  d.name().c_str(), deviceSerial.empty() ? "-" : deviceSerial.c_str(),
                  Versions(d).c_str());
    }
  }
}

// The device manager's list of products, asked with its own answer left unprinted; false with
// *status set when it did not give it.
bool AskProducts(Session& s, pb::GetAllProductsResponse* products, int* status) {
  pb::CorvKestMessage request = corvkest::cli::NewRequest();
  request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  pb::CorvKestMessage answer;
  // The caller's --json choice is saved so that the helper's product list is never printed as if
  // it were the verb's answer.
  const bool json = s.json;
  s.json = false;  // only the verb's own answer is printed
  const bool asked = Ask(s, request, &answer, status);
  // Restored before the early return, so s.json is back to the caller's value on both paths.
  s.json = json;
  if (!asked) return false;
  *products = answer.response().product_response().get_all_products_response();
  const std::string errors = ErrorsOf(*products);
  if (!errors.empty()) {
    *status = s.call.Failure("the device manager answered: " + errors);
    return false;
  }
  return true;
}

// The uuid of the product the person named (see FindProduct) among `products`. A name that fits
// none or several is a failure, or a usage error when `usage` (a name the verb takes before it
// starts its work).
bool FindNamed(const VerbCall& call, const pb::GetAllProductsResponse& products,
               const std::string& name, bool usage, std::string* uuid, int* status) {
  // Uuids are passed in the device manager's order, and FindProduct matches the name against them.
  std::vector<std::string> uuids;
  for (const pb::Product& p : products.products())
    uuids.push_back(p.uuid());
  std::string error;
  if (corvkest::cli::FindProduct(uuids, name, uuid, &error)) return true;
  *status = usage ? call.UsageError(error) : call.Failure(error);
  return false;
}

// The uuid of the product the person named, from the device manager's list.
bool ResolveProduct(Session& s, const std::string& name, std::string* uuid, int* status) {
  pb::GetAllProductsResponse products;
  // Costs one extra round trip: the full product list is fetched before the verb sends its own
  // request with the uuid.
  return AskProducts(s, &products, status) &&
         FindNamed(s.call, products, name, false, uuid, status);
}

int Products(const VerbCall& call) {
  // The table is built from the response's products in the order they came.
  return WithProxy(call, [](Session& s) {
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
    pb::CorvKestMessage answer;
    int status = kExitOk;
    if (!Ask(s, request, &answer, &status)) return status;
    const auto& r = answer.response().product_response().get_all_products_response();
    // Unlike the verbs below, the table is printed even when the answer also carries errors;
    // Finish still makes the exit status a failure.
    if (!s.json) {
      std::vector<const pb::Product*> products;
      for (const pb::Product& p : r.products())
        products.push_back(&p);
      PrintProductTable(products);
    }
    return Finish(s, r);
  });
}

int Product(const VerbCall& call) {
  return WithProxy(call, [](Session& s) {
    std::string uuid;
    int status = kExitOk;
    // Args()[0] exists because the verb is registered with exactly one argument; a name that
    // resolves to nothing ends the verb before its request.
    if (!ResolveProduct(s, s.call.Args()[0], &uuid, &status)) return status;
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    request.mutable_request()
        ->mutable_product_request()
        ->mutable_get_product_by_id_request()
        ->set_product_uuid(uuid);
    pb::CorvKestMessage answer;
    if (!Ask(s, request, &answer, &status)) return status;
    const auto& r = answer.response().product_response().get_product_by_id_response();
    // The braces build a one-element vector; the table is skipped when the device manager reports
    // errors, leaving only the failure message.
    if (!s.json && r.errors().empty()) PrintProductTable({&r.product()});
    return Finish(s, r);
  });
}

int Firmware(const VerbCall& call) {
  return WithProxy(call, [](Session& s) {
    std::string uuid;
    int status = kExitOk;
    if (!ResolveProduct(s, s.call.Args()[0], &uuid, &status)) return status;
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    request.mutable_request()
        ->mutable_firmware_request()
        ->mutable_get_latest_firmware_by_product_id_request()
        ->set_product_uuid(uuid);
    pb::CorvKestMessage answer;
    if (!Ask(s, request, &answer, &status)) return status;
    const auto& r = answer.response().firmware_response().get_latest_firmware_by_product_id_response();
    if (!s.json && r.errors().empty()) {
      std::printf("product %s: latest package %s", ProductLabel(r.product_uuid()).c_str(),
                  r.latest_firmware_package_version().c_str());
      // A published date of 0 is taken as absent; any other value is printed as the raw unsigned
      // number.
      if (r.latest_firmware_published_date() != 0)
        std::printf(", published %u", r.latest_firmware_published_date());
      std::printf("\n");
      for (const pb::LatestDeviceFirmwareInfo& d : r.latest_device_firmware_versions()) {
        std::printf("  %-12s %-12s %s\n", FormFactorWord(d.device_form_factor()).c_str(),
                    Word(pb::DeviceInfo::Type_Name(d.type()), "").c_str(),
                    d.latest_firmware_version().c_str());
      }
      // The release-notes line appears only when the response carries a URI.
      if (!r.latest_firmware_release_notes_uri().empty())
        std::printf("release notes: %s\n", r.latest_firmware_release_notes_uri().c_str());
    }
    return Finish(s, r);
  });
}

// Prints every counted kind in CountedKinds order, looking each up by its form-factor value. A
// kind missing from the map prints as 0, so {camera: 2} prints camera=2 and every other kind =0.
void PrintCounts(const char* what, const google::protobuf::Map<std::uint32_t, std::uint32_t>& m) {
  std::printf("%s:", what);
  for (const auto& [word, value] : CountedKinds()) {
    const auto it = m.find(static_cast<std::uint32_t>(value));
    std::printf(" %s=%u", word.c_str(), it == m.end() ? 0u : it->second);
  }
  std::printf("\n");
}

int Config(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  // All argument checks run before WithProxy, so a bad command line never opens a connection.
  // args[0] and args[1] exist because at least two arguments are required.
  if (!cli::ParseChoice("action", args[0], {"get", "set", "clear"}, &error)) {
    return call.UsageError(error);
  }
  const std::string& action = args[0];
  if (action != "set" && args.size() > 2) {
    return call.UsageError("config " + action + " takes only a product ID");
  }
  if (action == "set" && args.size() < 3) {
    return call.UsageError("config set needs at least one KIND=COUNT");
  }
  // Keyed by form-factor value, so a kind given twice keeps its last count: camera=1 camera=3
  // sends 3.
  std::map<std::uint32_t, std::uint32_t> counts;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::size_t eq = args[i].find('=');
    // Only the first '=' splits, so everything after it is the count text and is checked by
    // ParseNumber.
    if (eq == std::string::npos) return call.UsageError("'" + args[i] + "' is not KIND=COUNT");
    const std::string kind = args[i].substr(0, eq);
    if (!cli::ParseChoice("device kind", kind, KindWords(), &error)) return call.UsageError(error);
    long long count = 0;
    // Counts outside 0 to 255 are usage errors.
    if (!cli::ParseNumber("COUNT", args[i].substr(eq + 1), 0, 255, &count, &error)) {
      return call.UsageError(error);
    }
    // Maps the validated word back to its form-factor value; ParseChoice has already ensured
    // exactly one word matches.
    for (const auto& [word, value] : CountedKinds()) {
      if (word == kind) counts[static_cast<std::uint32_t>(value)] = static_cast<std::uint32_t>(count);
    }
  }
  // Captures by reference: args, action and counts live in Config's frame until WithProxy returns.
  return WithProxy(call, [&](Session& s) {
    std::string id;
    int status = kExitOk;
    if (!ResolveProduct(s, args[1], &id, &status)) return status;
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    pb::ProductRequest* product = request.mutable_request()->mutable_product_request();
    if (action == "get") {
      product->mutable_get_product_configuration_request()->set_product_uuid(id);
    } else if (action == "clear") {
      product->mutable_clear_product_configuration_request()->set_product_uuid(id);
    } else {
      // Only the kinds the person gave are put into the request; kinds left out are not sent at
      // all.
      auto* set = product->mutable_set_product_configuration_request();
      set->set_product_uuid(id);
      for (const auto& [key, count] : counts)
        (*set->mutable_expected_device_count())[key] = count;
    }
    pb::CorvKestMessage answer;
    if (!Ask(s, request, &answer, &status)) return status;
    const pb::ProductResponse& r = answer.response().product_response();
    // The reply is read from the branch that matches the action that was sent; the other branches
    // are not looked at.
    if (action == "get") {
      const auto& got = r.get_product_configuration_response();
      if (!s.json && got.errors().empty()) {
        std::printf("product %s\n", ProductLabel(got.product_uuid()).c_str());
        PrintCounts("expected", got.expected_device_count());
        PrintCounts("actual  ", got.actual_device_count());
      }
      return Finish(s, got);
    }
    if (action == "clear") {
      const auto& cleared = r.clear_product_configuration_response();
      if (!s.json && cleared.errors().empty())
        std::printf("configuration of %s cleared\n", ProductLabel(cleared.product_uuid()).c_str());
      return Finish(s, cleared);
    }
    const auto& set = r.set_product_configuration_response();
    if (!s.json && set.errors().empty()) {
      std::printf("configuration of %s set\n", ProductLabel(set.product_uuid()).c_str());
      PrintCounts("expected", set.expected_device_count());
    }
    return Finish(s, set);
  });
}

int Host(const VerbCall& call) {
  return WithProxy(call, [](Session& s) {
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    request.mutable_request()
        ->mutable_configuration_request()
        ->mutable_get_host_information_request();
    pb::CorvKestMessage answer;
    int status = kExitOk;
    if (!Ask(s, request, &answer, &status)) return status;
    const auto& r = answer.response().configuration_response().get_host_information_response();
    if (!s.json) {
      // Every field prints as text as received, and the display line repeats once for each
      // display.
      const pb::HostInformation& h = r.information();
      std::printf("host name         %s\n", h.host_name().c_str());
      std::printf("hardware model    %s\n", h.hardware_model().c_str());
      std::printf("operating system  %s %s\n", h.operating_system_name().c_str(),
                  h.operating_system_version().c_str());
      std::printf("processor         %s\n", h.processor().c_str());
      std::printf("memory            %s\n", h.memory().c_str());
      for (const auto& d : h.displays())
        std::printf("display           %s @ %s\n", d.resolution().c_str(), d.refresh_rate().c_str());
    }
    return Finish(s, r);
  });
}

void PrintUpdates(const google::protobuf::RepeatedPtrField<pb::FirmwareUpdateProgress>& updates) {
  for (const pb::FirmwareUpdateProgress& u : updates) {
    // %.0f rounds each percentage to a whole number; the time left is first converted by
    // SecondsLeft into wall-clock seconds.
    std::printf("%s: package %s, %.0f%% done (current device %.0f%%), about %u s left\n",
                ProductLabel(u.product_uuid()).c_str(), u.firmware_package_version().c_str(),
                u.overall_progress(), u.current_progress(), SecondsLeft(u.remaining_update_time()));
  }
}

int Update(const VerbCall& call) {
  return WithProxy(call, [](Session& s) {
    // The literal word "all" is tested before any name resolution, so it never reaches FindProduct
    // and needs no product list.
    const bool all = s.call.Args()[0] == "all";
    std::string id;
    int status = kExitOk;
    if (!all && !ResolveProduct(s, s.call.Args()[0], &id, &status)) return status;
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    pb::FirmwareRequest* firmware = request.mutable_request()->mutable_firmware_request();
    if (all) {
      firmware->mutable_update_all_firmware_request();
    } else {
      firmware->mutable_update_firmware_by_id_request()->set_product_uuid(id);
    }
    pb::CorvKestMessage answer;
    if (!Ask(s, request, &answer, &status)) return status;
    const pb::FirmwareResponse& r = answer.response().firmware_response();
    if (all) {
      const auto& started = r.update_all_firmware_response();
      if (!s.json) {
        // The started list is printed even when errors came with it; an empty list prints one
        // line, and Finish decides the exit status.
        if (started.updates().empty()) std::printf("no update started\n");
        for (const auto& u : started.updates())
          std::printf("update of %s to %s started\n", ProductLabel(u.product_uuid()).c_str(),
                      u.firmware_package_version().c_str());
      }
      return Finish(s, started);
    }
    const auto& one = r.update_firmware_by_id_response();
    // Only the single-product answer is gated on having no errors.
    if (!s.json && one.errors().empty()) {
      std::printf("update of %s to %s started\n", ProductLabel(one.update().product_uuid()).c_str(),
                  one.update().firmware_package_version().c_str());
    }
    return Finish(s, one);
  });
}

int Progress(const VerbCall& call) {
  return WithProxy(call, [](Session& s) {
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    request.mutable_request()
        ->mutable_firmware_request()
        ->mutable_get_firmware_update_progress_request();
    pb::CorvKestMessage answer;
    int status = kExitOk;
    if (!Ask(s, request, &answer, &status)) return status;
    const auto& r = answer.response().firmware_response().get_firmware_update_progress_response();
    if (!s.json) {
      if (r.updates().empty()) std::printf("no update running\n");
      PrintUpdates(r.updates());
    }
    return Finish(s, r);
  });
}

// Leaves printing to Ask, so whether the read answer is printed depends on what s.json holds at
// the time of the call.
bool GetSettings(Session& s, pb::CorvKestMessage* answer, int* status) {
  pb::CorvKestMessage request = corvkest::cli::NewRequest();
  request.mutable_request()
      ->mutable_configuration_request()
      ->mutable_get_corv_kest_configuration_request();
  return Ask(s, request, answer, status);
}

// A key the configuration lacks prints with an empty value, so all three lines always appear.
void PrintSettings(const pb::CorvKestConfiguration& configuration) {
  for (const auto& [word, key] : SettingKeys()) {
    const auto it = configuration.configuration().find(static_cast<std::uint32_t>(key));
    std::printf("%-10s %s\n", word.c_str(),
                it == configuration.configuration().end() ? "" : it->second.c_str());
  }
}

int Settings(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  if (!cli::ParseChoice("action", args[0], {"get", "set"}, &error)) return call.UsageError(error);
  // At most four arguments are allowed, so `set` takes at most three KEY=VALUE pairs, one for each
  // setting.
  if (args[0] == "get" && args.size() > 1) return call.UsageError("settings get takes nothing more");
  if (args[0] == "set" && args.size() < 2) {
    return call.UsageError("settings set needs at least one KEY=VALUE");
  }
  std::vector<std::string> keys;
  for (const auto& [word, key] : SettingKeys())
    keys.push_back(word);
  // Keyed by setting value, so a key given twice keeps its last value; the value after '=' may be
  // empty, so "name=" writes an empty name.
  std::map<int, std::string> changes;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::size_t eq = args[i].find('=');
    if (eq == std::string::npos) return call.UsageError("'" + args[i] + "' is not KEY=VALUE");
    if (!cli::ParseChoice("setting", args[i].substr(0, eq), keys, &error)) {
      return call.UsageError(error);
    }
    for (const auto& [word, key] : SettingKeys()) {
      if (word == args[i].substr(0, eq)) changes[key] = args[i].substr(eq + 1);
    }
  }
  return WithProxy(call, [&](Session& s) {
    pb::CorvKestMessage answer;
    int status = kExitOk;
    const bool json = s.json;
    // For `get` the read answer is the verb's own and is printed as JSON; for `set` the read stays
    // silent and only the write's answer is printed.
    s.json = json && changes.empty();
    if (!GetSettings(s, &answer, &status)) return status;
    const auto& got = answer.response().configuration_response().get_corv_kest_configuration_response();
    if (changes.empty()) {
      if (!json) PrintSettings(got.configuration());
      return Finish(s, got);
    }
    // A read that came back with errors ends the verb before anything is written.
    if (!got.errors().empty()) return Finish(s, got);
    // The device manager writes every setting a set request holds, an absent one as empty:
    // the request carries the present values with the changes made.
    pb::CorvKestMessage request = corvkest::cli::NewRequest();
    auto* values = request.mutable_request()
                       ->mutable_configuration_request()
                       ->mutable_set_corv_kest_configuration_request()
                       ->mutable_configuration()
                       ->mutable_configuration();
    *values = got.configuration().configuration();
    for (const auto& [key, value] : changes)
      (*values)[static_cast<std::uint32_t>(key)] = value;
    // Restored before the write so that, with --json, the write's answer is printed by Ask.
    s.json = json;
    if (!Ask(s, request, &answer, &status)) return status;
    const auto& set = answer.response().configuration_response().set_corv_kest_configuration_response();
    if (!json && set.errors().empty()) PrintSettings(set.configuration());
    return Finish(s, set);
  });
}

int Kill(const VerbCall& call) {
  // Confirmation happens before any connection is made; with --yes nothing is asked.
  if (!call.Has("--yes")) {
    // With no terminal on stdin, for example in a script or a pipe, it refuses outright rather
    // than reading a line, so non-interactive use must give --yes.
    if (!::isatty(STDIN_FILENO)) {
      return call.UsageError("not a terminal to confirm on: give --yes to send the kill order");
    }
    std::fprintf(stderr,
                 "Stop the device manager service and the proxy (refused while an update "
                 "runs)? [y/N] ");
    std::string answer;
    std::getline(std::cin, answer);
    // Only "y" or "yes" exactly confirm; an empty line or end of input leaves answer empty and
    // sends nothing.
    if (answer != "y" && answer != "yes") return call.Failure("not confirmed; nothing was sent");
  }
  return WithProxy(call, [](Session& s) {
    pb::CorvKestMessage order;
    order.mutable_kill();
    std::string reason;
    // Send, not Call: no answer is awaited for the order itself, only the end of the connection.
    if (!s.client.Send(order, &reason)) return s.call.Failure(reason);
    // The proxy forwards the order and then stops itself, which ends the connection.
    pb::CorvKestMessage ignored;
    // Polls in 100 ms steps until the connection drops or the timeout passes; events that arrive
    // meanwhile are read and discarded.
    const auto until = std::chrono::steady_clock::now() + s.timeout;
    while (s.client.Connected() && std::chrono::steady_clock::now() < until)
      s.client.NextEvent(std::chrono::milliseconds(100), &ignored);
    // Still connected after the whole timeout counts as a failure, even though the order itself
    // was sent.
    if (s.client.Connected()) {
      return s.call.Failure("kill order sent, but the proxy is still running");
    }
    std::printf("kill order sent; the proxy has stopped (the device manager refuses the order "
                "while an update runs)\n");
    return kExitOk;
  });
}

// --- watch --------------------------------------------------------------------------------

struct Watcher {
  // When true, progress is drawn as an in-place bar; when false, each progress event is its own
  // line.
  bool terminal = false;
  // True while the cursor sits at the end of a bar with no newline; EndBar closes it so that the
  // next text starts on a fresh line.
  bool barShown = false;
  std::map<std::string, std::string> deviceNames;  // device uuid -> "form-factor (name)"

  // Overwrites an earlier label for the same uuid, so a later name wins; entries are never
  // removed, so a disconnected device keeps its label.
  void Learn(const pb::Device& d) {
    deviceNames[d.uuid()] = FormFactorWord(d.form_factor()) + " (" + d.name() + ")";
  }

  void EndBar() {
    if (barShown) std::printf("\n");
    barShown = false;
  }

  // Every non-progress line goes through here, so a bar left open is closed first and the two
  // never share a line.
  void Line(const std::string& text) {
    EndBar();
    std::printf("%s\n", text.c_str());
  }

  void Print(const pb::CorvKestMessage& m, const std::string& name) {
    // Both branches are read up front; only the one that matches `name` is used below.
    const pb::ProductEvent& p = m.event().product_event();
    const pb::FirmwareEvent& f = m.event().firmware_event();
    const std::string product = ProductLabel(EventProduct(m));
    if (name == "update-progress") {
      const pb::FirmwareUpdateProgress& u = f.firmware_update_progress_event().progress();
      // Rounds to nearest and clamps, so 99.6 shows 100 and a negative value shows 0.
      const int percent = std::clamp(static_cast<int>(u.overall_progress() + 0.5f), 0, 100);
      const unsigned left = SecondsLeft(u.remaining_update_time());
      if (terminal) {
        // The bar is 30 characters wide: 45% fills 45 * 30 / 100 = 13 '#' and 17 '.'.
        const int filled = percent * 30 / 100;
        // The leading '\r' returns to the start of the line, so each progress event redraws the
        // same bar; the trailing space covers a leftover character when the text gets shorter.
        std::printf("\r[%s%s] %3d%% update of %s, device %.0f%%, about %u s left ",
                    std::string(static_cast<std::size_t>(filled), '#').c_str(),
                    std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), percent,
                    product.c_str(), u.current_progress(), left);
        barShown = true;
      } else {
        std::printf("update-progress %s %d%% (device %.0f%%, about %u s left)\n", product.c_str(),
                    percent, u.current_progress(), left);
      }
      // Returns before Line, so consecutive progress events keep updating one bar instead of
      // ending it.
      return;
    }
    if (name == "product-added") {
      const pb::Product& added = p.product_available_event().product();
      const std::string& package = added.firmware_package_version();
      Line("product-added " + ModelWord(added.model()) + " " + product +
           (package.empty() ? "" : " package " + package));
      for (const pb::Device& d : added.devices()) {
        // The device is learned before any later event needs its name.
        Learn(d);
        Line("  " + FormFactorWord(d.form_factor()) + " " + d.name() + " " + Versions(d));
      }
    } else if (name == "device-connected") {
      std::string devices;
      for (const pb::Device& d : p.device_connected_to_product_event().devices()) {
        Learn(d);
        // The label is looked up right after Learn, so a connected device always shows its label,
        // never its uuid.
        devices += " " + deviceNames[d.uuid()];
      }
      Line("device-connected " + product + devices);
    } else if (name == "device-disconnected") {
      std::string devices;
      for (const std::string& d : p.device_disconnected_from_product_event().device_uuids()) {
        const auto known = deviceNames.find(d);
        // A uuid that was never learned prints as itself.
        devices += " " + (known == deviceNames.end() ? d : known->second);
      }
      Line("device-disconnected " + product + devices);
    } else if (name == "update-started") {
      const auto& e = f.firmware_update_started_event();
      const std::string& from = e.current_firmware_package_version();
      // The old package is left out when empty, giving "update-started PRODUCT -> NEW" instead of
      // "PRODUCT OLD -> NEW".
      Line("update-started " + product + " " + (from.empty() ? "" : from + " ") + "-> " +
           e.new_firmware_package_version());
    } else if (name == "update-completed") {
      Line("update-completed " + product + " " +
           f.firmware_update_completed_event().new_firmware_package_version());
    } else if (name == "update-error") {
      Line("update-error " + product + " " + ErrorsOf(f.firmware_update_error_event()));
    } else if (name == "product-error") {
      Line("product-error " + product + " " + ErrorsOf(p.product_error_event()));
    } else if (name == "property-changed") {
      const auto& e = p.device_property_changed_event();
      const auto known = deviceNames.find(e.device_uuid());
      Line("property-changed " + product + " device " +
           (known == deviceNames.end() ? e.device_uuid() : known->second) + " " +
           Word(pb::Device::Property_Name(e.property_key()), "") + "=" + e.property_value() +
           (e.is_removed() ? " (removed)" : ""));
    } else {
      // Any other named event prints its name, followed by its product when the event carries one.
      Line(name + (product.empty() ? "" : " " + product));
    }
  }
};

// How long the watch waits for the product list that names the devices of later events.
constexpr std::chrono::seconds kNamesTimeout{3};

int Watch(const VerbCall& call) {
  std::string wanted;
  std::string wantedProduct;
  std::string error;
  if (call.Has("--until")) {
    const std::string until = call.Value("--until");
    const std::size_t colon = until.find(':');
    // With no colon, substr(0, npos) takes the whole value as the event name and no product is
    // wanted.
    wanted = until.substr(0, colon);
    if (colon != std::string::npos) wantedProduct = until.substr(colon + 1);
    if (!cli::ParseChoice("event", wanted, EventNames(), &error)) return call.UsageError(error);
    // "EVENT:" with nothing after the colon is refused, rather than treated as matching any
    // product.
    if (colon != std::string::npos && wantedProduct.empty()) {
      return call.UsageError("--until " + until + ": the PRODUCT after ':' is empty");
    }
  }
  // Ctrl-C and SIGTERM end the watch in order: they are taken from the pending set, never
  // delivered, in every thread (the client's thread starts after this).
  sigset_t stops;
  // The same set is later polled with sigtimedwait, which is how a stop request reaches the loop.
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return WithProxy(call, [&](Session& s) {
    // The watch runs forever unless --timeout or --until is given; the default timeout applies
    // only together with --until.
    const bool bounded = s.call.Has("--timeout") || !wanted.empty();
    const auto until = std::chrono::steady_clock::now() + s.timeout;
    Watcher watcher;
    // The bar is used only for a terminal and never with --json, so redirected output stays one
    // line per event.
    watcher.terminal = !s.json && ::isatty(STDOUT_FILENO);
    // The products present now: the one --until names is found among them as every verb finds
    // a product, and their devices name the devices of later events. The events that come
    // meanwhile wait in the client.
    pb::GetAllProductsResponse products;
    std::string wantedUuid;
    // With a named product, a failed list or a name that fits none or several ends the watch
    // before any event is printed.
    if (!wantedProduct.empty()) {
      int status = kExitOk;
      if (!AskProducts(s, &products, &status) ||
          !FindNamed(s.call, products, wantedProduct, true, &wantedUuid, &status)) {
        return status;
      }
    } else if (!s.json) {
      // Only for the names: without an answer, unknown devices show their uuid.
      pb::CorvKestMessage request = corvkest::cli::NewRequest();
      request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
      pb::CorvKestMessage answer;
      std::string ignored;
      // Waits at most 3 s, or less when --timeout is shorter; any failure is ignored and the watch
      // goes on without names.
      if (s.client.Call(request, std::min<std::chrono::milliseconds>(kNamesTimeout, s.timeout),
                        &answer, &ignored)) {
        products = answer.response().product_response().get_all_products_response();
      }
    }
    for (const pb::Product& p : products.products()) {
      for (const pb::Device& d : p.devices())
        watcher.Learn(d);
    }
    // Flushed so that nothing printed before the loop waits in the buffer while the loop waits for
    // events.
    std::fflush(stdout);
    for (;;) {
      const timespec now{0, 0};
      // A zero timeout makes sigtimedwait only poll: it takes a pending SIGINT or SIGTERM, or
      // returns -1 at once when none is pending.
      const int signal = sigtimedwait(&stops, nullptr, &now);
      if (signal == SIGINT || signal == SIGTERM) {
        watcher.EndBar();
        // A stop without --until is a normal end; with --until it means the awaited event never
        // came.
        return wanted.empty() ? kExitOk
                              : s.call.Failure("stopped before a " + wanted + " event came");
      }
      // The deadline is checked once per turn, so the watch ends at most about one 100 ms wait
      // after it passes.
      if (bounded && std::chrono::steady_clock::now() >= until) {
        watcher.EndBar();
        if (wanted.empty()) return kExitOk;
        return s.call.Failure("no " + wanted + " event" +
                              (wantedProduct.empty() ? "" : " of " + wantedProduct) + " within " +
                              std::to_string(s.timeout.count() / 1000) + " s");
      }
      pb::CorvKestMessage event;
      // False means either no event within 100 ms or a closed connection; Connected tells the two
      // apart.
      if (!s.client.NextEvent(std::chrono::milliseconds(100), &event)) {
        if (s.client.Connected()) continue;
        watcher.EndBar();
        return s.call.Failure("the proxy closed the connection");
      }
      const std::string name = EventName(event);
      // Heartbeats and unnamed messages are neither printed nor able to satisfy --until.
      if (name.empty() || name == "heartbeat") continue;
      if (s.json) {
        std::printf("%s\n", corvkest::cli::ToJson(event).c_str());
      } else {
        watcher.Print(event, name);
      }
      // Flushed after each event so that piped output arrives as events come.
      std::fflush(stdout);
      // Without a named product, any event of the wanted name ends the watch; with one, its uuid
      // must match the event's product as StringEquals compares them.
      if (name == wanted &&
          (wantedUuid.empty() ||
           corvkest::common::StringEquals(EventProduct(event), wantedUuid, true))) {
        watcher.EndBar();
        return kExitOk;
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // All the help texts are built before the verbs are registered, because each Add copies its
  // strings in.
  const std::string port = std::to_string(corvkest::cli::kDefaultProxyPort);
  const std::string events = corvkest::common::JoinStrings(EventNames(), ", ");
  const std::string kinds = corvkest::common::JoinStrings(KindWords(), ", ");
  const std::string id =
      "PRODUCT: the product's serial as 'products' lists it (in any case), its uuid, or an end "
      "of its\nuuid that no other product's has; a name that fits no product, or several, is "
      "refused\nwith the products' serials.";

  char scale[32];
  // 32 bytes hold any %g rendering of a double.
  std::snprintf(scale, sizeof scale, "%g", corvkest::common::TimeScale());
  std::string badScale;
  // The help text shows the scale now in effect, or says it is refused when TimeScaleValid rejects
  // it.
  const std::string timeLeft =
      "\nTime left: the device manager's estimate in the devices' time, divided by "
      "CORVKEST_TIME_SCALE\n(" +
      (cli::TimeScaleValid(&badScale) ? "now " + std::string(scale) : "refused now") +
      "; give it the services' value) into seconds of wall-clock time.";

  cli::CommandLine tool(
      "corvkest-cli",
      "A client of the message proxy on 127.0.0.1: asks the device manager service about its\n"
      "products, their configuration and firmware, the host and the service settings, orders\n"
      "firmware updates and the kill order, and prints the events the proxy broadcasts.",
      {{"--port", "", "PORT", "the proxy's WebSocket port, default " + port},
       {"--timeout", "", "SECONDS",
        "how long to wait for an answer, default " + std::to_string(kDefaultTimeoutSeconds) +
            " (for watch: how long to watch)"},
       {"--json", "", "", "print each message received as one line of JSON"}},
      "exit status: 0 done, 1 failed (the reason is printed), 2 usage error");

  // The two numbers after the options list are the least and the most positional arguments; the
  // verbs index Args() without checking, relying on these bounds.
  tool.Add({"products", "", "every product with its devices and their versions",
            "Lists every product the device manager reports, with its devices and the firmware "
            "version\nof each of their parts.",
            {}, 0, 0, Products});
  tool.Add({"product",
            "PRODUCT",
            "one product with its devices",
            "Shows one product.\n" + id,
            {},
            1,
            1,
            Product});
  tool.Add({"firmware",
            "PRODUCT",
            "the latest firmware known for a product",
            "Shows the latest firmware package the update server offers for the product.\n" + id,
            {},
            1,
            1,
            Firmware});
  // 2 to 8 arguments: the action and the product, plus at most one KIND=COUNT for each of the six
  // counted kinds.
  tool.Add({"config",
            "get|set|clear PRODUCT [KIND=COUNT]...",
            "a product's expected device counts: read, set or clear",
            "get: the expected and the actual count of each kind of device of the product.\n"
            "set: sets the expected counts given (each KIND=COUNT, COUNT 0 to 255).\n"
            "clear: sets every expected count to 0.\nKIND: " +
                kinds + ".\n" + id,
            {},
            2,
            8,
            Config});
  tool.Add({"host", "", "the host computer's description",
            "Shows the host information the device manager service reports.", {}, 0, 0, Host});
  tool.Add({"update",
            "PRODUCT|all",
            "start the firmware update of a product, or of all",
            "Orders the firmware update of the product, or of every product with 'all'; the "
            "update runs\non in the service (follow it with 'watch').\n" +
                id,
            {},
            1,
            1,
            Update});
  tool.Add({"progress",
            "",
            "the firmware updates running now",
            "Shows every firmware update the device manager is running, with its progress and "
            "the time\nleft." +
                timeLeft,
            {},
            0,
            0,
            Progress});
  // 1 to 4 arguments: the action plus at most one KEY=VALUE for each of the three settings.
  tool.Add({"settings", "get|set [KEY=VALUE]...", "the device manager service's settings",
            "get: the service settings. set: changes the settings given and keeps the others.\n"
            "KEY: analytics, name, eula.",
            {}, 1, 4, Settings});
  // The only verb with an option of its own, the --yes that Kill tests, with -y as its short form.
  tool.Add({"kill", "[--yes]", "stop the device manager service and the proxy",
            "Sends the kill order: the proxy forwards it and stops; the device manager service "
            "stops\nunless a firmware update runs. Asks for confirmation on the terminal unless "
            "--yes.",
            {{"--yes", "-y", "", "send without asking"}}, 0, 0, Kill});
  tool.Add({"watch",
            "[--until EVENT[:PRODUCT]]",
            "print the events the proxy broadcasts",
            "Prints each event as it comes, until Ctrl-C, the end of --timeout or, with --until, "
            "the first\nevent of that name (of that PRODUCT, named as in 'product' among the "
            "products listed when\nthe watch starts; a name that fits none of them, or several, "
            "is a usage error): status 0\nwhen it came, 1 when the time-out (default " +
                std::to_string(kDefaultTimeoutSeconds) +
                " s) passed first. Products show by their serials;\nupdate progress as a bar "
                "on a terminal and as plain lines otherwise." +
                timeLeft + "\nEVENT: " + events + ".",
            {{"--until", "", "EVENT[:PRODUCT]", "stop with status 0 at this event"}},
            0,
            0,
            Watch});
  // TimeScaleValid is the same check whose result the help text reports, and SecondsLeft divides
  // by the scale it validates.
  tool.Require(cli::TimeScaleValid);
  return tool.Run(argc, argv);
}
