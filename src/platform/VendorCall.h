#pragma once

// The calling convention of the vendors' C interfaces: __stdcall on 32-bit
// and 64-bit Windows (where 64-bit ignores it), the platform's C convention
// elsewhere.

#ifdef _WIN32
#define TARVIK_VENDOR_CALL __stdcall
#define TARVIK_VENDOR_EXPORT extern "C" __declspec(dllexport)
#else
#define TARVIK_VENDOR_CALL
#define TARVIK_VENDOR_EXPORT extern "C" __attribute__((visibility("default")))
#endif
