#include "cli/proxy_client.h"

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "common/clock.h"
#include "common/text.h"
#include "handler/connection_manager.h"

namespace corvkest::cli {

ProxyClient::ProxyClient(int port, std::string context)
    : port_(port), context_(std::move(context)) {}

ProxyClient::~ProxyClient() {
  connection_.reset();  // closes the connection and joins its thread before the state goes
}

// Returns true only once the proxy has opened the connection; on false, reason says whether
// nothing answered in time or the connection ended first.
bool ProxyClient::Connect(std::chrono::milliseconds timeout, std::string* reason) {
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  connection_.reset();  // an earlier attempt's connection ends (and its thread is joined) first
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // state_ is 0 while waiting, 1 when open and 2 once ended; it is cleared only after the old
    // connection is gone, so none of its callbacks can overwrite the new value.
    state_ = 0;
  }
  connection_ = std::make_unique<handler::ConnectionManager>("127.0.0.1", port_);
  if (!connection_->HasEndpoint()) {
    *reason = "cannot create a WebSocket client";
    return false;
  }
  // The I/O thread acknowledges through the connection it belongs to, never through
  // connection_, which the owner's thread replaces and resets.
  handler::ConnectionManager* connection = connection_.get();
  connection_->SetMessageCallback(
      [this, connection](const std::string& bytes) { OnMessage(bytes, connection); });
  connection_->SetConnectedCallback([this] { OnState(true); });
  connection_->SetDisconnectedCallback([this] { OnState(false); });
  connection_->Start();
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for either outcome, open or ended, not just for success.
  if (!changed_.wait_for(lock, timeout, [this] { return state_ != 0; })) {
    *reason = "no proxy answered on " + where + " within " +
              std::to_string(timeout.count() / 1000.0).substr(0, 4) + " s";
    return false;
  }
  // Here state_ is 2: the connection ended or failed before it opened.
  if (state_ != 1) {
    *reason = "no proxy answers on " + where +
              " (is CorvKestProxy running? choose its port with --port)";
    return false;
  }
  return true;
}

bool ProxyClient::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == 1;
}

void ProxyClient::OnState(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection that has ended stays ended: this client never reconnects.
  if (state_ != 2) state_ = open ? 1 : 2;
  changed_.notify_all();
}

// Runs on the I/O thread. Unparsable bytes are dropped without waking any waiter.
void ProxyClient::OnMessage(const std::string& bytes, handler::ConnectionManager* connection) {
  auto message = std::make_unique<pb::CorvKestMessage>();
  if (!message->ParseFromString(bytes)) return;
  if (message->has_response()) {
    // The proxy keeps a response until its client acknowledges it by its guid.
    pb::CorvKestMessage ack;
    ack.mutable_header()->set_timestamp(common::HeaderTimestamp());
    ack.mutable_header()->set_user_context(context_ + ": ack");
    ack.mutable_ack()->set_response_guid(message->header().guid());
    std::string out;
    // The ack is sent before the response is stored, and a failed serialization just skips it.
    if (ack.SerializeToString(&out)) connection->Send(out);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Events and pongs are queued in arrival order for NextEvent, whatever their context.
  if (message->has_event() || message->has_pong()) {
    events_.push_back(std::move(*message));
  } else if (message->has_response() ||
             message->message_case() == pb::CorvKestMessage::MESSAGE_NOT_SET) {
    // A response or an empty message is handed to a Call only if its context has a slot that is
    // still empty. Unknown contexts and second answers are dropped.
    const std::string context = message->header().user_context();
    const auto it = answers_.find(context);
    if (it != answers_.end() && !it->second) it->second = std::move(message);
  }
  changed_.notify_all();
}

// Stamps the header timestamp and fails with a reason if the message cannot be serialized or no
// open connection takes it. It does not wait for any answer.
bool ProxyClient::Send(pb::CorvKestMessage message, std::string* reason) {
  message.mutable_header()->set_timestamp(common::HeaderTimestamp());
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    *reason = "the message cannot be serialized";
    return false;
  }
  if (!connection_ || connection_->Send(bytes) != 0) {
    *reason = "the connection to the proxy is not open";
    return false;
  }
  return true;
}

