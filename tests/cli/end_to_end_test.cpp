// Every container format the build opens, end to end through the command
// line: an image made by the real tool where there is one (qemu-img,
// mkfs.fat) or by the tests' generator of the format, a tree of long and
// Japanese names put into it with PL, listed, got back byte for byte with
// its times and deleted again, and the image checked by the format's peers
// after the put and after the delete. Read-only formats are made from a disk
// holding the same tree (written by mtools), listed and got, and refuse
// every write with the image unchanged. One table of results per format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cli/cli_fixtures.h"
#include "cli/end_to_end_formats.h"
#include "formats/floppy_container_files.h"
#include "image/format_table.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "正常に終了しました。";

// ---- the host tree ------------------------------------------------------------

// The folder put into every image, and what it holds (paths relative to
// it, folders ending in "/").
struct HostEntry {
  std::string path;
  Bytes bytes;
};

struct HostTree {
  std::string top;
  std::vector<HostEntry> entries;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 509);
  return bytes;
}

std::string lines_of_file(int i) {
  std::string body;
  for (int n = 0; n < i; ++n) body += "line " + std::to_string(n) + " of file " + std::to_string(i) + "\n";
  return body;
}

// Long names, Japanese names (one of them short enough to be a Shift_JIS
// short name alone), nested folders, an empty folder, an empty file, a file
// of several clusters on every volume, and a folder of 30 files.
HostTree long_name_tree() {
  HostTree t{"長い名前のフォルダ Long Folder",
             {
                 {"README.TXT", text("a short name\r\n")},
                 {"empty file.dat", {}},
                 {"日本語のファイル名.txt", text("日本語の中身\n")},
                 {"A file name longer than eight.bin", pattern(40000)},
                 {"sub folder/", {}},
                 {"sub folder/深い階層/", {}},
                 {"sub folder/深い階層/nested file.txt", text("three folders down\n")},
                 {"sub folder/空のフォルダ/", {}},
             }};
  for (int i = 1; i <= 30; ++i)
    t.entries.push_back({"sub folder/ファイル " + std::to_string(i) + ".txt", text(lines_of_file(i))});
  return t;
}

// The same shape in names of 8 + 3 bytes, Japanese ones among them.
HostTree human68k_tree() {
  HostTree t{"フォルダ",
             {
                 {"README.TXT", text("a short name\r\n")},
                 {"EMPTY.DAT", {}},
                 {"日本語.TXT", text("日本語の中身\n")},
                 {"BIGFILE.BIN", pattern(40000)},
                 {"SUBDIR/", {}},
                 {"SUBDIR/深い階層/", {}},
                 {"SUBDIR/深い階層/NESTED.TXT", text("three folders down\n")},
                 {"SUBDIR/空の箱/", {}},
             }};
  for (int i = 1; i <= 30; ++i)
    t.entries.push_back({"SUBDIR/FILE" + std::to_string(i) + ".TXT", text(lines_of_file(i))});
  return t;
}

const HostTree& tree_of(const RowFiles& f) {
  static const HostTree long_names = long_name_tree();
  static const HostTree human68k = human68k_tree();
  return f.disk.human68k ? human68k : long_names;
}

bool is_folder(const HostEntry& e) { return e.path.ends_with('/'); }

// Write times: a fixed second in 2001 and on, odd and even seconds mixed.
std::time_t write_time_of(std::size_t index) { return 981173106 + static_cast<std::time_t>(index) * 7777; }

