#include "kiv/crc.h"

#include <isa-l/crc64.h>

#include <fmt/format.h>

#include "kiv/request.h"
#include "kiv/transport.h"
#include "kiv/util.h"

namespace kiv {

uint64_t Crc64Update(uint64_t crc, const void* data, size_t n) {
  if (n == 0) return crc;
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), static_cast<uint64_t>(n));
}

std::array<unsigned char, 8> Crc64Digest::Sum() const {
  std::array<unsigned char, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(crc_ >> (56 - 8 * i));
  return out;
}

namespace {

uint64_t Gf2MatrixTimes(const uint64_t* mat, uint64_t vec) {
  uint64_t sum = 0;
  while (vec) {
    if (vec & 1) sum ^= *mat;
    vec >>= 1;
    ++mat;
  }
  return sum;
}

void Gf2MatrixSquare(uint64_t* square, const uint64_t* mat) {
  for (int n = 0; n < 64; ++n) square[n] = Gf2MatrixTimes(mat, mat[n]);
}

}  // namespace

uint64_t CRC64Combine(uint64_t crc1, uint64_t crc2, uint64_t len2) {
  if (len2 == 0) return crc1;
  uint64_t even[64];
  uint64_t odd[64];
  // Operator for one zero bit.
  odd[0] = kCrc64EcmaPoly;
  uint64_t row = 1;
  for (int n = 1; n < 64; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  Gf2MatrixSquare(even, odd);  // two zero bits
  Gf2MatrixSquare(odd, even);  // four zero bits
  // Apply len2 zero bytes to crc1: the first square gives one zero byte.
  do {
    Gf2MatrixSquare(even, odd);
    if (len2 & 1) crc1 = Gf2MatrixTimes(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    Gf2MatrixSquare(odd, even);
    if (len2 & 1) crc1 = Gf2MatrixTimes(odd, crc1);
    len2 >>= 1;
  } while (len2 != 0);
  return crc1 ^ crc2;
}

Error CheckCrc64(const Response& resp, const Crc64Digest* digest) {
  std::string header = HeaderGet(resp.Header, "X-Kiv-Hash-Crc64ecma");
  if (header.empty() || digest == nullptr) return {};
  auto server = ParseUint64(header);
  if (!server) return NewServerErrorFromResponse(resp, "kiv: server returned invalid crc");
  if (*server != digest->Sum64()) {
    return NewServerErrorFromResponse(
        resp, fmt::format("kiv: crc64 check failed, expected:{}, in fact:{}", *server, digest->Sum64()));
  }
  return {};
}

}  // namespace kiv
