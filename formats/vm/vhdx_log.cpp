// The VHDX log (see vhdx.h): a circular area of entries, each a header and
// descriptors in its first 4 KiB pieces and then one 4 KiB data piece for
// each data descriptor. Writes of metadata and BAT pages go to the log
// first; a file not closed cleanly keeps naming the log in its header, and
// the writes of its active sequence are not known to be in place. The plan
// says what those writes are, so that the file is read as if they were done;
// the file itself is never written.
#include <algorithm>
#include <cstring>

#include "formats/vm/vhdx.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kPiece = 4096;
constexpr std::size_t kEntryHeaderBytes = 64;
constexpr std::size_t kDescriptorBytes = 32;
constexpr std::size_t kLeadingBytes = 8;
constexpr std::size_t kTrailingBytes = 4;
constexpr std::size_t kDataBytes = kPiece - kLeadingBytes - kTrailingBytes;
// The walks along candidate sequences, all together, take at most this many
// steps; a log that needs more is refused.
constexpr std::uint64_t kMaxWalkSteps = 1u << 20;
constexpr std::uint64_t kChecksumRounds = 4;

struct Entry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t tail = 0;
  std::uint64_t sequence = 0;
  std::uint32_t descriptors = 0;
  std::uint64_t flushed_end = 0;
  std::uint64_t last_end = 0;
};

// The entry's bytes, in order, taken around the end of the log.
std::vector<std::uint8_t> entry_bytes(std::span<const std::uint8_t> log, std::uint64_t at, std::uint32_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::uint32_t i = 0; i < length; i += kPiece) {
    std::memcpy(out.data() + i, log.data() + (at + i) % log.size(), kPiece);
  }
  return out;
}

bool decode_entry(std::span<const std::uint8_t> log, std::uint64_t at, const VhdxGuid& guid, Entry& out,
                  std::uint64_t& checked) {
  const auto head = log.subspan(at, kPiece);
  if (std::memcmp(head.data(), "loge", 4) != 0) return false;
  if (std::memcmp(&head[32], guid.data(), 16) != 0) return false;
  const std::uint32_t length = load_le32(&head[8]);
  const std::uint32_t tail = load_le32(&head[12]);
  if (length == 0 || length % kPiece != 0 || length > log.size()) return false;
  if (tail % kPiece != 0 || tail >= log.size()) return false;
  checked += length;
  if (checked > kChecksumRounds * std::uint64_t{log.size()}) return false;
  const std::vector<std::uint8_t> bytes = entry_bytes(log, at, length);
  if (load_le32(&bytes[4]) != vhdx_crc32c(bytes, 4)) return false;
  out = Entry{.offset = at,
              .length = length,
              .tail = tail,
              .sequence = load_le64(&head[16]),
              .descriptors = load_le32(&head[24]),
              .flushed_end = load_le64(&head[48]),
              .last_end = load_le64(&head[56])};
  return out.sequence != 0;
}

