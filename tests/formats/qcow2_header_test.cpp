// The qcow2 header rules, one field broken at a time, each refused by its
// own rule; the backing-format extension; the compressed descriptor.
#include <gtest/gtest.h>

#include <functional>

#include "formats/vm/qcow2.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A version 3 header of a 64 MiB disk with 64 KiB clusters: L1 at 0x30000,
// the refcount table at 0x10000, in a file of 0x50000 bytes.
constexpr std::uint64_t kFileBytes = 0x50000;

Bytes valid_header() {
  Bytes h(kQcow2HeaderBytes, 0);
  store_be32(&h[kQcow2Magic], 0x514649FB);
  store_be32(&h[kQcow2Version], 3);
  store_be32(&h[kQcow2ClusterBits], 16);
  store_be64(&h[kQcow2DiskSize], 64u << 20);
  store_be32(&h[kQcow2L1Entries], 1);
  store_be64(&h[kQcow2L1Offset], 0x30000);
  store_be64(&h[kQcow2RefcountTableOffset], 0x10000);
  store_be32(&h[kQcow2RefcountTableClusters], 1);
  store_be32(&h[kQcow2RefcountOrder], 4);
  store_be32(&h[kQcow2HeaderLength], 104);
  return h;
}

Qcow2Rule rule_of(const Bytes& bytes, std::uint64_t size, bool read_only) {
  Qcow2Header h;
  EXPECT_TRUE(decode_qcow2_header(bytes, h));
  return check_qcow2_header(h, size, read_only);
}

struct RuleCase {
  const char* name;
  std::function<void(Bytes&)> change;
  Qcow2Rule expected;
  bool read_only = true;
};

TEST(Qcow2Header, EachRuleRefusesItsField) {
  ASSERT_EQ(rule_of(valid_header(), kFileBytes, true), Qcow2Rule::Valid);
  ASSERT_EQ(rule_of(valid_header(), kFileBytes, false), Qcow2Rule::Valid);
  const RuleCase cases[] = {
      {"magic", [](Bytes& h) { h[3] = 0xFA; }, Qcow2Rule::Magic},
      {"version 1", [](Bytes& h) { store_be32(&h[kQcow2Version], 1); }, Qcow2Rule::Version},
      {"version 4", [](Bytes& h) { store_be32(&h[kQcow2Version], 4); }, Qcow2Rule::Version},
      {"backing name of 521 bytes",
       [](Bytes& h) {
         store_be64(&h[kQcow2BackingOffset], 0x200);
         store_be32(&h[kQcow2BackingLength], 521);
       },
       Qcow2Rule::BackingName},
      {"backing name past the file",
       [](Bytes& h) {
         store_be64(&h[kQcow2BackingOffset], kFileBytes - 4);
         store_be32(&h[kQcow2BackingLength], 8);
       },
       Qcow2Rule::BackingName},
      {"cluster bits 8", [](Bytes& h) { store_be32(&h[kQcow2ClusterBits], 8); }, Qcow2Rule::ClusterBits},
      {"cluster bits 22", [](Bytes& h) { store_be32(&h[kQcow2ClusterBits], 22); }, Qcow2Rule::ClusterBits},
      {"encryption method 2", [](Bytes& h) { store_be32(&h[kQcow2CryptMethod], 2); }, Qcow2Rule::CryptMethod},
      {"disk beyond one L2 span", [](Bytes& h) { store_be64(&h[kQcow2DiskSize], (512ull << 20) + 1); },
       Qcow2Rule::DiskSize},
      {"3 TiB disk: more than 2^32 sectors",
       [](Bytes& h) {
         store_be32(&h[kQcow2L1Entries], 6144);
         store_be64(&h[kQcow2DiskSize], 3ull << 40);
       },
       Qcow2Rule::Valid},
      {"4 TiB disk one byte beyond its L1 entries",
       [](Bytes& h) {
         store_be32(&h[kQcow2L1Entries], 8192);
         store_be64(&h[kQcow2DiskSize], (1ull << 42) + 1);
       },
       Qcow2Rule::DiskSize},
      {"L1 table past the file", [](Bytes& h) { store_be64(&h[kQcow2L1Offset], kFileBytes - 4); }, Qcow2Rule::L1Table},
      {"L1 entries overflow",
       [](Bytes& h) {
         store_be32(&h[kQcow2L1Entries], 0xFFFFFFFF);
         store_be64(&h[kQcow2L1Offset], 0xFFFFFFFFFFFFFFF0ull);
       },
       Qcow2Rule::L1Table},
      {"refcount table past the file", [](Bytes& h) { store_be32(&h[kQcow2RefcountTableClusters], 5); },
       Qcow2Rule::RefcountTable},
      {"refcount table offset wraps", [](Bytes& h) { store_be64(&h[kQcow2RefcountTableOffset], ~0ull); },
       Qcow2Rule::RefcountTable},
      {"snapshot table past the file", [](Bytes& h) { store_be64(&h[kQcow2SnapshotOffset], kFileBytes + 1); },
       Qcow2Rule::SnapshotTable},
      {"8-bit reference counts", [](Bytes& h) { store_be32(&h[kQcow2RefcountOrder], 3); }, Qcow2Rule::RefcountOrder},
      {"header length 100", [](Bytes& h) { store_be32(&h[kQcow2HeaderLength], 100); }, Qcow2Rule::HeaderLength},
      {"header length past the cluster", [](Bytes& h) { store_be32(&h[kQcow2HeaderLength], 0x10008); },
       Qcow2Rule::HeaderLength},
      {"external data file", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 4; }, Qcow2Rule::IncompatibleFeature},
      {"zstd compression", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 8; }, Qcow2Rule::IncompatibleFeature},
      {"extended L2 entries", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 16; }, Qcow2Rule::IncompatibleFeature},
      {"an unknown high bit", [](Bytes& h) { h[kQcow2IncompatibleFeatures] = 0x80; }, Qcow2Rule::IncompatibleFeature},
      {"dirty, read-only", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 1; }, Qcow2Rule::Valid},
      {"corrupt, read-only", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 2; }, Qcow2Rule::Valid},
      {"dirty, for writing", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 1; }, Qcow2Rule::DirtyForWriting,
       false},
      {"corrupt, for writing", [](Bytes& h) { h[kQcow2IncompatibleFeatures + 7] = 2; }, Qcow2Rule::DirtyForWriting,
       false},
      {"compatible and autoclear bits",
       [](Bytes& h) { h[kQcow2CompatibleFeatures + 7] = h[kQcow2AutoclearFeatures + 7] = 1; }, Qcow2Rule::Valid, false},
  };
  for (const RuleCase& c : cases) {
    Bytes h = valid_header();
    c.change(h);
    EXPECT_EQ(rule_of(h, kFileBytes, c.read_only), c.expected) << c.name;
  }
}

