/*
 * Simulates the flash bootloader of a controller by replacing handlers on its UDS server. The
 * erased, downloading and exited flags hold a programming run to the order erase, download,
 * transfer, exit and check, and a reset then turns the received blocks into the programmed image.
 * A handler first asks scripted() for a planned fault, then, except for a reset, gate() for the
 * session and login, and only then checks the request and changes state. pace() holds the reply
 * back for the bus time of its frames. Helpers that lock the mutex must run before the handler
 * locks it itself.
 */
#include "Bootloader.h"

#include "SimulatedController.h"
#include "UdsDiagnosticServices.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace bench {

namespace {

constexpr uint8_t kSidEcuReset = 0x11;
constexpr uint8_t kSidWriteDataByIdentifier = 0x2E;
constexpr uint8_t kSidRoutineControl = 0x31;
constexpr uint8_t kSidRequestDownload = 0x34;
constexpr uint8_t kSidTransferData = 0x36;
constexpr uint8_t kSidRequestTransferExit = 0x37;
constexpr uint16_t kDidProgrammingDate = 0xF199;
constexpr uint16_t kRoutineErase = 0xFF00;
constexpr uint16_t kRoutineCheck = 0x0202;

// Reads n bytes, the most significant first: F1 99 gives 0xF199. The caller checks that at + n
// lies within the data, and n may be at most 4.
uint32_t be(const Bytes& d, std::size_t at, std::size_t n)
{
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | d[at + i];
    return v;
}

// Erase and Check share one service, so a response-pending set for one of them would hit the other
// too. pendingAt() and routine() are built around this.
uint8_t sidOf(Bootloader::Step s)
{
    switch (s) {
    case Bootloader::Step::ProgrammingDate:
        return kSidWriteDataByIdentifier;
    case Bootloader::Step::Erase:
    case Bootloader::Step::Check:
        return kSidRoutineControl;
    case Bootloader::Step::RequestDownload:
        return kSidRequestDownload;
    case Bootloader::Step::TransferData:
        return kSidTransferData;
    case Bootloader::Step::TransferExit:
        return kSidRequestTransferExit;
    case Bootloader::Step::Reset:
        return kSidEcuReset;
    }
    return 0;
}

} // namespace

// These are the STEP words of --flash-fault. stepFromName() searches them, so a new step needs a
// case here and an entry in the list there.
const char* Bootloader::stepName(Step step)
{
    switch (step) {
    case Step::ProgrammingDate:
        return "date";
    case Step::Erase:
        return "erase";
    case Step::RequestDownload:
        return "download";
    case Step::TransferData:
        return "transfer";
    case Step::TransferExit:
        return "exit";
    case Step::Check:
        return "check";
    case Step::Reset:
        return "reset";
    }
    return "";
}

std::optional<Bootloader::Step> Bootloader::stepFromName(const std::string& name)
{
    for (Step s : { Step::ProgrammingDate, Step::Erase, Step::RequestDownload, Step::TransferData,
             Step::TransferExit, Step::Check, Step::Reset }) {
        if (name == stepName(s))
            return s;
    }
    return std::nullopt;
}

Bootloader::Bootloader(Config config)
    : cfg(config)
{
}

std::shared_ptr<Bootloader> Bootloader::install(SimulatedController& controller)
{
    return install(controller, Config {});
}

