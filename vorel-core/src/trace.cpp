/*
 * Captures selected tensors into a directory as JSON lines, with optional raw blob files beside
 * them. from_settings creates the directory, writes a first manifest and opens the records file.
 * record then filters by pulse and phase, checksums each tensor, chooses how its bytes are kept
 * and hands one line to write_records, which buffers it. finalize flushes that buffer and rewrites
 * the manifest with the count and end time; the destructor calls it as a last resort. Files are
 * opened relative to held directory descriptors, so paths serve mainly for error messages.
 */
#include "vorel-core/src/trace.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorel-core/src/utf8.h"

namespace vorel_core::trace {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Serves both as the capacity of the record buffer and as the line length from which a line
// bypasses it.
constexpr size_t kBufferSize = 8192;

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
uint64_t now_unix_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Reads errno at the time of the call, so nothing that may change errno should run between the
// failure and this.
std::string os_error(std::string_view context) { return fmt::format("{}: {}", context, std::strerror(errno)); }

// The 32 digest bytes become 64 lowercase hex digits.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  constexpr size_t kChunk = 3 * 4096;  // whole groups of three, so only the last chunk pads
  // EVP_EncodeBlock adds a terminating NUL that its return value leaves out, hence the extra byte.
  // A full chunk turns 12288 bytes into 16384 characters.
  unsigned char buf[kChunk / 3 * 4 + 1];
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - pos);
    const int written = EVP_EncodeBlock(buf, bytes.data() + pos, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(written));
  }
  return out;
}

// Writes all of `data` to `fd`; returns the number of bytes written before an error.
size_t write_all(int fd, std::string_view data, bool& ok) {
  size_t done = 0;
  ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may accept only part of the data; the loop goes on with the rest.
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes `data` to the file `name` of the directory handle `dir`, replacing it.
Result<void> write_file(int dir, const std::string& name, std::string_view data, std::string_view context) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(context));
  bool ok = true;
  write_all(fd, data, ok);
  // close may overwrite errno, so the code of a failed write is kept and put back before the
  // message is built.
  const int saved = errno;
  // Some file systems report a failed write only on close. An earlier write error takes
  // precedence, as it is the cause.
  if (::close(fd) != 0 && ok) return fail(os_error(context));
  errno = saved;
  if (!ok) return fail(os_error(context));
  return {};
}

