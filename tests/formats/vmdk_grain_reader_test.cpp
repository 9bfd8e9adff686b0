// The stream-optimized grain reader: whatever order a reader asks for
// grains in, and whatever it inflated ahead, every byte it gets is the
// grain's own, from a host file (workers read) and from a memory stream
// (the reader's thread reads); a damaged grain fails only its own reads.
#include "formats/vm/vmdk_grain_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image/memory_stream.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint32_t kGrainSectors = 8;
constexpr std::uint32_t kGrainBytes = kGrainSectors * 512;
constexpr std::uint32_t kGrains = 600;  // several times the cache

std::uint8_t pattern(std::uint32_t grain, std::uint32_t i) {
  return static_cast<std::uint8_t>((grain * 131 + i / 7) ^ (i % 251));
}

// A stream-optimized extent's grain area: every grain but each seventh
// stored behind its marker, in order, each from a sector boundary.
struct GrainFile {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> entries;  // 0: not stored
};

GrainFile make_grains(std::uint32_t count = kGrains) {
  GrainFile f;
  f.bytes.resize(512);  // sector 0: nothing
  f.entries.assign(count, 0);
  std::vector<std::uint8_t> grain(kGrainBytes);
  for (std::uint32_t g = 0; g < count; ++g) {
    if (g % 7 == 3) continue;
    for (std::uint32_t i = 0; i < kGrainBytes; ++i) grain[i] = pattern(g, i);
    uLongf packed_bytes = compressBound(kGrainBytes);
    std::vector<std::uint8_t> packed(packed_bytes);
    EXPECT_EQ(compress2(packed.data(), &packed_bytes, grain.data(), kGrainBytes, 6), Z_OK);
    f.entries[g] = static_cast<std::uint32_t>(f.bytes.size() / 512);
    std::uint8_t marker[12];
    store_le64(marker, std::uint64_t{g} * kGrainSectors);
    store_le32(marker + 8, static_cast<std::uint32_t>(packed_bytes));
    f.bytes.insert(f.bytes.end(), marker, marker + 12);
    f.bytes.insert(f.bytes.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_bytes));
    f.bytes.resize((f.bytes.size() + 511) / 512 * 512);
  }
  return f;
}

class Entries final : public GrainLocator {
 public:
  explicit Entries(const std::vector<std::uint32_t>& e) : e_(e) {}
  ResultCode grain_entry(std::uint32_t grain, std::uint32_t& entry) override {
    entry = e_.at(grain);
    return kOk;
  }

 private:
  const std::vector<std::uint32_t>& e_;
};

// The grains in reading order: forwards through the disk with a look at
// grain 0 (a table) every so often, a second pass backwards, and jumps.
std::vector<std::uint32_t> reading_order() {
  std::vector<std::uint32_t> order;
  for (std::uint32_t g = 0; g < kGrains; ++g) {
    order.push_back(g);
    if (g % 50 == 0) order.push_back(0);
  }
  for (std::uint32_t g = kGrains; g-- > 0;) order.push_back(g);
  for (std::uint32_t g = 0; g < kGrains; g += 37) order.push_back((g * 97) % kGrains);
  return order;
}

void read_everything(const ByteStream* stream, const GrainFile& f) {
  VmdkGrainReader reader;
  ASSERT_EQ(reader.init(stream, f.bytes.size(), kGrainSectors, kGrains), kOk);
  Entries locator(f.entries);
  std::vector<std::uint8_t> out(kGrainBytes);
  for (const std::uint32_t g : reading_order()) {
    if (f.entries[g] == 0) continue;
    // Two pieces, as a reader crossing a cluster boundary asks for them.
    ASSERT_EQ(reader.copy(g, f.entries[g], 0, 1000, out.data(), locator), kOk) << g;
    ASSERT_EQ(reader.copy(g, f.entries[g], 1000, kGrainBytes - 1000, out.data() + 1000, locator), kOk) << g;
    for (std::uint32_t i = 0; i < kGrainBytes; ++i) ASSERT_EQ(out[i], pattern(g, i)) << g << " " << i;
  }
}

TEST(VmdkGrainReader, EveryGrainReadsBackInAnyOrderFromAHostFile) {
  const GrainFile f = make_grains();
  test::TempDir dir;
  const std::string path = dir.path() + "/grains.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  StreamPtr stream;
  ASSERT_EQ(open_host_stream(path.c_str(), true, stream, nullptr), 0);
  ASSERT_TRUE(stream->concurrent_reads());
  read_everything(stream.get(), f);
}

