#pragma once
// Downloads over HTTPS only, with the server's certificate checked, reporting the announced length and each
// received chunk as it arrives. The updater's manifest and packages come through it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/result.h"

namespace quillmar::https {

struct Fetched {
  long status = 0;
  std::string body;
};

struct FetchCallbacks {
  // Once, when a 200 answer's body begins (also for an empty body): the announced length, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  std::function<void(std::size_t chunk_length)> on_chunk;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Any answer of any status is a Fetched (its body is read only for 200, up to `max_bytes`); no answer, a refused
  // certificate, a body cut short or one over the limit is an Error.
  virtual Result<Fetched> get(const std::string& url, std::size_t max_bytes, const FetchCallbacks& callbacks) = 0;
};

// A fetcher trusting the certificate authorities of `ca_file`; empty: the system's.
using MakeFetcher = std::function<std::unique_ptr<Fetcher>(const std::string& ca_file)>;

}  // namespace quillmar::https
