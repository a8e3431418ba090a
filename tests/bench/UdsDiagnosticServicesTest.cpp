// The simulated controllers' session and Security Access services, offline:
// the answers of a UdsServer with the services installed, request by
// request, on a clock the test moves.

#include "UdsDiagnosticServices.h"

#include <gtest/gtest.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

struct Server {
    explicit Server(UdsSecurityConfig cfg = {})
        : services(cfg, uds)
    {
    }
    // The answers to one request at time `at` (ms from the start).
    std::vector<Bytes> ask(Bytes request, int at)
    {
        std::vector<Bytes> out;
        services.handle(uds, UdsRequest { 0xFA, false, std::move(request), std::nullopt },
            start + std::chrono::milliseconds(at), [&out](const Bytes& b) { out.push_back(b); });
        return out;
    }
    std::vector<Bytes> tick(int at)
    {
        std::vector<Bytes> out;
        services.tick(
            start + std::chrono::milliseconds(at), [&out](uint8_t, const Bytes& b) { out.push_back(b); });
        return out;
    }
    // Seed request and key from the seed (right or wrong); the key answer.
    Bytes login(int level, bool rightKey, int at, const std::string& secret = "TarvikBenchKey16")
    {
        const auto seedReply = ask({ 0x27, uint8_t(2 * level - 1) }, at);
        if (seedReply.size() != 1 || seedReply[0][0] != 0x67)
            return seedReply.empty() ? Bytes {} : seedReply[0];
        Bytes seed(seedReply[0].begin() + 2, seedReply[0].end());
        Bytes key = *aes128EcbBlock(secret, seed);
        if (!rightKey)
            key[0] ^= 0x01;
        Bytes request { 0x27, uint8_t(2 * level) };
        request.insert(request.end(), key.begin(), key.end());
        const auto answer = ask(request, at);
        return answer.empty() ? Bytes {} : answer[0];
    }

    UdsServer uds;
    UdsDiagnosticServices services;
    UdsDiagnosticServices::Clock::time_point start = UdsDiagnosticServices::Clock::now();
};

TEST(UdsDiagnosticServices, SessionsTesterPresentAndTheActiveSession)
{
    Server s;
    EXPECT_EQ(s.ask({ 0x3E, 0x00 }, 0), (std::vector<Bytes> { { 0x7E, 0x00 } }));
    EXPECT_TRUE(s.ask({ 0x3E, 0x80 }, 0).empty());
    EXPECT_EQ(s.ask({ 0x22, 0xF1, 0x86 }, 0), (std::vector<Bytes> { { 0x62, 0xF1, 0x86, 0x01 } }));
    EXPECT_EQ(s.ask({ 0x10, 0x03 }, 0), (std::vector<Bytes> { { 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4 } }));
    EXPECT_EQ(s.ask({ 0x22, 0xF1, 0x86 }, 0), (std::vector<Bytes> { { 0x62, 0xF1, 0x86, 0x03 } }));
    EXPECT_EQ(s.services.padding(), 0xAA);
    EXPECT_EQ(s.ask({ 0x10, 0x02 }, 0).at(0)[1], 0x02);
    EXPECT_EQ(s.services.padding(), 0x00);
    EXPECT_EQ(s.ask({ 0x10, 0x04 }, 0), (std::vector<Bytes> { { 0x7F, 0x10, 0x12 } }));
    EXPECT_EQ(s.ask({ 0x10 }, 0), (std::vector<Bytes> { { 0x7F, 0x10, 0x13 } }));
}

TEST(UdsDiagnosticServices, SecurityAccessWithTheSecretsKey)
{
    Server s;
    // Not in the default session.
    EXPECT_EQ(s.ask({ 0x27, 0x01 }, 0), (std::vector<Bytes> { { 0x7F, 0x27, 0x7F } }));
    s.ask({ 0x10, 0x03 }, 0);
    // A key without a seed, a key of the wrong length.
    EXPECT_EQ(s.ask({ 0x27, 0x02, 1, 2, 3 }, 0), (std::vector<Bytes> { { 0x7F, 0x27, 0x24 } }));
    s.ask({ 0x27, 0x01 }, 0);
    EXPECT_EQ(s.ask({ 0x27, 0x02, 1, 2, 3 }, 0), (std::vector<Bytes> { { 0x7F, 0x27, 0x13 } }));
    // Each seed is new; the right key unlocks.
    const Bytes first = (s.ask({ 0x27, 0x11 }, 0).at(0));
    EXPECT_EQ(first.size(), 18u);
    EXPECT_EQ(s.login(9, true, 0), (Bytes { 0x67, 0x12 }));
    EXPECT_NE(Bytes(first.begin() + 2, first.end()), s.services.lastSeed());
    EXPECT_EQ(s.services.unlockedLevel(), 9);
    EXPECT_EQ(s.services.seedsIssued(), 3);
    // Another secret: the same key no longer fits.
    s.services.setSecret("0123456789abcdef");
    EXPECT_EQ(s.login(1, true, 0), (Bytes { 0x7F, 0x27, 0x35 }));
    EXPECT_EQ(s.login(1, true, 0, "0123456789abcdef"), (Bytes { 0x67, 0x02 }));
    // A change of session locks again.
    s.ask({ 0x10, 0x03 }, 0);
    EXPECT_EQ(s.services.unlockedLevel(), 0);
}

