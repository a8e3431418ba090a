// Rate of the E-Fan decode path on one core: the decode alone over a mix of
// the bench's frames, and a received message through the handler's router,
// the decode and the hub emissions (no receiver connected), as on the
// receive thread.

#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "core/GlobalVariables.h"
#include "efan/EFanDecoder.h"
#include "efan/RP1210Handler.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One of each kind the bench sends, weighted as on the bench: the status
// and engine messages ten times a second, the rest once.
std::vector<J1939Message> mix()
{
    const struct {
        quint32 pgn;
        quint8 source;
        const char* data;
        int weight;
    } kinds[] = {
        { 0xB1FF, 0x4E, "5F9583FFFFFF00FF", 10 },
        { 0xB100, 0x35, "FFFFFFFF67FB0EFF", 10 },
        { 0xB200, 0x35, "FFFFFFFFC8FDFFFF", 10 },
        { 0xB300, 0x35, "FFFFFFFF7DF7FFFF", 10 },
        { 0xB100, 0x9A, "FFFFFFFF96FEFFFF", 10 },
        { 0xF004, 0x00, "FFFFFF401FFFFFFF", 10 },
        { 0xF003, 0x00, "FFFF37FFFFFFFFFF", 10 },
        { 0xFEF1, 0x00, "FF0050FFFFFFFFFF", 10 },
        { 0xB2FF, 0x4E, "14C3010200FBFFFF", 1 },
        { 0xB400, 0x4E, "4BFFFFFFFFFFFFFF", 1 },
        { 0xFEEE, 0x00, "78FFFFFFFFFFFFFF", 1 },
        { 0xFEF8, 0x03, "FFFFFFFF202CFFFF", 1 },
        { 0xE04E, 0x03, "7DFFFFFFFFFFFFFF", 1 },
        { 0xE0FF, 0x80, "32FFFFFFFFFFFFFF", 1 },
        { 0x78FF, 0x5A, "FFFFFF65FFFFFFFF", 1 },
    };
    std::vector<J1939Message> out;
    for (const auto& k : kinds)
        for (int i = 0; i < k.weight; ++i)
            out.emplace_back(k.pgn, 6, k.source, quint8(k.pgn & 0xFF), QByteArray::fromHex(k.data));
    return out;
}

void BM_DecodeOnly(benchmark::State& state)
{
    const std::vector<J1939Message> frames = mix();
    std::size_t i = 0;
    for (auto _ : state) {
        const J1939Message& m = frames[i++ % frames.size()];
        efan::Decoded d = efan::decode(m.pgn(), m.source(), m.data());
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

// The handler's router on a client, the E-Fan page current: route, decode,
// time stamps and hub signals.
void BM_RouterDecodeAndEmit(benchmark::State& state)
{
    View::setPage(QStringLiteral("efan"));
    CANClient client;
    RP1210Handler handler(client);
    const std::vector<J1939Message> frames = mix();
    std::size_t i = 0;
    for (auto _ : state)
        client.callRouter(frames[i++ % frames.size()], false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterDecodeAndEmit);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
