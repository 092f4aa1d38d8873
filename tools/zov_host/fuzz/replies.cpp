// The host's decoding of library frames: the first byte picks a method, the rest is split into a
// schema payload and a result, decoded as a reply of that method would be.
#include <cstddef>
#include <cstdint>

#include "tools/zov_host/src/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t method = data[0] % zov_services::kZovMethodCount;
  const std::size_t split = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  zov_rpc::ByteView schemas(data + 3, split), ret(data + 3 + split, size - 3 - split);
  zov_host::ReplyDecoder decoder;
  auto own = decoder.own_layout(method, ret, schemas);
  if (own) {
    static_cast<void>(zov_host::decode_result<zov_types::FeedResult>("feed", *own));
    static_cast<void>(zov_host::decode_result<std::vector<zov_types::RepoDownload>>("required_downloads", *own));
  }
  return 0;
}
