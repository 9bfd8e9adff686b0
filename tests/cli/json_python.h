// Reading the JSON documents rvx prints with a real parser: python3's json
// module runs a script over the document and prints what the test compares.
#pragma once

#include <string>

#include "support/test_support.h"

namespace rvx::test {

// Runs `script` with the document in the file named by sys.argv[1] (and
// `arguments` after it). Text the script writes as bytes reaches the test
// unchanged; a document that does not parse fails the script (exit 1).
inline CommandResult run_python_on_json(const TempDir& dir, const std::string& document, const std::string& script,
                                        const std::string& arguments = "") {
  const std::string doc = dir.file("document.json");
  const std::string program = dir.file("script.py");
  write_file(doc, document);
  write_file(program, "import json, sys\ndoc = json.load(open(sys.argv[1], encoding='utf-8'))\n" + script);
  return run_shell("python3 " + shell_quote(program) + " " + shell_quote(doc) + " " + arguments);
}

}  // namespace rvx::test
