/*
 * Simulates a hub device behind one bulk interface: a handshake, a version query, and a firmware
 * transfer announced by a start command and followed by image blocks. Once the full image is in,
 * timed progress messages are read back until 100 ends flashing. Completion, or closing during
 * flashing, calls the reboot hook, which has reboot_ run Back after the reboot delay. Back takes
 * on the announced version and hands the parsed image header to the firmware sink. Device holds
 * all protocol state under mutex_ and wakes blocked reads through cv_. TableHubModel forwards
 * settings and faults to it and parses text control commands.
 */
#include "sim/table_hub_model.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "common/text.h"
#include "common/time_scale.h"
#include "devices/hardware_ids.h"

namespace corvkest::sim {

namespace {

using Bytes = usb::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kInitCommand = 0xCC01;
// A start command is 24 bytes: a four-byte prefix, the image size as a little-endian 32-bit value
// at offset 4, then 16 bytes of version text that must end in a zero byte.
constexpr std::size_t kStartCommandSize = 24;
constexpr std::size_t kStartVersionField = 16;
const Bytes kVersionCommand = {0x07, 0xCC, 0xFF, 0xFF, 0, 0, 0, 0};
// What the hub answers to a start command it cannot take: no echo, status 2.
const Bytes kStartRefused = {0, 0, 0x02, 0, 0, 0, 0, 0};

// Little-endian read; bytes 0x34 then 0x12 give 0x1234. The caller makes sure at + 1 is in range.
std::uint16_t Le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void PutLe16(Bytes* b, std::size_t at, std::uint16_t v) {
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// False for an empty string.
bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The hub's version text: a one-digit major and minor and a build of digits ("1.2.030").
bool SplitVersion(const std::string& version, char* major, char* minor, std::string* build) {
  const std::size_t first = version.find('.');
  const std::size_t second = first == std::string::npos ? first : version.find('.', first + 1);
  if (second == std::string::npos) return false;
  const std::string a = version.substr(0, first);
  const std::string b = version.substr(first + 1, second - first - 1);
  const std::string c = version.substr(second + 1);
  if (a.size() != 1 || b.size() != 1 || !IsDigits(a) || !IsDigits(b) || !IsDigits(c)) return false;
  *major = a[0];
  *minor = b[0];
  *build = c;
  return true;
}

}  // namespace

// The endpoint the bus hands to bulk opens; all protocol state is guarded by mutex_, and cv_ wakes
// a blocked BulkRead when a reply, a fault change or a finished image arrives.
class TableHubModel::Device : public sim::Endpoint {
 public:
  explicit Device(Options options) : options_(std::move(options)), version_(options_.version) {}

  // Only bulk opens reach this endpoint; a HID or KS open of its path reads as not found.
  bool Offers(Function function) const override { return function == Function::Bulk; }

  // One handle at a time; each open starts over at the handshake with no stale replies, but leaves
  // stage_ as it is.
  std::uint32_t HandleOpened(Function) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return usb::kErrorAccessDenied;
    open_ = true;
    initialized_ = false;
    replies_.clear();
    return 0;
  }

  // The reboot hook is called after mutex_ is released, so it never runs under the model's state
  // lock.
  void HandleClosed(Function) override {
    bool reboot = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = false;
      initialized_ = false;
      replies_.clear();
      if (stage_ == Stage::Receiving) stage_ = Stage::Idle;  // an image cut short is dropped
      // A hub that has its image flashes and reboots whether the host listens or not.
      if (stage_ == Stage::Flashing) {
        stage_ = Stage::Done;
        reboot = true;
      }
    }
    cv_.notify_all();
    if (reboot) StartReboot();
  }