// The handlers hold a shared_ptr to the bootloader, which keeps it alive as long as the server
// keeps them, even if the caller drops the result. The controller is held by a plain pointer and
// must outlive its use here.
std::shared_ptr<Bootloader> Bootloader::install(SimulatedController& controller, Config config)
{
    auto boot = std::make_shared<Bootloader>(config);
    boot->controller = &controller;
    controller.installUdsServices([boot](UdsServer& server, SimulatedController&) {
        // The earlier handlers are saved before any is replaced. Saved afterwards, the fallback
        // would be the bootloader's own handler, which would then call itself.
        for (uint8_t sid : { kSidEcuReset, kSidWriteDataByIdentifier, kSidRoutineControl, kSidRequestDownload,
                 kSidTransferData, kSidRequestTransferExit, kSidTesterPresent, kSidDiagnosticSessionControl })
            boot->fallback[sid] = server.service(sid);
        Bootloader* b = boot.get();
        // Runs the handler first and then waits in pace(), so the state has already changed when
        // the reply is released.
        auto wrap = [boot, b](UdsReply (Bootloader::*handler)(const UdsRequest&)) {
            return [boot, b, handler](const UdsRequest& r) {
                UdsReply reply = (b->*handler)(r);
                b->pace(r, reply);
                return reply;
            };
        };
        server.addService(kSidWriteDataByIdentifier, wrap(&Bootloader::dateWrite));
        server.addService(kSidRoutineControl, wrap(&Bootloader::routine));
        server.addService(kSidRequestDownload, wrap(&Bootloader::requestDownload));
        server.addService(kSidTransferData, wrap(&Bootloader::transferData));
        server.addService(kSidRequestTransferExit, wrap(&Bootloader::transferExit));
        server.addService(kSidEcuReset, wrap(&Bootloader::reset));
        // The tester present keeps its own handling; only its bus time counts.
        const UdsServer::Service tp = boot->fallback[kSidTesterPresent];
        if (tp) {
            server.addService(kSidTesterPresent, [boot, b, tp](const UdsRequest& r) {
                UdsReply reply = tp(r);
                b->pace(r, reply);
                return reply;
            });
        }
    });
    return boot;
}

namespace {

// Accepts the whole text or nothing, in decimal, hexadecimal or octal. Negative numbers pass, so
// callers check the range.
std::optional<long> number(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (!end || *end != '\0')
        return std::nullopt;
    return v;
}

} // namespace

// An empty result means the value is acceptable; otherwise it is the text to show to the user.
std::string Bootloader::settingError(const std::string& key, const std::string& value)
{
    if (key == "flash-max-block") {
        const auto n = number(value);
        // A TransferData request counts its service and counter bytes in the block length, so 3 is
        // the least that carries one data byte. The upper limit is what the two length bytes of
        // the download reply can hold.
        return n && *n >= 3 && *n <= 0xFFFF ? "" : "a maximum block length from 3 to 65535";
    }
    if (key == "flash-fault") {
        // The fault is tried on a throwaway bootloader with no controller installed, so the check
        // and the later use share one parser.
        Bootloader probe(Config {});
        return probe.applyFault(value) ? ""
                                       : "STEP[@N]:NRC, STEP[@N]:pending, STEP[@N]:drop or transfer:off@N";
    }
    return "unknown setting";
}

// "transfer@3:0x72" answers the third TransferData request with 0x72; without "@N" it is the
// first. The '@' is looked for in the part before the colon, so the one in "transfer:off@5" is
// left for the fault.
bool Bootloader::applyFault(const std::string& value)
{
    const auto colon = value.find(':');
    if (colon == std::string::npos)
        return false;
    std::string stepText = value.substr(0, colon);
    const std::string fault = value.substr(colon + 1);
    int nth = 1;
    if (const auto at = stepText.find('@'); at != std::string::npos) {
        const auto n = number(stepText.substr(at + 1));
        if (!n || *n < 1)
            return false;
        nth = int(*n);
        stepText = stepText.substr(0, at);
    }
    const auto step = stepFromName(stepText);
    if (!step)
        return false;
    if (fault == "pending") {
        pendingAt(*step);
    } else if (fault == "drop") {
        dropReplyAt(*step, nth);
    } else if (fault.rfind("off@", 0) == 0 && *step == Step::TransferData) {
        const auto n = number(fault.substr(4));
        if (!n || *n < 1)
            return false;
        switchOffAt(int(*n));
    } else {
        const auto nrc = number(fault);
        if (!nrc || *nrc < 1 || *nrc > 0xFF)
            return false;
        failAt(*step, uint8_t(*nrc), nth);
    }
    return true;
}

