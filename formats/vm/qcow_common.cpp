// The sector cipher and the cluster inflater of qcow images.
#include "formats/vm/qcow_common.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace rvx {

namespace {

// The AES-128 cipher comes from libcrypto, loaded the first time an
// encrypted image needs it: every other run, and every other format, starts
// without mapping and relocating the library.
struct Cipher {
  decltype(&EVP_CIPHER_CTX_new) context_new = nullptr;
  decltype(&EVP_CIPHER_CTX_free) context_free = nullptr;
  decltype(&EVP_aes_128_cbc) aes_128_cbc = nullptr;
  decltype(&EVP_CipherInit_ex) init = nullptr;
  decltype(&EVP_CIPHER_CTX_set_padding) set_padding = nullptr;
  decltype(&EVP_CipherUpdate) update = nullptr;
  bool loaded = false;
};

constexpr const char* kCryptoLibrary = "libcrypto.so.3";

template <typename Function>
bool bind(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

Cipher load_cipher() {
  Cipher c;
  void* library = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return c;
  // The library stays loaded for the rest of the run.
  c.loaded = bind(library, "EVP_CIPHER_CTX_new", c.context_new) &&
             bind(library, "EVP_CIPHER_CTX_free", c.context_free) && bind(library, "EVP_aes_128_cbc", c.aes_128_cbc) &&
             bind(library, "EVP_CipherInit_ex", c.init) && bind(library, "EVP_CIPHER_CTX_set_padding", c.set_padding) &&
             bind(library, "EVP_CipherUpdate", c.update);
  return c;
}

const Cipher& cipher() {
  static const Cipher loaded = load_cipher();
  return loaded;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { cipher().context_free(context); }
};

// The vector of one sector: its number, least significant byte first, then
// eight zero bytes.
std::array<std::uint8_t, 16> sector_vector(std::uint64_t sector) {
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(sector >> (8 * i));
  return iv;
}

}  // namespace

ResultCode qcow_aes_key_from_secret(std::span<const std::uint8_t> secret, QcowAesKey& key) {
  if (secret.empty()) return kErrNeedKey;
  if (secret.size() != kQcowAesKeyBytes) return kErrKeyLength;
  if (!cipher().loaded) return kErrUnsupported;  // no AES-128 to be had on this host
  std::copy(secret.begin(), secret.end(), key.bytes.begin());
  return kOk;
}

ResultCode qcow_aes_crypt_sectors(const QcowAesKey& key, std::uint64_t first_sector, std::span<std::uint8_t> data,
                                  bool encrypt) {
  if (data.size() % kQcowSectorBytes != 0) return kErrUnsupported;
  const std::uint64_t count = data.size() / kQcowSectorBytes;
  if (count == 0) return kOk;
  if (first_sector > std::numeric_limits<std::uint64_t>::max() - (count - 1)) return kErrUnsupported;
  const Cipher& c = cipher();
  if (!c.loaded) return kErrUnsupported;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(c.context_new());
  if (!context) return kErrMemory;
  const int direction = encrypt ? 1 : 0;
  if (c.init(context.get(), c.aes_128_cbc(), nullptr, key.bytes.data(), nullptr, direction) != 1) {
    return kErrMemory;
  }
  // Whole sectors only: no padding block is added or expected.
  c.set_padding(context.get(), 0);
  for (std::uint64_t s = 0; s < count; ++s) {
    const std::array<std::uint8_t, 16> iv = sector_vector(first_sector + s);
    if (c.init(context.get(), nullptr, nullptr, nullptr, iv.data(), direction) != 1) return kErrMemory;
    std::uint8_t* sector = data.data() + s * kQcowSectorBytes;
    int produced = 0;
    if (c.update(context.get(), sector, &produced, sector, static_cast<int>(kQcowSectorBytes)) != 1 ||
        produced != static_cast<int>(kQcowSectorBytes)) {
      return kErrMemory;
    }
  }
  return kOk;
}

ResultCode qcow_inflate_cluster(std::span<const std::uint8_t> compressed, std::span<std::uint8_t> cluster) {
  if (compressed.size() > std::numeric_limits<uInt>::max() || cluster.size() > std::numeric_limits<uInt>::max()) {
    return kErrFormat;
  }
  z_stream z{};
  if (inflateInit2(&z, kQcowDeflateWindowBits) != Z_OK) return kErrMemory;
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = cluster.data();
  z.avail_out = static_cast<uInt>(cluster.size());
  const int result = inflate(&z, Z_FINISH);
  const bool full = z.avail_out == 0;
  inflateEnd(&z);
  // A stream whose end lies past the last byte of the cluster still gives
  // the whole cluster; writers pad the data's last sector with anything.
  if (!full || (result != Z_STREAM_END && result != Z_BUF_ERROR)) return kErrFormat;
  return kOk;
}

}  // namespace rvx