// A directory handle, closed on scope exit unless released.
struct DirFd {
  int fd = -1;
  DirFd() = default;
  explicit DirFd(int f) : fd(f) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  // Swaps instead of closing: the old handle ends up in `other` and is closed when that goes out
  // of scope. In the directory walk this closes each parent at the end of its loop pass.
  DirFd& operator=(DirFd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// O_DIRECTORY makes the open fail on anything that is not a directory.
int open_dir_at(int parent, const char* name, int extra_flags = 0) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
}

// Walks the absolute path `dir` (no ".." components) from the root one directory handle at a
// time, creating missing parents, then creates the last component exclusively and returns a
// handle to it: every later file is created through that handle, so the checked directory and
// the written one are the same whatever links the path holds.
Result<int> create_dir_exclusive(const fs::path& dir, const fs::path& shown) {
  const auto create_error = [&] { return fail(os_error(fmt::format("create trace dir {}", shown.string()))); };
  std::vector<std::string> names;
  for (const fs::path& part : dir.relative_path())
    if (!part.empty() && part != ".") names.push_back(part.string());
  DirFd at(open_dir_at(AT_FDCWD, "/"));
  if (at.fd < 0) return create_error();
  // No names are left when the path is the root itself, which always exists.
  if (names.empty()) return fail(fmt::format("ZOV_TRACE_OUT must not pre-exist (would clobber): {}", shown.string()));
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // An existing parent is fine; only the last component has to be new. If the name exists but is
    // not a directory, the open below fails.
    if (::mkdirat(at.fd, names[i].c_str(), 0777) != 0 && errno != EEXIST) return create_error();
    DirFd next(open_dir_at(at.fd, names[i].c_str()));
    if (next.fd < 0) return create_error();
    at = std::move(next);
  }
  // mkdirat checks and creates in one step, so two runs given the same path cannot both succeed.
  // It also reports EEXIST when the name is a symbolic link, even a dangling one.
  if (::mkdirat(at.fd, names.back().c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(fmt::format("ZOV_TRACE_OUT must not pre-exist (would clobber): {}", shown.string()));
    return create_error();
  }
  // O_NOFOLLOW refuses a link put in place of the new directory between the two calls. The caller
  // owns the returned descriptor.
  const int created = open_dir_at(at.fd, names.back().c_str(), O_NOFOLLOW);
  if (created < 0) return create_error();
  return created;
}

// An absent value is written as null, so the key is present in every object.
template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the file.
ordered_json to_json(const TraceManifest& m) {
  ordered_json j;
  j["schema_version"] = m.schema_version;
  j["run_id"] = m.run_id;
  j["config_hash"] = m.config_hash;
  j["model_weight_id"] = m.model_weight_id;
  j["dataset"] = optional_json(m.dataset);
  j["utterance_id"] = optional_json(m.utterance_id);
  j["pulse_filter"] = m.pulse_filter;
  j["phase_filter"] = optional_json(m.phase_filter);
  j["inline_max_elems"] = m.inline_max_elems;
  j["dump_large"] = m.dump_large;
  j["record_count"] = m.record_count;
  j["started_at_unix_ns"] = m.started_at_unix_ns;
  j["finished_at_unix_ns"] = optional_json(m.finished_at_unix_ns);
  return j;
}

// The payload kind is the key of a one-entry object, as in {"Inline": {"base64": "..."}}; the kind
// without data is the bare string "ChecksumOnly".
ordered_json to_json(const TraceTensorPayload& p) {
  if (const auto* in = std::get_if<Inline>(&p)) return {{"Inline", {{"base64", in->base64}}}};
  if (const auto* side = std::get_if<Sidecar>(&p)) return {{"Sidecar", {{"blob_path", side->blob_path}}}};
  return "ChecksumOnly";
}

// `context_json` is stored as an escaped string and is not parsed, so malformed JSON in it cannot
// break the line.
ordered_json to_json(const TraceRecord& r) {
  ordered_json tensors = ordered_json::array();
  for (const auto& t : r.tensors) {
    ordered_json j;
    j["role"] = name(t.role);
    j["name"] = t.name;
    j["shape"] = t.shape;
    j["dtype"] = name(t.dtype);
    j["quant_format"] = optional_json(t.quant_format);
    j["xxhash64"] = t.xxhash64;
    j["element_count"] = t.element_count;
    j["byte_count"] = t.byte_count;
    j["payload"] = to_json(t.payload);
    tensors.push_back(std::move(j));
  }
  ordered_json j;
  j["record_id"] = r.record_id;
  j["pulse_idx"] = r.pulse_idx;
  j["phase"] = r.phase;
  j["op"] = r.op;
  j["tensors"] = std::move(tensors);
  j["context_json"] = optional_json(r.context_json);
  return j;
}

// Compact JSON; text that is not UTF-8 is an error.
Result<std::string> serialize(const ordered_json& j) {
  try {
    // Indent -1 gives a single line, and line breaks inside strings are escaped, so a record
    // cannot spread over two lines of records.jsonl. The strict handler throws on invalid UTF-8,
    // which the catch turns into a failed Result.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    return fail(e.what());
  }
}

// Every character other than ASCII letters, digits, "_", "-" and "." becomes one "_".
std::string sanitize_blob_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte suggests the length, so a whole multi-byte character becomes one "_": "a/é"
    // gives "a__". If those bytes are cut short or invalid, only one byte is consumed and the next
    // is examined afresh.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > name.size() || !is_valid_utf8(name.substr(i, len))) len = 1;
    out.push_back('_');
    i += len;
  }
  return out;
}

Result<std::string> write_manifest(int dir_fd, const fs::path& dir, const TraceManifest& m) {
  const std::string text = ZOV_TRY_CTX("serialize trace manifest", serialize(to_json(m)));
  // Written at creation and again by finalize, the second time replacing the first. `dir` only
  // appears in the error message; the file is reached through `dir_fd`.
  ZOV_TRY(write_file(dir_fd, "manifest.json", text, fmt::format("write {}", (dir / "manifest.json").string())));
  return text;
}

}  // namespace

// These strings are written to records.jsonl, so renaming one changes the file format for its
// readers.
std::string_view name(TraceDtype dtype) {
  switch (dtype) {
    case TraceDtype::F32: return "F32";
    case TraceDtype::F16: return "F16";
    case TraceDtype::BF16: return "BF16";
    case TraceDtype::I8: return "I8";
    case TraceDtype::I16: return "I16";
    case TraceDtype::I32: return "I32";
    case TraceDtype::I64: return "I64";
    case TraceDtype::U8: return "U8";
    case TraceDtype::U16: return "U16";
    case TraceDtype::U32: return "U32";
    case TraceDtype::U64: return "U64";
    case TraceDtype::QuantPacked: return "QuantPacked";
  }
  return "?";
}

