#pragma once

// The code under test logs its refusals; while fuzzing those lines go to
// /dev/null rather than to the terminal, which would slow every input.

#include "Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Log::openFile(QStringLiteral("/dev/null"));
    return 0;
}
