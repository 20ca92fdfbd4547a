/*
 * File helpers built on descriptor-relative calls: OpenFolder returns a checked folder descriptor,
 * which ReadWholeFile and WriteFileAtomically take as `dirfd`, and UniqueFd owns each descriptor
 * and closes it on reset or destruction.
 */
#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace corvkest::platform::internal {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenFolder(int dirfd, const std::string& name, bool create, unsigned mode) {
  // EEXIST is accepted so an existing folder is opened too; the owner and mode checks below run on
  // the opened descriptor, so they judge the folder actually opened.
  if (create && mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0) ||
      (st.st_mode & S_IWOTH)) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

bool ReadWholeFile(int dirfd, const std::string& name, std::size_t max_size, std::string* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then rejects.
  UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > max_size) {
      errno = EFBIG;
      return false;
    }
  }
  *out = std::move(data);
  return true;
}

bool WriteFileAtomically(int dirfd, const std::string& name, std::string_view content,
                         unsigned mode, bool exclusive) {
  static std::atomic<unsigned long long> counter{0};
  UniqueFd fd;
  std::string temp;
  // Only EEXIST retries, up to 16 names; the pid, a process-wide counter and the clock make
  // clashes between threads and processes unlikely.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    temp = ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           std::to_string(static_cast<unsigned long long>(now));
    fd.Reset(
        openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return false;
  }
  if (!fd.valid()) return false;
  bool ok = fchmod(fd.get(), mode) == 0;  // exactly `mode`, whatever the umask
  std::size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd.get()) == 0;
  fd.Reset();
  if (ok) {
    if (exclusive) {
      // link() fails when the name exists, so an existing entry is never replaced.
      ok = linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) == 0;
    } else {
      ok = renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0;
      if (ok) return true;
    }
  }
  // Reached on every failure after the temporary file exists and on exclusive success: the
  // temporary name is removed while the failing step's errno is kept.
  const int saved = errno;
  unlinkat(dirfd, temp.c_str(), 0);
  errno = saved;
  return ok;
}

}  // namespace corvkest::platform::internal