// Goes through the settings twice: the block length has to be known when the bootloader is built,
// while a pending fault can only be armed once it has its controller.
std::shared_ptr<Bootloader> Bootloader::installFromSettings(
    SimulatedController& controller, const std::vector<std::pair<std::string, std::string>>& settings)
{
    Config cfg;
    for (const auto& [key, value] : settings) {
        if (key == "flash-max-block")
            cfg.maxBlockLength = uint16_t(number(value).value_or(0xFFF));
    }
    auto boot = install(controller, cfg);
    for (const auto& [key, value] : settings) {
        if (key == "flash-fault")
            boot->applyFault(value);
    }
    return boot;
}

// One such fault is held per step, and a later call replaces it. nth counts from the first request
// of the step since the last clearFaults().
void Bootloader::failAt(Step step, uint8_t nrc, int nth)
{
    std::lock_guard<std::mutex> g(lock);
    nrcFaults[step] = { nrc, nth };
}

void Bootloader::pendingAt(Step step)
{
    std::lock_guard<std::mutex> g(lock);
    pendingFaults[step] = true;
    // Steps of their own service answer 0x78 to every request; the two
    // routines share one and are armed one request ahead (see scripted()).
    if (step != Step::Erase && step != Step::Check && controller && controller->udsDiagnostics())
        controller->udsDiagnostics()->setPending(sidOf(step), cfg.pendingDelay);
    // Before an exit the next routine expected is the erase, so it is armed at once. The check is
    // armed by transferExit() or at the end of routine().
    if (step == Step::Erase && !exited && controller && controller->udsDiagnostics())
        controller->udsDiagnostics()->setPending(kSidRoutineControl, cfg.pendingDelay);
}

void Bootloader::dropReplyAt(Step step, int nth)
{
    std::lock_guard<std::mutex> g(lock);
    dropFaults[step] = nth;
}

void Bootloader::switchOffAt(int transferRequest)
{
    std::lock_guard<std::mutex> g(lock);
    switchOff = transferRequest;
}

// The request counts start again from zero too, so a fault set afterwards counts from the next
// request. Blocks and the progress of a programming run are kept.
void Bootloader::clearFaults()
{
    std::lock_guard<std::mutex> g(lock);
    nrcFaults.clear();
    dropFaults.clear();
    pendingFaults.clear();
    switchOff = 0;
    counts.clear();
    seen.clear();
    if (controller && controller->udsDiagnostics()) {
        // Check is left out because it shares its service with Erase.
        for (Step s : { Step::ProgrammingDate, Step::Erase, Step::RequestDownload, Step::TransferData,
                 Step::TransferExit, Step::Reset })
            controller->udsDiagnostics()->setPending(sidOf(s), std::nullopt);
    }
}

// Blocks since the last reset, including one still being filled. The copy is made under the lock,
// so the caller can read it while transfers go on.
std::vector<Bootloader::Block> Bootloader::received() const
{
    std::lock_guard<std::mutex> g(lock);
    return blocks;
}

std::vector<Bootloader::Block> Bootloader::programmed() const
{
    std::lock_guard<std::mutex> g(lock);
    return image;
}

std::vector<Bootloader::Step> Bootloader::steps() const
{
    std::lock_guard<std::mutex> g(lock);
    return seen;
}

std::string Bootloader::programmingDate() const
{
    std::lock_guard<std::mutex> g(lock);
    return date;
}

// Counts requests as they arrive, including those that were refused or left without a reply.
int Bootloader::transferRequests() const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = counts.find(Step::TransferData);
    return it == counts.end() ? 0 : it->second;
}

uint32_t Bootloader::crc32(const Bytes& bytes)
{
    // The leading :: selects zlib's function; without it the name would find this member.
    return uint32_t(::crc32(0L, bytes.data(), uInt(bytes.size())));
}