std::string_view name(TensorRole role) {
  switch (role) {
    case TensorRole::Input: return "Input";
    case TensorRole::Output: return "Output";
    case TensorRole::Intermediate: return "Intermediate";
  }
  return "?";
}

std::optional<size_t> element_size(TraceDtype dtype) {
  switch (dtype) {
    case TraceDtype::I8:
    case TraceDtype::U8: return 1;
    case TraceDtype::F16:
    case TraceDtype::BF16:
    case TraceDtype::I16:
    case TraceDtype::U16: return 2;
    case TraceDtype::F32:
    case TraceDtype::I32:
    case TraceDtype::U32: return 4;
    case TraceDtype::I64:
    case TraceDtype::U64: return 8;
    // Packed data has no fixed size per element, so record sets its element count to 0 and skips
    // the shape check.
    case TraceDtype::QuantPacked: return std::nullopt;
  }
  return std::nullopt;
}

// Callable only on an rvalue: the builder is moved through, so the tensor bytes are not copied.
TraceTensorBuilder TraceTensorBuilder::with_shape(std::vector<uint64_t> new_shape) && {
  shape = std::move(new_shape);
  return std::move(*this);
}

namespace {

// The shortest digits that read back to `value`, written out without an exponent ("8", "0.5", "0.0000001").
std::string shortest_plain_decimal(float value) {
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that round-trip, for example "1.25e+01"
  // for 12.5.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return "nan";
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // inf, nan
  std::string sign, digits;
  // Drops the point and sets the sign aside: "-1.25e+01" leaves sign "-" and digits "125".
  for (char c : text.substr(0, e)) {
    if (c == '-') sign = "-";
    else if (c != '.') digits += c;
  }
  // digits d0 d1 ... dn stand for d0.d1...dn x 10^exp
  const long exp = std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10);
  // For 12.5 the exponent is 1, so two digits stand before the point.
  const long point = exp + 1;  // digits before the decimal point
  std::string out;
  // Below 1, zeros fill the gap after the point: 0.05 is "5e-02", so point is -1 and one zero goes
  // before the 5.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // Whole numbers are padded on the right and get no point: 200 is "2e+02", point is 3, and two
    // zeros follow the 2.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "125" with point 2 gives "12.5".
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

}  // namespace

// Hashes are only comparable while this text stays identical, so the order, the key names and the
// number format are all part of the contract.
std::string config_hash_input(std::string_view language, float windows, uint64_t scheduler_pulse_ms,
                              uint64_t revisable_tail, uint64_t append, uint64_t rewind) {
  return fmt::format(
      "lang={}|decoder_audio_context_encoder_windows={}|scheduler_pulse_ms={}|revisable_tail={}|append={}|rewind={}",
      language, shortest_plain_decimal(windows), scheduler_pulse_ms, revisable_tail, append, rewind);
}

