// What the receive path allocates per frame in the steady state: the
// message's own storage (its data block and its bytes) and nothing per
// wake-up, batch or driver call. Every allocation of the C library's heap
// is counted per thread; the router, which runs on the adapter's reader
// thread, notes the count at each frame.
//
// The counting replaces malloc and friends for this test program only, and
// is left out in the sanitizer builds, whose runtimes own the heap.

#include "BusPeer.h"
#include "RP1210Messages.h"
#include "TestSupport.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikKvaserClient.h"
#include "bus/CANClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVIK_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVIK_COUNT_ALLOCATIONS 0
#endif
#endif
#if !defined(TARVIK_COUNT_ALLOCATIONS) && defined(__GLIBC__)
#define TARVIK_COUNT_ALLOCATIONS 1
#endif

#if TARVIK_COUNT_ALLOCATIONS
namespace {
thread_local long heapAllocations = 0;
}

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    ++heapAllocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size)
{
    ++heapAllocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size)
{
    ++heapAllocations;
    return __libc_realloc(p, size);
}
void free(void* p)
{
    __libc_free(p);
}
}
#endif

namespace {

using namespace buspeer;
using A = CANClient::Adapter;

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

class ReceiveAllocations : public ::testing::TestWithParam<A> {
protected:
    void SetUp() override
    {
#if !TARVIK_COUNT_ALLOCATIONS
        GTEST_SKIP() << "the heap belongs to the sanitizer runtime in this build";
#endif
        ASSERT_TRUE(AdapterFactory::kvaserOf(client)) << "the fake Kvaser driver is not installed";
        const AdapterResult id = connectThroughFake(client, GetParam());
        ASSERT_TRUE(id.ok()) << id.code();
    }
    void TearDown() override
    {
        client.stop_rx();
        client.disconnect();
    }

    CANClient client;
};

TEST_P(ReceiveAllocations, OnlyTheMessagesOwnStoragePerFrame)
{
#if TARVIK_COUNT_ALLOCATIONS
    constexpr int kFrames = 600;
    constexpr int kWarmUp = 100;
    std::vector<long> counts;
    counts.reserve(kFrames);
    std::atomic<int> received { 0 };
    client.addRouter(std::make_shared<MessageRouter>(
        [&](const J1939Message& msg) {
            if (received.load() < kFrames && msg.data().size() == 8) {
                counts.push_back(heapAllocations);
                ++received;
            }
        },
        std::vector<quint32> { 0xFF10 }));
    client.start_rx();

    Peer peer;
    for (int i = 0; i < kFrames; ++i) {
        QByteArray data(8, char(0xFF));
        data[0] = char(i & 0xFF);
        data[1] = char(i >> 8);
        peer.send(0x18FF1042, data);
        // Paced, so the bus never drops a frame for a driver busy elsewhere.
        if (i % 50 == 49) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return received.load() >= i + 1; }, 20000)) << i;
        }
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return received.load() >= kFrames; }, 20000));
    client.stop_rx();

    // Wake-ups and driver calls included: at most the data block and the
    // bytes of each message. The reader hands frames on in batches, and
    // RP1210's reader makes a batch's messages before they are routed: the
    // frames routed with no allocation since the one before belong to the
    // batch of that one, whose first frame's count carries them all.
    constexpr long allowed = 2;
    long excess = 0;
    for (std::size_t i = kWarmUp + 1; i < counts.size(); ++i) {
        const long made = counts[i] - counts[i - 1];
        if (made == 0)
            continue;
        std::size_t end = i + 1;
        while (end < counts.size() && counts[end] == counts[end - 1])
            ++end;
        excess = std::max(excess, made - allowed * long(end - i));
    }
    EXPECT_LE(excess, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(AllAdapters, ReceiveAllocations, ::testing::Values(A::RP1210, A::Kvaser, A::Vector),
    [](const ::testing::TestParamInfo<A>& info) {
        return info.param == A::RP1210 ? std::string("RP1210")
            : info.param == A::Kvaser  ? std::string("Kvaser")
                                       : std::string("Vector");
    });

} // namespace