TEST(VmdkGrainReader, EveryGrainReadsBackInAnyOrderFromMemory) {
  const GrainFile f = make_grains();
  auto memory = std::make_shared<MemoryStream>(f.bytes);
  StreamPtr stream = memory->open();
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->concurrent_reads());
  read_everything(stream.get(), f);
}

// A reader going forwards through the disk but reading four grains of
// every sixteen (the files of one folder, between those of others): the
// grains inflated ahead and passed over fill the cache, and the grain being
// read must never be the one given up for the next batch.
TEST(VmdkGrainReader, AReaderSkippingGrainsGetsEachOnesOwnBytes) {
  constexpr std::uint32_t kMany = 2400;
  const GrainFile f = make_grains(kMany);
  test::TempDir dir;
  const std::string path = dir.path() + "/grains.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  auto memory = std::make_shared<MemoryStream>(f.bytes);
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "host file" : "memory");
    StreamPtr stream;
    if (host) {
      ASSERT_EQ(open_host_stream(path.c_str(), true, stream, nullptr), 0);
    } else {
      stream = memory->open();
    }
    VmdkGrainReader reader;
    ASSERT_EQ(reader.init(stream.get(), f.bytes.size(), kGrainSectors, kMany), kOk);
    Entries locator(f.entries);
    std::vector<std::uint8_t> out(kGrainBytes);
    for (std::uint32_t g = 0; g < kMany; ++g) {
      if (g % 16 >= 4 || f.entries[g] == 0) continue;
      ASSERT_EQ(reader.copy(g, f.entries[g], 0, kGrainBytes, out.data(), locator), kOk) << g;
      for (std::uint32_t i = 0; i < kGrainBytes; i += 97) ASSERT_EQ(out[i], pattern(g, i)) << g << " " << i;
    }
  }
}

// Grain 200 is damaged (its deflated bytes, or its marker names another
// grain), grain 300's read fails: a reader going through the disk gets
// every other grain right, those two fail with their codes each time.
TEST(VmdkGrainReader, ADamagedGrainFailsOnlyItsOwnReads) {
  GrainFile f = make_grains();
  f.bytes[f.entries[200] * 512 + 12 + 20] ^= 0x55;
  f.bytes[f.entries[201] * 512] ^= 0x01;  // the marker's first sector
  auto memory = std::make_shared<MemoryStream>(f.bytes);
  for (const bool host : {false, true}) {
    SCOPED_TRACE(host ? "host file" : "memory");
    test::TempDir dir;
    StreamPtr stream;
    if (host) {
      const std::string path = dir.path() + "/grains.bin";
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
      ASSERT_EQ(open_host_stream(path.c_str(), true, stream, nullptr), 0);
    } else {
      stream = memory->open();
    }
    VmdkGrainReader reader;
    ASSERT_EQ(reader.init(stream.get(), f.bytes.size(), kGrainSectors, kGrains), kOk);
    Entries locator(f.entries);
    std::vector<std::uint8_t> out(kGrainBytes);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t g = 0; g < kGrains; ++g) {
        if (f.entries[g] == 0) continue;
        const ResultCode rc = reader.copy(g, f.entries[g], 0, kGrainBytes, out.data(), locator);
        if (g == 200) {
          EXPECT_EQ(rc, kErrRead);
        } else if (g == 201) {
          EXPECT_EQ(rc, kErrFormat);
        } else {
          ASSERT_EQ(rc, kOk) << g;
          ASSERT_EQ(out[kGrainBytes - 1], pattern(g, kGrainBytes - 1)) << g;
        }
      }
    }
  }
}

TEST(VmdkGrainReader, AFailedReadOfTheFileFailsTheGrainNotTheReader) {
  const GrainFile f = make_grains();
  auto memory = std::make_shared<MemoryStream>(f.bytes);
  memory->fail_read_at = 3;
  StreamPtr stream = memory->open();
  VmdkGrainReader reader;
  ASSERT_EQ(reader.init(stream.get(), f.bytes.size(), kGrainSectors, kGrains), kOk);
  Entries locator(f.entries);
  std::vector<std::uint8_t> out(kGrainBytes);
  int failed = 0;
  for (std::uint32_t g = 0; g < 40; ++g) {
    if (f.entries[g] == 0) continue;
    const ResultCode rc = reader.copy(g, f.entries[g], 0, kGrainBytes, out.data(), locator);
    if (rc == kErrRead) {
      ++failed;
      ASSERT_EQ(reader.copy(g, f.entries[g], 0, kGrainBytes, out.data(), locator), kOk) << "read again";
    } else {
      ASSERT_EQ(rc, kOk);
    }
    ASSERT_EQ(out[5], pattern(g, 5)) << g;
  }
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace rvx
