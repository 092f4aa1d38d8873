/*
 * Wraps POSIX file calls so that a dump lands in the directory that was actually walked.
 * open_directory_tree opens each path component relative to the descriptor before it and returns
 * the last one as a DirFd; write_file_replacing then creates and renames relative to that
 * descriptor, not to a path string. System failures come back as text built from errno.
 */
#include "vorel-metal/src/dump_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorel_metal::dump_files {

using vorel_core::fail;
using vorel_core::Result;

// Closes the descriptor held so far, then leaves -1 in the source so that one descriptor is not
// closed twice.
DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

int write_all(int fd, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked, so the next one resumes after the part already
    // taken.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The ".." test matches anywhere, so "a..b" is refused too. A NUL is refused because C calls would
// cut the name there.
bool is_contained_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<DirFd> open_directory_tree(std::string_view path, bool create) {
  if (path.empty()) return fail("empty directory path");
  const bool absolute = path.front() == '/';
  DirFd dir(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string component(path.substr(pos, end - pos));
    pos = end + 1;
    // Empty parts come from leading or doubled slashes: "/tmp//x" gives "tmp" and "x".
    if (component.empty() || component == ".") continue;
    if (component.find('\0') != std::string::npos) return fail("directory path holds a NUL byte");
    // An entry that already exists is accepted here; O_DIRECTORY in the open below rejects it if
    // it is not a directory.
    if (create && ::mkdirat(dir.get(), component.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(os_error_text(errno));
    struct stat st {};
    if (::fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return fail(fmt::format("refusing symbolic link {} owned by uid {}", component, st.st_uid));
    } else {
      flags |= O_NOFOLLOW;  // the entry may have been swapped for a link since the check
    }
    DirFd next(::openat(dir.get(), component.c_str(), flags));
    if (next.get() < 0) return fail(os_error_text(errno));
    // The move closes the parent, so the walk keeps one directory open between steps.
    dir = std::move(next);
  }
  return dir;
}

Result<void> write_file_replacing(const DirFd& dir, std::string_view name, std::span<const std::byte> bytes) {
  static std::atomic<std::uint64_t> temp_counter{0};
  const std::string final_name(name);
  // Process id and counter keep concurrent writers apart; with O_EXCL a leftover of the same name
  // fails the open instead of being reused.
  const std::string temp_name =
      fmt::format(".{}.tmp.{}.{}", final_name, ::getpid(), temp_counter.fetch_add(1, std::memory_order_relaxed));
  const int fd = ::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  // Takes the errno by value, so the cleanup calls cannot change the error that is reported.
  auto abandon = [&](int error) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return fail(os_error_text(error));
  };
  if (const int error = write_all(fd, bytes); error != 0) {
    ::close(fd);
    return abandon(error);
  }
  // close can report a delayed write error, so it is checked before the rename puts the data under
  // its final name.
  if (::close(fd) != 0) return abandon(errno);
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace vorel_metal::dump_files
