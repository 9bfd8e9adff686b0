// The VMDK descriptor: key and extent lines, the keys a base and a child
// disk need, creation types, and where the text is found.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "formats/vm/vmdk.h"
#include "image/memory_stream.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

const std::string kBase =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "CID=fffffffe\n"
    "parentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n"
    "RW 2048 FLAT \"disk-flat.vmdk\" 0\n"
    "ddb.adapterType = \"ide\" # the controller\n";

struct Case {
  const char* name;
  std::string text;
  bool parses;
  const char* why;  // the rule that refuses it
};

TEST(VmdkDescriptor, LinesKeysAndCreationTypes) {
  const std::string child_head = "version=1\nCID=1\nparentCID=2\ncreateType=monolithicSparse\n";
  const Case cases[] = {
      {"base flat disk", kBase, true, nullptr},
      {"CRLF lines and tabs",
       "version=1\r\nCID\t=\t1\r\nparentCID=2\r\ncreateType=vmfs\r\n"
       "RDONLY\t10 VMFS\t\"a.bin\"\r\nddb.adapterType=lsilogic\r\n",
       true, nullptr},
      {"unknown key before version", "foo=bar\n" + kBase, true, nullptr},
      {"known key before version", "CID=1\n" + kBase, false, "key before the version line"},
      {"key twice", kBase + "CID=3\n", false, "key given twice"},
      {"version 2", "version=2\n" + kBase.substr(kBase.find("CID")), false, "version is not 1"},
      {"only blanks after =", "version=1\nCID=  \n", false, "required key missing"},
      {"empty value after =",
       "version=1\nCID=\nparentCID=\ncreateType=monolithicFlat\n"
       "RW 1 FLAT \"x\"\nddb.adapterType=ide\n",
       true, nullptr},
      {"unquoted file name",
       "version=1\nCID=1\nparentCID=2\ncreateType=monolithicFlat\n"
       "RW 1 FLAT x\nddb.adapterType=ide\n",
       false, "no extents"},
      {"extent before version", "RW 1 FLAT \"x\"\n" + kBase, false, "extent before the version line"},
      {"bad access", kBase + "RX 1 FLAT \"y\"\n", false, "bad extent access"},
      {"bad kind", kBase + "RW 1 ZERO \"y\"\n", false, "bad extent kind"},
      {"bad size", kBase + "RW 1x FLAT \"y\"\n", false, "bad extent size"},
      {"bad offset", kBase + "RW 1 FLAT \"y\" 12a\n", false, "bad extent offset"},
      {"two extents monolithic", kBase + "RW 1 FLAT \"y\"\n", false, "creation type wants one flat extent"},
      {"unknown adapter",
       "version=1\nCID=1\nparentCID=2\ncreateType=monolithicFlat\nRW 1 FLAT \"x\"\n"
       "ddb.adapterType=scsi\n",
       false, "unknown adapter type"},
      {"base without adapter", "version=1\nCID=1\nparentCID=2\ncreateType=monolithicFlat\nRW 1 FLAT \"x\"\n", false,
       "base disk without adapter type"},
      {"hardware version 0", kBase + "ddb.virtualHWVersion=0\n", false, "bad hardware version"},
      {"unknown creation type",
       "version=1\nCID=1\nparentCID=2\ncreateType=fullDevice\nRW 1 FLAT \"x\"\n"
       "ddb.adapterType=ide\n",
       false, "unknown creation type"},
      {"sparse with offset", child_head + "parentFileNameHint=\"p.vmdk\"\nRW 8 SPARSE \"c.vmdk\" 5\n", false,
       "creation type wants one sparse extent"},
      {"child", child_head + "parentFileNameHint=\" p.vmdk \"\nRW 8 SPARSE \"c.vmdk\"\n", true, nullptr},
      {"empty parent hint", child_head + "parentFileNameHint=\"  \"\nRW 8 SPARSE \"c.vmdk\"\n", false,
       "empty parent hint"},
      {"flat child",
       "version=1\nCID=1\nparentCID=2\ncreateType=monolithicFlat\nparentFileNameHint=p\n"
       "RW 1 FLAT \"x\"\n",
       false, "creation type wants flat extents of a base disk"},
      {"missing createType", "version=1\nCID=1\nparentCID=2\nRW 1 FLAT \"x\"\nddb.adapterType=ide\n", false,
       "required key missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VmdkDescriptor d;
    const char* why = nullptr;
    EXPECT_EQ(parse_vmdk_descriptor(c.text, d, &why), c.parses);
    if (!c.parses) {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.why);
    }
  }
}

TEST(VmdkDescriptor, RecordOfBaseAndChild) {
  VmdkDescriptor d;
  ASSERT_TRUE(
      parse_vmdk_descriptor("version=1\nencoding=\"UTF-8\"\nCID=1\nparentCID=2\ncreateType=twoGbMaxExtentFlat\n"
                            "RW 4 FLAT \"a\"\nRW 4 FLAT \"b\" 77 # tail\nddb.adapterType=buslogic\n"
                            "ddb.geometry.heads = \"255\"\nddb.geometry.sectors=32\n",
                            d));
  EXPECT_FALSE(d.child);
  EXPECT_TRUE(d.flat);
  EXPECT_TRUE(d.split);
  EXPECT_EQ(d.encoding, TextEncoding::Utf8);
  EXPECT_EQ(d.heads, 255u);
  EXPECT_EQ(d.sectors_per_track, 32u);
  ASSERT_EQ(d.extents.size(), 2u);
  EXPECT_EQ(d.extents[1].offset, 77u);
  // qemu-img writes geometry and adapter lines into children too.
  ASSERT_TRUE(
      parse_vmdk_descriptor("version=1\nCID=1\nparentCID=2\ncreateType=\"monolithicSparse\"\n"
                            "parentFileNameHint=\" ../dir/p.vmdk \"\nRW 8 SPARSE \"c.vmdk\"\n"
                            "ddb.geometry.heads = \"255\"\nddb.adapterType = \"ide\"\n",
                            d));
  EXPECT_TRUE(d.child);
  EXPECT_EQ(d.parent_hint, "../dir/p.vmdk");
  EXPECT_EQ(d.heads, 16u);
}

