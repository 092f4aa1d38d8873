/*
 * Turns the member functions of `Zov` into uniform table rows at compile time. The signature of a
 * method pointer yields its reply type and argument tuple, and these select the decoder, the reply
 * encoder, the schema builders and the coroutine stored as a plain function pointer. A call runs
 * from bytes to a decoded tuple, through the backend, to encoded bytes, while the outcome is
 * reported on the side through `Invocation`. `service.cpp` copies the rows by position, so the
 * order of the table is the order of the descriptor.
 */
#include "zov-services/src/method_table.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "zov-services/src/wire.h"

namespace zov_services::detail {

namespace {

using zov_rpc::Bytes;
using zov_rpc::ByteView;
using zov_rpc::schema::SchemaSet;
using zov_rpc::schema::TypeRef;

template <class M>
struct MethodTraits;
// Matches non-const members that return an awaitable; another shape hits the undefined primary
// template and does not compile. `feed`, for example, gives `std::tuple<std::string,
// std::vector<float>>`, which owns its values because the parameters are taken by value.
template <class R, class... A>
struct MethodTraits<asio::awaitable<R> (Zov::*)(A...)> {
  using Reply = R;
  using Args = std::tuple<A...>;
};

// Chosen for methods that return a bare value, such as `get_stats`: they have no user error, so
// the reply is encoded as a success in every case.
template <class R>
struct ReplyTraits {
  using Ok = R;
  static constexpr bool fallible = false;
  static bool ok(const R&) { return true; }
  static Bytes encode(const R& value) {
    wire::Writer w;
    wire::put(w, value);
    return zov_rpc::encode_ok(w.data());
  }
};
// More specialized than the primary, so it wins for `ZovResult<T>`. `Ok` is the inner `T`, which
// keeps the error type out of the success schema.
template <class T>
struct ReplyTraits<ZovResult<T>> {
  using Ok = T;
  static constexpr bool fallible = true;
  static bool ok(const ZovResult<T>& r) { return r.has_value(); }
  static Bytes encode(const ZovResult<T>& r) {
    wire::Writer w;
    // The error is tested first because `*r` may be read only when a value is present.
    if (!r) {
      wire::put(w, r.error());
      return zov_rpc::encode_user_error(w.data());
    }
    wire::put(w, *r);
    return zov_rpc::encode_ok(w.data());
  }
};

template <class Tuple>
struct TupleDecoder;
template <class... A>
struct TupleDecoder<std::tuple<A...>> {
  static vorel_core::Result<std::tuple<A...>> decode(ByteView bytes) { return wire::get_tuple<A...>(bytes); }
  // Braced initializers run left to right, so the element schemas follow the argument order.
  static TypeRef schema(SchemaSet& s) { return s.tuple({wire::schema_of<A>(s)...}); }
};

template <auto Method>
asio::awaitable<Bytes> invoke(Zov& backend, ByteView bytes, Invocation& invocation) {
  using Traits = MethodTraits<decltype(Method)>;
  using Reply = ReplyTraits<typename Traits::Reply>;
  auto args = TupleDecoder<typename Traits::Args>::decode(bytes);
  // The empty bytes returned here are no reply: the caller must look at `decode_error` before
  // using them.
  if (!args) {
    invocation.decode_error = args.error().what();
    co_return Bytes();
  }
  // Named: g++ 12 mishandles lambda temporaries inside a co_await expression.
  const auto call = [&backend](auto&&... a) { return (backend.*Method)(std::move(a)...); };
  // The decoded values are moved into the backend's by-value parameters. `backend` is held by
  // reference, so it must outlive this coroutine.
  auto reply = co_await std::apply(call, std::move(*args));
  invocation.ok = Reply::ok(reply);
  co_return Reply::encode(reply);
}

template <auto Method>
MethodEntry entry(std::string_view name, std::vector<std::string_view> arg_names, std::string_view doc) {
  using Traits = MethodTraits<decltype(Method)>;
  using Reply = ReplyTraits<typename Traits::Reply>;
  // The lambda captures nothing, which lets it convert to the plain function pointer `ok_schema`.
  return MethodEntry{
      name,
      std::move(arg_names),
      doc,
      &TupleDecoder<typename Traits::Args>::schema,
      [](SchemaSet& s) { return wire::schema_of<typename Reply::Ok>(s); },
      Reply::fallible,
      &invoke<Method>,
  };
}

}  // namespace

const std::array<MethodEntry, kZovMethodCount>& method_table() {
  // Never destroyed: the runtime thread may still dispatch while the host process exits.
  static const auto& table = *new std::array<MethodEntry, kZovMethodCount>{
      entry<&Zov::required_downloads>("required_downloads", {"model"},
                                      "The model repositories to download for a model size."),
      entry<&Zov::load_engine>("load_engine", {"model", "cache_dir"},
                               "Loads the engine for a model size; later calls succeed at once."),
      entry<&Zov::create_session>("create_session", {"opts"}, "Creates a transcription session; returns its id."),
      entry<&Zov::feed>("feed", {"session_id", "samples"},
                        "Feeds 16 kHz mono samples; returns the transcript when a pulse produced one."),
      entry<&Zov::finish_session>("finish_session", {"session_id"},
                                  "Finishes a session and returns its final transcript."),
      entry<&Zov::set_language>("set_language", {"session_id", "language"},
                                "Forces a session's language; the session restarts from no audio."),
      entry<&Zov::transcribe_samples>("transcribe_samples", {"samples"},
                                      "Transcribes a whole buffer of 16 kHz mono samples."),
      entry<&Zov::get_stats>("get_stats", {}, "CPU, GPU, GPU memory and resident memory figures."),
      entry<&Zov::correct_load>("correct_load", {"dataset_dir", "events_path", "gate_threshold", "ranker_threshold"},
                                "Loads a correction dataset."),
      entry<&Zov::correct_teach>("correct_teach", {"session_id", "resolutions"},
                                 "Teaches the host's decisions on correction edits."),
      entry<&Zov::correct_save>("correct_save", {}, "Saves what the corrections have learnt."),
  };
  return table;
}

}  // namespace zov_services::detail
