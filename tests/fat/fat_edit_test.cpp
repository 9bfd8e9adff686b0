// Renaming, moving, attributes and write times of entries, on volumes made
// by mkfs.fat and filled by mtools (checked afterwards with fsck.fat and
// mtools), and on Human68k volumes (checked by the tests' own reader).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"
#include "support/human68k_volume.h"

namespace rvx {
namespace {

using test::TempDir;

constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

ResultCode rename_entry(MountedVolume& v, const EntryPath& path, std::uint32_t index, const std::string& name,
                        std::uint32_t& existing) {
  ListingRecord out;
  existing = kNoIndex;
  return fat_rename_entry(v, path, index, TextSlice(name), false, out, existing);
}

ResultCode move_entry(MountedVolume& v, const EntryPath& path, std::uint32_t index, const EntryPath& to,
                      std::uint32_t& existing) {
  ListingRecord out;
  existing = kNoIndex;
  return fat_move_entry(v, path, index, to, false, out, existing);
}

// What an edit must leave of an entry: everything of its record but the
// names and the index.
void expect_same_entry(const ListingRecord& a, const ListingRecord& b, const std::string& what) {
  EXPECT_EQ(a.attributes, b.attributes) << what;
  EXPECT_EQ(a.size, b.size) << what;
  EXPECT_EQ(std::memcmp(&a.created, &b.created, sizeof a.created), 0) << what;
  EXPECT_EQ(std::memcmp(&a.accessed, &b.accessed, sizeof a.accessed), 0) << what;
  EXPECT_EQ(std::memcmp(&a.written, &b.written, sizeof a.written), 0) << what;
}

// A volume of the kind holding, as mtools writes them:
//   FILE.BIN (3000 bytes), OTHER.TXT, "A long file name.txt" (ALONGF~1.TXT),
//   DIR/ with "A long file name too.txt" (also ALONGF~1.TXT) and SUB/ with
//   INNER.TXT (5000 bytes), and the empty folder EMPTY/.
class FatEditTest : public test::FreshVolumeTest {
 protected:
  void SetUp() override {
    test::FreshVolumeTest::SetUp();
    if (IsSkipped()) return;
    test::mtools("mmd", image_, "::/DIR ::/DIR/SUB ::/EMPTY");
    put_host("FILE.BIN", 3000, "::/FILE.BIN");
    put_host("OTHER.TXT", 10, "::/OTHER.TXT");
    put_host("A long file name.txt", 700, "::/");
    put_host("A long file name too.txt", 800, "::/DIR/");
    put_host("INNER.TXT", 5000, "::/DIR/SUB/INNER.TXT");
  }

  void put_host(const std::string& name, std::size_t size, const std::string& target) {
    const std::string host = src_.file(name);
    test::write_file(host, test::pattern_bytes(size, static_cast<std::uint32_t>(size)));
    test::mtools("mcopy", image_, test::shell_quote(host) + " " + test::shell_quote(target));
  }

  // The file's bytes as mtools reads them out of the image.
  std::vector<std::uint8_t> mtools_bytes(const std::string& image_path) {
    const std::string out = out_.file("copy");
    std::remove(out.c_str());
    test::mtools("mcopy", image_, "-n " + test::shell_quote("::" + image_path) + " " + test::shell_quote(out));
    return test::read_file(out);
  }

  void expect_bytes(const std::string& image_path, std::size_t size) {
    EXPECT_EQ(mtools_bytes(image_path), test::pattern_bytes(size, static_cast<std::uint32_t>(size))) << image_path;
  }

  // The short names mdir shows in a folder, as "NAME EXT" words.
  std::string mdir(const std::string& folder) { return test::mtools("mdir", image_, test::shell_quote("::" + folder)); }

  void expect_clean() {
    const test::FsckResult r = test::fsck(image_);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }

