// The body shared by the libFuzzer entry points: a broken rule is reported
// on standard error and ends the run like a sanitizer report, so that
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"

#define RVX_FUZZ_TARGET(check)                                                        \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    rvx::fuzz::silence_stdout();                                                      \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const std::string broken = check(data, size);                                     \
    if (!broken.empty()) {                                                            \
      std::fprintf(stderr, "rvx fuzz: %s\n", broken.c_str());                         \
      std::abort();                                                                   \
    }                                                                                 \
    return 0;                                                                         \
  }
