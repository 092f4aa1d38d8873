/*
 * Builds, registers and checks kernel library descriptors, 64-byte records that each name a kernel
 * table held in a process-wide registry. Registration rejects bad names and duplicates, stores the
 * table under the registry mutex and writes its descriptor. Resolution checks the bytes field by
 * field, looks the table up by set name and flavour, then recomputes the checksum from that
 * table's kernel names, so a table must be registered before its descriptor can resolve. Separate
 * helpers compare a dispatch with the launch shape a kernel declares.
 */
#include "platform/metal/src/library.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace platform::metal {

namespace {

constexpr char kMagic[8] = {'Z', 'O', 'V', 'K', 'L', 'I', 'B', '\0'};
constexpr uint32_t kVersion = 1;

uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// The hash covers the terminating NUL of each name, so the names "ab", "c" and "a", "bc" give
// different byte streams. The 56 header bytes must be final before the call, since a later change
// to them would no longer match.
uint64_t checksum(const std::byte* header56, const std::vector<KernelEntry>& entries) {
  uint64_t h = fnv1a(0xcbf29ce484222325ull, header56, 56);
  for (const KernelEntry& e : entries) h = fnv1a(h, e.name, std::strlen(e.name) + 1);
  return h;
}

// Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
void put_u64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
uint32_t get_u32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get_u64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The mutex guards the deque. A table is filled in before the registering call releases it and is
// not changed here afterwards, so callers read it without locking.
struct Registry {
  std::mutex mutex;
  std::deque<KernelTable> tables;  // stable addresses
};
Registry& registry() {
  // Never destroyed: a host may leave main while a library thread still looks up kernels.
  static Registry& r = *new Registry;
  return r;
}

// Sets the error (when asked for) and returns no table.
const KernelTable* fail(Error* error, std::string message) {
  if (error) *error = Error{ErrorCode::kInvalidLibrary, std::move(message)};
  return nullptr;
}

}  // namespace

const char* flavour_name(LibraryFlavour flavour) {
  return flavour == LibraryFlavour::kFast ? "Fast" : "Deterministic";
}

const KernelEntry* KernelTable::find(std::string_view name) const {
  for (const KernelEntry& e : entries)
    if (name == e.name) return &e;
  return nullptr;
}

namespace detail {
std::vector<std::byte> make_library_descriptor(std::string_view kernel_set, LibraryFlavour flavour,
                                               const std::vector<KernelEntry>& entries) {
  std::vector<std::byte> d(kLibraryDescriptorSize, std::byte{0});
  std::memcpy(d.data(), kMagic, 8);
  put_u32(d.data() + 8, kVersion);
  put_u32(d.data() + 12, static_cast<uint32_t>(flavour));
  // The copy relies on register_kernel_table having limited the name to 31 bytes, which keeps it
  // inside [16, 48) and leaves at least one NUL from the zero fill.
  std::memcpy(d.data() + 16, kernel_set.data(), kernel_set.size());
  put_u32(d.data() + 48, static_cast<uint32_t>(entries.size()));
  // Written last because the checksum reads bytes [0, 56) of this same buffer, including the
  // reserved zeros at 52.
  put_u64(d.data() + 56, checksum(d.data(), entries));
  return d;
}
}  // namespace detail

const KernelTable& register_kernel_table(std::string kernel_set, LibraryFlavour flavour,
                                         std::vector<KernelEntry> entries) {
  // A NUL inside the name is refused because the resolver measures the stored name up to its first
  // NUL and would look up a shorter one.
  if (kernel_set.empty() || kernel_set.size() > kMaxKernelSetName || kernel_set.find('\0') != std::string::npos)
    panic("kernel set name must have 1 to 31 bytes: '" + kernel_set + "'");
  for (size_t i = 0; i < entries.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (std::strcmp(entries[i].name, entries[j].name) == 0)
        panic("kernel " + std::string(entries[i].name) + " registered twice in kernel set " + kernel_set);
  Registry& r = registry();
  // Held over both the duplicate check and the insertion, so two threads registering the same set
  // and flavour cannot both pass the check.
  std::lock_guard lock(r.mutex);
  for (const KernelTable& t : r.tables)
    if (t.kernel_set == kernel_set && t.flavour == flavour)
      panic("kernel set " + kernel_set + " (" + flavour_name(flavour) + ") registered twice");
  KernelTable& t = r.tables.emplace_back();
  t.kernel_set = std::move(kernel_set);
  t.flavour = flavour;
  t.entries = std::move(entries);
  t.descriptor = detail::make_library_descriptor(t.kernel_set, flavour, t.entries);
  return t;
}

std::vector<std::string> undeclared_kernels(const KernelTable& table) {
  std::vector<std::string> names;
  for (const KernelEntry& e : table.entries)
    if (!e.shape.declared()) names.emplace_back(e.name);
  return names;
}

namespace {
std::string size_text(uint3 s) { return std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z); }
}  // namespace

