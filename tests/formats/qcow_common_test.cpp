// The sector cipher and the cluster inflater of qcow images: published AES
// vectors placed so that the sector vector and the chaining show, and raw
// deflate streams cut, padded and damaged.
#include "formats/vm/qcow_common.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const char* hex) {
  Bytes out;
  for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

QcowAesKey key_of(const char* hex) {
  QcowAesKey key;
  const Bytes bytes = from_hex(hex);
  EXPECT_EQ(qcow_aes_key_from_secret(bytes, key), kOk);
  return key;
}

// The one-block vectors of the AES standard (appendix C.1) and of the
// block-cipher modes recommendation (F.1.1, ECB).
struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};
constexpr BlockVector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "ae2d8a571e03ac9c9eb76fac45af8e51", "f5d3d58503b9699de785895a96fdbaaf"},
};

// Builds a sector whose blocks, once chained from the vector of `sector`,
// each go into the cipher as the vector's plaintext: block 0 is the
// plaintext xor the sector vector, block k the plaintext xor the expected
// cipher block k - 1. Every cipher block must then be the vector's.
Bytes chained_sector(const BlockVector& v, std::uint64_t sector) {
  const Bytes plain = from_hex(v.plain);
  const Bytes cipher = from_hex(v.cipher);
  Bytes data(kQcowSectorBytes);
  for (std::size_t block = 0; block < kQcowSectorBytes / 16; ++block) {
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint8_t chain = 0;
      if (block > 0) {
        chain = cipher[i];
      } else if (i < 8) {
        chain = static_cast<std::uint8_t>(sector >> (8 * i));
      }
      data[block * 16 + i] = plain[i] ^ chain;
    }
  }
  return data;
}

TEST(QcowAes, PublishedVectorsThroughSectorVectorAndChaining) {
  const std::uint64_t sectors[] = {0, 1, 0x0706050403020100ull, 0xFFFFFFFFFFFFFFFEull};
  for (const BlockVector& v : kVectors) {
    const QcowAesKey key = key_of(v.key);
    const Bytes cipher = from_hex(v.cipher);
    for (const std::uint64_t sector : sectors) {
      const Bytes plain = chained_sector(v, sector);
      Bytes data = plain;
      ASSERT_EQ(qcow_aes_crypt_sectors(key, sector, data, true), kOk);
      for (std::size_t block = 0; block < kQcowSectorBytes / 16; ++block) {
        ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), data.begin() + block * 16))
            << v.key << " sector " << sector << " block " << block;
      }
      ASSERT_EQ(qcow_aes_crypt_sectors(key, sector, data, false), kOk);
      EXPECT_EQ(data, plain) << "sector " << sector;
    }
  }
}

TEST(QcowAes, EachSectorHasItsOwnVector) {
  // Four sectors in one call equal four calls of one sector each.
  const QcowAesKey key = key_of(kVectors[0].key);
  Bytes data(4 * kQcowSectorBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Bytes whole = data;
  ASSERT_EQ(qcow_aes_crypt_sectors(key, 100, whole, true), kOk);
  for (std::size_t s = 0; s < 4; ++s) {
    Bytes one(data.begin() + s * kQcowSectorBytes, data.begin() + (s + 1) * kQcowSectorBytes);
    ASSERT_EQ(qcow_aes_crypt_sectors(key, 100 + s, one, true), kOk);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), whole.begin() + s * kQcowSectorBytes)) << s;
  }
  // The same plaintext in two sectors encrypts differently.
  Bytes same(2 * kQcowSectorBytes, 0x5A);
  ASSERT_EQ(qcow_aes_crypt_sectors(key, 7, same, true), kOk);
  EXPECT_FALSE(std::equal(same.begin(), same.begin() + kQcowSectorBytes, same.begin() + kQcowSectorBytes));
}

