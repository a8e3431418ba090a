#pragma once

// The bootloader of a simulated controller: the UDS services that a flash
// download uses, added to its UDS server beside the session and Security
// Access services (which it relies on: every step but the tester present
// needs the programming session and an unlocked level).
//
//   WriteDataByIdentifier 0xF199  the programming date (eight ASCII digits)
//   RoutineControl 0xFF00         erase, option record 01 NN (block NN)
//   RequestDownload               data format 0x00, address and length
//                                 format 0x44; answers its maximum block
//                                 length (two bytes, SID and counter included)
//   TransferData                  block sequence counter from 1, 255 wraps
//                                 to 0; a repeat of the last request is
//                                 answered again without writing; at most
//                                 the maximum block length; never past the
//                                 announced size
//   RequestTransferExit           once the announced size has come
//   RoutineControl 0x0202         check: CRC-32 (zlib) over the block's
//                                 received bytes, kept for the tests
//   ECUReset hardReset            the received image becomes the
//                                 programmed one; back to the default session
//
// Other identifiers, routines and sub-functions are handed on to the
// services registered before (chained).
//
// Faults a test or the bench's command line scripts per step: a negative
// response code, a response-pending (0x78) before the reply, the reply
// dropped, and the controller switched off (silent) after a number of
// TransferData requests. Optionally the bootloader paces its replies as a
// bus of the given bit rate would, counting every frame of each exchange.
//
// Thread-safe: services run on the controller's thread, tests ask from theirs.

#include "UdsServer.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class SimulatedController;

class Bootloader {
public:
    using Clock = std::chrono::steady_clock;

    enum class Step { ProgrammingDate, Erase, RequestDownload, TransferData, TransferExit, Check, Reset };
    static const char* stepName(Step step);
    static std::optional<Step> stepFromName(const std::string& name);

    struct Config {
        uint16_t maxBlockLength = 0xFFF;
        // Bit rate the replies are paced at; 0: as fast as the bench runs.
        uint32_t paceBitRate = 0;
        std::chrono::milliseconds pendingDelay { 100 }; // from the 0x78 to the reply
        // The steps need the programming session and an unlocked level
        // (off only for measurements that leave the login out).
        bool requireLogin = true;
    };

    // A received block: its address as the RequestDownload gave it, and
    // the bytes the TransferData requests carried.
    struct Block {
        uint32_t address = 0;
        Bytes data;
        uint32_t crc = 0; // of the check routine; 0 before it ran
        bool checked = false;
    };

    explicit Bootloader(Config config);

    // Adds the services to the controller's UDS server (before start).
    static std::shared_ptr<Bootloader> install(SimulatedController& controller, Config config);
    static std::shared_ptr<Bootloader> install(SimulatedController& controller);
    // The same, configured by the controller's command-line settings
    // "flash-max-block" and "flash-fault" (see settingError).
    static std::shared_ptr<Bootloader> installFromSettings(
        SimulatedController& controller, const std::vector<std::pair<std::string, std::string>>& settings);
    // Empty when `value` is a valid setting `key`, else the reason.
    static std::string settingError(const std::string& key, const std::string& value);

    // Scripted faults; `nth` counts the step's requests from 1 (for
    // TransferData over the whole flash, else per flash).
    void failAt(Step step, uint8_t nrc, int nth = 1);
    void pendingAt(Step step); // every request of the step answers 0x78 first
    void dropReplyAt(Step step, int nth = 1);
    // Falls silent after answering nothing to this TransferData request.
    void switchOffAt(int transferRequest);
    // Clears the faults and the record of requests (a fresh run).
    void clearFaults();

    // What came, for tests.
    std::vector<Block> received() const;
    std::vector<Block> programmed() const; // the image at the last reset
    std::vector<Step> steps() const; // each request, in order
    std::string programmingDate() const;
    int transferRequests() const;
    static uint32_t crc32(const Bytes& bytes);
    // The bus time of one extended data frame of eight bytes at `bitRate`.
    static std::chrono::nanoseconds frameTime(uint32_t bitRate);
    // Frames an ISO 15765-2 message of `length` bytes takes, flow controls
    // included (one more after each full block of `blockSize`, 0: one block).
    static int framesOf(std::size_t length, int blockSize = 0);

private:
    // Applies one "flash-fault" value; false when it is not one.
    bool applyFault(const std::string& value);

    UdsReply dateWrite(const UdsRequest& r);
    UdsReply routine(const UdsRequest& r);
    UdsReply requestDownload(const UdsRequest& r);
    UdsReply transferData(const UdsRequest& r);
    UdsReply transferExit(const UdsRequest& r);
    UdsReply reset(const UdsRequest& r);

    // Called around every service: records the step, applies its faults.
    // Nothing when the request goes on to its handler.
    std::optional<UdsReply> scripted(Step step);
    // The session and login every step needs: an NRC when missing.
    std::optional<UdsReply> gate() const;
    void pace(const UdsRequest& request, const UdsReply& reply);

    SimulatedController* controller = nullptr;
    std::map<uint8_t, UdsServer::Service> fallback;

    mutable std::mutex lock; // everything below
    const Config cfg;
    std::map<Step, std::pair<uint8_t, int>> nrcFaults;
    std::map<Step, int> dropFaults;
    std::map<Step, bool> pendingFaults;
    int switchOff = 0;
    std::map<Step, int> counts;
    std::vector<Step> seen;
    std::string date;

    bool erased = false;
    bool downloading = false;
    bool exited = false;
    uint8_t blockNumber = 0;
    uint32_t expectedSize = 0;
    uint8_t nextCounter = 1;
    std::optional<uint8_t> lastCounter;
    std::vector<Block> blocks;
    std::vector<Block> image;
    Clock::time_point busFree {};
};

} // namespace bench