std::string launch_shape_mismatch(const LaunchShape& shape, uint3 threads, const size_t* threadgroup_memory) {
  // Widening the first factor makes the whole product 64-bit; in 32 bits, 65536x65536x1 would wrap
  // to 0.
  const uint64_t total = uint64_t{threads.x} * threads.y * threads.z;
  switch (shape.threads) {
    case LaunchShape::Threads::kUndeclared:
      return "the kernel declares no launch shape";
    case LaunchShape::Threads::kFixed:
      if (!(threads == shape.fixed))
        return "dispatched with " + size_text(threads) + " threads per threadgroup, written for " + size_text(shape.fixed);
      break;
    case LaunchShape::Threads::kMultipleOf:
      // With multiple 32 and max_total 1024, 8x8x1 (64 threads) passes while 10x5x1 (50) is
      // refused; the split over the axes does not matter.
      if (total % shape.multiple != 0 || total > shape.max_total)
        return "dispatched with " + size_text(threads) + " threads per threadgroup, written for a multiple of " +
               std::to_string(shape.multiple) + " up to " + std::to_string(shape.max_total);
      break;
  }
  for (uint32_t i = 0; i < kMaxThreadgroupMemoryBindings; ++i)
    if (threadgroup_memory[i] < shape.threadgroup_memory[i])
      return "threadgroup memory " + std::to_string(i) + " is " + std::to_string(threadgroup_memory[i]) +
             " bytes, the kernel needs " + std::to_string(shape.threadgroup_memory[i]);
  return {};
}

const KernelTable* find_kernel_table(std::string_view kernel_set, LibraryFlavour flavour) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const KernelTable& t : r.tables)
    if (t.kernel_set == kernel_set && t.flavour == flavour) return &t;
  return nullptr;
}

const KernelTable* resolve_library_descriptor(std::span<const std::byte> bytes, Error* error) {
  if (bytes.size() != kLibraryDescriptorSize)
    return fail(error, "invalid library data: " + std::to_string(bytes.size()) + " bytes, expected a " +
                           std::to_string(kLibraryDescriptorSize) + "-byte kernel library descriptor");
  const std::byte* d = bytes.data();
  if (std::memcmp(d, kMagic, 8) != 0)
    return fail(error, "invalid library data: not a kernel library descriptor (bad magic)");
  if (get_u32(d + 8) != kVersion)
    return fail(error, "invalid library data: unsupported descriptor version " + std::to_string(get_u32(d + 8)));
  const uint32_t flavour = get_u32(d + 12);
  if (flavour > 1) return fail(error, "invalid library data: unknown flavour " + std::to_string(flavour));
  const char* set = reinterpret_cast<const char*>(d + 16);
  // The field may lack a terminator, so the scan stops at 32 bytes; a full field then yields 32
  // and is refused as longer than 31.
  const size_t set_len = strnlen(set, 32);
  if (set_len == 0 || set_len > kMaxKernelSetName) return fail(error, "invalid library data: bad kernel set name");
  for (size_t i = set_len; i < 32; ++i)
    if (set[i] != '\0') return fail(error, "invalid library data: bad kernel set name padding");
  if (get_u32(d + 52) != 0) return fail(error, "invalid library data: reserved field is not zero");
  const std::string name(set, set_len);
  const KernelTable* table = find_kernel_table(name, static_cast<LibraryFlavour>(flavour));
  if (!table)
    return fail(error, "invalid library data: kernel set '" + name + "' (" +
                           flavour_name(static_cast<LibraryFlavour>(flavour)) + ") is not built into this program");
  // The checksum is recomputed from the received header and the registered names, so a descriptor
  // made for a table with renamed or reordered kernels fails even when the count agrees.
  if (get_u32(d + 48) != table->entries.size() || get_u64(d + 56) != checksum(d, table->entries))
    return fail(error, "invalid library data: checksum mismatch for kernel set '" + name + "'");
  return table;
}

}  // namespace platform::metal
