#pragma once

// Helpers for tests of the program against the bench's fake adapter
// drivers: the drivers installed where the adapter layers look for them,
// and another node on the bus that sends frames and long messages.

#include "FakeDriverSupport.h"
#include "RP1210Messages.h"
#include "TestSupport.h"
#include "VBus.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace buspeer {

using namespace std::chrono_literals;

// Installs the three fake drivers where the adapter layers look for them,
// before anything asks whether the Kvaser driver is there.
class FakeDrivers : public ::testing::Environment {
public:
    void SetUp() override
    {
        root = std::make_unique<QTemporaryDir>();
        const QString rp = root->filePath(QStringLiteral("rp1210"));
        QDir().mkpath(rp);
        for (const char* name : { "RP121032.INI", "TARVIKFAKE.INI" })
            QFile::copy(QStringLiteral(TARVIK_FAKE_RP1210_DIR "/") + name, QDir(rp).filePath(name));
        rp1210Library = QDir(rp).filePath(QStringLiteral("libTARVIKFAKE.so"));
        QFile::copy(QStringLiteral(TARVIK_FAKE_RP1210_LIB), rp1210Library);
        // The Kvaser driver counts as installed with the library in both driver folders.
        const QString home = root->filePath(QStringLiteral("home"));
        for (const char* sub : { "Program Files/Kvaser/Drivers", "Program Files/Kvaser/Drivers/32" }) {
            QDir().mkpath(QDir(home).filePath(sub));
            testsupport::writeFile(QDir(home).filePath(sub) + QStringLiteral("/libcanlib.so"), "driver");
        }
        qputenv("TARVIK_RP1210_DIR", rp.toLocal8Bit());
        qputenv("KVDLLPATH", QByteArray(TARVIK_FAKE_CANLIB_DIR));
        qputenv("TARVIK_VXL_LIBRARY", QByteArray(TARVIK_FAKE_VXLAPI_LIB));
        qputenv("HOME", home.toLocal8Bit());
        bus = std::make_unique<fakedrivers::PrivateBus>();
    }
    void TearDown() override { bus.reset(); }

    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<fakedrivers::PrivateBus> bus;
    QString rp1210Library;
};

// Sets `client` to the fake driver of `adapter` on its first channel for a
// connect made elsewhere (RP1210 is the client's default); false when the
// adapter's client is missing.
inline bool selectFake(CANClient& client, CANClient::Adapter adapter)
{
    switch (adapter) {
    case CANClient::Adapter::RP1210:
        return true;
    case CANClient::Adapter::Kvaser:
        client.change_client_variable(QStringLiteral("Kvaser"));
        if (!AdapterFactory::kvaserOf(client))
            return false;
        AdapterFactory::kvaserOf(client)->update_variables(0, canlib::kBitrate500K);
        return true;
    case CANClient::Adapter::Vector:
        client.change_client_variable(QStringLiteral("Vector"));
        AdapterFactory::vectorOf(client).update_variables(QStringLiteral("Fake"), 0, 500000);
        return true;
    }
    return false;
}

// Connects `client` through the fake driver of `adapter` on its first
// channel, the RP1210 one with every filter letting frames pass (a failed
// filter command fails the test); the connect's result.
inline AdapterResult connectThroughFake(CANClient& client, CANClient::Adapter adapter)
{
    switch (adapter) {
    case CANClient::Adapter::RP1210: {
        client.change_client_variable(QStringLiteral("RP1210"));
        const AdapterResult id
            = client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1")));
        if (id.ok()) {
            EXPECT_EQ(AdapterFactory::rp1210Of(client).setAllFiltersToPass(), 0);
        }
        return id;
    }
    case CANClient::Adapter::Kvaser:
    case CANClient::Adapter::Vector:
        if (!selectFake(client, adapter))
            return AdapterResult::clientFailure();
        return client.connect();
    }
    return AdapterResult::clientFailure();
}

inline vbus::Frame frame(quint32 id, const QByteArray& data)
{
    vbus::Frame f;
    f.id = id;
    f.dlc = quint8(data.size());
    std::copy_n(reinterpret_cast<const quint8*>(data.constData()), data.size(), f.data.begin());
    return f;
}

inline QByteArray payloadOf(const vbus::Frame& f)
{
    return QByteArray(reinterpret_cast<const char*>(f.data.data()), f.dlc);
}

