#include "ops/file_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ops/command_steps.h"
#include "ops/listing.h"
#include "ops/name_match.h"
#include "ops/path_walk.h"
#include "ops/progress.h"
#include "text/host_text.h"

namespace rvx {
namespace {

// Written by length: a name shown from UTF-16 sits between NUL bytes.
void print_listing_line(const ListingRecord& record, bool human68k) {
  const std::string line = format_listing_line(record, human68k);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void print_listing(const std::vector<ListingRecord>& records, bool human68k) {
  for (const ListingRecord& record : records) print_listing_line(record, human68k);
}

class FileCommand {
 public:
  // A Human68k volume has no long names: PL stores what P stores there.
  FileCommand(CommandAction action, MountedVolume& volume, const char* target, bool long_names)
      : action_(action),
        context_{volume, long_names && !fat_human68k_names(volume), fat_human68k_names(volume)},
        target_(target != nullptr ? target : "") {}

  int run(const std::vector<TextSlice>& components);

 private:
  int on_whole_folder(const std::vector<ListingRecord>& records);
  int on_last_component(const ListingRecord& match, TextSlice component);
  int get_all(const std::vector<ListingRecord>& records);
  int delete_all(const std::vector<ListingRecord>& records);

  CommandAction action_;
  CommandContext context_;
  std::string target_;
  EntryPath path_;
  std::string image_path_;  // the names along path_, each after a backslash
};

int FileCommand::run(const std::vector<TextSlice>& components) {
  std::vector<ListingRecord> records;
  for (std::size_t level = 0;; ++level) {
    records.clear();
    if (const ResultCode rc = fat_list_folder(context_.volume, path_, records); rc < 0) {
      print_message(kMsgFolderInfoFailed, code_text(rc));
      return kCommandFailed;
    }
    if (level == components.size()) return on_whole_folder(records);

    const TextSlice component = components[level];
    const ListingRecord* match = find_component(records, component, context_.human68k);
    if (match == nullptr) {
      print_message(kMsgFolderNotFound);
      return kCommandFailed;
    }
    const bool last = level + 1 == components.size();
    if (action_ == CommandAction::ListFolder) {
      if (!is_folder(*match)) {
        print_listing_line(*match, context_.human68k);
        return kCommandOk;
      }
    } else if (last) {
      return on_last_component(*match, component);
    } else if (!is_folder(*match)) {
      print_message(kMsgFolderIsFile);
      return kCommandFailed;
    }
    // "." and ".." lead back to a folder already loaded under another path;
    // walking through them would give the engine a second view of it.
    if (is_dot_name(component.view())) {
      print_message(kMsgFolderNotFound);
      return kCommandFailed;
    }
    path_.push_back(match->index);
    image_path_ += "\\";
    image_path_ += display_name(*match, context_.human68k);
  }
}

int FileCommand::on_whole_folder(const std::vector<ListingRecord>& records) {
  switch (action_) {
    case CommandAction::ListFolder:
      print_listing(records, context_.human68k);
      return kCommandOk;
    case CommandAction::Get:
      return get_all(records);
    case CommandAction::Put:
      return put_item(context_, path_, target_);
    case CommandAction::Delete:
      return delete_all(records);
    default:
      // The partition-list form on a single floppy: reading the root was
      // the whole work.
      return kCommandOk;
  }
}

int FileCommand::on_last_component(const ListingRecord& match, TextSlice component) {
  switch (action_) {
    case CommandAction::Get: {
      if (is_folder(match) && is_dot_name(component.view())) break;
      GetTarget target;
      if (!open_get_target(target_, target)) return kCommandFailed;
      target.image_path = image_path_;
      if (!is_folder(match)) return get_item(context_, path_, match, target);
      const GetTotals totals = measure_get(context_, path_, {match});
      const ProgressScope shown(totals.bytes, totals.files);
      return get_item(context_, path_, match, target);
    }
    case CommandAction::Put:
      if (!is_folder(match)) {
        print_message(kMsgFolderIsFile);
        return kCommandFailed;
      }
      if (is_dot_name(component.view())) break;
      path_.push_back(match.index);
      return put_item(context_, path_, target_);
    case CommandAction::Delete:
      // Deleting "." or ".." is left to the engine, which keeps them.
      return delete_item(context_, path_, match);
    default:
      return kCommandOk;
  }
  print_message(kMsgFolderNotFound);
  return kCommandFailed;
}

int FileCommand::get_all(const std::vector<ListingRecord>& records) {
  GetTarget target;
  if (!open_get_target(target_, target)) return kCommandFailed;
  const GetTotals totals = measure_get(context_, path_, records);
  const ProgressScope shown(totals.bytes, totals.files);
  target.image_path = image_path_;
  return get_items(context_, path_, records, target);
}

int FileCommand::delete_all(const std::vector<ListingRecord>& records) {
  return delete_items(context_, path_, records);
}

}  // namespace

int run_file_command(CommandAction action, MountedVolume& volume, const std::vector<TextSlice>& components,
                     const char* target, bool long_names) {
  if (action == CommandAction::RawGet || action == CommandAction::RawPut) {
    // The raw transfers copy whole partitions and never mount a volume.
    print_message(kMsgBadCommand, action == CommandAction::RawGet ? "BG" : "BP");
    return kCommandFailed;
  }
  FileCommand command(action, volume, target, long_names);
  return command.run(components);
}

}  // namespace rvx