TEST(VmdkDescriptor, SplitRecordAndExtentLimit) {
  std::string text = "version=1\nCID=1\nparentCID=2\ncreateType=twoGbMaxExtentFlat\nddb.adapterType=ide\n";
  for (int i = 0; i < 1000; ++i) text += "RW 2 FLAT \"f" + std::to_string(i) + "\" " + std::to_string(i) + "\n";
  VmdkDescriptor d;
  ASSERT_TRUE(parse_vmdk_descriptor(text, d));
  EXPECT_TRUE(d.split);
  ASSERT_EQ(d.extents.size(), 1000u);
  EXPECT_EQ(d.extents[999].file, "f999");
  EXPECT_EQ(d.extents[999].offset, 999u);
  EXPECT_EQ(d.extents[0].offset, 0u);
  const char* why = nullptr;
  EXPECT_FALSE(parse_vmdk_descriptor(text + "RW 2 FLAT \"g\"\n", d, &why));
  EXPECT_STREQ(why, "too many extents");
}

ResultCode read_from(std::vector<std::uint8_t> bytes, VmdkDescriptor& d, bool& embedded) {
  auto memory = std::make_shared<MemoryStream>(std::move(bytes));
  StreamPtr stream = memory->open();
  return read_vmdk_descriptor(*stream, d, embedded);
}

TEST(VmdkDescriptor, StandAloneFileSizeLimitAndEncoding) {
  std::vector<std::uint8_t> text(kBase.begin(), kBase.end());
  text.resize(kVmdkMaxDescriptorBytes, ' ');
  VmdkDescriptor d;
  bool embedded = true;
  EXPECT_EQ(read_from(text, d, embedded), kOk);
  EXPECT_FALSE(embedded);
  text.push_back(' ');
  EXPECT_EQ(read_from(text, d, embedded), kErrFormat);
  // Text after the first NUL is not read; bytes that are neither Shift_JIS
  // nor UTF-8 are refused.
  std::vector<std::uint8_t> cut(kBase.begin(), kBase.end());
  cut.push_back(0);
  cut.push_back(0xFF);
  EXPECT_EQ(read_from(cut, d, embedded), kOk);
  cut.back() = 0x81;
  cut[cut.size() - 2] = 0xFF;
  EXPECT_EQ(read_from(cut, d, embedded), kErrFormat);
}

std::vector<std::uint8_t> sparse_file(const std::string& descriptor, std::uint64_t descriptor_sectors) {
  std::vector<std::uint8_t> file(512 + descriptor_sectors * 512, 0);
  store_le32(&file[0], 0x564D444B);
  store_le32(&file[4], 1);
  store_le64(&file[20], 128);
  store_le64(&file[28], 1);
  store_le64(&file[36], descriptor_sectors);
  store_le32(&file[44], 512);
  store_le64(&file[56], 1 + descriptor_sectors);
  const std::uint8_t tail[] = {0, 0x0A, 0x20, 0x0D, 0x0A, 0, 0, 0};
  std::memcpy(&file[72], tail, sizeof tail);
  std::memcpy(&file[512], descriptor.data(), std::min<std::size_t>(descriptor.size(), descriptor_sectors * 512));
  return file;
}

TEST(VmdkDescriptor, EmbeddedInSparseHeader) {
  const std::string mono =
      "version=1\nCID=1\nparentCID=2\ncreateType=\"monolithicSparse\"\n"
      "RW 100 SPARSE \"other-name.vmdk\"\nddb.adapterType=ide\n";
  VmdkDescriptor d;
  bool embedded = false;
  EXPECT_EQ(read_from(sparse_file(mono, 2), d, embedded), kOk);
  EXPECT_TRUE(embedded);
  // An embedded descriptor of a split disk, and an empty descriptor area.
  const std::string split =
      "version=1\nCID=1\nparentCID=2\ncreateType=twoGbMaxExtentSparse\n"
      "RW 100 SPARSE \"a.vmdk\"\nddb.adapterType=ide\n";
  EXPECT_EQ(read_from(sparse_file(split, 2), d, embedded), kErrFormat);
  // A header that fails its test is read as text, and that text is no
  // descriptor.
  auto broken = sparse_file(mono, 2);
  broken[73] = 0x0D;
  EXPECT_EQ(read_from(broken, d, embedded), kErrFormat);
  EXPECT_FALSE(embedded);
  VmdkSparseHeader h;
  auto header = sparse_file(mono, 2);
  EXPECT_TRUE(decode_vmdk_sparse_header(header, h));
  store_le64(&header[36], 65);  // an embedded area of more than 64 sectors
  EXPECT_FALSE(decode_vmdk_sparse_header(header, h));
  header = sparse_file(mono, 2);
  store_le32(&header[44], 256);
  EXPECT_FALSE(decode_vmdk_sparse_header(header, h));
}

}  // namespace
}  // namespace rvx
