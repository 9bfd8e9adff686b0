// What both qcow versions share: the AES-128-CBC cipher of encrypted images,
// applied one 512-byte sector at a time, and the inflation of one compressed
// cluster.
//
// An encrypted image holds each sector of the emulated disk encrypted on its
// own in CBC mode under a 16-byte key; the initialisation vector is the
// sector's number on the disk as a 64-bit value stored least significant
// byte first, followed by eight zero bytes. Compressed clusters are raw
// deflate streams (no zlib or gzip wrapper) written with a 4 KiB window.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "image/result_code.h"

namespace rvx {

constexpr std::uint32_t kQcowSectorBytes = 512;
constexpr std::size_t kQcowAesKeyBytes = 16;
// Window bits of the raw deflate streams of compressed clusters.
constexpr int kQcowDeflateWindowBits = -12;

// The cipher key of an encrypted image.
struct QcowAesKey {
  std::array<std::uint8_t, kQcowAesKeyBytes> bytes{};
};

// The key of an image from the secret its owner gives: the secret's 16
// bytes as they are. -210 for an empty secret (no key given), -211 for any
// other length but 16.
[[nodiscard]] ResultCode qcow_aes_key_from_secret(std::span<const std::uint8_t> secret, QcowAesKey& key);

// Encrypts (or decrypts) `data` in place: whole 512-byte sectors, the first
// being disk sector `first_sector`, each in CBC mode with its own vector.
// -207 when `data` is not a whole number of sectors or the sector numbers
// pass 2^64; -205 when the cipher cannot be set up.
[[nodiscard]] ResultCode qcow_aes_crypt_sectors(const QcowAesKey& key, std::uint64_t first_sector,
                                                std::span<std::uint8_t> data, bool encrypt);

// Inflates the raw deflate stream at the start of `compressed` into
// `cluster`, which it must fill exactly; the bytes after the stream's end
// (the rest of its last sector) are ignored. Reads nothing beyond
// `compressed`. -206 for a stream that is damaged or yields fewer bytes than
// the cluster, -205 when the inflater cannot be set up.
[[nodiscard]] ResultCode qcow_inflate_cluster(std::span<const std::uint8_t> compressed,
                                              std::span<std::uint8_t> cluster);

}  // namespace rvx