TEST(UdsDiagnosticServices, WrongKeysMeetTheAttemptLimitAndTheDelay)
{
    UdsSecurityConfig cfg;
    cfg.lockoutDelay = 1000ms;
    Server s(cfg);
    s.ask({ 0x10, 0x03 }, 0);
    EXPECT_EQ(s.login(1, false, 0), (Bytes { 0x7F, 0x27, 0x35 }));
    EXPECT_EQ(s.login(1, false, 10), (Bytes { 0x7F, 0x27, 0x35 }));
    EXPECT_EQ(s.login(1, false, 20), (Bytes { 0x7F, 0x27, 0x36 }));
    EXPECT_EQ(s.ask({ 0x27, 0x01 }, 500), (std::vector<Bytes> { { 0x7F, 0x27, 0x37 } }));
    EXPECT_EQ(s.login(1, true, 999), (Bytes { 0x7F, 0x27, 0x37 }));
    EXPECT_EQ(s.login(1, true, 1030), (Bytes { 0x67, 0x02 }));
}

TEST(UdsDiagnosticServices, TheSessionEndsWithoutRequests)
{
    UdsSecurityConfig cfg;
    cfg.sessionTimeout = 300ms;
    Server s(cfg);
    s.ask({ 0x10, 0x03 }, 0);
    s.login(1, true, 0);
    for (int t = 100; t <= 1000; t += 200) { // tester present holds it
        s.ask({ 0x3E, 0x00 }, t);
        s.tick(t + 100);
    }
    EXPECT_EQ(s.services.session(), UdsSession::Extended);
    EXPECT_EQ(s.services.unlockedLevel(), 1);
    s.tick(1200);
    EXPECT_EQ(s.services.session(), UdsSession::Default);
    s.tick(1300);
    EXPECT_EQ(s.services.session(), UdsSession::Default);
    EXPECT_EQ(s.services.unlockedLevel(), 0);
    EXPECT_EQ(s.services.sessionTimeouts(), 1);
}

TEST(UdsDiagnosticServices, ScriptedNrcsLostRepliesAndResponsePending)
{
    Server s;
    s.services.setInjectedNrc(0x10, 0x22);
    EXPECT_EQ(s.ask({ 0x10, 0x03 }, 0), (std::vector<Bytes> { { 0x7F, 0x10, 0x22 } }));
    s.services.setInjectedNrc(0x10, std::nullopt);
    s.services.setReplyLost(0x3E, true);
    EXPECT_TRUE(s.ask({ 0x3E, 0x00 }, 0).empty());
    s.services.setReplyLost(0x3E, false);
    s.services.setPending(0x10, 200ms);
    EXPECT_EQ(s.ask({ 0x10, 0x03 }, 0), (std::vector<Bytes> { { 0x7F, 0x10, 0x78 } }));
    EXPECT_TRUE(s.tick(199).empty());
    EXPECT_EQ(s.tick(200), (std::vector<Bytes> { { 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4 } }));
    EXPECT_TRUE(s.tick(400).empty());
}

// Each reply held for the same request again goes at the next tick after
// it; another request's reply waits on its own; turned off, what is still
// held is dropped, so none comes back stale.
TEST(UdsDiagnosticServices, RepliesHeldUntilTheSameRequestComesAgain)
{
    Server s;
    const Bytes session { 0x22, 0xF1, 0x86 };
    const Bytes sessionReply { 0x62, 0xF1, 0x86, 0x01 };
    s.services.setReplyHeldForRetry(0x22, true);
    EXPECT_TRUE(s.ask(session, 0).empty());
    EXPECT_TRUE(s.tick(1000).empty()); // not for time: for the request again
    EXPECT_TRUE(s.ask({ 0x22, 0xF1, 0x90 }, 1000).empty()); // another request
    EXPECT_TRUE(s.tick(1000).empty());
    EXPECT_TRUE(s.ask(session, 1001).empty());
    EXPECT_EQ(s.tick(1001), (std::vector<Bytes> { sessionReply }));
    EXPECT_EQ(s.ask({ 0x3E, 0x00 }, 1001), (std::vector<Bytes> { { 0x7E, 0x00 } })); // other services answer
    s.services.setReplyHeldForRetry(0x22, false);
    s.services.setReplyHeldForRetry(0x22, true);
    EXPECT_TRUE(s.ask(session, 1002).empty());
    EXPECT_TRUE(s.tick(1002).empty());
    EXPECT_FALSE(s.services.nextDue());
}

TEST(UdsDiagnosticServices, AesOfTheSeedUnderTheSecret)
{
    // FIPS-197 appendix C.1 (AES-128): key 000102..0F, plaintext 00112233..FF.
    const std::string key("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
    const Bytes plain { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
        0xEE, 0xFF };
    const Bytes cipher { 0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30, 0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4,
        0xC5, 0x5A };
    EXPECT_EQ(aes128EcbBlock(key, plain), cipher);
    EXPECT_FALSE(aes128EcbBlock("short", plain));
    EXPECT_FALSE(aes128EcbBlock(key, Bytes(15)));
}

} // namespace
