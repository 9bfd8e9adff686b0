// The file functions the zip library is handed: opens by name in the three
// modes, reads shortened at the end of the file, positions, and the error
// word of a failed transfer.
#include "image/zip_file_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace rvx {
namespace {

using test::TempDir;

constexpr int kRead = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING;
constexpr int kExisting = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_EXISTING;
constexpr int kCreate = ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE;

struct Functions {
  zlib_filefunc64_def f{};
  explicit Functions(const ZipFileAccess* access = nullptr) { fill_zip_file_functions(f, access); }
  voidpf open(const std::string& path, int mode) const { return f.zopen64_file(f.opaque, path.c_str(), mode); }
  uLong read(voidpf s, void* buffer, uLong n) const { return f.zread_file(f.opaque, s, buffer, n); }
  uLong write(voidpf s, const void* buffer, uLong n) const { return f.zwrite_file(f.opaque, s, buffer, n); }
  ZPOS64_T tell(voidpf s) const { return f.ztell64_file(f.opaque, s); }
  long seek(voidpf s, ZPOS64_T offset, int origin) const { return f.zseek64_file(f.opaque, s, offset, origin); }
  int close(voidpf s) const { return f.zclose_file(f.opaque, s); }
  int error(voidpf s) const { return f.zerror_file(f.opaque, s); }
};

TEST(ZipFileFunctions, HostFilesByName) {
  TempDir dir;
  const Functions fn;
  const std::string missing = dir.file("missing.zip");
  EXPECT_EQ(fn.open(missing, kRead), nullptr);
  EXPECT_EQ(fn.open(missing, kExisting), nullptr);
  EXPECT_EQ(fn.open(missing, ZLIB_FILEFUNC_MODE_WRITE), nullptr) << "neither existing nor create: no open";
  EXPECT_EQ(host_lookup(missing.c_str()).kind, HostKind::Missing) << "nothing is created";

  const std::string path = dir.file("a.zip");
  voidpf made = fn.open(path, kCreate);
  ASSERT_NE(made, nullptr);
  const std::vector<std::uint8_t> bytes(150, 0x5A);
  EXPECT_EQ(fn.write(made, bytes.data(), 150), 150u);
  EXPECT_EQ(fn.tell(made), 150u);
  EXPECT_EQ(fn.close(made), 0);
  EXPECT_EQ(test::read_file(path), bytes);

  voidpf reader = fn.open(path, kRead);
  ASSERT_NE(reader, nullptr);
  std::vector<std::uint8_t> back(200, 0);
  EXPECT_EQ(fn.read(reader, back.data(), 200), 150u) << "a read past the end stops at the end";
  EXPECT_EQ(fn.read(reader, back.data(), 0), 0u);
  EXPECT_EQ(fn.seek(reader, 0, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(fn.tell(reader), 150u);
  EXPECT_EQ(fn.read(reader, back.data(), 10), 0u);
  EXPECT_EQ(fn.seek(reader, 100, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(fn.seek(reader, 20, ZLIB_FILEFUNC_SEEK_CUR), 0);
  EXPECT_EQ(fn.tell(reader), 120u);
  EXPECT_EQ(fn.seek(reader, 0, 7), -1);
  EXPECT_EQ(fn.error(reader), 0);
  EXPECT_EQ(fn.write(reader, bytes.data(), 10), 0u) << "a file opened for reading takes no write";
  EXPECT_EQ(fn.error(reader), -1);
  EXPECT_EQ(fn.close(reader), 0);
  EXPECT_EQ(test::read_file(path), bytes);

  // The existing file, emptied by a create open.
  voidpf again = fn.open(path, kCreate);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(fn.close(again), 0);
  EXPECT_TRUE(test::read_file(path).empty());
  EXPECT_EQ(fn.close(nullptr), -1);
  EXPECT_EQ(fn.error(nullptr), -1);
  EXPECT_EQ(fn.read(nullptr, back.data(), 1), 0u);
}

TEST(ZipFileFunctions, AHeldFileIsReachedWhateverTheName) {
  TempDir dir;
  const std::string path = dir.file("held.zip");
  test::write_file(path, std::string("0123456789"));
  HostFile held;
  ASSERT_TRUE(host_open(true, path.c_str(), held));
  ZipFileAccess access = zip_access_to(held);
  access.write = nullptr;  // read only
  const Functions fn(&access);
  EXPECT_EQ(fn.open("no such name", kCreate), nullptr) << "a file only read cannot be opened to write";
  voidpf s = fn.open("no such name", kRead);
  ASSERT_NE(s, nullptr);
  char buffer[4] = {};
  ASSERT_EQ(fn.seek(s, 3, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(fn.read(s, buffer, 4), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(fn.close(s), 0);
  EXPECT_TRUE(held.is_open()) << "closing the library's record leaves the held file open";
}

}  // namespace
}  // namespace rvx