TEST(QcowAes, Refusals) {
  QcowAesKey key;
  EXPECT_EQ(qcow_aes_key_from_secret({}, key), kErrNeedKey);
  const Bytes fifteen(15, 'a'), seventeen(17, 'a');
  EXPECT_EQ(qcow_aes_key_from_secret(fifteen, key), kErrKeyLength);
  EXPECT_EQ(qcow_aes_key_from_secret(seventeen, key), kErrKeyLength);
  Bytes data(kQcowSectorBytes + 16);
  EXPECT_EQ(qcow_aes_crypt_sectors(key, 0, data, true), kErrUnsupported) << "not whole sectors";
  Bytes two(2 * kQcowSectorBytes);
  EXPECT_EQ(qcow_aes_crypt_sectors(key, 0xFFFFFFFFFFFFFFFFull, two, true), kErrUnsupported) << "sector wraps";
  const Bytes before = two;
  EXPECT_EQ(qcow_aes_crypt_sectors(key, 0, std::span<std::uint8_t>(two.data(), 0), true), kOk);
  EXPECT_EQ(two, before);
}

Bytes deflate_raw(const Bytes& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes cluster_pattern(std::size_t size) {
  Bytes c(size);
  for (std::size_t i = 0; i < size; ++i) c[i] = static_cast<std::uint8_t>((i / 512) * 13 + (i % 97));
  return c;
}

TEST(QcowInflate, WholeStreamWithAndWithoutPadding) {
  for (const std::size_t size : {std::size_t{512}, std::size_t{4096}, std::size_t{65536}, std::size_t{2u << 20}}) {
    const Bytes cluster = cluster_pattern(size);
    Bytes stream = deflate_raw(cluster, -12);
    Bytes out(size);
    ASSERT_EQ(qcow_inflate_cluster(stream, out), kOk) << size;
    EXPECT_EQ(out, cluster);
    // The rest of the last sector, as the image holds it.
    stream.resize((stream.size() + 511) / 512 * 512 + 512, 0xEE);
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(qcow_inflate_cluster(stream, out), kOk) << size << " padded";
    EXPECT_EQ(out, cluster);
  }
}

TEST(QcowInflate, BadStreams) {
  const Bytes cluster = cluster_pattern(4096);
  const Bytes stream = deflate_raw(cluster, -12);
  Bytes out(4096);
  // Every cut of the stream, each in a heap block of exactly its length: a
  // cut before the last of the cluster's bytes is refused; one that only
  // drops the end-of-stream code still gives the whole cluster.
  bool whole_seen = false;
  ASSERT_GT(stream.size(), 16u);
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::fill(out.begin(), out.end(), 0);
    const ResultCode rc = qcow_inflate_cluster(part, out);
    if (whole_seen) {
      EXPECT_EQ(rc, kOk) << "cut at " << cut;
    }
    if (cut < stream.size() - 8) {
      EXPECT_EQ(rc, kErrFormat) << "cut at " << cut;
    }
    if (rc == kOk) {
      EXPECT_EQ(out, cluster) << "cut at " << cut;
      whole_seen = true;
    } else {
      EXPECT_EQ(rc, kErrFormat) << "cut at " << cut;
    }
  }
  // A stream of less than one cluster.
  const Bytes small = deflate_raw(Bytes(4095, 1), -12);
  EXPECT_EQ(qcow_inflate_cluster(small, out), kErrFormat);
  // A zlib-wrapped stream is not raw deflate.
  const Bytes wrapped = deflate_raw(cluster, 12);
  EXPECT_EQ(qcow_inflate_cluster(wrapped, out), kErrFormat);
  // Damaged bytes.
  Bytes damaged = stream;
  damaged[0] = 0xFF;
  EXPECT_EQ(qcow_inflate_cluster(damaged, out), kErrFormat);
  const Bytes empty;
  EXPECT_EQ(qcow_inflate_cluster(empty, out), kErrFormat);
}

}  // namespace
}  // namespace rvx