void write_host_tree(const RowFiles& f) {
  const HostTree& t = tree_of(f);
  const std::string top = f.file("src/" + t.top);
  fs::create_directories(top);
  for (const HostEntry& e : t.entries)
    if (is_folder(e)) fs::create_directories(top + "/" + e.path);
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    const HostEntry& e = t.entries[i];
    if (is_folder(e)) continue;
    const std::string path = top + "/" + e.path;
    write_file(path, e.bytes);
    const timespec times[2] = {{write_time_of(i), 0}, {write_time_of(i), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// ---- comparing trees ----------------------------------------------------------

// The names of a folder's entries, each as the tree is expected to spell
// it -> as it is on the host.
using Names = std::map<std::string, std::string>;

Names names_in(const std::string& folder, const std::function<std::string(const std::string&)>& spelled) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    names[spelled ? spelled(name) : name] = name;
  }
  return names;
}

std::time_t write_time(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
}

// `in` converted, or "" when it has no such form.
std::string convert(const std::string& in, const char* from, const char* to) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  std::size_t left = in.size(), room = out.size();
  const std::size_t rc = ::iconv(cd, &src, &left, &dst, &room);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || left != 0) return "";
  out.resize(out.size() - room);
  return out;
}

// mtools shows a short name through its own code page (850); a name stored
// as a Shift_JIS short name alone comes back as those bytes read as 850.
std::string as_mtools_short_name(const std::string& name) {
  const std::string bytes = convert(name, "UTF-8", "CP850");
  const std::string sjis_name = bytes.empty() ? "" : convert(bytes, "CP932", "UTF-8");
  return sjis_name.empty() ? name : sjis_name;
}

// "" when `got` holds exactly the folders and files of `want` with the same
// bytes and the same write times to the FAT's 2 seconds. `spelled` maps a
// name in `got` to the name it stands for (null: the same name).
std::string compare_trees(const std::string& want, const std::string& got,
                          const std::function<std::string(const std::string&)>& spelled = nullptr,
                          const std::string& rel = "") {
  if (!fs::is_directory(got)) return "no folder " + rel;
  const Names w = names_in(want, nullptr), g = names_in(got, spelled);
  std::string why;
  for (const auto& [n, host] : w)
    if (!g.contains(n)) why += " missing '" + n + "'";
  for (const auto& [n, host] : g)
    if (!w.contains(n)) why += " extra '" + host + "'";
  if (!why.empty()) return "names differ in '" + rel + "':" + why;
  for (const auto& [n, host] : w) {
    const std::string a = want + "/" + host, b = got + "/" + g.at(n), r = rel + "/" + n;
    if (fs::is_directory(a)) {
      if (std::string deeper = compare_trees(a, b, spelled, r); !deeper.empty()) return deeper;
      continue;
    }
    if (!fs::is_regular_file(b)) return "not a file: " + r;
    if (read_file(a) != read_file(b)) return "bytes differ: " + r;
    if (std::abs(static_cast<long long>(write_time(a) - write_time(b))) >= 2)
      return "write time differs: " + r + " (" + std::to_string(write_time(a)) + " against " +
             std::to_string(write_time(b)) + ")";
  }
  return "";
}

// ---- making the flat disk -----------------------------------------------------

std::string failed(const std::string& what, const CommandResult& r) {
  std::string why = what + " gave " + std::to_string(r.exit_code);
  const std::string more = (r.err.empty() ? r.out : r.err).substr(0, 160);
  return more.empty() ? why : why + ": " + more;
}

CommandResult mtools(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"});
  return run(argv);
}

// ---- the steps ------------------------------------------------------------------

struct Outcome {
  std::string put, list, get, del, peer, check;
  std::string skipped;  // why the row did not run
  std::string memory;   // "" or how far the open of the image went past its bound
  bool ok() const {
    return skipped.empty() && memory.empty() && put == "ok" && list == "ok" && get == "ok" && del == "ok" &&
           peer == "ok" && check == "ok";
  }
};

std::string ok_or(const std::string& why) { return why.empty() ? "ok" : why; }

bool ends_done(const CommandResult& r) { return r.out.ends_with(sjis_line(kDone)); }

std::string rvx_ok(const std::string& what, const std::vector<std::string>& args) {
  const CommandResult r = run_rvx(args);
  return r.exit_code == 0 && ends_done(r) ? "" : failed(what, r);
}