std::chrono::nanoseconds Bootloader::frameTime(uint32_t bitRate)
{
    // An extended data frame of eight bytes: SOF, 29-bit identifier with
    // SRR, IDE and RTR, two reserved bits, DLC, 64 data bits, CRC and its
    // delimiter, ACK slot and delimiter, end of frame and the intermission:
    // 131 bits, stuff bits not counted.
    constexpr int64_t kBits = 131;
    // At 250000 bit/s a frame takes 524 microseconds. A rate of 0 gives no time instead of a
    // division by zero.
    return std::chrono::nanoseconds(bitRate ? kBits * 1000000000LL / bitRate : 0);
}

int Bootloader::framesOf(std::size_t length, int blockSize)
{
    if (length <= 7)
        return 1;
    // The first frame carries 6 bytes and each consecutive one 7, rounded up. 100 bytes need 14
    // consecutive frames, and with a block size of 8 the total is 1 + 14 + 1 + 1 = 17.
    const int consecutive = int((length - 6 + 6) / 7);
    // First frame, consecutive frames, the flow control after the first
    // frame and one after each full block but the last.
    return 1 + consecutive + 1 + (blockSize > 0 ? (consecutive - 1) / blockSize : 0);
}

// Works out when request and reply would have left a real bus and sleeps until then. A 20-byte
// request without block size takes 4 frames and a short reply 1, so at 250000 bit/s the reply is
// due 2.62 ms after the request began.
void Bootloader::pace(const UdsRequest& request, const UdsReply& reply)
{
    const std::size_t requestLength = request.data.size();
    if (!cfg.paceBitRate)
        return;
    const auto ft = frameTime(cfg.paceBitRate);
    std::size_t replyLength = reply.kind == UdsReply::Kind::Positive ? reply.data.size() : 3;
    const int out = reply.kind == UdsReply::Kind::None ? 0 : framesOf(replyLength);
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> g(lock);
        const auto now = Clock::now();
        const int in = framesOf(requestLength, controller->isoTpBlockSize());
        // The request's frames take the bus from its first frame on, once
        // the frames before them have passed.
        const auto startIn = std::max(busFree, request.startedAt.value_or(busFree));
        // The request cannot have ended later than now, when it is already being handled, so a
        // late start moves the end to now at the earliest.
        const auto endIn = std::max(now, startIn + in * ft);
        busFree = endIn + out * ft;
        due = busFree;
    }
    // The sleep is outside the lock, so other threads can read the state meanwhile.
    std::this_thread::sleep_until(due);
}

// Counts the request before anything about it is checked, so refused requests count towards N. A
// fault fires when the count equals N, hence once, and the handler returns without changing its
// state. A negative response goes before a dropped reply, and that before the switch-off.
std::optional<UdsReply> Bootloader::scripted(Step step)
{
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(step);
    const int n = ++counts[step];
    if (auto it = nrcFaults.find(step); it != nrcFaults.end() && it->second.second == n)
        return UdsReply::negative(Nrc(it->second.first));
    if (auto it = dropFaults.find(step); it != dropFaults.end() && it->second == n)
        return UdsReply::none();
    if (step == Step::TransferData && switchOff > 0 && n == switchOff) {
        controller->setFault(Fault::Silent);
        return UdsReply::none();
    }
    return std::nullopt;
}

// Looks at the session before the login, so a request outside the programming session gets the
// session error even when locked.
std::optional<UdsReply> Bootloader::gate() const
{
    if (!cfg.requireLogin)
        return std::nullopt;
    UdsDiagnosticServices* d = controller ? controller->udsDiagnostics() : nullptr;
    if (!d || d->session() != UdsSession::Programming)
        return UdsReply::negative(Nrc::ServiceNotSupportedInSession);
    if (d->unlockedLevel() == 0)
        return UdsReply::negative(Nrc::SecurityAccessDenied);
    return std::nullopt;
}

