// The VMDK descriptor: where its text lies, how its lines are cut into key
// lines and extent lines, and which combinations of keys, creation types and
// extents make a disk. Every delimiter is ASCII and none can be the second
// byte of a Shift_JIS character, so lines are scanned byte by byte once the
// whole text has been tested as valid in its encoding.
#include <algorithm>
#include <new>

#include "formats/vm/vmdk.h"
#include "text/byte_order.h"
#include "text/encoded_text.h"

namespace rvx {

namespace {

constexpr std::uint32_t kMagic = 0x564D444B;  // "KDMV"
// 64 sectors are 32 KiB, below kVmdkMaxDescriptorBytes, so that larger limit can refuse
// stand-alone descriptors only.
constexpr std::uint32_t kMaxEmbeddedSectors = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Used for keys, creation types and extent words alike: "cid" and "CID" are one key, and giving
// both counts as giving it twice.
bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned decimal: digits only, not empty; excess digits wrap.
template <typename T>
bool parse_digits(std::string_view s, T& out) {
  if (s.empty()) return false;
  T value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    // The arithmetic is that of T, so 4294967296 comes out as 0 in a 32-bit field.
    value = static_cast<T>(value * 10 + static_cast<T>(c - '0'));
  }
  out = value;
  return true;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Only blanks, or blanks and a "#" comment, from `i` on.
bool rest_is_comment(std::string_view s, std::size_t i) {
  i = skip_blanks(s, i);
  return i == s.size() || s[i] == '#';
}

bool is_stop(char c) { return is_blank(c) || c == '#' || c == '=' || c == '"'; }

// A bare word from `i`: up to a blank, "#", "=" or a double quote; false
// when it stops at "=" or a double quote.
bool bare_word(std::string_view s, std::size_t& i, std::string_view& word) {
  // `i` is left at the character that stopped the word, also on failure. The word would be empty
  // if `i` began at a blank or "#", which both callers rule out first.
  const std::size_t start = i;
  while (i < s.size() && !is_stop(s[i])) ++i;
  if (i < s.size() && (s[i] == '=' || s[i] == '"')) return false;
  word = s.substr(start, i - start);
  return true;
}

// Cuts a line into key and value. `quoted` picks the one form of value that is accepted, which is
// why Parse::line tries both: version=1 passes with false, createType="monolithicSparse" with
// true.
bool key_line(std::string_view line, bool quoted, std::string_view& key, std::string_view& value) {
  std::size_t i = skip_blanks(line, 0);
  if (i == line.size() || line[i] == '#' || line[i] == '=' || line[i] == '"') return false;
  const std::size_t start = i;
  while (i < line.size() && !is_blank(line[i]) && line[i] != '=') {
    if (line[i] == '#' || line[i] == '"') return false;
    ++i;
  }
  if (i == line.size()) return false;
  key = line.substr(start, i - start);
  i = skip_blanks(line, i);
  if (i == line.size() || line[i] != '=') return false;
  ++i;
  // Nothing at all after "=" is an empty value in both modes. Blanks alone after it make no key
  // line.
  if (i == line.size()) {
    value = {};
    return true;
  }
  i = skip_blanks(line, i);
  if (i == line.size() || line[i] == '=') return false;
  if (line[i] == '#') {
    value = {};
    return !quoted;
  }
  if (line[i] == '"') {
    if (!quoted) return false;
    // There is no escape: the next double quote ends the value, which may be empty and may hold
    // blanks, "#" and "=".
    const std::size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    value = line.substr(i + 1, close - i - 1);
    return rest_is_comment(line, close + 1);
  }
  if (quoted) return false;
  if (!bare_word(line, i, value)) return false;
  return rest_is_comment(line, i);
}

// Views into the descriptor's text, valid while it lives; Parse::extent copies what it keeps.
struct ExtentFields {
  std::string_view access, size, kind, file, offset;
};

// Cuts a line such as RW 2048 FLAT "disk-flat.vmdk" 0 into its fields. The words are not judged
// here but in Parse::extent.
bool extent_line(std::string_view line, ExtentFields& out) {
  std::size_t i = skip_blanks(line, 0);
  std::string_view* fields[] = {&out.access, &out.size, &out.kind};
  for (std::string_view* field : fields) {
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) {
      if (line[i] == '#' || line[i] == '=' || line[i] == '"') return false;
      ++i;
    }
    // Each of the three words needs a blank after it, so a file name that touches the word before
    // it is not accepted.
    if (i == start || i == line.size()) return false;
    *field = line.substr(start, i - start);
    i = skip_blanks(line, i);
  }
  if (i == line.size() || line[i] != '"') return false;
  const std::size_t close = line.find('"', i + 1);
  if (close == std::string_view::npos) return false;
  out.file = line.substr(i + 1, close - i - 1);
  i = skip_blanks(line, close + 1);
  out.offset = {};
  // A missing offset stays an empty view, and Parse::extent then leaves the offset at 0.
  if (i == line.size() || line[i] == '#') return true;
  if (!bare_word(line, i, out.offset)) return false;
  return rest_is_comment(line, i);
}

enum Key {
  kVersion,
  kEncoding,
  kCid,
  kParentCid,
  kCreateType,
  kParentHint,
  kHwVersion,
  kUuid,
  kCylinders,
  kHeads,
  kSectors,
  kAdapter,
  kKeyCount
};

// The order must match the enum Key: Parse::key uses the index of the matching name as the key
// itself.
constexpr std::string_view kKeyNames[kKeyCount] = {"version",
                                                   "encoding",
                                                   "CID",
                                                   "parentCID",
                                                   "createType",
                                                   "parentFileNameHint",
                                                   "ddb.virtualHWVersion",
                                                   "ddb.uuid",
                                                   "ddb.geometry.cylinders",
                                                   "ddb.geometry.heads",
                                                   "ddb.geometry.sectors",
                                                   "ddb.adapterType"};

// The state of one parse: line() takes the lines in order, then finish() judges the whole. After
// the first false the object is done with, and `why` holds the reason.
struct Parse {
  explicit Parse(VmdkDescriptor& target) : out(target) {}
  VmdkDescriptor& out;
  const char* why = nullptr;
  bool seen[kKeyCount] = {};
  std::string create_type;

