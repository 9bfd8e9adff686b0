// rvx --json against the listing forms: on a table of containers and
// partition schemes, the partition (or floppy) list and the folder tree that
// python3's json module reads out of the documents are the ones the plain
// listings print, line for line; and the documents' own rules (escaped
// bytes, errors as messages) on small images.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "cli/cli_fixtures.h"
#include "cli/end_to_end_formats.h"
#include "cli/json_python.h"
#include "support/test_support.h"
#include "support/x68k_builder.h"

namespace rvx::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDone = "正常に終了しました。";

// The partition or floppy list that the plain form prints, rebuilt from the
// document. sys.argv[2]: the bytes of a PC-98 cylinder.
constexpr const char* kListScript = R"(
def enc(s): return s.encode('cp932', 'surrogateescape')
lines = []
if doc['kind'] == 'floppy-set':
    for f in doc['floppies']:
        lines.append(b'%d [%s]' % (f['number'], enc(f['description'])))
elif doc['kind'] == 'partitioned':
    for p in doc['partitions']:
        mb = p['size'] >> 20
        if doc['scheme'] == 'pc-at':
            lines.append(b'%d %02X[%s] %dMB %d-' % (p['number'], p['type'], enc(p['type_name']), mb, p['start_sector']))
        elif doc['scheme'] == 'pc-98':
            lines.append(b'%d [%s] %dMB %d-' % (p['number'], enc(p['name']), mb, p['start'] // int(sys.argv[2])))
        elif doc['scheme'] == 'fm-towns':
            lines.append(b'%d %02X[%s] %dMB %d-' % (p['number'], p['type'], enc(p['name']), mb, p['start_sector']))
        else:
            lines.append(b'%d %dMB %d-' % (p['number'], mb, p['start_sector']))
else:
    f = doc['floppies'][0]
    lines.append(b'floppy %d' % f['size'])
sys.stdout.buffer.write(b''.join(l + b'\n' for l in lines))
)";

// Every entry of the tree as "folder TAB name TAB size-or-kind TAB date
// time", in Shift_JIS as the plain listing prints it.
constexpr const char* kTreeScript = R"(
def enc(s): return s.encode('cp932', 'surrogateescape')
out = []
def walk(entries, folder):
    for e in entries:
        if e['kind'] == 'folder': field = b'<DIR>'
        elif e['kind'] == 'volume_label': field = b'<VOL>'
        else: field = ('{:,}'.format(e['size'])).encode()
        w = e['written']
        when = w.replace('-', '/').replace('T', ' ').encode() if w else b'* *'
        out.append(folder + b'\t' + enc(e['name']) + b'\t' + field + b'\t' + when)
        if 'entries' in e: walk(e['entries'], folder + b'\\' + enc(e['name']))
walk(doc['entries'], b'')
sys.stdout.buffer.write(b''.join(l + b'\n' for l in sorted(out)))
)";