// The context joins context_, the process id and a counter, e.g. "cli:4242:7", so concurrent calls
// and other processes sharing the proxy get distinct answers.
bool ProxyClient::Call(pb::CorvKestMessage request, std::chrono::milliseconds timeout,
                       pb::CorvKestMessage* answer, std::string* reason) {
  std::string context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context = context_ + ":" + std::to_string(::getpid()) + ":" + std::to_string(++next_);
    // Creating the empty slot first is what lets OnMessage accept an answer for this context.
    answers_[context];
  }
  request.mutable_header()->set_user_context(context);
  bool sent = Send(std::move(request), reason);
  std::unique_lock<std::mutex> lock(mutex_);
  // Stops waiting when the answer arrives or the connection ends. When Send failed, it skips the
  // wait and keeps the reason Send gave.
  const bool came = sent && changed_.wait_for(lock, timeout, [&] {
    return answers_[context] != nullptr || state_ == 2;
  });
  std::unique_ptr<pb::CorvKestMessage> got = std::move(answers_[context]);
  // The slot is removed whatever happened, so a late answer for this context finds no slot and is
  // dropped.
  answers_.erase(context);
  if (got) {
    *answer = std::move(*got);
    return true;
  }
  if (sent) {
    *reason = came ? "the proxy closed the connection before answering"
                   : "no answer within " + std::to_string(timeout.count() / 1000) + " s";
  }
  return false;
}

bool ProxyClient::NextEvent(std::chrono::milliseconds timeout, pb::CorvKestMessage* event) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false on timeout or once the connection has ended with nothing queued. Events queued
  // before the end are still handed out.
  changed_.wait_for(lock, timeout, [this] { return !events_.empty() || state_ == 2; });
  if (events_.empty()) return false;
  *event = std::move(events_.front());
  events_.pop_front();
  return true;
}

pb::CorvKestMessage NewRequest() {
  pb::CorvKestMessage message;
  // Touching the request field sets the message case even when the request stays empty.
  message.mutable_request();
  return message;
}

namespace {

// Pairs an event's command-line name with a test for its message case. The lambdas capture
// nothing, so they convert to plain function pointers.
struct Named {
  const char* name;
  bool (*is)(const pb::Event&);
};

// The first entry whose test passes names an event, and this order is also the order EventNames
// lists.
const Named kEvents[] = {
    {"product-added",
     [](const pb::Event& e) { return e.product_event().has_product_available_event(); }},
    {"product-removed",
     [](const pb::Event& e) { return e.product_event().has_product_unavailable_event(); }},
    {"device-connected",
     [](const pb::Event& e) { return e.product_event().has_device_connected_to_product_event(); }},
    {"device-disconnected",
     [](const pb::Event& e) {
       return e.product_event().has_device_disconnected_from_product_event();
     }},
    {"product-error",
     [](const pb::Event& e) { return e.product_event().has_product_error_event(); }},
    {"property-changed",
     [](const pb::Event& e) { return e.product_event().has_device_property_changed_event(); }},
    {"config-changed",
     [](const pb::Event& e) {
       return e.product_event().has_product_configuration_changed_event();
     }},
    {"state-changed",
     [](const pb::Event& e) { return e.product_event().has_product_state_changed_event(); }},
    {"update-started",
     [](const pb::Event& e) { return e.firmware_event().has_firmware_update_started_event(); }},
    {"update-progress",
     [](const pb::Event& e) { return e.firmware_event().has_firmware_update_progress_event(); }},
    {"update-completed",
     [](const pb::Event& e) {
       return e.firmware_event().has_firmware_update_completed_event();
     }},
    {"update-error",
     [](const pb::Event& e) { return e.firmware_event().has_firmware_update_error_event(); }},
    {"client-connected",
     [](const pb::Event& e) { return e.connection_event().has_client_connection_event(); }},
};

}  // namespace

// Built once on first use from kEvents. "heartbeat" is absent because EventName reports it for
// pongs, not through this table.
const std::vector<std::string>& EventNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const Named& n : kEvents)
      all.push_back(n.name);
    return all;
  }();
  return names;
}

// Returns "" for a message that is neither a pong nor a known event.
std::string EventName(const pb::CorvKestMessage& message) {
  if (message.has_pong()) return "heartbeat";
  if (!message.has_event()) return "";
  for (const Named& n : kEvents) {
    if (n.is(message.event())) return n.name;
  }
  return "";
}