  TempDir src_, out_;
};

TEST_P(FatEditTest, RenameKeepsDataTimesAndAttributes) {
  struct Case {
    const char* from;
    const char* to;
    const char* short_name;  // the short name it gets
    bool long_name;          // whether the new name is a long name
  };
  const Case cases[] = {
      {"FILE.BIN", "A much longer name.bin", "AMUCHL~1.BIN", true},  // more entries: a new run
      {"A long file name.txt", "SHORT.TXT", "SHORT.TXT", false},     // fewer: over the old run
      {"OTHER.TXT", "other.txt", "OTHER.TXT", true},                 // case alone
      {"EMPTY", "Empty folder", "EMPTYF~1", true},                   // a folder
  };
  const std::uint32_t free_before = test::fsck_free_clusters(image_);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    for (const Case& c : cases) {
      const std::vector<ListingRecord> before = test::list(m.volume());
      const ListingRecord* old = test::find_record(before, c.from);
      ASSERT_NE(old, nullptr) << c.from;
      std::uint32_t existing = 0;
      ASSERT_EQ(rename_entry(m.volume(), {}, old->index, c.to, existing), 0) << c.from;
      const std::vector<ListingRecord> after = test::list(m.volume());
      const ListingRecord* renamed = test::find_record(after, c.to);
      ASSERT_NE(renamed, nullptr) << c.to;
      EXPECT_STREQ(renamed->short_name, c.short_name) << c.to;
      EXPECT_EQ(after.size(), before.size()) << "the old entry is gone: " << c.from;
      if (std::string(c.from) != "OTHER.TXT") {
        EXPECT_EQ(test::find_record(after, c.from), nullptr) << c.from;
      }
      expect_same_entry(*old, *renamed, c.to);
    }
  }
  expect_clean();
  EXPECT_EQ(test::fsck_free_clusters(image_), free_before) << "a rename frees and takes no cluster";
  expect_bytes("/A much longer name.bin", 3000);
  expect_bytes("/SHORT.TXT", 700);
  expect_bytes("/other.txt", 10);
  const std::string root = mdir("/");
  for (const Case& c : cases) {
    // mdir: the 8.3 name in two columns, then the long name where there is one.
    const std::string name = c.short_name;
    const std::size_t dot = name.find('.');
    std::string columns = name.substr(0, dot);
    columns.resize(9, ' ');
    columns += dot == std::string::npos ? "" : name.substr(dot + 1);
    const std::size_t line = root.find(columns);
    ASSERT_NE(line, std::string::npos) << columns << "\n" << root;
    const std::string shown = root.substr(line, root.find('\n', line) - line);
    EXPECT_EQ(c.long_name, shown.ends_with("  " + std::string(c.to))) << shown;
  }
}

TEST_P(FatEditTest, RenameRefusesTakenAndBadNamesUnchanged) {
  const std::vector<std::uint8_t> pristine = test::load_image(image_);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t file = test::index_of(m.volume(), {}, "FILE.BIN");
    const std::uint32_t other = test::index_of(m.volume(), {}, "OTHER.TXT");
    std::uint32_t existing = 0;
    EXPECT_EQ(rename_entry(m.volume(), {}, file, "other.TXT", existing), kFsAlreadyExists);
    EXPECT_EQ(existing, other);
    EXPECT_EQ(rename_entry(m.volume(), {}, file, "a long FILE name.txt", existing), kFsAlreadyExists);
    EXPECT_EQ(rename_entry(m.volume(), {}, file, "bad:name", existing), kFsInvalidName);
    EXPECT_EQ(rename_entry(m.volume(), {}, file, "...", existing), kFsInvalidName);
    // "." and ".." of a folder are not entries to edit.
    const std::uint32_t dir = test::index_of(m.volume(), {}, "DIR");
    EXPECT_EQ(rename_entry(m.volume(), {dir}, 0, "DOT", existing), kFsNotFound);
    EXPECT_EQ(rename_entry(m.volume(), {dir}, 1, "DOTDOT", existing), kFsNotFound);
  }
  EXPECT_EQ(test::load_image(image_), pristine);
}

TEST_P(FatEditTest, MoveRewritesTheParentEntryOfAFolder) {
  const std::uint32_t free_before = test::fsck_free_clusters(image_);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    MountedVolume& v = m.volume();
    std::uint32_t existing = 0;
    const std::uint32_t dir = test::index_of(v, {}, "DIR");
    const std::uint32_t sub = test::index_of(v, {dir}, "SUB");
    const ListingRecord sub_before = *test::find_record(test::list(v, {dir}), "SUB");
    ASSERT_EQ(move_entry(v, {dir}, sub, {}, existing), 0) << "DIR/SUB to the root";
    const std::vector<ListingRecord> root = test::list(v);
    const ListingRecord* moved = test::find_record(root, "SUB");
    ASSERT_NE(moved, nullptr);
    expect_same_entry(sub_before, *moved, "SUB");
    EXPECT_EQ(test::find_record(test::list(v, {dir}), "SUB"), nullptr);
    ASSERT_EQ(move_entry(v, {}, test::index_of(v, {}, "FILE.BIN"), {dir}, existing), 0) << "a file into DIR";
    const std::uint32_t empty = test::index_of(v, {}, "EMPTY");
    ASSERT_EQ(move_entry(v, {}, test::index_of(v, {}, "SUB"), {empty}, existing), 0) << "SUB into EMPTY";
    // The moved folder is reached through its new parent, whose ".." check passes.
    const std::uint32_t sub_now = test::index_of(v, {empty}, "SUB");
    EXPECT_NE(test::find_record(test::list(v, {empty, sub_now}), "INNER.TXT"), nullptr);
  }
  // A fresh mount checks every ".." it descends through, as fsck.fat does.
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t empty = test::index_of(m.volume(), {}, "EMPTY");
    const std::uint32_t sub = test::index_of(m.volume(), {empty}, "SUB");
    EXPECT_NE(test::find_record(test::list(m.volume(), {empty, sub}), "INNER.TXT"), nullptr);
  }
  expect_clean();
  EXPECT_EQ(test::fsck_free_clusters(image_), free_before);
  expect_bytes("/EMPTY/SUB/INNER.TXT", 5000);
  expect_bytes("/DIR/FILE.BIN", 3000);
  EXPECT_EQ(mdir("/").find("FILE"), std::string::npos);
}