std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The listing of a folder as name -> third field ("<DIR>", "<VOL>" or the
// size), without "." and "..".
std::string listing(const RowFiles& f, const std::string& path, std::map<std::string, std::string>& fields) {
  std::vector<std::string> args = {f.image, "0"};
  if (!path.empty()) args.push_back(path);
  const CommandResult r = run_rvx(args);
  if (r.exit_code != 0 || !ends_done(r)) return failed("the listing of '" + path + "'", r);
  const std::string body = r.out.substr(0, r.out.size() - sjis_line(kDone).size());
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    const std::string line = body.substr(at, end - at);
    at = end == std::string::npos ? body.size() : end + 1;
    const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    if (t3 == std::string::npos) return "a listing line of four fields: " + line;
    const std::string name = line.substr(0, t1);
    if (name != "." && name != "..") fields[name] = line.substr(t2 + 1, t3 - t2 - 1);
  }
  return "";
}

// Every folder of the tree lists exactly its children, in Shift_JIS, with
// "<DIR>" or the size.
std::string check_listing(const RowFiles& f) {
  std::map<std::string, std::string> root;
  if (std::string why = listing(f, "", root); !why.empty()) return why;
  if (root[sjis(tree_of(f).top)] != "<DIR>") return "the root does not list the folder";
  std::map<std::string, std::map<std::string, std::string>> want;  // folder -> name -> field
  want[""];
  for (const HostEntry& e : tree_of(f).entries) {
    std::string path = is_folder(e) ? e.path.substr(0, e.path.size() - 1) : e.path;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    want[folder][sjis(name)] = is_folder(e) ? "<DIR>" : with_commas(e.bytes.size());
    if (is_folder(e)) want[path];
  }
  for (const auto& [folder, children] : want) {
    const std::string path = folder.empty() ? tree_of(f).top : tree_of(f).top + "/" + folder;
    std::map<std::string, std::string> got;
    if (std::string why = listing(f, path, got); !why.empty()) return why;
    if (got != children) return "the listing of '" + path + "' differs from the tree";
  }
  return "";
}

// Gets the folder back; read-only commands leave every file of the image.
std::string check_get(const RowFiles& f) {
  const auto before = image_files(f);
  const std::string dest = f.file("got");
  fs::remove_all(dest);
  fs::create_directories(dest);
  if (std::string why = rvx_ok("G", {"G", f.image, "0", tree_of(f).top, dest}); !why.empty()) return why;
  if (std::string why = compare_trees(f.file("src"), dest); !why.empty()) return why;
  if (image_files(f) != before) return "the listing or G changed the image";
  return "";
}

// The root lists nothing but a volume label.
std::string check_empty(const RowFiles& f) {
  std::map<std::string, std::string> root;
  if (std::string why = listing(f, "", root); !why.empty()) return why;
  for (const auto& [name, field] : root)
    if (field != "<VOL>") return "the root still lists an entry";
  return "";
}

// The peers' view of the image: qemu-img check where the format has one;
// the volume as the peer reads it equal to what BG copies out; fsck.fat -n
// clean; mtools seeing the tree with its times (or an empty root).
std::string check_peer(const FormatRow& row, const RowFiles& f, bool tree) {
  if (!row.qemu_check.empty()) {
    const CommandResult r = run({"qemu-img", "check", "-q", "-f", row.qemu_check, f.image});
    if (r.exit_code != 0) return failed("qemu-img check", r);
  }
  const std::string volume = f.file("peer.img"), flat = f.file("bg.img");
  fs::remove(volume);
  fs::remove(flat);
  if (std::string why = rvx_ok("BG", {"BG", f.image, "0", flat}); !why.empty()) return why;
  if (row.peer_volume) {
    if (std::string why = row.peer_volume(f, volume); !why.empty()) return why;
    Bytes ours = read_file(flat), theirs = read_file(volume);
    // A ROM disk's sector 0 holds no boot record; the peer is given one.
    const std::size_t from = f.disk.shape == DiskPlan::Shape::RomDisk ? 512 : 0;
    if (ours.size() != theirs.size() || !std::equal(ours.begin() + from, ours.end(), theirs.begin() + from))
      return "BG differs from the volume the peer reads";
  } else {
    fs::rename(flat, volume);
  }
  if (const CommandResult r = run({"fsck.fat", "-n", volume}); r.exit_code != 0) return failed("fsck.fat -n", r);
  if (tree) {
    const std::string dest = f.file("mtools");
    fs::remove_all(dest);
    fs::create_directories(dest);
    const CommandResult r = mtools({"mcopy", "-s", "-n", "-m", "-i", volume, "::*", dest});
    if (r.exit_code != 0) return failed("mcopy out of the volume", r);
    if (std::string why = compare_trees(f.file("src"), dest, as_mtools_short_name); !why.empty())
      return "mtools: " + why;
  } else {
    const CommandResult r = mtools({"mdir", "-b", "-i", volume, "::/"});
    if (r.exit_code != 0) return failed("mdir", r);
    if (!r.out.empty()) return "mdir lists the root: " + r.out.substr(0, 80);
  }
  return "";
}

