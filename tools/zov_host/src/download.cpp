/*
 * Fetches manifest files over HTTP with libcurl and accepts each only after checking it against
 * its pins. download_all first passes the directory and file names through check_plain_name, then
 * goes file by file: it keeps one already in place, or runs fetch into a temporary file, verify on
 * the result and a rename to the final name. The rename comes last, so a broken transfer does not
 * appear under the final name. The first failure ends the whole run, and files finished before it
 * stay for the next one.
 */
#include "tools/zov_host/src/download.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "zov-types/src/model_manifest.h"

namespace zov_host {

namespace {

namespace fs = std::filesystem;

vorel_core::Unexpected<HostError> download_failed(std::string text) { return host_fail(Failure::Download, std::move(text)); }

struct Sink {
  std::FILE* file = nullptr;
  std::uint64_t bytes = 0;
};

// libcurl takes a return value other than the size it offered as a write error and aborts the
// transfer, so a short fwrite, as on a full disk, ends the fetch. fwrite counts items, hence the
// multiplication to get bytes.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = std::fwrite(data, size, count, sink->file);
  sink->bytes += n * size;
  return n * size;
}

// One file into `temp`; the announced length must arrive whole.
HostResult<void> fetch(const std::string& url, const fs::path& temp) {
  // The "x" mode makes fopen fail if the file exists, so the caller must remove a leftover of the
  // same name first.
  Sink sink{std::fopen(temp.c_str(), "wbx"), 0};
  if (sink.file == nullptr) return download_failed(fmt::format("cannot create {}", temp.string()));
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    std::fclose(sink.file);
    return download_failed("cannot start libcurl");
  }
  // Starts empty, so that an empty text after a failure means libcurl left no detail and
  // curl_easy_strerror is used instead.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this an HTTP status of 400 or above would count as success and the server's error page
  // would be stored as the file.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl.get());
  // Stays negative when the server announces no length, and the length check below is then
  // skipped. With 1000 announced and 600 written, the body is refused as short.
  curl_off_t announced = -1;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // Closed before any of the checks, so each return below leaves no open file. fclose also flushes
  // the buffer, so a write error may show only in its result.
  const bool closed = std::fclose(sink.file) == 0;
  if (code != CURLE_OK) {
    return download_failed(fmt::format("{}: {}", url, error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  if (!closed) return download_failed(fmt::format("cannot write {}", temp.string()));
  if (announced >= 0 && static_cast<std::uint64_t>(announced) != sink.bytes) {
    return download_failed(fmt::format("{}: short body: {} of {} bytes", url, sink.bytes, announced));
  }
  return {};
}

// The file at `path` has the pinned size and digest.
HostResult<void> verify(const fs::path& path, const zov_types::ManifestFile* pin, std::string_view what) {
  // A file without a pin passes unchecked. Otherwise the size is compared first, so a file of the
  // wrong length is refused without hashing it.
  if (pin == nullptr) return {};
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return download_failed(fmt::format("{}: cannot read its size", what));
  if (pin->size && size != *pin->size) {
    return download_failed(fmt::format("{}: {} bytes, the manifest pins {}", what, size, *pin->size));
  }
  if (pin->sha256) {
    auto digest = sha256_file(path);
    if (!digest) return vorel_core::Unexpected(std::move(digest).error());
    // The comparison is between texts, so a pin has to be lower-case hexadecimal like the output
    // of sha256_file.
    if (*digest != *pin->sha256) {
      return download_failed(fmt::format("{}: SHA-256 {} differs from the pinned {}", what, *digest, *pin->sha256));
    }
  }
  return {};
}

}  // namespace

HostResult<void> check_plain_name(std::string_view what, std::string_view name) {
  // Refusing the separator covers absolute paths as well as names like "../x". A NUL is refused
  // because C calls would see the name cut off at that point.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return download_failed(fmt::format("refusing the {} {:?}: not a plain name", what, name));
  }
  return {};
}

HostResult<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return download_failed(fmt::format("cannot read {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return download_failed("cannot start SHA-256");
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and sets the stream's fail state, but gcount still tells
  // how many bytes arrived. They are hashed before the loop ends: a file of 1.5 MiB goes in as 1
  // MiB and then 512 KiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

HostResult<void> download_all(const std::vector<zov_types::RepoDownload>& downloads, const fs::path& cache_dir,
                              const zov_types::ModelManifest& manifest) {
  // Every name is checked before anything is written.
  for (const auto& d : downloads) {
    if (auto ok = check_plain_name("local directory", d.local_dir); !ok) return ok;
    for (const auto& f : d.files) {
      if (auto ok = check_plain_name("file name", f.name); !ok) return ok;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& d : downloads) {
    const fs::path dir = cache_dir / d.local_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return download_failed(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    for (const auto& f : d.files) {
      const fs::path target = dir / f.name;
      // Where this is null, verify succeeds at once, so an unpinned file already in place is kept
      // on its existence alone.
      const auto* pin = zov_types::find_manifest_file(d.local_dir, f.name, manifest);
      const std::string what = fmt::format("{}/{}", d.local_dir, f.name);
      // Files reach their names only whole, so a file in place is kept when it matches its pins.
      if (fs::exists(target, ec) && verify(target, pin, what).has_value()) {
        fmt::print(stderr, "zov-host: {} is in place\n", what);
        continue;
      }
      // Checked only for a file that must be fetched; one already in place needs no usable
      // address.
      if (!f.url.starts_with("http://") && !f.url.starts_with("https://")) {
        return download_failed(fmt::format("{}: the manifest's address {:?} is not http(s); the build sets the hub "
                                           "address (ZOV_MODEL_HUB_BASE)", what, f.url));
      }
      // The temporary file lies in the target's directory, so the rename stays within one
      // directory. The process id keeps two running hosts from writing to the same file: "a.bin"
      // in process 42 becomes ".a.bin.part-42".
      const fs::path temp = dir / fmt::format(".{}.part-{}", f.name, getpid());
      fs::remove(temp, ec);
      fmt::print(stderr, "zov-host: fetching {}\n", f.url);
      auto fetched = fetch(f.url, temp);
      if (fetched) fetched = verify(temp, pin, what);
      if (!fetched) {
        fs::remove(temp, ec);
        return fetched;
      }
      // On POSIX the rename replaces an existing target, such as an old file that failed its pins
      // above.
      fs::rename(temp, target, ec);
      if (ec) {
        fs::remove(temp, ec);
        return download_failed(fmt::format("cannot move {} into place: {}", what, ec.message()));
      }
    }
  }
  return {};
}

}  // namespace zov_host