TEST_P(FatEditTest, MoveGivesANewAliasWhenTheFolderHasTheShortName) {
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    std::uint32_t existing = 0;
    const std::uint32_t dir = test::index_of(m.volume(), {}, "DIR");
    ASSERT_EQ(move_entry(m.volume(), {}, test::index_of(m.volume(), {}, "A long file name.txt"), {dir}, existing), 0);
    const std::vector<ListingRecord> records = test::list(m.volume(), {dir});
    const ListingRecord* moved = test::find_record(records, "A long file name.txt");
    ASSERT_NE(moved, nullptr);
    EXPECT_STREQ(moved->short_name, "ALONGF~2.TXT");
    EXPECT_STREQ(test::find_record(records, "A long file name too.txt")->short_name, "ALONGF~1.TXT");
  }
  expect_clean();
  expect_bytes("/DIR/A long file name.txt", 700);
  expect_bytes("/DIR/A long file name too.txt", 800);
}

TEST_P(FatEditTest, MoveRefusesItselfAndTakenNamesUnchanged) {
  put_host("FILE.BIN", 3000, "::/DIR/FILE.BIN");
  const std::vector<std::uint8_t> pristine = test::load_image(image_);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    MountedVolume& v = m.volume();
    std::uint32_t existing = 0;
    const std::uint32_t dir = test::index_of(v, {}, "DIR");
    const std::uint32_t sub = test::index_of(v, {dir}, "SUB");
    EXPECT_EQ(move_entry(v, {}, dir, {dir}, existing), kFsInvalidName) << "into itself";
    EXPECT_EQ(move_entry(v, {}, dir, {dir, sub}, existing), kFsInvalidName) << "below itself";
    EXPECT_EQ(move_entry(v, {}, test::index_of(v, {}, "FILE.BIN"), {dir}, existing), kFsAlreadyExists);
    EXPECT_EQ(existing, test::index_of(v, {dir}, "FILE.BIN"));
    EXPECT_EQ(move_entry(v, {}, test::index_of(v, {}, "OTHER.TXT"), {}, existing), kFsAlreadyExists)
        << "into its own folder";
    EXPECT_EQ(move_entry(v, {dir}, 1, {}, existing), kFsNotFound) << "..";
  }
  EXPECT_EQ(test::load_image(image_), pristine);
}

