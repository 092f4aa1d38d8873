/*
 * Builds a JSON document in memory while a capture runs and writes it out in one go at the end.
 * start claims the output path and sets up an empty document, record appends one entry per command
 * buffer, and stop serialises the document and resets the state. The mutex guards the path and the
 * document; building an entry and writing the file happen outside it.
 */
#include "platform/metal/src/capture_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/metal/src/device.h"

namespace platform::metal {

namespace {

const char* pass_kind(CapturedPass::Kind kind) {
  switch (kind) {
    case CapturedPass::Kind::kCompute: return "compute";
    case CapturedPass::Kind::kBlit: return "blit";
    case CapturedPass::Kind::kEvent: return "event";
  }
  return "?";
}

// Writes only the keys that apply to the command's kind; ordered_json keeps them in the order they
// are assigned here.
nlohmann::ordered_json command_entry(const CapturedCommand& c) {
  using Kind = CapturedCommand::Kind;
  nlohmann::ordered_json j;
  switch (c.kind) {
    case Kind::kDispatch: {
      j["kind"] = "dispatch";
      j["function"] = c.function;
      j["grid"] = {c.grid[0], c.grid[1], c.grid[2]};
      j["threadgroup"] = {c.threadgroup[0], c.threadgroup[1], c.threadgroup[2]};
      j["threadgroup_memory"] = c.threadgroup_memory;
      // The reference points into j, whose members sit in a vector; adding another key to j while
      // it is in use could move them, so the bindings come last.
      auto& bindings = j["bindings"] = nlohmann::ordered_json::array();
      for (const CapturedBinding& b : c.bindings) {
        nlohmann::ordered_json e;
        e["index"] = b.index;
        if (b.is_bytes) {
          // Inline data is listed by its size alone; the contents are not recorded.
          e["bytes"] = b.buffer_length;
        } else {
          e["buffer"] = b.buffer_label;
          e["length"] = b.buffer_length;
          e["offset"] = b.offset;
        }
        bindings.push_back(std::move(e));
      }
      break;
    }
    case Kind::kCopy:
      j["kind"] = "copy";
      j["source"] = c.source_label;
      j["source_offset"] = c.source_offset;
      j["destination"] = c.destination_label;
      j["destination_offset"] = c.destination_offset;
      j["size"] = c.size;
      break;
    case Kind::kFill:
      j["kind"] = "fill";
      j["destination"] = c.destination_label;
      j["destination_offset"] = c.destination_offset;
      j["size"] = c.size;
      j["value"] = c.value;
      break;
    case Kind::kSignalEvent:
    case Kind::kWaitEvent:
      j["kind"] = c.kind == Kind::kSignalEvent ? "signal_event" : "wait_event";
      j["event"] = c.event_label;
      j["value"] = c.value;
      break;
  }
  return j;
}

}  // namespace

nlohmann::ordered_json capture_document_entry(const CapturedCommandBuffer& command_buffer) {
  nlohmann::ordered_json j;
  j["queue"] = command_buffer.queue_label;
  j["label"] = command_buffer.label;
  // Added last for the same reason as the bindings above: a later key could invalidate the
  // reference.
  auto& passes = j["passes"] = nlohmann::ordered_json::array();
  for (const CapturedPass& p : command_buffer.passes) {
    nlohmann::ordered_json pass;
    pass["kind"] = pass_kind(p.kind);
    pass["label"] = p.label;
    auto& commands = pass["commands"] = nlohmann::ordered_json::array();
    for (const CapturedCommand& c : p.commands) commands.push_back(command_entry(c));
    passes.push_back(std::move(pass));
  }
  return j;
}

bool CaptureDocumentBackend::supports_destination(CaptureDestination destination) const {
  return destination == CaptureDestination::kGpuTraceDocument;
}

bool CaptureDocumentBackend::start(const CaptureDescriptor& descriptor, Error* error) {
  auto refuse = [&](std::string message) {
    if (error) *error = Error{ErrorCode::kInvalidArgument, std::move(message)};
    return false;
  };
  if (descriptor.destination != CaptureDestination::kGpuTraceDocument)
    return refuse("capture destination is not a GPU trace document");
  if (descriptor.output_path.empty()) return refuse("a GPU trace document capture needs an output path");
  // O_EXCL makes the open fail when the path already exists, so an earlier document is not
  // overwritten. A path that cannot be created is also reported here instead of after the capture
  // has run.
  const int fd = ::open(descriptor.output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return refuse("cannot create " + descriptor.output_path + ": " + std::strerror(errno));
  ::close(fd);

  // Stays null when neither a queue nor a device is given, and is then stored as an empty object
  // below.
  nlohmann::ordered_json object;
  if (descriptor.command_queue) {
    object["queue"] = descriptor.command_queue->label();
  } else if (descriptor.device) {
    object["device"] = descriptor.device->name();
  }
  std::lock_guard lock(mutex_);
  path_ = descriptor.output_path;
  document_ = nlohmann::ordered_json::object();
  document_["format"] = "zov-capture";
  document_["version"] = 1;
  document_["destination"] = capture_destination_name(descriptor.destination);
  document_["capture_object"] = object.is_null() ? nlohmann::ordered_json::object() : object;
  document_["command_buffers"] = nlohmann::ordered_json::array();
  return true;
}

void CaptureDocumentBackend::record(const CapturedCommandBuffer& command_buffer) {
  // Built before taking the lock, which is then held only for the append.
  nlohmann::ordered_json entry = capture_document_entry(command_buffer);
  std::lock_guard lock(mutex_);
  document_["command_buffers"].push_back(std::move(entry));
}

void CaptureDocumentBackend::stop() {
  std::string text;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    text = document_.dump();
    path = std::move(path_);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    path_.clear();
    document_ = nlohmann::ordered_json();
  }
  // Reopens the file that start created, hence truncation instead of exclusive creation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << '\n';
  out.flush();
  // The flush above pushes out the buffered bytes, so this check also catches errors such as a
  // full disk.
  if (!out) std::fprintf(stderr, "platform::metal: writing capture document %s failed\n", path.c_str());
}

}  // namespace platform::metal
