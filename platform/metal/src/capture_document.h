// The device's own capture destination: a capture document. While a capture into a GPU trace
// document runs, every command buffer committed to the capture object is described (queue,
// label, passes with their labels, dispatches with function, grid, threadgroup size, threadgroup
// memory and bindings; copies, fills, event signals and waits); stopping the capture writes that
// description as one JSON document to the output path:
//
//   {"format":"zov-capture","version":1,"destination":"gpuTraceDocument","capture_object":{...},
//    "command_buffers":[{"queue":"...","label":"...","passes":[{"kind":"compute","label":"...",
//      "commands":[{"kind":"dispatch","function":"...","grid":[x,y,z],"threadgroup":[x,y,z],
//                   "threadgroup_memory":[...],"bindings":[{"index":0,"buffer":"...",
//                   "length":N,"offset":N}]}]}]}]}
//
// The developer-tools destination has no counterpart here and is reported unsupported.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/metal/src/capture.h"

namespace platform::metal {

class CaptureDocumentBackend : public CaptureBackend {
 public:
  bool supports_destination(CaptureDestination destination) const override;
  // Creates the output file (it must not exist yet; its directory must exist).
  bool start(const CaptureDescriptor& descriptor, Error* error) override;
  void record(const CapturedCommandBuffer& command_buffer) override;
  // Writes the document; a write failure is reported on stderr.
  void stop() override;

 private:
  std::mutex mutex_;
  std::string path_;
  nlohmann::ordered_json document_;
};

// The JSON form of one captured command buffer.
nlohmann::ordered_json capture_document_entry(const CapturedCommandBuffer& command_buffer);

}  // namespace platform::metal