TEST_P(FatEditTest, AttributesAndWriteTime) {
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    MountedVolume& v = m.volume();
    ListingRecord out;
    const std::uint32_t file = test::index_of(v, {}, "FILE.BIN");
    const std::uint32_t dir = test::index_of(v, {}, "DIR");
    // mtools sets the archive bit on what it stores.
    ASSERT_EQ(fat_set_attributes(v, {}, file, kAttrReadOnly | kAttrHidden | kAttrSystem, kAttrArchive, out), 0);
    EXPECT_EQ(out.attributes, kAttrReadOnly | kAttrHidden | kAttrSystem);
    // The folder and label bits are never touched, whatever is asked.
    ASSERT_EQ(fat_set_attributes(v, {}, dir, 0xFF, 0, out), 0);
    EXPECT_EQ(out.attributes, kAttrFolder | kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    ASSERT_EQ(fat_set_attributes(v, {}, dir, 0, 0xFF, out), 0);
    EXPECT_EQ(out.attributes, kAttrFolder);
    const ListingRecord before = *test::find_record(test::list(v), "OTHER.TXT");
    const SystemTime t{.year = 2024, .month = 5, .day = 6, .hour = 7, .minute = 8, .second = 9};
    ASSERT_EQ(fat_set_written_time(v, {}, test::index_of(v, {}, "OTHER.TXT"), t, out), 0);
    EXPECT_EQ(out.written.year, 2024);
    EXPECT_EQ(out.written.minute, 8);
    EXPECT_EQ(out.written.second, 8) << "two-second steps";
    EXPECT_EQ(out.accessed.day, 6);
    EXPECT_EQ(std::memcmp(&out.created, &before.created, sizeof out.created), 0);
  }
  expect_clean();
  // mattrib: a column for the archive bit, then S, H and R.
  const std::string attributes = test::mtools("mattrib", image_, "::/FILE.BIN ::/DIR");
  EXPECT_NE(attributes.find("     SHR     ::/FILE.BIN"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("             ::/DIR"), std::string::npos) << attributes;
  EXPECT_NE(mdir("/").find("2024-05-06   7:08"), std::string::npos) << mdir("/");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatEditTest, ::testing::Values("fat12", "fat16", "fat32"),
                         [](const auto& info) { return info.param; });

// Human68k: names of 18 + 3 bytes without long-name entries, entries with
// only the last-write time; checked by the tests' own reader.
TEST(FatEditHuman68k, RenameAndMoveKeepTheNamingRules) {
  const test::Human68kGeometry& g = test::human68k_floppy();
  const std::vector<std::uint8_t> fresh = test::make_human68k_volume(g);
  test::MountedMemory m(fresh, g.bytes_per_sector, true);
  ASSERT_EQ(m.mount_result(), 0);
  MountedVolume& v = m.volume();
  const auto index = [](MountedVolume& on, const EntryPath& path, const std::string& name) {
    const std::vector<ListingRecord> records = test::list(on, path);
    const ListingRecord* r = test::find_record(records, name, true);
    return r != nullptr ? r->index : kNoIndex;
  };
  std::uint32_t existing = 0;
  ASSERT_EQ(rename_entry(v, {}, index(v, {}, "document.text"), "NEWNAME12345678.DOC", existing), 0);
  const std::uint32_t renamed = index(v, {}, "NEWNAME12345678.DOC");
  EXPECT_EQ(rename_entry(v, {}, renamed, "NAMEOFNINETEENBYTES.X", existing), kFsInvalidName);
  EXPECT_EQ(rename_entry(v, {}, renamed, "programname1234567.x", existing), kFsAlreadyExists);
  const std::uint32_t subdir = index(v, {}, "SUBDIR");
  ASSERT_EQ(move_entry(v, {subdir}, index(v, {subdir}, "INNER.TXT"), {}, existing), 0);
  ListingRecord made;
  ASSERT_EQ(fat_make_folder(v, {}, TextSlice("NEWDIR"), false, made, nullptr, nullptr, existing), 0);
  ASSERT_EQ(move_entry(v, {}, index(v, {}, "SUBDIR"), {made.index}, existing), 0);
  const std::uint32_t moved = index(v, {made.index}, "SUBDIR");
  ASSERT_EQ(move_entry(v, {}, index(v, {}, "INNER.TXT"), {made.index, moved}, existing), 0);
  ASSERT_EQ(rename_entry(v, {made.index}, moved, "LONGFOLDERNAME12", existing), 0);

  // A fresh mount checks the ".." of every folder it descends into.
  test::MountedMemory again(m.memory().bytes, g.bytes_per_sector, true);
  ASSERT_EQ(again.mount_result(), 0);
  const std::uint32_t newdir = index(again.volume(), {}, "NEWDIR");
  const std::uint32_t folder = index(again.volume(), {newdir}, "LONGFOLDERNAME12");
  EXPECT_NE(index(again.volume(), {newdir, folder}, "INNER.TXT"), kNoIndex);

  const test::Human68kCheck check = test::check_human68k_volume(m.memory().bytes, g, true);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  std::map<std::string, std::vector<std::uint8_t>> got;
  for (const test::CheckedItem& item : check.items) got[item.path] = item.data;
  std::map<std::string, std::vector<std::uint8_t>> want;
  for (const test::CheckedItem& item : test::check_human68k_volume(fresh, g, true).items) want[item.path] = item.data;
  const std::map<std::string, std::vector<std::uint8_t>> expected = {
      {"NEWDIR", {}},
      {"NEWDIR/LONGFOLDERNAME12", {}},
      {"NEWDIR/LONGFOLDERNAME12/INNER.TXT", want["SUBDIR/INNER.TXT"]},
      {"NEWNAME12345678.DOC", want["document.text"]},
      {"PROGRAMNAME1234567.X", want["PROGRAMNAME1234567.X"]}};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace rvx
