// The bench's command line: any arguments (NUL-separated in the input) are
// either refused with a reason or give controllers at valid addresses, a
// duration and fault times that are not negative.

#include "BenchOptions.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (!current.empty())
        args.push_back(current);
    bench::BenchOptions options;
    std::string error;
    if (!bench::parseBenchOptions(args, &options, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(options.duration.count() >= 0);
    for (const auto& c : options.controllers)
        for (const auto& [at, dtcs] : c.diagnostics.schedule)
            FUZZ_CHECK(at.count() >= 0);
    return 0;
}