inline QByteArray pattern(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 13 + 5) & 0xFF);
    return b;
}

// The identifier of frameSentNowArrived's marker: a peer that receives it
// has received every frame sent before it.
inline constexpr quint32 MARKER_ID = 0x18FF9933;

// Waits until every frame already on the bus has gone through the client's
// routers and the GUI thread has handled what they queued: the bus keeps
// one order for all its members, so once a marker frame sent now has come
// through, so has every frame sent before it.
inline bool frameSentNowArrived(CANClient& client, std::chrono::milliseconds bound = 60s)
{
    std::atomic<bool> arrived { false };
    QObject guiSide;
    const RouterHandle marker = client.registerRouter(std::make_shared<MessageRouter>(
        [&](const J1939Message&) {
            QMetaObject::invokeMethod(
                &guiSide, [&] { arrived = true; }, Qt::QueuedConnection);
        },
        std::vector<quint32> { 0xFF99 }, std::vector<quint8> { 0x33 }));
    const auto member = vbus::Member::join(vbus::busNameFromEnvironment());
    if (!member || !member->send(frame(MARKER_ID, QByteArray(8, '\x5A'))))
        return false;
    return testsupport::waitUntil([&] { return arrived.load(); }, int(bound.count()));
}

// Another node on the bus: sends frames and long messages by BAM or RTS/CTS.
struct Peer {
    Peer()
        : member(vbus::Member::join(vbus::busNameFromEnvironment()))
    {
    }

    void send(quint32 id, const QByteArray& data) { member->send(frame(id, data)); }

    static QByteArray announce(int control, int size, quint32 pgn, int maxPerCts = 0xFF)
    {
        const int packets = (size + 6) / 7;
        QByteArray d;
        for (int v : { control, size & 0xFF, size >> 8, packets, control == 0x20 ? 0xFF : maxPerCts,
                 int(pgn & 0xFF), int((pgn >> 8) & 0xFF), int(pgn >> 16) })
            d.append(char(v));
        return d;
    }

    void dataPackets(quint8 sa, quint8 da, const QByteArray& payload, int first, int count)
    {
        for (int n = first; n < first + count; ++n) {
            QByteArray d(1, char(n));
            d.append(payload.mid((n - 1) * 7, 7));
            while (d.size() < 8)
                d.append(char(0xFF));
            send(0x1CEB0000u | (quint32(da) << 8) | sa, d);
        }
    }

    void bam(quint8 sa, quint32 pgn, const QByteArray& payload)
    {
        send(0x1CECFF00u | sa, announce(0x20, payload.size(), pgn));
        dataPackets(sa, 0xFF, payload, 1, (payload.size() + 6) / 7);
    }

    // RTS to the tool, then packets as each CTS invites them; true once the EoMA came.
    bool rtsCts(quint8 sa, quint32 pgn, const QByteArray& payload)
    {
        send(0x1CECF900u | sa, announce(0x10, payload.size(), pgn, 16));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = member->receive(200ms);
            if (!f || (f->id & 0x00FFFFFF) != (0xEC0000u | (quint32(sa) << 8) | DIAGNOSTIC_TOOL_SA))
                continue;
            if (f->data[0] == 0x11)
                dataPackets(sa, DIAGNOSTIC_TOOL_SA, payload, f->data[2], f->data[1]);
            else if (f->data[0] == 0x13)
                return true;
        }
        return false;
    }

    // Receives until a frame of identifier `id` (29 bits) whose data begin
    // with `head` comes, the GUI thread's events handled meanwhile; the
    // frames before it, or nothing when none came within `bound`.
    std::optional<std::vector<vbus::Frame>> framesUntil(
        quint32 id, const QByteArray& head = {}, std::chrono::milliseconds bound = 60s)
    {
        std::vector<vbus::Frame> before;
        const bool came = testsupport::waitUntil(
            [&] {
                while (auto f = member->receive(0ms)) {
                    if ((f->id & 0x1FFFFFFF) == id && payloadOf(*f).startsWith(head))
                        return true;
                    before.push_back(*f);
                }
                return false;
            },
            int(bound.count()));
        if (!came)
            return std::nullopt;
        return before;
    }

    std::unique_ptr<vbus::Member> member;
};

} // namespace buspeer
