// BTMS status messages decoded on one core: the pure decode of the nine
// status messages in turn, and the whole receive path from a raw frame
// through the watchdog's mark, the decoder and its hub emissions.

#include "btms/BTMSSignals.h"
#include "bus/CANClient.h"
#include "core/GlobalVariables.h"
#include "efan/FunctionHelpers.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct Frame {
    quint32 pgn;
    QByteArray data;
};

// One of each status message in its current form, as a BTMS sends them.
const std::vector<Frame>& statusFrames()
{
    static const std::vector<Frame> frames = {
        { 0xB5FF, QByteArray::fromHex("4025C02900230026") },
        { 0xB6FF, QByteArray::fromHex("C025D8052C015000") },
        { 0xB7FF, QByteArray::fromHex("28FFFFFF05C0FFFF") },
        { 0xB8FF, QByteArray::fromHex("B80BB80BA07DFFFF") },
        { 0xB9FF, QByteArray::fromHex("D007B6070000FFFF") },
        { 0xBAFF, QByteArray::fromHex("640000FFFFFF1027") },
        { 0xBBFF, QByteArray::fromHex("9696B80BC4097864") },
        { 0xBCFF, QByteArray::fromHex("1900A6278927D204") },
        { 0xBDFF, QByteArray::fromHex("7E1531010300FFFF") },
    };
    return frames;
}

void BM_BtmsDecodeStatusMessages(benchmark::State& state)
{
    std::vector<J1939Message> messages;
    for (const Frame& f : statusFrames())
        messages.emplace_back(f.pgn, 6, 0xBC, 0xFF, f.data);
    BtmsDecodeContext ctx;
    ctx.btms_page = true;
    std::size_t i = 0;
    int actions = 0;
    for (auto _ : state) {
        const BtmsDecodeResult r = BtmsDecode::processJ1939(messages[i], ctx);
        actions += r.size();
        i = (i + 1) % messages.size();
    }
    benchmark::DoNotOptimize(actions);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BtmsDecodeStatusMessages);

// Kvaser and Vector path: identifier decode, transport check, the routers
// (watchdog mark, decoder, bus maker's pair), the decode and its hub
// emissions (no receiver connected), with the BTMS page current.
void BM_BtmsRawFrameToHub(benchmark::State& state)
{
    View::setPage(QStringLiteral("btms"));
    CANClient client;
    // Message 9 stores a part number and updates the status bar; the others
    // are what the bus mostly carries.
    std::vector<Frame> frames(statusFrames().begin(), statusFrames().end() - 1);
    BTMSSignals decoder(client, nullptr);
    std::size_t i = 0;
    for (auto _ : state) {
        const Frame& f = frames[i];
        client.route_Kvaser_messages(6, f.pgn, 0xBC, 0xFF, f.data);
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BtmsRawFrameToHub);

} // namespace