  // The reasons must be string literals, since parse_vmdk_descriptor hands the pointer on after
  // this object is gone.
  bool fail(const char* reason) {
    why = reason;
    return false;
  }

  bool key(std::string_view name, std::string_view value) {
    int k = -1;
    for (int i = 0; i < kKeyCount; ++i) {
      if (same_word(name, kKeyNames[i])) k = i;
    }
    if (k < 0) return true;  // keys of no meaning here are ignored
    // Unknown keys have already returned above, so they may repeat.
    if (seen[k]) return fail("key given twice");
    // Known keys must follow the version line; comments and lines that are ignored may stand
    // before it.
    if (k != kVersion && !seen[kVersion]) return fail("key before the version line");
    seen[k] = true;
    std::uint32_t number = 0;
    switch (k) {
      case kVersion:
        if (!parse_digits(value, number) || number != 1) return fail("version is not 1");
        break;
      // A value that is neither name is no error and leaves the default, Shift_JIS.
      case kEncoding:
        if (same_word(value, "Shift_JIS")) out.encoding = TextEncoding::ShiftJis;
        if (same_word(value, "UTF-8")) out.encoding = TextEncoding::Utf8;
        break;
      // Kept as text until finish(), because the extents it is judged against may still follow.
      case kCreateType:
        create_type = std::string(value);
        break;
      case kParentHint:
        out.parent_hint = std::string(trimmed(value));
        if (out.parent_hint.empty()) return fail("empty parent hint");
        break;
      case kHwVersion:
        if (!parse_digits(value, number) || number == 0) return fail("bad hardware version");
        break;
      // Must be a number but is not kept, as the disk's size is the sum of its extents.
      case kCylinders:
        if (!parse_digits(value, number)) return fail("bad cylinders");
        break;
      case kHeads:
        if (!parse_digits(value, out.heads)) return fail("bad heads");
        break;
      case kSectors:
        if (!parse_digits(value, out.sectors_per_track)) return fail("bad sectors per track");
        break;
      case kAdapter:
        if (!same_word(value, "ide") && !same_word(value, "buslogic") && !same_word(value, "lsilogic")) {
          return fail("unknown adapter type");
        }
        break;
      // For CID, parentCID and the uuid just the presence is noted; finish() asks for the first
      // two.
      default:
        break;
    }
    return true;
  }

  bool extent(const ExtentFields& f) {
    if (!seen[kVersion]) return fail("extent before the version line");
    if (out.extents.size() >= kVmdkMaxExtents) return fail("too many extents");
    if (!same_word(f.access, "RW") && !same_word(f.access, "RDONLY")) return fail("bad extent access");
    VmdkExtentLine e;
    if (!parse_digits(f.size, e.sectors)) return fail("bad extent size");
    if (same_word(f.kind, "SPARSE")) {
      e.sparse = true;
    } else if (!same_word(f.kind, "FLAT") && !same_word(f.kind, "VMFS")) {
      return fail("bad extent kind");
    }
    if (!f.offset.empty() && !parse_digits(trimmed(f.offset), e.offset)) return fail("bad extent offset");
    e.file = std::string(f.file);
    try {
      out.extents.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
      return fail("no memory");
    }
    return true;
  }

