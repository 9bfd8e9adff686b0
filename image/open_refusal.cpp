#include "image/open_refusal.h"

#include "image/open_context.h"

namespace rvx {

void RefusalLog::end_probe(const char* format, bool stopped_on_companion) {
  if (probe_.rule.empty()) {
    // A probe that neither recognised the file nor stopped on a file it
    // names leaves the refusal as it was.
    if (!stopped_on_companion || probe_.companion.empty()) {
      probe_ = {};
      return;
    }
    probe_.rule = "a file it names cannot be opened";
  }
  last_ = std::move(probe_);
  last_.format = format;
  probe_ = {};
}

void note_refusal(const OpenContext& context, const char* rule) {
  if (context.refusals != nullptr && context.depth == 1) context.refusals->note_rule(rule);
}

void note_missing_companion(const OpenContext& context, const std::string& path) {
  if (context.refusals != nullptr) context.refusals->note_companion(path);
}

}  // namespace rvx