  // Vendor and product ids go in little-endian at offsets 8 and 10. The resize to
  // options_.descriptorSize then cuts or zero-pads: 12 keeps bytes 0 to 11, through the product
  // id.
  std::uint32_t BulkDeviceDescriptor(Bytes* descriptor) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Bytes d = {18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
    PutLe16(&d, 8, kCorvalenVendorId);
    PutLe16(&d, 10, kTableHubProductId);
    d.resize(options_.descriptorSize, 0);
    *descriptor = std::move(d);
    return 0;
  }

  std::uint32_t BulkPipes(std::vector<usb::PipeInfo>* pipes) override {
    *pipes = {{usb::PipeType::Interrupt, 0x83, 64},
              {usb::PipeType::Bulk, kInPipe, 512},
              {usb::PipeType::Bulk, kOutPipe, 512}};
    return 0;
  }

  // transferred is first set to the whole write; TakeBlock sets it back to 0 when it stalls.
  std::uint32_t BulkWrite(std::uint8_t pipe, const Bytes& data,
                          std::uint32_t* transferred) override {
    if (pipe != kOutPipe) return usb::kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stalledOut_) {
      *transferred = 0;
      return usb::kErrorGenFailure;
    }
    *transferred = static_cast<std::uint32_t>(data.size());
    switch (stage_) {
      case Stage::Receiving:
        // While receiving, every write is taken as image data, even one that looks like a command.
        return TakeBlock(data, transferred);
      case Stage::Flashing:
      case Stage::Done:
        return 0;  // busy: what comes now is not read
      case Stage::Idle:
        break;
    }
    if (data.size() == 8 && Le16(data, 0) == kInitCommand) {
      // A wrong tag is dropped with no reply.
      if (Le16(data, 2) != kTableHubInitTag) return 0;
      Bytes reply(8, 0);
      PutLe16(&reply, 0, kInitCommand);
      // With badHandshakes_ at 2, the first two init replies carry the complemented answer and
      // leave initialized_ false, and the third succeeds; once true, initialized_ stays true until
      // the handle closes or reopens.
      const bool bad = badHandshakes_ > 0;
      if (bad) --badHandshakes_;
      PutLe16(&reply, 2,
              bad ? static_cast<std::uint16_t>(~kTableHubInitAnswer) : kTableHubInitAnswer);
      Queue(std::move(reply));
      initialized_ = initialized_ || !bad;
      return 0;
    }
    if (!initialized_) return 0;  // nothing but the handshake before it is done
    // Only an exact match of the version command is answered; a start command needs the size and
    // prefix, and anything else is accepted and ignored.
    if (data == kVersionCommand) {
      Queue(VersionReply());
    } else if (data.size() == kStartCommandSize && data[0] == 0x03 && data[1] == 0xCC &&
               data[2] == 0xFF && data[3] == 0xFF) {
      Start(data);
    }
    return 0;
  }

  // Queued replies go out first. While flashing, progress value n (counting from 0) is due at
  // flashStart_ plus scaled flashStep times n + 1, so with a 100 ms step and values 25, 50, 100
  // they fall at 100, 200 and 300 ms. NoReply holds back both. Returns kErrorSemTimeout when
  // nothing is ready by the deadline.
  std::uint32_t BulkRead(std::uint8_t pipe, Bytes* data, std::uint32_t* transferred,
                         std::chrono::milliseconds timeout) override {
    if (pipe != kInPipe) return usb::kErrorInvalidParameter;
    const Clock::time_point deadline = Clock::now() + timeout;
    bool reboot = false;
    std::uint32_t error = usb::kErrorSemTimeout;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        // With nothing due, the wait ends at the deadline; a pending progress message pulls it in
        // to its due time.
        Clock::time_point wake = deadline;
        if (!noReply_ && !replies_.empty()) {
          Deliver(replies_.front(), data, transferred);
          replies_.pop_front();
          error = 0;
          break;
        }
        if (!noReply_ && !noFlashProgress_ && stage_ == Stage::Flashing &&
            flashSent_ < options_.flashProgress.size()) {
          const Clock::time_point due =
              flashStart_ + common::ScaledDelay(options_.flashStep * (flashSent_ + 1));
          if (Clock::now() >= due) {
            const std::uint32_t value = options_.flashProgress[flashSent_++];
            // The progress value goes out as four little-endian bytes.
            Bytes message = {
                static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
            Deliver(message, data, transferred);
            // 100 ends flashing; a list without 100 leaves the hub flashing until the handle
            // closes.
            if (value == 100) {
              stage_ = Stage::Done;
              reboot = true;
            }
            error = 0;
            break;
          }
          wake = std::min(due, deadline);
        }
        // A zero timeout checks once and returns.
        if (Clock::now() >= deadline) break;
        cv_.wait_until(lock, wake);
      }
    }
    if (reboot) StartReboot();
    return error;
  }

  // Back from the reboot: the new firmware runs.
  void Back() {
    common::FwImageHeader image;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stage_ == Stage::Done) {
        version_ = pendingVersion_;
        image = header_;
        taken = hasHeader_;
      }
      stage_ = Stage::Idle;
      image_.clear();
    }
    // The sink runs under sinkMutex_ but not mutex_, and only when the image header parsed.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    if (taken && sink_) sink_(image);
  }

  void SetRebootHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex_);
    rebootHook_ = std::move(hook);
  }
  // Once this returns, the sink it replaced is not running and is never called again.
  void SetFirmwareSink(FirmwareSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_ = std::move(sink);
  }
  // options_ is const, so this needs no lock.
  std::chrono::milliseconds RebootDelay() const { return options_.rebootDelay; }

  std::string Version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
  }
  // Refuses text SplitVersion rejects, such as "1.10.5", whose minor has two digits.
  bool SetVersion(const std::string& version) {
    char major = 0, minor = 0;
    std::string build;
    if (!SplitVersion(version, &major, &minor, &build)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
    return true;
  }
  // count only matters for BadHandshake, where off resets it to 0; the notify lets a blocked read
  // see NoReply or NoFlashProgress change.
  void SetFault(Fault fault, bool on, int count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fault == Fault::BadHandshake) badHandshakes_ = on ? count : 0;
      if (fault == Fault::NoReply) noReply_ = on;
      if (fault == Fault::NoFlashProgress) noFlashProgress_ = on;
      if (fault == Fault::StalledOut) stalledOut_ = on;
    }
    cv_.notify_all();
  }
  // Sizes of the blocks of the latest transfer, cleared by each accepted start command.
  std::vector<std::size_t> ReceivedBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  // Idle to Receiving on an accepted start, Receiving to Flashing when the announced size is in,
  // Flashing to Done on progress 100 or a close, and Done back to Idle in Back.
  enum class Stage { Idle, Receiving, Flashing, Done };

  // Callers hold mutex_.
  void Queue(Bytes reply) {
    replies_.push_back(std::move(reply));
    cv_.notify_all();
  }

  // Cut to the caller's buffer: a 4-byte message into a 512-byte buffer copies 4 and reports 4,
  // while a 2-byte buffer gets only the first 2.
  static void Deliver(const Bytes& message, Bytes* data, std::uint32_t* transferred) {
    const std::size_t n = std::min(message.size(), data->size());
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n), data->begin());
    *transferred = static_cast<std::uint32_t>(n);
  }

  // 20 or 40 bytes, zero-padded. "1.2.030" fills the first seven bytes with its text; a version_
  // SplitVersion rejects leaves the defaults and answers "0.0.0". The build is cut to fit.
  Bytes VersionReply() const {
    Bytes reply(options_.shortVersionReply ? 20 : 40, 0);
    char major = '0', minor = '0';
    std::string build = "0";
    SplitVersion(version_, &major, &minor, &build);
    reply[0] = static_cast<std::uint8_t>(major);
    reply[1] = '.';
    reply[2] = static_cast<std::uint8_t>(minor);
    reply[3] = '.';
    for (std::size_t i = 0; i < build.size() && 4 + i < reply.size(); ++i)
      reply[4 + i] = static_cast<std::uint8_t>(build[i]);
    return reply;
  }

  // Refused with kStartRefused when the size is 0 or above kMaxImageSize, when the version field
  // has no zero byte, or when the text is not a valid version.
  void Start(const Bytes& command) {
    const std::uint32_t size = Le32(command, 4);
    const auto field = command.begin() + 8;
    const auto zero = std::find(field, field + kStartVersionField, 0);
    const std::string version(field, zero);
    char major = 0, minor = 0;
    std::string build;
    if (size == 0 || size > kMaxImageSize || zero == field + kStartVersionField ||
        !SplitVersion(version, &major, &minor, &build)) {
      Queue(kStartRefused);
      return;
    }
    Bytes reply = options_.startReply;
    // options_.startReply overrides this default answer when it is not empty.
    if (reply.empty()) reply = {0x03, 0xCC, 0, 0, 0, 0, 0, 0};
    Queue(std::move(reply));
    stage_ = Stage::Receiving;
    expected_ = size;
    // Applied only by Back after a completed flash, so version_ stays until then.
    pendingVersion_ = version;
    image_.clear();
    blocks_.clear();
  }

  // With 1000 announced and 900 in, a 200-byte block makes 1100, so the image is dropped and the
  // write fails; a block that reaches exactly 1000 moves to flashing and parses the header.
  std::uint32_t TakeBlock(const Bytes& data, std::uint32_t* transferred) {
    if (image_.size() + data.size() > expected_) {
      // More than announced: the hub stalls the pipe and drops the image.
      stage_ = Stage::Idle;
      image_.clear();
      *transferred = 0;
      return usb::kErrorGenFailure;
    }
    image_.insert(image_.end(), data.begin(), data.end());
    blocks_.push_back(data.size());
    if (image_.size() == expected_) {
      hasHeader_ = common::ParseFwImageHeader(image_.data(), image_.size(), &header_);
      stage_ = Stage::Flashing;
      flashStart_ = Clock::now();
      flashSent_ = 0;
      cv_.notify_all();
    }
    return 0;
  }

  void StartReboot() {
    std::lock_guard<std::mutex> lock(hookMutex_);
    if (rebootHook_) rebootHook_();
  }

  // Fixed at construction, so reads of it need no lock.
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string version_;
  bool open_ = false;
  bool initialized_ = false;
  std::deque<Bytes> replies_;
  Stage stage_ = Stage::Idle;
  // Image size announced by the last accepted start command.
  std::uint32_t expected_ = 0;
  Bytes image_;
  std::vector<std::size_t> blocks_;
  std::string pendingVersion_;
  common::FwImageHeader header_;
  bool hasHeader_ = false;
  Clock::time_point flashStart_;
  // Index into options_.flashProgress of the next value to send.
  std::size_t flashSent_ = 0;
  // Init replies still to be sent wrong; counts down to 0.
  int badHandshakes_ = 0;
  bool noReply_ = false;
  bool noFlashProgress_ = false;
  bool stalledOut_ = false;

  std::mutex sinkMutex_;  // held while the sink runs
  FirmwareSink sink_;

  std::mutex hookMutex_;  // held while the hook runs, so that the model never goes under it
  std::function<void()> rebootHook_;
};

