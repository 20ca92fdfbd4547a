/*
 * Unpacks a zip archive with libzip into a new folder, opening every folder and output relative to
 * descriptors under the unpack root and refusing links. UnzipPackage opens the archive, creates
 * the root, then passes over the entries twice. DeclaredPastLimits checks the sizes the entries
 * declare, and the unpack loop checks the bytes they really produce, counted down in one Budget
 * that every CopyEntry call shares. Both passes use Classify, so they agree on which entries are
 * files. The first entry past a limit stops the loop, and the whole folder is then deleted.
 */
#include "common/download/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "common/download/codes.h"
#include "common/download/parse.h"

namespace corvkest::download {
namespace {

// Owns one file descriptor and closes it when destroyed or reset; -1 means empty. It is move-only,
// so each descriptor has one owner and is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The held descriptor is closed before taking over the other's, so assigning over an open Fd
  // does not leak it.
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
  // Works on a duplicate so the caller's root descriptor stays open when the returned or replaced
  // Fd closes. With count 0 the duplicate of root itself is returned.
  Fd current(::dup(root));
  for (std::size_t i = 0; i < count && current.get() >= 0; ++i) {
    const char* name = parts[i].c_str();
    // An existing folder is accepted; any other mkdirat failure ends the walk with an empty Fd.
    if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return Fd();
    // The temporary is built before the assignment closes the old descriptor, so openat still runs
    // against the open parent. O_NOFOLLOW fails when the name is a link, which stops the loop at
    // the next check.
    current = Fd(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

bool IsLinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count as "not a link", so such an entry goes on to be treated
  // by its name.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // For Unix-made entries, the upper 16 bits of the external attributes hold the file mode.
  return system == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

// What the entries still to come may write: the whole archive's allowance, and the current
// entry's.
struct Budget {
  std::uint64_t total;
  std::uint64_t entry;
};

// The most an entry of `compressed` bytes may expand to.
std::uint64_t EntryAllowance(std::uint64_t compressed, const UnpackLimits& limits) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of overflowing. A ratio of 0 gives 0 here, leaving only the ratio-free size.
  const std::uint64_t byRatio =
      limits.maxEntryRatio != 0 && compressed > most / limits.maxEntryRatio
          ? most
          : compressed * limits.maxEntryRatio;
  // Example with ratio 100 and 1 MiB ratio-free: 10,240 compressed bytes give 1,024,000, below
  // 1,048,576, so 1,048,576 is allowed. 100,000 compressed bytes give 10,000,000.
  return std::max(byRatio, limits.ratioFreeEntryBytes);
}

enum class CopyResult { kOk, kReadError, kWriteError, kPastLimit };

CopyResult CopyEntry(zip_file_t* entry, int out, Budget* budget) {
  // Reads in 64 KiB chunks.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return CopyResult::kReadError;
    if (got == 0) return CopyResult::kOk;
    const auto size = static_cast<std::uint64_t>(got);
    // Counted on what the entry really gives: its declared size may lie.
    if (size > budget->entry || size > budget->total) return CopyResult::kPastLimit;
    budget->entry -= size;
    budget->total -= size;
    for (zip_int64_t done = 0; done < got;) {
      const ssize_t written =
          ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      // A write interrupted by a signal before writing anything is retried.
      if (written < 0 && errno == EINTR) continue;
      // A zero-byte write is treated as a failure, so the loop cannot spin without progress.
      if (written <= 0) return CopyResult::kWriteError;
      done += written;
    }
  }
}

// False when the entry went past its limits; everything else is logged and skipped.
bool UnpackFile(zip_t* archive, zip_uint64_t index, const std::string& name, int root,
                const std::string& folder, const LogSink& log, Budget* budget) {
  // A name that splits into no parts has nothing to write and counts as within limits.
  const std::vector<std::string> parts = SplitEntryName(name);
  if (parts.empty()) return true;
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) {
    log(kLogError, "Error opening zipped file " + name);
    return true;
  }
  bool withinLimits = true;
  // Only the folders above the leaf are made; the last part is the file itself.
  Fd parent = OpenFolders(root, parts, parts.size() - 1);
  if (parent.get() < 0) {
    log(kLogError, "Error creating directory to unzipped file " + JoinPath(folder, name));
  } else {
    const char* leaf = parts.back().c_str();
    // O_TRUNC replaces a file of the same name left by an earlier entry. O_NOFOLLOW refuses a link
    // at the leaf. The file is created owner-only (0600).
    Fd out(
        ::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() >= 0) {
      const CopyResult result = CopyEntry(entry, out.get(), budget);
      // Read and write errors return true, so the caller goes on with the next entry. Only
      // kPastLimit makes the caller stop.
      withinLimits = result != CopyResult::kPastLimit;
      if (result == CopyResult::kReadError || result == CopyResult::kWriteError) {
        log(kLogError,
            std::string(result == CopyResult::kReadError ? "Error reading zipped content "
                                                         : "Error writing zipped file ") +
                name);
      }
      if (result != CopyResult::kOk) {
        // A truncated image must never pass for the real one.
        out.Reset();
        ::unlinkat(parent.get(), leaf, 0);
      }
    }
  }
  zip_fclose(entry);
  return withinLimits;
}

enum class EntryKind { kSkipped, kFolder, kFile };

// What an entry is, with its name and sizes in `stat`. Entries whose information cannot be read,
// whose names would leave the folder and links are skipped.
EntryKind Classify(zip_t* archive, zip_uint64_t index, zip_stat_t* stat) {
  // Clears stat first, so fields not reported stay marked invalid for the callers' checks.
  zip_stat_init(stat);
  if (zip_stat_index(archive, index, 0, stat) != 0 || (stat->valid & ZIP_STAT_NAME) == 0) {
    return EntryKind::kSkipped;
  }
  const std::string name = stat->name;
  if (!IsSafeEntryName(name) || IsLinkEntry(archive, index)) return EntryKind::kSkipped;
  // A trailing slash or backslash marks a folder entry.
  return name.back() == '/' || name.back() == '\\' ? EntryKind::kFolder : EntryKind::kFile;
}

std::uint64_t CompressedSize(const zip_stat_t& stat) {
  // An unknown compressed size counts as 0, which leaves the entry only the ratio-free allowance.
  return (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
}

// The first entry that declares more than the limits allow, or empty when none does.
std::string DeclaredPastLimits(zip_t* archive, zip_int64_t count, const UnpackLimits& limits) {
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    // Only file entries that declare a size are checked here; the rest are checked on what they
    // really produce.
    if (Classify(archive, static_cast<zip_uint64_t>(i), &stat) != EntryKind::kFile ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
      continue;
    }
    if (stat.size > EntryAllowance(CompressedSize(stat), limits) ||
        stat.size > limits.maxTotalBytes - total) {
      return stat.name;
    }
    total += stat.size;
  }
  return {};
}

}  // namespace

