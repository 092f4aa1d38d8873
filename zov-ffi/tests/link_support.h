// Checks the link and service tests share: the host's side of a session with GoogleTest
// expectations on what the library answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "zov-ffi/src/endpoint.h"
#include "zov-ffi/tests/test_runtime.h"

namespace zov_ffi::test {

inline Outcome wait_outcome(std::future<Outcome>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "session did not end";
    return {"(timeout)", {}};
  }
  return f.get();
}

// Work that ends on another thread (a cancelled handler, a dropped job) ends within seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A library frame with its decoded message, whose views point into `bytes`.
struct Received {
  Bytes bytes;
  zov_rpc::Message message;
};

inline Received receive_decoded(TestHost& host) {
  Received r;
  auto frame = host.receive();
  if (!frame) {
    ADD_FAILURE() << "no frame from the library";
    return r;
  }
  r.bytes = std::move(*frame);
  auto m = zov_rpc::decode_message(r.bytes);
  if (!m) {
    ADD_FAILURE() << "undecodable library frame: " << m.error().what();
    return r;
  }
  r.message = std::move(*m);
  return r;
}

// The next message, for its plain fields (its byte views die with the frame copy).
inline zov_rpc::Message receive_message(TestHost& host) { return receive_decoded(host).message; }

inline ReplyFrame receive_reply(TestHost& host) {
  auto frame = host.receive();
  if (!frame) {
    ADD_FAILURE() << "no frame from the library";
    return {};
  }
  auto reply = parse_reply(*frame);
  if (!reply) {
    ADD_FAILURE() << "not a response";
    return {};
  }
  return std::move(*reply);
}

// Prologue and handshake as the host does them; checks the library's answers.
inline void host_handshake(TestHost& host) {
  send_opening(host);
  EXPECT_EQ(host.receive(), to_bytes(zov_rpc::prologue_accept()));
  auto answer = host.receive();
  ASSERT_TRUE(answer.has_value());
  auto decoded = zov_rpc::decode_handshake(*answer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().what();
  const auto& yourself = std::get<zov_rpc::HelloYourself>(*decoded);
  EXPECT_EQ(yourself.connection_settings, (zov_rpc::ConnectionSettings{zov_rpc::Parity::Even, 64, 16}));
  ASSERT_EQ(yourself.metadata.size(), 1u);
  EXPECT_EQ(yourself.metadata[0].key, "qem-service");
  EXPECT_EQ(std::get<std::string>(yourself.metadata[0].value), "Noop");
}

// Ends a served session from the host side: closing connection 0 breaks the protocol, which the
// library answers with ProtocolError before it closes.
inline std::string host_close(TestHost& host, std::future<Outcome>& served) {
  host.send(message({0, zov_rpc::ConnectionClose{}}));
  auto m = receive_message(host);
  EXPECT_TRUE(std::holds_alternative<zov_rpc::ProtocolError>(m.payload));
  return wait_outcome(served).close_reason;
}

// Every frame of a finished scenario is back with its owner.
inline void expect_frames_settled(TestHost& host) {
  EXPECT_TRUE(host.quiet(std::chrono::milliseconds(20)));
  const FrameCounts c = host.counts();
  EXPECT_EQ(host.host_frames_live(), 0u);
  EXPECT_EQ(c.host_freed, c.host_sent);
  EXPECT_EQ(c.host_bad_frees, 0u);
  EXPECT_EQ(c.library_freed, c.library_received);
  EXPECT_EQ(c.library_null_frames, 0u);
  EXPECT_EQ(LinkEndpoint::process().outstanding_loans(), 0u);
}

// The `InvalidPayload` text of an encoded result, or "" for any other result.
inline std::string invalid_payload_text(const Bytes& ret) {
  zov_rpc::compact::Reader r(ret);
  auto result = r.varint();
  auto kind = r.varint();
  auto text = r.string();
  if (!result || *result != 1 || !kind || *kind != 2 || !text) return "";
  return *text;
}

}  // namespace zov_ffi::test