std::string EventProduct(const pb::CorvKestMessage& message) {
  const pb::ProductEvent& p = message.event().product_event();
  const pb::FirmwareEvent& f = message.event().firmware_event();
  // A message without a product event reads a default submessage whose case is unset, so it falls
  // through to the firmware switch and then to "".
  switch (p.event_case()) {
    case pb::ProductEvent::kProductAvailableEvent:
      return p.product_available_event().product().uuid();
    case pb::ProductEvent::kProductUnavailableEvent:
      return p.product_unavailable_event().product_uuid();
    case pb::ProductEvent::kDeviceConnectedToProductEvent:
      return p.device_connected_to_product_event().product_uuid();
    case pb::ProductEvent::kDeviceDisconnectedFromProductEvent:
      return p.device_disconnected_from_product_event().product_uuid();
    case pb::ProductEvent::kProductErrorEvent:
      return p.product_error_event().product_uuid();
    case pb::ProductEvent::kDevicePropertyChangedEvent:
      return p.device_property_changed_event().product_uuid();
    case pb::ProductEvent::kProductConfigurationChangedEvent:
      return p.product_configuration_changed_event().product_uuid();
    case pb::ProductEvent::kProductStateChangedEvent:
      return p.product_state_changed_event().product_uuid();
    default:
      break;
  }
  switch (f.event_case()) {
    case pb::FirmwareEvent::kFirmwareUpdateProgressEvent:
      // Progress carries its uuid one level deeper than the other firmware events.
      return f.firmware_update_progress_event().progress().product_uuid();
    case pb::FirmwareEvent::kFirmwareUpdateStartedEvent:
      return f.firmware_update_started_event().product_uuid();
    case pb::FirmwareEvent::kFirmwareUpdateCompletedEvent:
      return f.firmware_update_completed_event().product_uuid();
    case pb::FirmwareEvent::kFirmwareUpdateErrorEvent:
      return f.firmware_update_error_event().product_uuid();
    default:
      return "";
  }
}

namespace {

// The uuid without its "#{class}" ending, lowered.
std::string UuidBody(const std::string& uuid) {
  const std::string lowered = common::ToLower(uuid);
  // The last "#{" cuts, so "a#b#{x}" gives "a#b"; with none the whole lowered uuid comes back.
  const std::size_t cut = lowered.rfind("#{");
  return cut == std::string::npos ? lowered : lowered.substr(0, cut);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsTail(const std::string& uuid, const std::string& name) {
  const std::string wanted = common::ToLower(name);
  // An empty name never matches, since every string ends with "".
  return !wanted.empty() &&
         (EndsWith(common::ToLower(uuid), wanted) || EndsWith(UuidBody(uuid), wanted));
}

std::string Labels(const std::vector<std::string>& uuids) {
  std::vector<std::string> labels;
  for (const std::string& u : uuids)
    labels.push_back(ProductLabel(u));
  // Sorted so the error text lists products in a stable order.
  std::sort(labels.begin(), labels.end());
  return common::JoinStrings(labels, ", ");
}

}  // namespace

std::string ProductSerial(const std::string& uuid) {
  if (common::ToLower(uuid).rfind("\\\\?\\usb#", 0) != 0) return "";
  const std::vector<std::string> parts = common::SplitString(uuid, "#");
  if (parts.size() != 4) return "";
  std::string serial = parts[2];
  for (char& c : serial)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return serial;
}

std::string ProductLabel(const std::string& uuid) {
  const std::string serial = ProductSerial(uuid);
  // Falls back to the full uuid when no serial can be read.
  return serial.empty() ? uuid : serial;
}

bool FindProduct(const std::vector<std::string>& uuids, const std::string& name, std::string* uuid,
                 std::string* error) {
  // The closest kind of match decides: the whole uuid, then the serial, then an end.
  const std::function<bool(const std::string&)> tests[] = {
      [&](const std::string& u) { return common::StringEquals(u, name, true); },
      [&](const std::string& u) { return common::StringEquals(ProductSerial(u), name, true); },
      [&](const std::string& u) { return IsTail(u, name); }};
  std::vector<std::string> found;
  // The first test that matches any uuid decides, so a name that equals one uuid exactly is never
  // ambiguous with another uuid that merely ends with it.
  for (const auto& matches : tests) {
    for (const std::string& u : uuids) {
      if (matches(u)) found.push_back(u);
    }
    if (!found.empty()) break;
  }
  // Succeeds only on exactly one match. Zero or several leave uuid untouched and set error.
  if (found.size() == 1) {
    *uuid = found.front();
    return true;
  }
  if (found.empty()) {
    *error = "no product '" + name + "' " +
             (uuids.empty() ? std::string("(the device manager lists none)")
                            : "(products: " + Labels(uuids) + ")");
  } else {
    *error = "'" + name + "' names more than one product: " + Labels(found) +
             " (give a serial or a uuid)";
  }
  return false;
}

std::string ToJson(const pb::CorvKestMessage& message) {
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the .proto field names rather than the camelCase JSON names.
  options.preserve_proto_field_names = true;
  std::string out;
  // A failed conversion yields "", the same as an empty message would never give, since "{}" is
  // printed for that.
  return google::protobuf::util::MessageToJsonString(message, &out, options).ok() ? out : "";
}

}  // namespace corvkest::cli
