#pragma once

// Small file helpers of the platform layer: folders opened without following links, whole-file
// reads with a size bound and atomic replacement of a file (temporary file + rename).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvkest::platform::internal {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a folder (absolute path, or `name` relative to `dirfd`) for use as the base of *at calls.
// The last component is never followed when it is a symbolic link. With `create`, a missing folder
// is made with `mode`. The folder must belong to us or to root and must not be writable by
// everyone.
UniqueFd OpenFolder(int dirfd, const std::string& name, bool create, unsigned mode = 0700);

// Reads the whole of `name` in `dirfd` (not following a link) into `out`. False when it cannot be
// read or is larger than `max_size` bytes.
bool ReadWholeFile(int dirfd, const std::string& name, std::size_t max_size, std::string* out);

// Replaces `name` in `dirfd` atomically with `content` (file mode `mode`): written to a temporary
// file whose name begins with '.', flushed to disk, then renamed over `name`. With `exclusive`, an
// existing `name` is left alone and the call fails with errno EEXIST.
bool WriteFileAtomically(int dirfd, const std::string& name, std::string_view content,
                         unsigned mode = 0600, bool exclusive = false);

}  // namespace corvkest::platform::internal
