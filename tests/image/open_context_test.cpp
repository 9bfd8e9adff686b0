// The open context: the nesting depth of chained opens, the one open of the
// file under detection, and images opened from memory.
#include "image/open_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "image/format_table.h"
#include "image/image_handle.h"
#include "image_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::TempDir;

// A format whose open opens itself as its parent, twice over (as a format
// that tries a second parent when the first fails). Without a chain-wide
// stop the attempts would double with every level.
struct SelfOpening {
  static inline int calls = 0;
  static inline std::uint32_t deepest = 0;

  static ResultCode probe(ImageHandle&, const char* path, bool read_only, const OpenContext& context) {
    ++calls;
    deepest = std::max(deepest, context.depth);
    ResultCode rc = kOk;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ImageHandle parent;
      rc = open_image_as(parent, probe, path, read_only, context);
      if (rc == kOk) return kErrUnsupported;  // a loop never opens
    }
    return rc;
  }
};

TEST(OpenContext, ChainThatOpensItselfStopsAtTheDepthLimit) {
  SelfOpening::calls = 0;
  SelfOpening::deepest = 0;
  ImageHandle handle;
  EXPECT_EQ(open_image_as(handle, SelfOpening::probe, "loop.img", true), kErrFormat);
  EXPECT_EQ(SelfOpening::calls, static_cast<int>(kMaxOpenDepth));
  EXPECT_EQ(SelfOpening::deepest, kMaxOpenDepth);
  EXPECT_EQ(handle.state, nullptr);
}

// A host file that comes round again is a loop, stopped at its first
// return: one open of it, and the chain says which file closed the loop.
TEST(OpenContext, ChainThatReachesAnOpenFileAgainStopsAtOnce) {
  TempDir dir;
  const std::string path = dir.file("loop.img");
  test::write_file(path, std::string("x"));
  SelfOpening::calls = 0;
  OpenChain chain;
  ImageHandle handle;
  EXPECT_EQ(open_image_as(handle, SelfOpening::probe, path.c_str(), true, OpenContext{.chain = &chain}), kErrFormat);
  EXPECT_EQ(SelfOpening::calls, 1);
  EXPECT_EQ(chain.refusal, FileRefusal::AlreadyInChain);
  EXPECT_EQ(chain.refused_path, path);
}

// Where a file an image names may be written: in the image's folder or
// below it, by its path and with its links resolved.
TEST(OpenContext, FilesWithinTheImageFolder) {
  TempDir dir;
  const std::string folder = dir.file("img");
  for (const char* sub : {"img", "img/sub", "img2", "out"})
    ASSERT_EQ(test::run({"mkdir", "-p", dir.file(sub)}).exit_code, 0);
  for (const char* file : {"img/a", "img/sub/b", "img2/c", "out/d"}) test::write_file(dir.file(file), std::string("x"));
  ASSERT_EQ(test::run({"ln", "-s", "../out/d", dir.file("img/link")}).exit_code, 0);
  const struct {
    const char* name;
    bool within;
  } cases[] = {
      {"img/a", true},   {"img/sub/b", true}, {"img/sub/../a", true}, {"img/missing", true}, {"img/../out/d", false},
      {"img2/c", false}, {"out/d", false},    {"img/link", false},    {"img", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within_folder(folder, dir.file(c.name).c_str()), c.within) << c.name;
  }
  EXPECT_TRUE(path_within_folder("", dir.file("out/d").c_str())) << "every file lies below the root";
  std::string found;
  ASSERT_TRUE(normalised_folder_of(dir.file("img/sub/../a").c_str(), found));
  EXPECT_EQ(found, folder);
}

struct CountingOpener {
  int opens = 0;
  static int open(const char* name, bool read_only, StreamPtr& out, void* user_data) {
    ++static_cast<CountingOpener*>(user_data)->opens;
    return open_host_stream(name, read_only, out, nullptr);
  }
  OpenContext context() { return OpenContext{.opener = open, .user_data = this}; }
};