UdsReply Bootloader::dateWrite(const UdsRequest& r)
{
    // Other identifiers go to the earlier handler and are not counted as a step.
    if (r.data.size() < 3 || be(r.data, 1, 2) != kDidProgrammingDate) {
        const auto& next = fallback[kSidWriteDataByIdentifier];
        return next ? next(r) : UdsReply::negative(Nrc::RequestOutOfRange);
    }
    if (auto f = scripted(Step::ProgrammingDate))
        return *f;
    if (auto g = gate())
        return *g;
    // One service byte, two identifier bytes and eight digits.
    if (r.data.size() != 11)
        return UdsReply::negative(Nrc::IncorrectLength);
    for (std::size_t i = 3; i < 11; ++i) {
        if (r.data[i] < '0' || r.data[i] > '9')
            return UdsReply::negative(Nrc::RequestOutOfRange);
    }
    std::lock_guard<std::mutex> g(lock);
    date.assign(r.data.begin() + 3, r.data.end());
    return UdsReply::positive({ 0x6E, 0xF1, 0x99 });
}

UdsReply Bootloader::routine(const UdsRequest& r)
{
    const uint16_t id = r.data.size() >= 4 ? uint16_t(be(r.data, 2, 2)) : 0;
    if (r.data.size() < 4 || r.data[1] != 0x01 || (id != kRoutineErase && id != kRoutineCheck)) {
        const auto& next = fallback[kSidRoutineControl];
        return next ? next(r) : UdsReply::negative(Nrc::RequestOutOfRange);
    }
    const Step step = id == kRoutineErase ? Step::Erase : Step::Check;
    // The inner function gathers all the early returns, so the arming below runs after each of
    // them. Its lock is released before the outer one is taken, which a non-recursive mutex needs.
    const UdsReply reply = [&]() -> UdsReply {
        if (auto f = scripted(step))
            return *f;
        if (auto g = gate())
            return *g;
        if (r.data.size() != 6 || r.data[4] != 0x01)
            return UdsReply::negative(Nrc::IncorrectLength);
        std::lock_guard<std::mutex> g(lock);
        if (step == Step::Erase) {
            // An erase is accepted at any point and abandons a download in progress. Its block
            // number is kept for the check to compare.
            erased = true;
            downloading = false;
            exited = false;
            blockNumber = r.data[5];
            return UdsReply::positive({ 0x71, 0x01, 0xFF, 0x00, 0x00 });
        }
        // The check needs a finished transfer and the block number of the erase. A refused check
        // leaves `exited` set, so it can be tried again.
        if (!exited || blocks.empty() || blockNumber != r.data[5])
            return UdsReply::negative(Nrc::RequestSequenceError);
        Block& b = blocks.back();
        b.crc = crc32(b.data);
        b.checked = true;
        exited = false;
        erased = false;
        return UdsReply::positive({ 0x71, 0x01, 0x02, 0x02, 0x00 });
    }();
    // The next routine request is an erase, unless an exit comes first
    // (which arms the check): arm its response-pending one request ahead.
    std::lock_guard<std::mutex> g(lock);
    const bool pending = pendingFaults[exited ? Step::Check : Step::Erase];
    controller->udsDiagnostics()->setPending(kSidRoutineControl,
        pending ? std::optional<std::chrono::milliseconds>(cfg.pendingDelay) : std::nullopt);
    return reply;
}