// Version 2 headers end at byte 72: what follows is extensions, never
// feature words or a refcount order.
TEST(Qcow2Header, Version2IgnoresTheVersion3Fields) {
  Bytes h = valid_header();
  store_be32(&h[kQcow2Version], 2);
  h[kQcow2IncompatibleFeatures + 7] = 0xFF;
  store_be32(&h[kQcow2RefcountOrder], 7);
  store_be32(&h[kQcow2HeaderLength], 3);
  Qcow2Header decoded;
  ASSERT_TRUE(decode_qcow2_header(h, decoded));
  EXPECT_EQ(decoded.incompatible_features, 0u);
  EXPECT_EQ(decoded.header_length, kQcow2Version2HeaderBytes);
  EXPECT_EQ(check_qcow2_header(decoded, kFileBytes, false), Qcow2Rule::Valid);
  EXPECT_FALSE(decode_qcow2_header(std::span<const std::uint8_t>(h.data(), 103), decoded));
}

Bytes extension(std::uint32_t type, const std::string& data) {
  Bytes e(8, 0);
  store_be32(&e[0], type);
  store_be32(&e[4], static_cast<std::uint32_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  e.resize((e.size() + 7) & ~std::size_t{7}, 0);
  return e;
}

TEST(Qcow2Header, BackingFormatExtension) {
  struct Case {
    const char* name;
    Bytes area;
    bool ok;
    std::string format;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes end(8, 0);
  const Case cases[] = {
      {"none", end, true, ""},
      {"raw after a feature table",
       join({extension(0x6803F857, std::string(48, 'x')), extension(0xE2792ACA, "raw"), end}), true, "raw"},
      {"vpc, the area ending without an end mark", extension(0xE2792ACA, "vpc"), true, "vpc"},
      {"length past the area", join({Bytes{0xE2, 0x79, 0x2A, 0xCA, 0, 0, 1, 0}, Bytes(16, 'a')}), false, ""},
      {"a name with a control byte", join({extension(0xE2792ACA, std::string("ra\x01w", 4)), end}), false, ""},
      {"an empty name", join({extension(0xE2792ACA, ""), end}), false, ""},
      {"a name of 17 bytes", join({extension(0xE2792ACA, std::string(17, 'q')), end}), false, ""},
  };
  for (const Case& c : cases) {
    std::string format = "stale";
    EXPECT_EQ(find_qcow2_backing_format(c.area, format), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(format, c.format) << c.name;
    }
  }
}

TEST(Qcow2Header, CompressedDescriptor) {
  // 64 KiB clusters: 54 offset bits, then 8 bits of additional sectors.
  const std::uint64_t entry = kQcow2Compressed | (std::uint64_t{3} << 54) | 0x12345678;
  const Qcow2CompressedPlace p = qcow2_compressed_place(entry, 16);
  EXPECT_EQ(p.read_offset, 0x12345600u);
  EXPECT_EQ(p.read_length, 4u * 512);
  EXPECT_EQ(p.skip, 0x78u);
  // 2 MiB clusters: 49 offset bits, 13 bits of sectors, all ones.
  const std::uint64_t widest = kQcow2Compressed | (std::uint64_t{0x1FFF} << 49) | 0x200;
  const Qcow2CompressedPlace w = qcow2_compressed_place(widest, 21);
  EXPECT_EQ(w.read_offset, 0x200u);
  EXPECT_EQ(w.read_length, 0x2000u * 512);
  EXPECT_EQ(w.skip, 0u);
}

}  // namespace
}  // namespace rvx