  bool line(std::string_view text) {
    const std::size_t first = skip_blanks(text, 0);
    if (first == text.size() || text[first] == '#') return true;
    std::string_view name, value;
    // An extent line cannot be taken for a key line: in RW 2048 SPARSE "a.vmdk" the word after RW
    // does not start with "=", so both tries fail.
    if (key_line(text, false, name, value) || key_line(text, true, name, value)) return key(name, value);
    ExtentFields f;
    // A line that does not cut into extent fields is passed over, but one that does and holds a
    // bad word fails the whole descriptor.
    if (extent_line(text, f)) return extent(f);
    return true;  // neither: ignored
  }

  bool finish() {
    if (!seen[kVersion] || !seen[kCid] || !seen[kParentCid] || !seen[kCreateType]) return fail("required key missing");
    // The parent hint alone makes a disk a child; parentCID is required of a base disk too.
    out.child = seen[kParentHint];
    // A child takes its geometry from its parent. qemu-img copies the
    // geometry and adapter lines into every child it makes; they are
    // accepted there and not used.
    if (out.child) {
      out.heads = 16;
      out.sectors_per_track = 63;
    } else if (!seen[kAdapter]) {
      return fail("base disk without adapter type");
    }
    // Must come before the tests below, since std::all_of holds for an empty list.
    if (out.extents.empty()) return fail("no extents");
    const auto all = [this](auto test) { return std::all_of(out.extents.begin(), out.extents.end(), test); };
    const bool all_sparse0 = all([](const VmdkExtentLine& e) { return e.sparse && e.offset == 0; });
    const bool all_flat = all([](const VmdkExtentLine& e) { return !e.sparse; });
    const bool one = out.extents.size() == 1;
    const std::string_view type = create_type;
    if (same_word(type, "monolithicSparse") || same_word(type, "streamOptimized")) {
      if (!one || !all_sparse0) return fail("creation type wants one sparse extent");
      // With split and flat both false, open_into takes the descriptor file itself as the one
      // extent.
      out.split = false;
      out.flat = false;
    } else if (same_word(type, "twoGbMaxExtentSparse")) {
      if (!all_sparse0) return fail("creation type wants sparse extents");
      out.split = true;
      out.flat = false;
    } else if (same_word(type, "monolithicFlat") || same_word(type, "twoGbMaxExtentFlat") || same_word(type, "vmfs")) {
      // Flat extents store every sector, so a child made of them would have nothing to read from
      // its parent.
      if (!all_flat || out.child) return fail("creation type wants flat extents of a base disk");
      if (same_word(type, "monolithicFlat") && !one) return fail("creation type wants one flat extent");
      // True for twoGbMaxExtentFlat and vmfs, which may have several extents, even when just one
      // is listed.
      out.split = !same_word(type, "monolithicFlat");
      out.flat = true;
    } else {
      return fail("unknown creation type");
    }
    return true;
  }
};

bool valid_text(std::string_view text, TextEncoding encoding) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto remaining = static_cast<std::uint32_t>(text.size());
  while (remaining > 0) {
    std::uint32_t n = 0;
    // A length of 0 would keep the loop in place for ever, and one beyond the rest would run past
    // the text, so both count as invalid.
    if (!validate_char(encoding, p, remaining, n) || n == 0 || n > remaining) return false;
    p += n;
    remaining -= n;
  }
  return true;
}

}  // namespace

