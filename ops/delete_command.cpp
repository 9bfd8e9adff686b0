#include "ops/command_steps.h"
#include "ops/listing.h"

namespace rvx {

namespace {

int report_delete_failure(ResultCode rc) {
  print_message(kMsgDeleteFailed, code_text(rc));
  if (is_fatal(rc)) print_message(kMsgImageMayBeDamaged);
  // A delete ends with 1 even after a fatal code; only a put reports 2.
  return kCommandFailed;
}

int delete_held(const CommandContext& context, const EntryPath& folder, const ListingRecord& item) {
  const ResultCode rc = fat_delete_entry(context.volume, folder, item.index);
  return rc >= 0 ? kCommandOk : report_delete_failure(rc);
}

// The deletions' changes are gathered and written once at the end (entries
// first, then the table), also after a failure, for what was done up to it.
template <typename Deletions>
int delete_gathered(const CommandContext& context, Deletions&& deletions) {
  fat_hold_changes(context.volume, true);
  const int result = deletions();
  fat_hold_changes(context.volume, false);
  const ResultCode rc = fat_write_changes(context.volume);
  if (rc >= 0) return result;
  // A failure reported already is not reported twice; its damage warning
  // is added when the failure itself was not fatal.
  if (result == kCommandOk) return report_delete_failure(rc);
  print_message(kMsgImageMayBeDamaged);
  return kCommandFailed;
}

}  // namespace

int delete_item(const CommandContext& context, const EntryPath& folder, const ListingRecord& item) {
  return delete_gathered(context, [&] { return delete_held(context, folder, item); });
}

int delete_items(const CommandContext& context, const EntryPath& folder, const std::vector<ListingRecord>& records) {
  return delete_gathered(context, [&] {
    for (const ListingRecord& record : records) {
      if (is_volume_label(record)) continue;
      if (const int result = delete_held(context, folder, record); result != kCommandOk) return result;
    }
    return kCommandOk;
  });
}

}  // namespace rvx