// The callback given to reboot_ holds its own shared_ptr to the device, so Back can run even if
// the model is gone by then.
TableHubModel::TableHubModel(SimBus& bus, std::string instanceId, Options options)
    : instanceId_(std::move(instanceId)),
      reboot_(bus),
      device_(std::make_shared<Device>(std::move(options))) {
  device_->SetRebootHook([this] {
    std::shared_ptr<Device> device = device_;
    reboot_.Start(instanceId_, device_->RebootDelay(), [device] { device->Back(); });
  });
}

TableHubModel::TableHubModel(SimBus& bus, std::string instanceId)
    : TableHubModel(bus, std::move(instanceId), Options()) {}

// The hook captures this, so it is cleared first; hookMutex_ makes a hook already running finish
// before that returns. Only then is reboot_ stopped and the sink cleared.
TableHubModel::~TableHubModel() {
  device_->SetRebootHook(nullptr);
  reboot_.Stop();
  device_->SetFirmwareSink(nullptr);
}

std::shared_ptr<sim::Endpoint> TableHubModel::BulkEndpoint() const {
  return device_;
}

void TableHubModel::SetFirmwareSink(FirmwareSink sink) {
  device_->SetFirmwareSink(std::move(sink));
}

std::string TableHubModel::Version() const {
  return device_->Version();
}

