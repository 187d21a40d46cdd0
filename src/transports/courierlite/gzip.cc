#include "transports/courierlite/gzip.h"

#include <zlib.h>

namespace vp::transports::courierlite {

struct GzipReader::Stream {
  z_stream z{};
  // Set once inflateInit2 succeeds; otherwise Decode fails and inflateEnd is skipped.
  bool ok = false;
};

GzipReader::GzipReader() : z_(std::make_unique<Stream>()) {
  // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
  z_->ok = inflateInit2(&z_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (z_->ok) inflateEnd(&z_->z);
}

Result<GzipReader::Step> GzipReader::Decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (!z_->ok) return Fail("gzip: cannot initialise decoder");
  if (done_) return Step{in.size(), 0};
  z_stream& z = z_->z;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_NO_FLUSH);
  // zlib counts the avail fields down: 100 bytes given with 30 left means 70 consumed.
  Step s{in.size() - z.avail_in, out.size() - z.avail_out};
  if (rc == Z_STREAM_END) {
    done_ = true;
    return s;
  }
  // Z_BUF_ERROR: no progress possible until more input or room arrives.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return s;
  return Fail(z.msg != nullptr ? std::string("gzip: ") + z.msg
                               : std::string("gzip: invalid header"));
}

}  // namespace vp::transports::courierlite
