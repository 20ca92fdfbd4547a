#include "common/download/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <vector>

#include "common/download/codes.h"
#include "common/download/parse.h"

namespace corvkest::download {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens (creating when missing) the folders `parts[0..count)` below `root`, never following a
// link; returns the innermost folder, or -1.
Fd OpenFolders(int root, const std::vector<std::string>& parts, std::size_t count) {
  Fd current(::dup(root));
  for (std::size_t i = 0; i < count && current.get() >= 0; ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return Fd();
    current = Fd(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

bool IsLinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

enum class CopyResult { kOk, kReadError, kWriteError };

CopyResult CopyEntry(zip_file_t* entry, int out) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return CopyResult::kReadError;
    if (got == 0) return CopyResult::kOk;
    for (zip_int64_t done = 0; done < got;) {
      const ssize_t written =
          ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return CopyResult::kWriteError;
      done += written;
    }
  }
}

void UnpackFile(zip_t* archive, zip_uint64_t index, const std::string& name, int root,
                const std::string& folder, const LogSink& log) {
  const std::vector<std::string> parts = SplitEntryName(name);
  if (parts.empty()) return;
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) {
    log(kLogError, "Error opening zipped file " + name);
    return;
  }
  Fd parent = OpenFolders(root, parts, parts.size() - 1);
  if (parent.get() < 0) {
    log(kLogError, "Error creating directory to unzipped file " + JoinPath(folder, name));
  } else {
    const char* leaf = parts.back().c_str();
    Fd out(
        ::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() >= 0) {
      const CopyResult result = CopyEntry(entry, out.get());
      if (result != CopyResult::kOk) {
        log(kLogError,
            std::string(result == CopyResult::kReadError ? "Error reading zipped content "
                                                         : "Error writing zipped file ") +
                name);
        // A truncated image must never pass for the real one.
        out.Reset();
        ::unlinkat(parent.get(), leaf, 0);
      }
    }
  }
  zip_fclose(entry);
}

}  // namespace

int UnzipPackage(const std::string& archivePath, std::string* folderOut, const LogSink& sink) {
  if (archivePath.empty()) return kInvalidZipPath;
  const LogSink log = [&sink](int level, const std::string& text) {
    if (sink) sink(level, text);
  };
  const std::string folder = StripExtension(archivePath) + "-unzipped";

  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    log(kLogError, "Error unzip file " + archivePath + ". Error: " + std::to_string(error));
    return kUnzipFailed;
  }
  Fd root;
  if (::mkdir(folder.c_str(), 0700) == 0) {
    root = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (root.get() < 0) {
    log(kLogError, "Error creating directory to unzipped file " + folder);
    zip_discard(archive);
    return kUnzipFailed;
  }

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      continue;
    }
    const std::string name = stat.name;
    if (!IsSafeEntryName(name) || IsLinkEntry(archive, index)) continue;
    if (name.back() == '/' || name.back() == '\\') {
      const std::vector<std::string> parts = SplitEntryName(name);
      if (OpenFolders(root.get(), parts, parts.size()).get() < 0) {
        log(kLogError, "Error creating directory to unzipped file " + JoinPath(folder, name));
      }
      continue;
    }
    UnpackFile(archive, index, name, root.get(), folder, log);
  }
  zip_discard(archive);
  *folderOut = folder;
  return kOk;
}

}  // namespace corvkest::download