// "" when every file the row names as never written is as it was made.
std::string check_unchanged(const FormatRow& row, const RowFiles& f, const std::map<std::string, Bytes>& made) {
  const auto now = image_files(f);
  for (const std::string& name : row.unchanged)
    if (!made.contains(name) || !now.contains(name) || made.at(name) != now.at(name)) return name + " was written";
  return "";
}

void run_writable(const FormatRow& row, const RowFiles& f, Outcome& o) {
  const auto made = image_files(f);
  std::string put = rvx_ok("PL", {"PL", f.image, "0", f.file("src/" + tree_of(f).top)});
  if (put.empty()) put = check_unchanged(row, f, made);
  o.put = ok_or(put);
  o.list = ok_or(check_listing(f));
  o.get = ok_or(check_get(f));
  const std::string peer_put = check_peer(row, f, true);
  std::string del = rvx_ok("D", {"D", f.image, "0", tree_of(f).top});
  if (del.empty()) del = check_empty(f);
  if (del.empty()) del = check_unchanged(row, f, made);
  o.del = ok_or(del);
  const std::string peer_del = check_peer(row, f, false);
  o.peer = !peer_put.empty() ? "after the put: " + peer_put : ok_or(peer_del.empty() ? "" : "after D: " + peer_del);
}

// A write refused and nothing changed beside the image. A format that is
// never written refuses before anything reaches the file, so the command
// fails plainly (exit code 1), never with the damage warning; the failed
// write's message is followed by the line that says the format is read-only.
std::string check_refused(const RowFiles& f, const std::string& what, const std::vector<std::string>& args) {
  const auto before = image_files(f);
  const CommandResult r = run_rvx(args);
  if (r.exit_code != 1) return failed(what + " (expected a refusal with exit code 1)", r);
  const std::string write_failed = sjis("イメージファイルへの書き込みに失敗しました。");
  const std::string cause = sjis("このイメージファイルの形式は読み取り専用です。") + "\n";
  const std::size_t at = r.out.find(write_failed);
  if (at == std::string::npos || !r.out.ends_with(cause) || r.out.find(cause) < at)
    return failed(what + " (expected the write failure, then that the format is read-only)", r);
  if (image_files(f) != before) return what + " changed the image";
  return "";
}

void run_read_only(const FormatRow& row, const RowFiles& f, Outcome& o) {
  // BP is given a volume of exactly the partition's size, copied out by BG.
  std::string put = rvx_ok("BG", {"BG", f.image, "0", f.file("partition.img")});
  if (put.empty()) put = check_refused(f, "PL", {"PL", f.image, "0", f.file("src/" + tree_of(f).top)});
  if (put.empty()) put = check_refused(f, "P", {"P", f.image, "0", f.file("src/" + tree_of(f).top + "/README.TXT")});
  if (put.empty()) put = check_refused(f, "BP", {"BP", f.image, "0", f.file("partition.img")});
  o.put = ok_or(put);
  o.list = ok_or(check_listing(f));
  o.get = ok_or(check_get(f));
  o.del = ok_or(check_refused(f, "D", {"D", f.image, "0", tree_of(f).top}));
  o.peer = ok_or(check_peer(row, f, true));
}

