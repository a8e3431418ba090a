// Reading INI files with many sections: the settings codec and the RP1210
// vendor reader. Each lookup is a hash lookup, so the time grows with the
// file, not with its square.

#include "IniFile.h"
#include "VendorIniFile.h"

#include <benchmark/benchmark.h>

namespace {

QByteArray sections(int n)
{
    QByteArray text;
    for (int i = 0; i < n; ++i)
        text += "[S" + QByteArray::number(i) + "]\r\nkey = " + QByteArray::number(i) + "\r\n";
    return text;
}

void BM_IniParse(benchmark::State& state)
{
    const QByteArray text = sections(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(IniDocument::parse(text).ok());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IniParse)->Arg(1000)->Arg(40000)->Complexity();

void BM_VendorIniParse(benchmark::State& state)
{
    const QByteArray text = sections(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(VendorIniFile::parse(text).sections().size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VendorIniParse)->Arg(1000)->Arg(40000)->Complexity();

} // namespace

BENCHMARK_MAIN();
