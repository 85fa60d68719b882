#pragma once

#include <memory>
#include <string>
#include <string_view>

struct z_stream_s;

namespace zr::pm {

/// Returns true when an Accept-Encoding header value lists gzip (or "*") with a
/// quality above zero. Pure.
bool AcceptsGzip(std::string_view accept_encoding);

/// Compresses text appended piece by piece into one gzip member, at the
/// fastest level: an exposition is so repetitive that it already shrinks to
/// about a sixth, at less than half the time of the default level.
class GzipWriter {
 public:
  /// Throws std::runtime_error when the compressor cannot start (out of memory).
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  /// Compresses `text` onto what was appended before. Throws std::runtime_error
  /// when the compressor fails.
  void Append(std::string_view text);

  /// Returns the whole member; the writer takes no more text. Throws
  /// std::runtime_error when the compressor fails.
  std::string Finish();

 private:
  void run(std::string_view text, int flush);

  std::unique_ptr<z_stream_s> stream_;
  std::string out_;
};

/// Returns `text` as one gzip member (GzipWriter in one go).
std::string GzipText(std::string_view text);

}  // namespace zr::pm
