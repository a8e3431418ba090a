#pragma once

// The code under test logs its refusals; while fuzzing those lines are
// dropped before they are formatted (a time stamp and a file write per
// refusal would slow every input). Formatting is checked by the log's tests.

#include "Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Log::discardLines(true);
    return 0;
}
