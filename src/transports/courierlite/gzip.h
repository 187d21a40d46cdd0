// Streaming gzip decoding (RFC 1952) over zlib, for HTTP content coding.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"

namespace vp::transports::courierlite {

class GzipReader {
 public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  struct Step {
    size_t consumed;  // bytes taken from the input
    size_t produced;  // bytes written to the output
  };
  // Decodes as much of `in` as fits into `out`. Fails on corrupt input.
  Result<Step> Decode(std::span<const uint8_t> in, std::span<uint8_t> out);
  // The gzip member has ended; any further input is ignored.
  bool Done() const { return done_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
  bool done_ = false;
};

}  // namespace vp::transports::courierlite