Outcome run_row(const FormatRow& row) try {
  Outcome o;
  for (const std::string& tool : row.tools)
    if (!tool_available(tool)) o.skipped = tool + " missing";
  if (!o.skipped.empty()) return o;
  TempDir dir;
  const RowFiles f = row_files(row, dir.path());
  write_host_tree(f);
  std::string made = build_flat_disk(f, row.writable ? "" : f.file("src/" + tree_of(f).top));
  if (made.empty()) made = row.make(f);
  if (!made.empty()) {
    o.put = o.list = o.get = o.del = o.peer = "not made: " + made;
    return o;
  }
  // An open of the image, its tables and caches, stays under a quarter GiB.
  const CommandResult listed = run_rvx_measured({f.image, "0"});
  if (listed.peak_rss_kib >= 256 * 1024)
    o.memory = "rvx IMAGE 0 peaked at " + std::to_string(listed.peak_rss_kib) + " KiB";
  if (listed.peak_rss_kib == 0)
    std::fprintf(stderr, "end-to-end row '%s': memory not measured (/usr/bin/time missing)\n", row.name.c_str());
  if (row.writable)
    run_writable(row, f, o);
  else
    run_read_only(row, f, o);
  // What the steps left, read through the container, is a consistent volume.
  const CommandResult checked = run_rvx({"--check", f.image, "0"});
  o.check = checked.exit_code == 0 && checked.out.ends_with(": clean\n") ? "ok" : failed("rvx --check", checked);
  return o;
} catch (const std::exception& e) {
  Outcome o;
  o.put = o.list = o.get = o.del = o.peer = std::string("stopped: ") + e.what();
  return o;
}

std::string cell(const std::string& s, std::size_t width) {
  std::string c = s.size() > width ? s.substr(0, width - 3) + "..." : s;
  return c + std::string(width - std::min(width, c.size()), ' ');
}

TEST(EndToEnd, EveryContainerFormat) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "fsck.fat", "sfdisk"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  const std::vector<FormatRow> rows = built_end_to_end_rows();
  ASSERT_FALSE(rows.empty());
  const std::vector<Outcome> outcomes = run_rows<Outcome>(rows, run_row);

  std::string table = cell("format", 34) + cell("made by", 11) + cell("writable", 9) + cell("put", 8) +
                      cell("list", 8) + cell("get", 8) + cell("delete", 8) + cell("check", 8) + "peer check\n";
  std::string details;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FormatRow& row = rows[i];
    const Outcome& o = outcomes[i];
    table += cell(row.name, 34) + cell(row.made_by, 11) + cell(row.writable ? "yes" : "no", 9);
    if (!o.skipped.empty()) {
      table += "SKIPPED: " + o.skipped + "\n";
      std::fprintf(stderr, "end-to-end row '%s' SKIPPED: %s\n", row.name.c_str(), o.skipped.c_str());
      continue;
    }
    const std::pair<const char*, const std::string*> steps[] = {{"put", &o.put},     {"list", &o.list},
                                                                {"get", &o.get},     {"delete", &o.del},
                                                                {"check", &o.check}, {"peer check", &o.peer}};
    for (const auto& [step, result] : steps) {
      table += cell(*result == "ok" ? "ok" : "FAILED", std::string(step) == "peer check" ? 7 : 8);
      if (*result != "ok") details += row.name + ", " + step + ": " + *result + "\n";
    }
    table += " (" + row.peer + ")\n";
    if (!o.memory.empty()) details += row.name + ", memory: " + o.memory + "\n";
  }
  std::printf("%s%s", table.c_str(), details.c_str());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_TRUE(outcomes[i].ok() || !outcomes[i].skipped.empty()) << rows[i].name << " failed";
}

}  // namespace
}  // namespace rvx::test
