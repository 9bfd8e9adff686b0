// Several in-memory files by name, for images that open other files by the
// names they store (parents, bases): a StreamOpener whose user data is a
// NamedMemory. A name it does not hold fails to open, like a missing file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "image/memory_stream.h"
#include "image/open_context.h"

namespace rvx::test {

struct NamedMemory {
  std::map<std::string, std::shared_ptr<MemoryStream>> files;

  MemoryStream& add(const std::string& name, std::vector<std::uint8_t> bytes) {
    auto& slot = files[name];
    slot = std::make_shared<MemoryStream>(std::move(bytes));
    slot->growable = true;
    return *slot;
  }
  OpenContext context() { return OpenContext{.opener = open, .user_data = this}; }

  static int open(const char* name, bool read_only, StreamPtr& out, void* user_data) {
    auto& self = *static_cast<NamedMemory*>(user_data);
    const auto it = self.files.find(name);
    if (it == self.files.end()) return -1;
    return open_memory_stream(name, read_only, out, it->second.get());
  }
};

}  // namespace rvx::test
