#pragma once

// The E-Fan side's live traffic for the end-to-end tests: one node on the
// virtual bus that sends, every 100 ms, what a new-form E-Fan controller at
// 0x4E (status and fan status), the engine (EEC1, ET1, CCVS from 0x00) and,
// when switched on, the ECP (old-form status from 0x9A) and the rooftop
// cooler (old-form OC status from 0x99) send; and that follows the tool's
// new-form manual command to 0x4E the way the controller does: the
// commanded bytes become the status bytes.

#include "VBus.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace efantest {

class FanTrafficPeer {
public:
    FanTrafficPeer()
        : member(vbus::Member::join(vbus::busNameFromEnvironment()))
    {
        thread = std::thread([this] { run(); });
    }
    ~FanTrafficPeer()
    {
        running = false;
        thread.join();
    }

    // Raw status bytes (value × 0.5 = the controller's reading).
    std::atomic<int> rad { 150 }, cac { 120 }, oc { 140 };
    // Old-form raw byte of the ECP and the rooftop cooler (v = 2·b / 5).
    std::atomic<int> ecpRaw { 150 }, rooftopRaw { 175 };
    std::atomic<double> rpm { 1800 }, coolant { 90 }, speedKmh { 100 };
    std::atomic<bool> sending { true };
    std::atomic<bool> ecpAndRooftop { false };
    // Fan bits of the fan-status message (1 = healthy), fans 1 to 8.
    std::atomic<int> fanBits { 0xFD }; // fan 2 failed
    std::atomic<int> commandsSeen { 0 };
    // Frames sent since the start.
    std::atomic<int> framesSent { 0 };

private:
    void send(quint32 id, const std::array<quint8, 8>& data)
    {
        vbus::Frame f;
        f.id = id;
        f.dlc = 8;
        std::copy(data.begin(), data.end(), f.data.begin());
        if (member->send(f))
            ++framesSent;
    }

    void run()
    {
        using namespace std::chrono;
        auto next = steady_clock::now();
        while (running) {
            // The tool's new-form command to 0x4E from 0xF9.
            if (auto f = member->receive(10ms)) {
                if ((f->id & 0x00FFFFFF) == 0x00B14EF9 && f->dlc >= 3) {
                    rad = f->data[0];
                    cac = f->data[1];
                    oc = f->data[2];
                    ++commandsSeen;
                }
            }
            if (steady_clock::now() >= next) {
                next += 100ms;
                if (sending)
                    sendAll();
            }
        }
    }

    void sendAll()
    {
        const auto b = [](int v) { return quint8(v); };
        // New-form status: RAD, CAC, OC; no reverse, no fire override.
        send(0x18B1FF4E, { b(rad), b(cac), b(oc), 0xFF, 0xFF, 0xFF, 0x00, 0xFF });
        // Firmware and fan status: family code, firmware 12, revision 3, fan bits.
        send(0x18B2FF4E, { 20, 12, 0, 3, 0, b(fanBits), 0x0F, 0xFF });
        const int rpmRaw = int(rpm / 0.125);
        send(0x0CF00400, { 0xFF, 0xFF, 0xFF, b(rpmRaw & 0xFF), b(rpmRaw >> 8), 0xFF, 0xFF, 0xFF });
        send(0x18FEEE00, { b(int(coolant) + 40), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
        const int speedRaw = int(speedKmh * 256);
        send(0x18FEF100, { 0xFF, b(speedRaw & 0xFF), b(speedRaw >> 8), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
        if (ecpAndRooftop) {
            send(0x0CB1009A, { 0xFF, 0xFF, 0xFF, 0xFF, b(ecpRaw), 0x01, 0xFF, 0xFF }); // ECP fan 2 failed
            send(0x0CB30099, { 0xFF, 0xFF, 0xFF, 0xFF, b(rooftopRaw), 0x0F, 0xFF, 0xFF });
        }
    }

    std::unique_ptr<vbus::Member> member;
    std::atomic<bool> running { true };
    std::thread thread;
};

} // namespace efantest