std::string without_done(const CommandResult& r) {
  const std::string done = sjis_line(kDone);
  return r.out.ends_with(done) ? r.out.substr(0, r.out.size() - done.size()) : r.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The tree as the plain listings show it, walked folder by folder, in the
// form of kTreeScript's lines. "" on success, else what failed.
std::string plain_tree(const std::string& image, const std::string& part, const std::string& folder,
                       std::set<std::string>& out) {
  std::vector<std::string> args = {image, part};
  if (!folder.empty()) args.push_back(folder);
  const CommandResult r = run_rvx(args);
  if (r.exit_code != 0) return "the listing of '" + folder + "' gave " + std::to_string(r.exit_code) + ": " + r.out;
  for (const std::string& line : lines_of(without_done(r))) {
    const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    if (t3 == std::string::npos) return "a listing line of four fields: " + line;
    const std::string name = line.substr(0, t1), field = line.substr(t2 + 1, t3 - t2 - 1);
    out.insert(folder + "\t" + name + "\t" + field + "\t" + line.substr(t3 + 1));
    if (field == "<DIR>" && name != "." && name != "..") {
      if (std::string why = plain_tree(image, part, folder + "\\" + name, out); !why.empty()) return why;
    }
  }
  return "";
}

std::string joined(const std::set<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The document of `rvx --json ARGS...`, which must be the whole output.
std::string json_of(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--json"};
  all.insert(all.end(), args.begin(), args.end());
  const CommandResult r = run_rvx(all);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("}\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
  return r.out;
}

// Both documents of an image against its plain listings.
void expect_json_agrees(const TempDir& dir, const std::string& image, std::uint32_t pc98_cylinder_bytes,
                        std::uint64_t floppy_bytes, const std::string& what) {
  SCOPED_TRACE(what);
  const CommandResult list = run_rvx({image});
  ASSERT_EQ(list.exit_code, 0) << list.out;
  const std::string disk = json_of({image});
  const CommandResult rebuilt = run_python_on_json(dir, disk, kListScript, std::to_string(pc98_cylinder_bytes));
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err << disk;
  if (rebuilt.out.starts_with("floppy ")) {
    // A single floppy: the plain form lists its root; the document says
    // the floppy's size.
    EXPECT_EQ(rebuilt.out, "floppy " + std::to_string(floppy_bytes) + "\n");
  } else {
    EXPECT_EQ(rebuilt.out, without_done(list)) << disk;
  }

  std::set<std::string> plain;
  ASSERT_EQ(plain_tree(image, "0", "", plain), "");
  const std::string tree = json_of({image, "0", "--recursive"});
  const CommandResult flattened = run_python_on_json(dir, tree, kTreeScript);
  ASSERT_EQ(flattened.exit_code, 0) << flattened.err << tree;
  EXPECT_GT(plain.size(), 8u);
  EXPECT_EQ(flattened.out, joined(plain));
}

// A tree of long names, Japanese names and nested folders; 8 + 3 names for
// a Human68k volume.
std::string make_tree(const TempDir& dir, bool human68k) {
  const std::string top = dir.file("tree/" + std::string(human68k ? "フォルダ" : "長い名前のフォルダ Long Folder"));
  const std::vector<std::pair<std::string, std::string>> files =
      human68k
          ? std::vector<std::pair<std::string, std::string>>{{"README.TXT", "short\r\n"},
                                                             {"日本語.TXT", "日本語\n"},
                                                             {"SUBDIR/深い.TXT", std::string(5000, 'x')},
                                                             {"SUBDIR/EMPTY/", ""}}
          : std::vector<std::pair<std::string, std::string>>{{"README.TXT", "short\r\n"},
                                                             {"日本語のファイル名.txt", "日本語\n"},
                                                             {"sub folder/A long name.bin", std::string(40000, 'y')},
                                                             {"sub folder/深い階層/", ""}};
  for (const auto& [path, bytes] : files) {
    const std::string full = top + "/" + path;
    if (path.ends_with('/')) {
      fs::create_directories(full);
      continue;
    }
    fs::create_directories(fs::path(full).parent_path());
    write_file(full, bytes);
  }
  return top;
}

// One row of each partition scheme and kind of disk, in the containers the
// other tests make them in.
const std::set<std::string> kRows = {
    "VHD fixed",
    "VHD fixed, GPT disk",
    "VHD fixed, LVM2 logical volume",
    "qcow2 child of a qcow2 base",
    "VMDK split sparse",
    "HDI",
    "raw disk of whole MiB (FM-Towns)",
    "flat floppy 1.44 MB",
    "D88",
    "DIM (X68000 2HQ)",
    "compressed floppy archive",
};

TEST(JsonMode, AgreesWithTheListingsOnEveryScheme) {
  for (const char* tool : {"mkfs.fat", "mcopy", "sfdisk", "python3"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  std::size_t ran = 0;
  for (const FormatRow& row : end_to_end_formats()) {
    if (!kRows.contains(row.name)) continue;
    if (!row_tools_available(row)) {
      std::fprintf(stderr, "json row '%s' SKIPPED: a tool is missing\n", row.name.c_str());
      continue;
    }
    TempDir dir;
    const RowFiles f = row_files(row, dir.path());
    ASSERT_EQ(make_row_image(row, f, make_tree(dir, row.disk.human68k)), "") << row.name;
    expect_json_agrees(dir, f.image, row.disk.pc98_cylinder_bytes, fs::file_size(f.raw), row.name);
    ++ran;
  }
  if (ran < kRows.size()) std::fprintf(stderr, "json rows: %zu of %zu ran\n", ran, kRows.size());
  EXPECT_GT(ran, 0u);
}

// An X68000 SCSI disk: a Human68k volume in its first partition, an entry
// of another system (not listed) and a damaged one (listed, no size).
TEST(JsonMode, AgreesWithTheListingsOnAnX68000HardDisk) {
  if (!tool_available("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  Human68kVolume volume;
  volume.fat16 = false;
  for (int i = 0; i < 9; ++i)
    volume.files.push_back({"FILE" + std::to_string(i) + "   ", "TXT", std::string(i * 700, 'a')});
  constexpr std::uint32_t kStart = 32;
  std::vector<std::uint8_t> disk = build_x68k_hard_disk(
      true, (kStart + volume.total_sectors + 8) * 1024,
      {{"Human68k", kStart, volume.total_sectors}, {"OS-9", 4, 4}, {"Human68k", 0x01000000 | 4, 0}});
  const std::vector<std::uint8_t> bytes = volume.build();
  std::copy(bytes.begin(), bytes.end(), disk.begin() + kStart * 1024);
  const std::string image = dir.file("disk.hds");
  write_file(image, disk);
  expect_json_agrees(dir, image, 0, 0, "X68000 SCSI");
  const CommandResult parts = run_python_on_json(
      dir, json_of({image}), "print(doc['scheme'], [(p['name'], p['selectable']) for p in doc['partitions']])");
  EXPECT_EQ(parts.out, "x68000 [('Human68k', True), ('Human68k', False)]\n");
}

// What the PC/AT tables hold beyond the list line: the GUID entry's GUIDs
// and name as sgdisk wrote them, and the LVM2 group and volume names.
TEST(JsonMode, GuidAndLvm2EntriesCarryTheirNames) {
  for (const char* tool : {"sgdisk", "python3"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  const std::string image = dir.file("gpt.img");
  write_file(image, std::string());
  fs::resize_file(image, 8 * 1024 * 1024);
  const CommandResult made =
      run({"sgdisk", "-n", "1:2048:4095", "-t", "1:0700", "-c", "1:データ", "-u",
           "1:01234567-89AB-CDEF-0123-456789ABCDEF", "-n", "2:4096:8191", "-t", "2:8300", image});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const CommandResult shown = run_python_on_json(
      dir, json_of({image}),
      "for p in doc['partitions']: print(p['scheme'], p['type_guid'], p['partition_guid'] if p['number'] == 0 else '-',"
      " p['name'], p['start_sector'], p['sector_count'])");
  EXPECT_EQ(shown.out,
            "gpt EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 01234567-89AB-CDEF-0123-456789ABCDEF データ 2048 2048\n"
            "gpt 0FC63DAF-8483-4772-8E79-3D69D8477DE4 -  4096 4096\n");

  for (const FormatRow& row : end_to_end_formats()) {
    if (row.name != "VHD fixed, LVM2 logical volume") continue;
    RowFiles f{.dir = dir.path(), .raw = dir.file("lvm.raw"), .image = dir.file("lvm.raw"), .disk = row.disk};
    ASSERT_EQ(build_flat_disk(f, ""), "");
    const CommandResult lvm = run_python_on_json(
        dir, json_of({f.raw}), "p = doc['partitions'][0]; print(p['scheme'], p['group'], p['volume'], p['name'])");
    EXPECT_EQ(lvm.out, "lvm2 vg0 lve2e lve2e\n");
  }
}

// A name byte that CP932 does not map reaches the document as \udcXX,
// a file given as PATH is its one entry, and the failures are the listing
// form's messages with no document.
TEST(JsonMode, EscapesBytesAndFailsAsTheListingDoes) {
  for (const char* tool : {"mkfs.fat", "mcopy", "python3"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  const std::string image = dir.file("floppy.flp");
  ASSERT_EQ(run({"mkfs.fat", "-C", image, "1440"}).exit_code, 0);
  write_file(dir.file("a.txt"), "abc");
  ASSERT_EQ(run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image, dir.file("a.txt"), "::/A.TXT"}).exit_code, 0);
  // Patch the short name's first byte to 0xA0, which CP932 leaves unmapped.
  std::vector<std::uint8_t> bytes = read_file(image);
  const std::size_t root = 512 * (1 + 2 * 9);
  ASSERT_EQ(bytes[root], 'A');
  bytes[root] = 0xA0;
  write_file(image, bytes);
  const CommandResult escaped =
      run_python_on_json(dir, json_of({image, "0"}), "print([hex(ord(e['short_name'][0])) for e in doc['entries']])");
  EXPECT_EQ(escaped.out, "['0xdca0']\n");
  EXPECT_NE(json_of({image, "0"}).find("\\udca0"), std::string::npos);

  bytes[root] = 'A';
  write_file(image, bytes);
  // The first cluster is the one mtools reads the file's chain from.
  const CommandResult one =
      run_python_on_json(dir, json_of({image, "0", "A.TXT"}),
                         "print([(e['name'], e['size'], e['first_cluster']) for e in doc['entries']])");
  const CommandResult chain = run({"env", "MTOOLS_SKIP_CHECK=1", "mshowfat", "-i", image, "::/A.TXT"});
  ASSERT_EQ(chain.out, "::/A.TXT <2>\n");
  EXPECT_EQ(one.out, "[('A.TXT', 3, 2)]\n");

  const CommandResult missing = run_rvx({"--json", image, "0", "NOPE"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, run_rvx({image, "0", "NOPE"}).out);
  EXPECT_EQ(missing.out.find('{'), std::string::npos);
  const CommandResult no_image = run_rvx({"--json", dir.file("none.img")});
  EXPECT_EQ(no_image.exit_code, 1);
  EXPECT_EQ(no_image.out, run_rvx({dir.file("none.img")}).out);
  const CommandResult recursive_list = run_rvx({"--json", image, "--recursive"});
  EXPECT_EQ(recursive_list.exit_code, 1);
  EXPECT_EQ(recursive_list.out.find('{'), std::string::npos);
}

}  // namespace
}  // namespace rvx::test