TEST(OpenContext, DetectionAtTheDepthLimitOpensNothing) {
  TempDir dir;
  const std::string path = dir.file("disk.vhd");
  test::make_fixed_vhd(path, test::sector_pattern(4 * 4 * 17), 4, 4, 17);
  CountingOpener counter;
  OpenContext deep = counter.context();
  deep.depth = kMaxOpenDepth;
  ImageHandle handle;
  EXPECT_EQ(detect_and_open(handle, path.c_str(), true, deep), kErrFormat);
  EXPECT_EQ(counter.opens, 0);
  deep.depth = kMaxOpenDepth - 1;
  EXPECT_EQ(detect_and_open(handle, path.c_str(), true, deep), kOk) << "the last level still opens";
}

// Every probe that looks at the file under detection shares one open of it;
// the format that accepts the file keeps that stream.
TEST(OpenContext, DetectionOpensTheFileOnce) {
  TempDir dir;
  test::make_sparse_file(dir.file("floppy.ima"), 1474560);
  test::make_sparse_file(dir.file("disk.hdi"), 4096 + 40 * 8 * 32 * 512, test::hdi_header(40, 8, 32, 512));
  test::make_fixed_vhd(dir.file("vhd.hdi"), test::sector_pattern(4 * 4 * 17), 4, 4, 17);
  struct Case {
    const char* name;
    bool read_only;
    ResultCode rc;
    ImageType type;
  };
  const Case cases[] = {
      {"floppy.ima", true, kErrUnsupported, kImageNone},  // every probe refuses it
      {"disk.hdi", true, kOk, kImageHdi},
      {"disk.hdi", false, kOk, kImageHdi},
      {"vhd.hdi", true, kOk, kImageVhdFixed},  // refused as HDI first
  };
  for (const Case& c : cases) {
    CountingOpener counter;
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, dir.file(c.name).c_str(), c.read_only, counter.context()), c.rc) << c.name;
    EXPECT_EQ(handle.type, c.type) << c.name;
    EXPECT_EQ(counter.opens, 1) << c.name;
    if (c.rc != kOk) continue;
    std::vector<std::uint8_t> sector(512, 0x5A);
    EXPECT_EQ(image_read(handle, 512, 512, sector.data()), kOk) << c.name;
    EXPECT_EQ(image_write(handle, 512, 512, sector.data()), c.read_only ? kErrWrite : kOk) << c.name;
  }
}

// An image held in memory is detected through a memory opener; the disk
// object and the handles own the stream and release it on every path.
TEST(OpenContext, ImageInMemoryIsOwnedByItsDisk) {
  std::vector<std::uint8_t> bytes = test::sector_pattern(4 * 4 * 17);
  const std::vector<std::uint8_t> footer = test::vhd_fixed_footer(4, 4, 17, bytes.size());
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  auto memory = std::make_shared<MemoryStream>(bytes);
  const OpenContext context = test::memory_context(*memory);
  {
    DiskObject disk;
    ASSERT_EQ(open_image_disk("inner.vhd", true, context, disk), kOk);
    DiskObject moved = std::move(disk);
    EXPECT_EQ(disk.state, nullptr);
    std::vector<std::uint8_t> sector(512);
    ASSERT_EQ(moved.ops->read(moved.state, 7 * 512, 512, sector.data()), kOk);
    EXPECT_EQ(load_le32(sector.data()), 7u);
    EXPECT_EQ(memory.use_count(), 2);
  }
  EXPECT_EQ(memory.use_count(), 1) << "the disk's destructor closed the image";

  ImageHandle first;
  ASSERT_EQ(detect_and_open(first, "inner.vhd", true, context), kOk);
  ImageHandle second = std::move(first);
  EXPECT_EQ(first.type, kImageNone);
  EXPECT_EQ(first.state, nullptr);
  EXPECT_EQ(second.type, kImageVhdFixed);
  ImageHandle third;
  ASSERT_EQ(detect_and_open(third, "inner.vhd", true, context), kOk);
  EXPECT_EQ(memory.use_count(), 3);
  third = std::move(second);  // closes what `third` held
  EXPECT_EQ(memory.use_count(), 2);
  image_close(third);
  EXPECT_EQ(memory.use_count(), 1);
}

}  // namespace
}  // namespace rvx
