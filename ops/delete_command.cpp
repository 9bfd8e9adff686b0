#include "ops/command_steps.h"

namespace rvx {

int delete_item(const CommandContext& context, const EntryPath& folder, const ListingRecord& item) {
  const ResultCode rc = fat_delete_entry(context.volume, folder, item.index);
  if (rc >= 0) return kCommandOk;
  print_message(kMsgDeleteFailed, code_text(rc));
  if (is_fatal(rc)) print_message(kMsgImageMayBeDamaged);
  // A delete ends with 1 even after a fatal code; only a put reports 2.
  return kCommandFailed;
}

}  // namespace rvx
