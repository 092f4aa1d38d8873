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
      if (message) {
        // Non-minimal varints decode too, so the input itself need not come back; its encoding must.
        const zov_rpc::Bytes encoded = zov_rpc::encode_message(*message);
        auto again = zov_rpc::decode_message(encoded);
        if (!again || zov_rpc::encode_message(*again) != encoded) std::abort();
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
