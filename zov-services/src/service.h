// The `Zov` service: the interface its backend implements, and the process-wide descriptor of its
// eleven methods (names, argument names, argument and result schemas, identifiers, retry flags).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "zov-rpc/src/schema.h"
#include "zov-types/src/service_types.h"

namespace zov_services {

using zov_types::AlignedWord;
using zov_types::Confidence;
using zov_types::CorrectionEdit;
using zov_types::EditResolution;
using zov_types::EngineStats;
using zov_types::FeedResult;
using zov_types::RepoDownload;
using zov_types::RepoFile;
using zov_types::SessionConfig;
using zov_types::ZovError;

// A method's success value or its `ZovError`.
template <class T>
using ZovResult = vorel_core::Expected<T, ZovError>;

// The service as its backend implements it; the dispatcher adds the RPC layer's error around
// each result.
class Zov {
 public:
  virtual ~Zov() = default;
  virtual asio::awaitable<std::vector<RepoDownload>> required_downloads(std::string model) = 0;
  virtual asio::awaitable<ZovResult<bool>> load_engine(std::string model, std::string cache_dir) = 0;
  virtual asio::awaitable<ZovResult<std::string>> create_session(SessionConfig opts) = 0;
  virtual asio::awaitable<ZovResult<std::optional<FeedResult>>> feed(std::string session_id,
                                                                    std::vector<float> samples) = 0;
  virtual asio::awaitable<ZovResult<FeedResult>> finish_session(std::string session_id) = 0;
  virtual asio::awaitable<ZovResult<bool>> set_language(std::string session_id, std::string language) = 0;
  virtual asio::awaitable<ZovResult<std::string>> transcribe_samples(std::vector<float> samples) = 0;
  virtual asio::awaitable<EngineStats> get_stats() = 0;
  virtual asio::awaitable<ZovResult<bool>> correct_load(std::string dataset_dir, std::string events_path,
                                                        float gate_threshold, float ranker_threshold) = 0;
  virtual asio::awaitable<ZovResult<bool>> correct_teach(std::string session_id,
                                                         std::vector<EditResolution> resolutions) = 0;
  virtual asio::awaitable<ZovResult<bool>> correct_save() = 0;
};

inline constexpr std::size_t kZovMethodCount = 11;

// A method's retry policy; no `Zov` method sets a flag.
struct RetryPolicy {
  bool persistent = false;
  bool idempotent = false;
  bool operator==(const RetryPolicy&) const = default;
};

struct MethodDescriptor {
  std::string_view service;
  std::string_view method;
  std::vector<std::string_view> arg_names;
  zov_rpc::schema::TypeRef args;    // the argument tuple
  zov_rpc::schema::TypeRef result;  // `Result` of the success value and `QemError`
  bool fallible = false;            // `ZovError` is the user error
  std::string_view doc;
  std::uint64_t id = 0;
  RetryPolicy retry;
  bool args_have_channels = false;
};

struct ServiceDescriptor {
  std::string_view name;
  std::string_view doc;
  zov_rpc::schema::SchemaSet schemas;  // every schema the methods refer to
  std::array<MethodDescriptor, kZovMethodCount> methods;

  // The method of `id`, in descriptor order; none for an unknown id.
  std::optional<std::size_t> find(std::uint64_t id) const;
};

// Built on first use, read-only afterwards; safe from any thread.
const ServiceDescriptor& zov_service_descriptor();

}  // namespace zov_services