bool TableHubModel::SetVersion(const std::string& version) {
  return device_->SetVersion(version);
}

// StayAway belongs to the reboot helper; every other fault goes to the device.
void TableHubModel::SetFault(Fault fault, bool on, int count) {
  if (fault == Fault::StayAway) {
    reboot_.HoldAway(on);
  } else {
    device_->SetFault(fault, on, count);
  }
}

// Switches off every fault kind, including StayAway on the reboot helper.
void TableHubModel::ClearFaults() {
  for (Fault f : {Fault::BadHandshake, Fault::NoReply, Fault::NoFlashProgress, Fault::StayAway,
                  Fault::StalledOut})
    SetFault(f, false);
}

std::vector<std::size_t> TableHubModel::ReceivedBlocks() const {
  return device_->ReceivedBlocks();
}

bool TableHubModel::Rebooting() const {
  return reboot_.Running();
}

}  // namespace corvkest::sim

namespace corvkest::sim {

// Only interfaces of usb::kUsbDeviceClass get this model's device; others keep their endpoint.
// Call on the spec before plugging it.
void TableHubModel::AttachEndpoints(NodeSpec* subtree) {
  for (InterfaceSpec& i : subtree->interfaces) {
    if (i.interfaceClass == usb::kUsbDeviceClass) i.endpoint = device_;
  }
}

RoomPart::Handled TableHubModel::Control(const std::vector<std::string>& words,
                                         std::string* reply) {
  // Anything that does not start with fault returns NotMine, leaving it to another part.
  if (words.size() < 2 || words[0] != "fault") return Handled::NotMine;
  const std::string& kind = words[1];
  if (kind == "clear" && words.size() == 2) {
    ClearFaults();
    *reply = "table hub faults cleared";
    return Handled::Done;
  }
  if (kind == "handshake") {
    int count = 0;
    // One to three digits, so 0 to 999; "fault handshake 3" makes the next three init replies
    // wrong, and 0 switches the fault off.
    if (words.size() != 3 || words[2].empty() || words[2].size() > 3 ||
        words[2].find_first_not_of("0123456789") != std::string::npos ||
        !common::TryParseInt(words[2], &count)) {
      *reply = "usage: fault handshake N (0-999 bad init replies)";
      return Handled::Refused;
    }
    SetFault(Fault::BadHandshake, count > 0, count);
    *reply = "handshake " + words[2];
    return Handled::Done;
  }
  if (kind == "noreply" || kind == "stayaway") {
    if (words.size() != 3 || (words[2] != "on" && words[2] != "off")) {
      *reply = "usage: fault " + kind + " on|off";
      return Handled::Refused;
    }
    SetFault(kind == "noreply" ? Fault::NoReply : Fault::StayAway, words[2] == "on");
    *reply = kind + " " + words[2];
    return Handled::Done;
  }
  // Other fault kinds are not claimed here.
  return Handled::NotMine;
}

// One line naming this hub's current version.
void TableHubModel::Versions(std::vector<std::string>* lines) const {
  lines->push_back("tablehub " + Version());
}

}  // namespace corvkest::sim