Result<std::unique_ptr<TraceSink>> TraceSink::from_settings(const TraceSettings& settings,
                                                            std::string_view model_weight_id,
                                                            std::string_view hash_input,
                                                            std::optional<std::string> dataset,
                                                            std::optional<std::string> utterance_id) {
  // Tracing is off: a null sink is a success, so callers must test the pointer before using it.
  if (!settings.trace_out) return std::unique_ptr<TraceSink>();
  if (!settings.trace_pulse) return fail("ZOV_TRACE_PULSE is required when ZOV_TRACE_OUT is set");
  const fs::path& out = *settings.trace_out;
  // Created before any descriptor is opened, so an early return below lets the destructor close
  // whatever is open by then. Directories and files already created stay on disk.
  std::unique_ptr<TraceSink> sink(new TraceSink());
  // An empty run id counts as unset and is replaced by one built from the current time.
  const std::string run_id = settings.trace_run_id && !settings.trace_run_id->empty()
                                 ? *settings.trace_run_id
                                 : fmt::format("trace-{}", now_unix_ns());
  if (!out.is_absolute()) return fail(fmt::format("ZOV_TRACE_OUT must be an absolute path (got {})", out.string()));

  // ".." is refused rather than resolved: lexically it would name another directory than the
  // kernel reaches through a link.
  for (const fs::path& part : out)
    if (part == "..") return fail(fmt::format("ZOV_TRACE_OUT must not contain '..' components (got {})", out.string()));

  fs::path dir = out.lexically_normal();
  // Normalising "/a/./b/" gives "/a/b/", whose last component is empty; taking the parent removes
  // the trailing slash and leaves "/a/b".
  if (dir.has_parent_path() && !dir.has_filename()) dir = dir.parent_path();
  sink->dir_fd_ = ZOV_TRY(create_dir_exclusive(dir, out));
  sink->dir_ = out;
  // The parent was created a moment ago, so an existing "blobs" entry is unexpected and treated as
  // an error.
  if (::mkdirat(sink->dir_fd_, "blobs", 0777) != 0 ||
      (sink->blobs_fd_ = open_dir_at(sink->dir_fd_, "blobs", O_NOFOLLOW)) < 0) {
    return fail(os_error(fmt::format("create trace blobs dir under {}", out.string())));
  }

  TraceManifest& m = sink->manifest_;
  m.run_id = run_id;
  m.started_at_unix_ns = now_unix_ns();
  m.config_hash = sha256_hex(hash_input);
  m.model_weight_id = std::string(model_weight_id);
  m.dataset = std::move(dataset);
  m.utterance_id = std::move(utterance_id);
  m.pulse_filter = *settings.trace_pulse;
  // An empty phase means no phase filter, the same as an absent one.
  if (settings.trace_phase && !settings.trace_phase->empty()) m.phase_filter = settings.trace_phase;
  m.inline_max_elems = settings.trace_inline_max_elems.value_or(4096);
  m.dump_large = settings.trace_dump_large;
  // Written before any record, so an interrupted run still has a manifest, recognisable by its
  // null finish time and a record count of 0.
  ZOV_TRY(write_manifest(sink->dir_fd_, out, m));

  const fs::path records = out / "records.jsonl";
  // O_APPEND puts each write at the current end of the file. write_records relies on this: after
  // it cuts off a failed line, the next write lands at the new end and leaves no gap.
  sink->records_fd_ = ::openat(sink->dir_fd_, "records.jsonl", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (sink->records_fd_ < 0) return fail(os_error(fmt::format("open {}", records.string())));
  sink->buffer_.reserve(kBufferSize);
  return sink;
}

TraceSink::~TraceSink() {
  // The records file is opened last, so a sink whose creation failed skips finalize and only
  // closes its directories.
  if (records_fd_ >= 0) {
    (void)finalize();
    ::close(records_fd_);
  }
  if (blobs_fd_ >= 0) ::close(blobs_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool TraceSink::would_record(uint64_t pulse_idx, std::string_view phase) const {
  if (pulse_idx != manifest_.pulse_filter) return false;
  if (!manifest_.phase_filter) return true;
  const std::string& f = *manifest_.phase_filter;
  // A filter matches its own phase and the dotted phases under it: "enc" accepts "enc" and
  // "enc.layer0" but not "encoder".
  return phase == f || (phase.size() > f.size() && phase.substr(0, f.size()) == f && phase[f.size()] == '.');
}

Result<void> TraceSink::flush_buffer() {
  bool ok = true;
  const size_t done = write_all(records_fd_, buffer_, ok);
  // Bytes that did reach the file are dropped even after an error, so a retry continues where
  // writing stopped and duplicates nothing.
  buffer_.erase(0, done);
  if (!ok) return fail(os_error("write"));
  return {};
}

// Buffered like a writer with an 8192-byte buffer. A line is taken whole or not at all: if the
// buffered bytes cannot be written the line is not taken; a long line written directly that
// fails part-way is cut off the file again, so a failed record leaves nothing behind.
Result<void> TraceSink::write_records(std::string_view data) {
  // With 8000 bytes buffered, a line of 300 would pass 8192, so the buffer is written first.
  if (buffer_.size() + data.size() > kBufferSize && !buffer_.empty()) ZOV_TRY(flush_buffer());
  // A line this long always takes the flush above when anything is buffered, so the buffer is
  // empty here and writing directly keeps the lines in order.
  if (data.size() >= kBufferSize) {
    // The size before the write is the point to cut back to if the line fails part-way.
    struct stat before {};
    if (::fstat(records_fd_, &before) != 0) return fail(os_error("write"));
    bool ok = true;
    const size_t done = write_all(records_fd_, data, ok);
    if (!ok) {
      const int saved = errno;
      if (done > 0) (void)!::ftruncate(records_fd_, before.st_size);
      errno = saved;
      return fail(os_error("write"));
    }
    return {};
  }
  buffer_.append(data);
  return {};
}

Result<void> TraceSink::record(uint64_t pulse_idx, std::string_view phase, std::string_view op,
                               std::vector<TraceTensorBuilder> tensors, std::optional<std::string> context_json) {
  // Filtered calls return before an id is taken, so they leave no gaps in the numbering.
  if (!would_record(pulse_idx, phase)) return {};
  const uint64_t id = next_record_id_.fetch_add(1, std::memory_order_acq_rel);

  TraceRecord rec;
  rec.record_id = id;
  rec.pulse_idx = pulse_idx;
  rec.phase = std::string(phase);
  rec.op = std::string(op);
  rec.context_json = std::move(context_json);
  std::set<std::string> blob_paths;
  for (size_t index = 0; index < tensors.size(); ++index) {
    TraceTensorBuilder& t = tensors[index];
    TensorRef ref;
    ref.role = t.role;
    ref.name = t.name;
    ref.dtype = t.dtype;
    ref.quant_format = t.quant_format;
    ref.xxhash64 = XXH64(t.bytes.data(), t.bytes.size(), 0);
    ref.byte_count = t.bytes.size();
    const auto size = element_size(t.dtype);
    // 24 bytes of F32 make 24 / 4 = 6 elements.
    ref.element_count = size ? ref.byte_count / *size : 0;
    // Without a given shape the tensor is described as one-dimensional; with no elements counted
    // the shape stays empty.
    if (t.shape) {
      ref.shape = *t.shape;
    } else if (ref.element_count != 0) {
      ref.shape = {ref.element_count};
    }
    // A given shape must account for exactly the elements the bytes hold. An empty shape is not
    // checked, nor is a dtype without an element size.
    if (size && !ref.shape.empty()) {
      uint64_t product = 1;
      bool overflow = false;
      for (const uint64_t d : ref.shape) overflow |= __builtin_mul_overflow(product, d, &product);
      // Without this test a wrapped product could pass: 4294967296 x 4294967296 wraps to 0 and
      // would match a tensor with no bytes.
      if (overflow) {
        return fail(fmt::format("trace tensor `{}` shape [{}] overflows the element count", t.name,
                                fmt::join(ref.shape, ", ")));
      }
      if (product != ref.element_count) {
        return fail(fmt::format("trace tensor `{}` shape [{}] implies {} elements but bytes encode {}", t.name,
                                fmt::join(ref.shape, ", "), product, ref.element_count));
      }
    }
    // The limit is inclusive: with the default of 4096, a tensor of 4096 elements is still stored
    // in the line.
    if (ref.element_count <= manifest_.inline_max_elems) {
      ref.payload = Inline{base64(t.bytes)};
    } else if (manifest_.dump_large) {
      // Two tensors of a record whose names sanitize alike get distinct files.
      const std::string base = fmt::format("blobs/{:012}.{}", id, sanitize_blob_name(t.name));
      std::string rel = base + ".bin";
      // In record 7, "a/b" and "a:b" both become "a_b". The first gets
      // "blobs/000000000007.a_b.bin", the second, at index 1, "blobs/000000000007.a_b.1.bin". The
      // loop continues because a tensor really named "a_b.1" may already hold that name.
      for (size_t k = index; blob_paths.count(rel); ++k) rel = fmt::format("{}.{}.bin", base, k);
      blob_paths.insert(rel);
      const fs::path file = dir_ / rel;
      const std::string_view bytes(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
      // blobs_fd_ already stands for the "blobs" directory, so only the file name is passed.
      // Sanitising removed any slash from the tensor name, so it cannot add a directory level.
      ZOV_TRY(write_file(blobs_fd_, fs::path(rel).filename().string(), bytes,
                         fmt::format("write trace blob {}", file.string())));
      ref.payload = Sidecar{rel};
    } else {
      ref.payload = ChecksumOnly{};
    }
    rec.tensors.push_back(std::move(ref));
  }
  // Reached only after all blobs of the record are written, so a line never names a blob whose
  // write failed. A failure from here on can leave blobs that no line mentions.
  std::string line = ZOV_TRY_CTX("serialize trace record", serialize(to_json(rec)));
  line.push_back('\n');
  ZOV_TRY_CTX("write trace record", write_records(line));
  return {};
}

Result<void> TraceSink::finalize() {
  if (finalized_) return {};
  // Records go out before the manifest, so a manifest with a finish time implies that the buffered
  // lines were written first.
  if (!buffer_.empty()) ZOV_TRY_CTX("flush trace records.jsonl", flush_buffer());
  // Works on a copy, so after a failure `manifest_` is unchanged and the next call takes a fresh
  // count and end time.
  TraceManifest m = manifest_;
  // This is the number of ids handed out, which includes records that failed after taking one.
  m.record_count = next_record_id_.load(std::memory_order_acquire);
  m.finished_at_unix_ns = now_unix_ns();
  ZOV_TRY(write_manifest(dir_fd_, dir_, m));
  finalized_ = true;
  return {};
}

}  // namespace vorel_core::trace