int UnzipPackage(const std::string& archivePath, std::string* folderOut, const LogSink& sink,
                 const UnpackLimits& limits) {
  if (archivePath.empty()) return kInvalidZipPath;
  // Wraps the sink so that an empty std::function is never called.
  const LogSink log = [&sink](int level, const std::string& text) {
    if (sink) sink(level, text);
  };
  // Example: "/tmp/pkg.zip" gives "/tmp/pkg-unzipped".
  const std::string folder = StripExtension(archivePath) + kUnzippedSuffix;

  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    log(kLogError, "Error unzip file " + archivePath + ". Error: " + std::to_string(error));
    return kUnzipFailed;
  }
  Fd root;
  // mkdir fails when the folder already exists, so the package is only ever unpacked into a new
  // folder.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    root = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (root.get() < 0) {
    log(kLogError, "Error creating directory to unzipped file " + folder);
    // zip_discard closes the read-only archive without writing anything back.
    zip_discard(archive);
    return kUnzipFailed;
  }

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // A non-empty result skips the loop entirely, so nothing is unpacked before the folder is
  // deleted.
  std::string pastLimits = DeclaredPastLimits(archive, count, limits);
  // The total allowance is shared by all entries; the per-entry allowance is set before each file.
  Budget budget{limits.maxTotalBytes, 0};
  for (zip_int64_t i = 0; i < count && pastLimits.empty(); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    const EntryKind kind = Classify(archive, index, &stat);
    if (kind == EntryKind::kSkipped) continue;
    const std::string name = stat.name;
    if (kind == EntryKind::kFolder) {
      const std::vector<std::string> parts = SplitEntryName(name);
      // The Fd is only a check and closes at once.
      if (OpenFolders(root.get(), parts, parts.size()).get() < 0) {
        log(kLogError, "Error creating directory to unzipped file " + JoinPath(folder, name));
      }
      continue;
    }
    budget.entry = EntryAllowance(CompressedSize(stat), limits);
    if (!UnpackFile(archive, index, name, root.get(), folder, log, &budget)) pastLimits = name;
  }
  zip_discard(archive);
  if (!pastLimits.empty()) {
    log(kLogError, "Error unzip file " + archivePath + ". Entry " + pastLimits +
                       " unpacks past the limits: nothing is kept");
    // The root descriptor is closed before the tree is removed.
    root.Reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return kUnzipFailed;
  }
  *folderOut = folder;
  return kOk;
}

}  // namespace corvkest::download
