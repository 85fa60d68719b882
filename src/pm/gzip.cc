#include "pm/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace zr::pm {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The quality of one list element ("gzip;q=0.5"): 1 without a q parameter,
// 0 when the parameter is not a number.
double quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view number = param.substr(2);
    double q = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
    if (ec != std::errc() || ptr != number.data() + number.size()) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip = false;
  bool star = false;
  bool gzip_listed = false;
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size()
                                                                  : comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = trim(element.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : quality(element.substr(semi + 1));
    if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
      gzip_listed = true;
      gzip = gzip || q > 0;
    } else if (coding == "*") {
      star = q > 0;
    }
  }
  // "gzip;q=0" refuses gzip even when "*" would allow it.
  return gzip || (star && !gzip_listed);
}

GzipWriter::GzipWriter() : stream_(std::make_unique<z_stream>()) {
  if (deflateInit2(stream_.get(), Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: cannot start the compressor");
  }
}

GzipWriter::~GzipWriter() { deflateEnd(stream_.get()); }

void GzipWriter::run(std::string_view text, int flush) {
  // Compressed straight into the result, grown 64 KiB at a time, rather than
  // through a buffer on the stack of whichever server thread runs the scrape.
  constexpr size_t kRoom = 64 * 1024;
  z_stream& z = *stream_;
  int rc = Z_OK;
  do {
    // zlib counts input in 32-bit units: feed at most 1 GiB at a time.
    if (z.avail_in == 0) {
      const size_t take = std::min<size_t>(text.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = static_cast<uInt>(take);
      text.remove_prefix(take);
    }
    const size_t used = out_.size();
    out_.resize(used + kRoom);
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    z.avail_out = kRoom;
    rc = deflate(&z, text.empty() ? flush : Z_NO_FLUSH);
    out_.resize(used + kRoom - z.avail_out);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: compression failed");
    // Done once all input is taken and, when finishing, the member is closed.
  } while (flush == Z_FINISH ? rc != Z_STREAM_END : (z.avail_in > 0 || !text.empty()));
}

void GzipWriter::Append(std::string_view text) {
  if (!text.empty()) run(text, Z_NO_FLUSH);
}

std::string GzipWriter::Finish() {
  run({}, Z_FINISH);
  return std::move(out_);
}

std::string GzipText(std::string_view text) {
  GzipWriter writer;
  writer.Append(text);
  return writer.Finish();
}

}  // namespace zr::pm
