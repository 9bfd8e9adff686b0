#include "cli/terminal.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ops/progress.h"
#include "text/terminal_text.h"

namespace rvx {

namespace {

struct TerminalOutput {
  explicit TerminalOutput(bool utf8) : decoder(utf8) {}
  TerminalTextDecoder decoder;
  std::string converted;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

ssize_t terminal_write(void* cookie, const char* buffer, std::size_t size) {
  auto& out = *static_cast<TerminalOutput*>(cookie);
  if (progress_enabled()) progress().clear_line();  // a message never lands behind the display
  out.converted.clear();
  out.decoder.feed(std::string_view(buffer, size), out.converted);
  if (!write_all(STDOUT_FILENO, out.converted.data(), out.converted.size())) return -1;
  return static_cast<ssize_t>(size);
}

int terminal_close(void* cookie) {
  auto* out = static_cast<TerminalOutput*>(cookie);
  out->converted.clear();
  out->decoder.finish(out->converted);
  return write_all(STDOUT_FILENO, out->converted.data(), out->converted.size()) ? 0 : EOF;
}

// The filter's state lives as long as the program: the C library flushes
// standard output after every destructor has run.
TerminalOutput* terminal_state = nullptr;

// The locale name that decides the character set, as the C library picks
// it: the first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
std::string_view locale_name_from_environment() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The character set of the user's locale. The program itself keeps the C
// locale for everything else, so that no byte of image text is ever
// classified by the user's locale. A locale that is named but not installed
// (common on small systems) cannot be loaded; its name still says what the
// terminal expects.
bool locale_is_utf8() {
  if (std::setlocale(LC_CTYPE, "") == nullptr) return locale_name_is_utf8(locale_name_from_environment());
  const char* codeset = nl_langinfo(CODESET);
  const bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  std::setlocale(LC_CTYPE, "C");
  return utf8;
}

}  // namespace

void setup_terminal_output() {
  enable_progress(isatty(STDERR_FILENO) == 1);
  if (isatty(STDOUT_FILENO) != 1) return;
  const bool utf8 = locale_is_utf8();
  terminal_state = new TerminalOutput(utf8);
  TerminalOutput* state = terminal_state;
  const cookie_io_functions_t functions = {
      .read = nullptr, .write = terminal_write, .seek = nullptr, .close = terminal_close};
  FILE* filtered = fopencookie(state, "w", functions);
  if (filtered == nullptr) {
    delete state;
    terminal_state = nullptr;
    return;  // the bytes as they are: readable or not, nothing is lost
  }
  std::setvbuf(filtered, nullptr, _IOLBF, BUFSIZ);
  std::fflush(stdout);
  stdout = filtered;
  set_image_text_for_terminal(true);
  set_unicode_text_for_terminal(utf8);
}

}  // namespace rvx
