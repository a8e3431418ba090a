// Throughput of the receive path, from a raw frame as the adapter layer
// hands it over to the router callback, and the cost of reassembling the
// longest transport-protocol message.

#include "RP1210Messages.h"
#include "adapters/CANAdapter.h"
#include "bus/CANClient.h"
#include "bus/LongMessageHandler.h"
#include "efan/FunctionHelpers.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

// Kvaser and Vector: identifier decode, the transport-protocol check,
// routing to the plain routers (three registered, one matching).
void BM_RawFrameToRouter(benchmark::State& state)
{
    CANClient client;
    long delivered = 0;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message&) { ++delivered; },
        std::vector<quint32> { 0xFEEE }, std::vector<quint8> { 0x00 }));
    client.addRouter(std::make_shared<MessageRouter>(
        [&](const J1939Message&) {}, std::vector<quint32> { 0xFEDA }, std::vector<quint8> { 0x4E, 0x35 }));
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message&) {}));
    const QByteArray data = QByteArray::fromHex("7D7D7D7DFFFFFFFF");
    for (auto _ : state) {
        const J1939Id id = decode_29_bit_id(0x18FEEE00);
        client.route_Kvaser_messages(id.priority, id.pgn, id.source, id.destination, data);
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFrameToRouter);

// RP1210: a whole message from the driver's read buffer to the routers.
void BM_Rp1210ReadToRouter(benchmark::State& state)
{
    CANClient client;
    long delivered = 0;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message&) { ++delivered; },
        std::vector<quint32> { 0xFEEE }, std::vector<quint8> { 0x00 }));
    const QByteArray read = QByteArray::fromHex("00001234"
                                                "EEFE00"
                                                "06"
                                                "00"
                                                "FF"
                                                "7D7D7D7DFFFFFFFF");
    for (auto _ : state) {
        const std::optional<RP1210::J1939Read> parsed = RP1210::parseJ1939Read(read);
        client.callRouter(RP1210::toRecord(*parsed));
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rp1210ReadToRouter);

// RP1210 as the adapter's reader thread reads: a message from its reused
// read buffer straight into a record, then to the routers.
void BM_Rp1210BufferToRouter(benchmark::State& state)
{
    CANClient client;
    long delivered = 0;
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message&) { ++delivered; },
        std::vector<quint32> { 0xFEEE }, std::vector<quint8> { 0x00 }));
    const QByteArray read = QByteArray::fromHex("00001234"
                                                "EEFE00"
                                                "06"
                                                "00"
                                                "FF"
                                                "7D7D7D7DFFFFFFFF");
    for (auto _ : state) {
        std::optional<J1939Message> record = RP1210::recordFromRead(read.constData(), int(read.size()));
        client.callRouter(*record);
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rp1210BufferToRouter);

// The hand-over from an adapter's reader to the receiving client: raw
// frames pushed in batches of `range(0)` (what one wake-up of the reader
// found) to a sink that takes each frame.
void BM_ReaderBatchToSink(benchmark::State& state)
{
    struct CountingSink final : ReadSink {
        std::size_t deliver(std::vector<AdapterRead>& batch) override
        {
            for (const AdapterRead& read : batch)
                sum += read.frame.id;
            return batch.size();
        }
        quint64 sum = 0;
    } sink;
    ReadPump<AdapterRead> pump;
    pump.deliverTo(&sink);
    const std::size_t perBatch = std::size_t(state.range(0));
    std::vector<AdapterRead> batch;
    batch.reserve(perBatch);
    CanFrame frame = *CanFrame::make(0x18FEEE00, QByteArray::fromHex("7D7D7D7DFFFFFFFF"));
    for (auto _ : state) {
        for (std::size_t i = 0; i < perBatch; ++i) {
            batch.emplace_back();
            batch.back().frame = frame;
        }
        pump.push(batch);
    }
    pump.deliverTo(nullptr);
    benchmark::DoNotOptimize(sink.sum);
    state.SetItemsProcessed(state.iterations() * std::int64_t(perBatch));
}
BENCHMARK(BM_ReaderBatchToSink)->Arg(1)->Arg(64);

// One 1785-byte message by BAM: the announcement and 255 data packets.
void BM_ReassembleLongestMessage(benchmark::State& state)
{
    LongMessageHandler handler;
    QByteArray announce = QByteArray::fromHex("20F906FFFFDAFE00");
    announce[3] = char(255);
    std::vector<QByteArray> packets;
    for (int n = 1; n <= 255; ++n) {
        QByteArray d(8, char(n));
        d[0] = char(n);
        packets.push_back(d);
    }
    int complete = 0;
    for (auto _ : state) {
        handler.assemble(7, 0xECFF, 0x4E, 0xFF, announce);
        for (const QByteArray& p : packets)
            complete += handler.assemble(7, 0xEBFF, 0x4E, 0xFF, p).first ? 1 : 0;
    }
    if (complete != int(state.iterations()))
        state.SkipWithError("a transfer did not complete");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReassembleLongestMessage);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
