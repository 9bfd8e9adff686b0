/*
 * Runs check_qcow on each libFuzzer input and aborts when it returns text.
 */
#include "fuzz/fuzz_target.h"
#include "fuzz/harnesses.h"

RVX_FUZZ_TARGET(rvx::fuzz::check_qcow)