bool decode_vmdk_sparse_header(std::span<const std::uint8_t> b, VmdkSparseHeader& out) {
  if (b.size() < kVmdkHeaderBytes) return false;
  if (load_le32(&b[0]) != kMagic) return false;
  VmdkSparseHeader h;
  h.version = load_le32(&b[4]);
  h.flags = load_le32(&b[8]);
  h.capacity = load_le64(&b[12]);
  h.grain_sectors = load_le64(&b[20]);
  h.descriptor_offset = load_le64(&b[28]);
  h.descriptor_sectors = load_le64(&b[36]);
  h.table_entries = load_le32(&b[44]);
  h.redundant_directory = load_le64(&b[48]);
  h.directory = load_le64(&b[56]);
  h.overhead = load_le64(&b[64]);
  h.compression = static_cast<std::uint16_t>(b[77] | (b[78] << 8));
  if (h.version < 1 || h.version > 3) return false;
  const auto offset_low = static_cast<std::uint32_t>(h.descriptor_offset);
  const auto size_low = static_cast<std::uint32_t>(h.descriptor_sectors);
  // The descriptor either starts at sector 1 and takes 1 to 64 sectors, or is absent with both
  // values 0.
  if (offset_low == 1) {
    if (h.descriptor_sectors < 1 || h.descriptor_sectors > kMaxEmbeddedSectors) return false;
  } else if (offset_low != 0 || size_low != 0) {
    return false;
  }
  if (h.table_entries != kVmdkTableEntries) return false;
  // Bytes 73 to 76 are a line feed, a blank, a carriage return and a line feed, so a copy that
  // converted line ends is refused.
  if (load_le32(&b[72]) != 0x0D200A00) return false;
  const std::uint32_t tail = load_le32(&b[76]);
  // The two values differ in byte 77, the low byte of `compression`, so that field can only be 0
  // or 1.
  if (tail != 0x0000000A && tail != 0x0000010A) return false;
  out = h;
  return true;
}

bool parse_vmdk_descriptor(std::string_view text, VmdkDescriptor& out, const char** why) {
  // Filled apart from `out`, which stays untouched when a line or the final check fails.
  VmdkDescriptor result;
  Parse parse(result);
  bool ok = true;
  std::size_t i = 0;
  while (ok && i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    ok = parse.line(text.substr(i, end - i));
    // A carriage return with a line feed is one line end, and either alone is one too. In "a\r\nb"
    // the first line ends at 1, `end` moves to 2, and the next line starts at 3.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    i = end + 1;
  }
  if (ok) ok = parse.finish();
  if (!ok) {
    if (why != nullptr) *why = parse.why;
    return false;
  }
  out = std::move(result);
  return true;
}

namespace {

template <typename Stream>
ResultCode read_descriptor_from(const Stream& stream, VmdkDescriptor& out, bool& embedded) {
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  std::array<std::uint8_t, kVmdkSectorBytes> head{};
  const auto head_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, head.size()));
  if (head_length > 0 && !stream.read(0, head_length, head.data())) return kErrRead;
  VmdkSparseHeader header;
  // A file shorter than a sector is taken as plain text. So is one whose header does not decode,
  // and it then has to pass as a descriptor.
  embedded = size >= kVmdkSectorBytes && decode_vmdk_sparse_header(head, header);
  std::uint64_t at = 0;
  std::uint64_t length = size;
  if (embedded) {
    // The decoder also accepts a header without a descriptor, which gives no text to open a disk
    // from.
    if (header.descriptor_sectors == 0 || static_cast<std::uint32_t>(header.descriptor_offset) != 1) {
      return kErrFormat;
    }
    // An embedded file holds at least 512 bytes, so the subtraction below cannot wrap.
    at = kVmdkSectorBytes;
    length = header.descriptor_sectors * kVmdkSectorBytes;
    // The area may run past a short file: only what the file holds is text.
    length = std::min<std::uint64_t>(length, size - at);
  }
  if (length > kVmdkMaxDescriptorBytes) return kErrFormat;
  std::string text;
  try {
    text.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (length > 0 &&
      !stream.read(at, static_cast<std::uint32_t>(length), reinterpret_cast<std::uint8_t*>(text.data()))) {
    return kErrRead;
  }
  // What follows the first NUL in the area is neither validated nor parsed.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // The encoding line has not been read yet, so the text may be valid in either encoding, but it
  // must be so as a whole.
  if (!valid_text(text, TextEncoding::ShiftJis) && !valid_text(text, TextEncoding::Utf8)) return kErrFormat;
  VmdkDescriptor parsed;
  if (!parse_vmdk_descriptor(text, parsed)) return kErrFormat;
  // The descriptor of a split disk has to stand in a file of its own, not inside a sparse extent.
  if (embedded && parsed.split) return kErrFormat;
  out = std::move(parsed);
  return kOk;
}

}  // namespace

ResultCode read_vmdk_descriptor(const ByteStream& stream, VmdkDescriptor& out, bool& embedded) {
  return read_descriptor_from(stream, out, embedded);
}

ResultCode read_vmdk_descriptor(const ContextStream& stream, VmdkDescriptor& out, bool& embedded) {
  return read_descriptor_from(stream, out, embedded);
}

}  // namespace rvx
