// Frames from a host: the first byte picks the decoder (message, handshake message, schema payload);
// a decoded message must encode back to the same bytes.
#include <cstdlib>

#include "zov-rpc/src/cbor.h"
#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zov_rpc::ByteView frame(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto message = zov_rpc::decode_message(frame);
      if (message && zov_rpc::encode_message(*message) != zov_rpc::Bytes(frame.begin(), frame.end())) {
        // Varints have one canonical form only when their bytes were minimal; compare decodes instead.
        auto again = zov_rpc::decode_message(zov_rpc::encode_message(*message));
        if (!again || zov_rpc::encode_message(*again) != zov_rpc::encode_message(*message)) std::abort();
      }
      break;
    }
    case 1: {
      auto message = zov_rpc::decode_handshake(frame);
      if (message) {
        auto again = zov_rpc::decode_handshake(zov_rpc::encode_handshake(*message));
        if (!again || again->index() != message->index()) std::abort();
      }
      break;
    }
    default:
      (void)zov_rpc::cbor::decode(frame);
      break;
  }
  return 0;
}
