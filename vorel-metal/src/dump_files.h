// Files of the tensor dumps: directory trees opened one component at a time without following
// untrusted symbolic links, and data files written to a fresh temporary name and renamed over the
// final name, so a link planted at either place is never written through.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"

namespace vorel_metal::dump_files {

// An open directory; closed with the object.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// "{system message} (os error {errno})".
std::string os_error_text(int error);

// Writes all of `bytes` to `fd`, retrying interrupted writes: 0, or the errno of the write that
// failed.
int write_all(int fd, std::span<const std::byte> bytes);

// True when `name` is one plain path component that stays inside its directory: not empty, no
// "/" and no "..".
bool is_contained_name(std::string_view name);

// Opens `path` (absolute, or relative to the working directory), creating missing directories
// with mode 0777 (before the file-creation mask) when `create` is set. A component that is a
// symbolic link is followed only when the link belongs to root or to this process's user; any
// other link fails the open.
vorel_core::Result<DirFd> open_directory_tree(std::string_view path, bool create);

// Writes `bytes` to `name` inside `dir`, replacing whatever entry had that name: the data goes to
// a new file (created exclusively, mode 0666 before the mask) that is then renamed over `name`.
// The error message is the system error text.
vorel_core::Result<void> write_file_replacing(const DirFd& dir, std::string_view name,
                                              std::span<const std::byte> bytes);

}  // namespace vorel_metal::dump_files