UdsReply Bootloader::requestDownload(const UdsRequest& r)
{
    if (auto f = scripted(Step::RequestDownload))
        return *f;
    if (auto g = gate())
        return *g;
    if (r.data.size() != 11)
        return UdsReply::negative(Nrc::IncorrectLength);
    // 0x44 announces four address and four size bytes, which are read from offsets 3 and 7 below.
    if (r.data[1] != 0x00 || r.data[2] != 0x44)
        return UdsReply::negative(Nrc::RequestOutOfRange);
    const uint32_t size = be(r.data, 7, 4);
    std::lock_guard<std::mutex> g(lock);
    if (!erased || downloading)
        return UdsReply::negative(Nrc::UploadDownloadNotAccepted);
    if (size == 0)
        return UdsReply::negative(Nrc::RequestOutOfRange);
    downloading = true;
    expectedSize = size;
    // Counting starts at 1, and with no last counter the first request cannot be taken for a
    // repeat.
    nextCounter = 1;
    lastCounter.reset();
    blocks.push_back(Block { be(r.data, 3, 4), {}, 0, false });
    blocks.back().data.reserve(size);
    // 0x20 says that the block length follows in two bytes: 4095 is sent as 0F FF.
    return UdsReply::positive({ 0x74, 0x20, uint8_t(cfg.maxBlockLength >> 8), uint8_t(cfg.maxBlockLength) });
}

UdsReply Bootloader::transferData(const UdsRequest& r)
{
    if (auto f = scripted(Step::TransferData))
        return *f;
    if (auto g = gate())
        return *g;
    if (r.data.size() < 2)
        return UdsReply::negative(Nrc::IncorrectLength);
    std::lock_guard<std::mutex> g(lock);
    if (!downloading)
        return UdsReply::negative(Nrc::RequestSequenceError);
    const uint8_t counter = r.data[1];
    // Must come before the sequence test, which would refuse the repeat. A request dropped by
    // scripted() was not written, so its repeat carries the expected counter and takes the normal
    // path.
    if (lastCounter && counter == *lastCounter)
        return UdsReply::positive({ 0x76, counter }); // a repeat: already written
    if (counter != nextCounter)
        return UdsReply::negative(Nrc::WrongBlockSequenceCounter);
    if (r.data.size() > cfg.maxBlockLength || r.data.size() == 2)
        return UdsReply::negative(Nrc::IncorrectLength);
    Block& b = blocks.back();
    // The block may not grow beyond the size announced in the download request.
    if (b.data.size() + (r.data.size() - 2) > expectedSize)
        return UdsReply::negative(Nrc::TransferSuspended);
    b.data.insert(b.data.end(), r.data.begin() + 2, r.data.end());
    lastCounter = counter;
    // The counter wraps from 0xFF to 0x00.
    nextCounter = uint8_t(counter + 1);
    return UdsReply::positive({ 0x76, counter });
}

UdsReply Bootloader::transferExit(const UdsRequest& r)
{
    if (auto f = scripted(Step::TransferExit))
        return *f;
    if (auto g = gate())
        return *g;
    (void)r;
    std::lock_guard<std::mutex> g(lock);
    // The exit needs exactly the announced number of bytes; too few leave the download open for
    // more.
    if (!downloading || blocks.back().data.size() != expectedSize)
        return UdsReply::negative(Nrc::RequestSequenceError);
    downloading = false;
    exited = true;
    const bool p = pendingFaults[Step::Check];
    // The next routine is now the check, so its pending setting replaces that of the erase.
    controller->udsDiagnostics()->setPending(
        kSidRoutineControl, p ? std::optional<std::chrono::milliseconds>(cfg.pendingDelay) : std::nullopt);
    return UdsReply::positive({ 0x77 });
}

UdsReply Bootloader::reset(const UdsRequest& r)
{
    if (r.data.size() != 2 || r.data[1] != 0x01) {
        const auto& next = fallback[kSidEcuReset];
        return next ? next(r) : UdsReply::negative(Nrc::SubFunctionNotSupported);
    }
    if (auto f = scripted(Step::Reset))
        return *f;
    {
        std::lock_guard<std::mutex> g(lock);
        // Blocks that were not checked are carried over as well and keep their flag.
        image = blocks;
        blocks.clear();
        erased = downloading = exited = false;
    }
    // The restarted controller is in its default session, locked.
    if (const auto& dsc = fallback[kSidDiagnosticSessionControl])
        dsc(UdsRequest { r.source, false, { kSidDiagnosticSessionControl, 0x01 }, std::nullopt });
    return UdsReply::positive({ 0x51, 0x01 });
}

} // namespace bench
