// Why the detection refused an image file: the format that recognised the
// file and then refused it, the rule that failed, and a file the image names
// (a parent, a backing file, a base) that could not be opened. The formats
// note it through their open context; the detector keeps the note of the
// probe that refused last, and the front end tells the user. It changes no
// result code.
#pragma once

#include <string>

namespace rvx {

struct OpenContext;

struct OpenRefusal {
  const char* format = nullptr;  // null: no format recognised the file
  std::string rule;
  std::string companion;  // empty: no file the image names failed to open
};

class RefusalLog {
 public:
  // The refusal of the whole detection so far.
  const OpenRefusal& last() const { return last_; }
  // True once a probe recognised the file and refused it.
  bool claimed() const { return last_.format != nullptr; }

  // The detector, around each probe of the file under detection.
  void begin_probe() { probe_ = {}; }
  void end_probe(const char* format, bool stopped_on_companion);

  void note_rule(const char* rule) { probe_.rule = rule; }
  void note_companion(const std::string& path) { probe_.companion = path; }

 private:
  OpenRefusal last_;
  OpenRefusal probe_;
};

// A format's open that recognised the file and refuses it notes the rule
// that failed. Notes from opens nested in it (a parent's own probes) are not
// taken: only the file under the outermost detection is described.
void note_refusal(const OpenContext& context, const char* rule);
// A file the image names, looked for and not opened (missing, a folder, no
// access), at any depth of the chain.
void note_missing_companion(const OpenContext& context, const std::string& path);

}  // namespace rvx