// The writes of one entry, appended to the plan.
VhdxRule add_writes(std::span<const std::uint8_t> log, const Entry& e, VhdxLogPlan& plan) {
  const std::vector<std::uint8_t> bytes = entry_bytes(log, e.offset, e.length);
  const std::uint64_t descriptor_end = kEntryHeaderBytes + std::uint64_t{e.descriptors} * kDescriptorBytes;
  std::uint64_t data_at = (descriptor_end + kPiece - 1) / kPiece * kPiece;
  for (std::uint32_t i = 0; i < e.descriptors; ++i) {
    const std::size_t d = kEntryHeaderBytes + std::size_t{i} * kDescriptorBytes;
    if (d + kDescriptorBytes > bytes.size()) return VhdxRule::LogEntry;
    if (load_le64(&bytes[d + 24]) != e.sequence) return VhdxRule::LogEntry;
    const std::uint64_t file_offset = load_le64(&bytes[d + 16]);
    if (file_offset % kPiece != 0) return VhdxRule::LogEntry;
    if (std::memcmp(&bytes[d], "zero", 4) == 0) {
      const std::uint64_t length = load_le64(&bytes[d + 8]);
      if (length == 0 || length % kPiece != 0 || length > ~file_offset) return VhdxRule::LogEntry;
      plan.writes.push_back({.offset = file_offset, .length = length, .page = VhdxLogWrite::kZeros});
    } else if (std::memcmp(&bytes[d], "desc", 4) == 0) {
      if (data_at + kPiece > bytes.size()) return VhdxRule::LogEntry;
      const std::uint8_t* data = &bytes[data_at];
      if (std::memcmp(data, "data", 4) != 0) return VhdxRule::LogEntry;
      if (load_le32(data + 4) != static_cast<std::uint32_t>(e.sequence >> 32) ||
          load_le32(data + kPiece - 4) != static_cast<std::uint32_t>(e.sequence)) {
        return VhdxRule::LogEntry;
      }
      std::array<std::uint8_t, kPiece> page{};
      std::memcpy(page.data(), &bytes[d + 8], kLeadingBytes);
      std::memcpy(page.data() + kLeadingBytes, data + 8, kDataBytes);
      std::memcpy(page.data() + kLeadingBytes + kDataBytes, &bytes[d + 4], kTrailingBytes);
      plan.writes.push_back({.offset = file_offset, .length = kPiece, .page = plan.pages.size()});
      plan.pages.push_back(page);
      data_at += kPiece;
    } else {
      return VhdxRule::LogEntry;
    }
  }
  plan.flushed_end = std::max(plan.flushed_end, e.flushed_end);
  plan.last_end = std::max(plan.last_end, e.last_end);
  return VhdxRule::Valid;
}

}  // namespace

VhdxRule plan_vhdx_log(std::span<const std::uint8_t> log, const VhdxGuid& log_guid, VhdxLogPlan& out) {
  out = VhdxLogPlan{};
  const std::size_t size = log.size() / kPiece * kPiece;
  log = log.first(size);
  std::vector<Entry> entries;
  std::vector<std::int64_t> at_offset(size / kPiece, -1);
  // Entries written by a producer do not overlap, so their checksums cover
  // the log about once; claims that cover it many times are not a log.
  std::uint64_t checked = 0;
  for (std::uint64_t at = 0; at < size; at += kPiece) {
    Entry e;
    const bool valid = decode_entry(log, at, log_guid, e, checked);
    if (checked > kChecksumRounds * std::uint64_t{size}) return VhdxRule::LogEntry;
    if (!valid) continue;
    at_offset[at / kPiece] = static_cast<std::int64_t>(entries.size());
    entries.push_back(e);
  }
  // The active sequence ends in the entry of the highest sequence number
  // whose tail leads, entry by entry with sequence numbers one apart, to it.
  std::vector<std::size_t> heads(entries.size());
  for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = i;
  std::sort(heads.begin(), heads.end(),
            [&entries](std::size_t a, std::size_t b) { return entries[a].sequence > entries[b].sequence; });
  std::uint64_t steps = 0;
  for (const std::size_t h : heads) {
    const Entry& head = entries[h];
    std::vector<std::size_t> chain;
    std::int64_t cur = at_offset[head.tail / kPiece];
    while (cur >= 0 && steps++ < kMaxWalkSteps) {
      const Entry& e = entries[static_cast<std::size_t>(cur)];
      if (!chain.empty() && e.sequence != entries[chain.back()].sequence + 1) break;
      chain.push_back(static_cast<std::size_t>(cur));
      if (static_cast<std::size_t>(cur) == h || chain.size() > entries.size()) break;
      cur = at_offset[(e.offset + e.length) % size / kPiece];
    }
    if (steps >= kMaxWalkSteps) return VhdxRule::LogEntry;
    if (chain.empty() || chain.back() != h) continue;
    for (const std::size_t i : chain) {
      if (const VhdxRule rule = add_writes(log, entries[i], out); rule != VhdxRule::Valid) return rule;
    }
    return VhdxRule::Valid;
  }
  return VhdxRule::Valid;
}

}  // namespace rvx
