#include "connection/ConnectionHandler.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "bus/AddressClaim.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "connection/SoftwareIdentification.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"
#include "efan/FunctionHelpers.h"

#include <QStringList>

#include <utility>

namespace {

constexpr quint32 kSoftwareId = 0xFEDA;
constexpr quint32 kRequest = AddressClaim::REQUEST_PGN;

std::vector<quint8> controllerAddresses()
{
    return std::vector<quint8>(CONTROLLER_ADDRESSES.begin(), CONTROLLER_ADDRESSES.end());
}

// Connection attempts of every generator handler, one at a time.
std::mutex& generatorConnectLock()
{
    static std::mutex lock;
    return lock;
}

void show(const ConnectionStatus& status)
{
    auto& hub = GlobalSignals();
    emit hub.StatusBarUpdate(status.text);
    emit hub.ConnectionStatusChanged(status);
}

} // namespace

ConnectionHandler::SoftwareId ConnectionHandler::parseSoftwareIdentification(
    quint8 source, const QByteArray& data)
{
    return SoftwareIdentification::parse(source, data);
}

std::shared_ptr<const UDSMessageRouter> ConnectionHandler::udsAddressesRouter()
{
    return std::make_shared<UDSMessageRouter>(&ConnectionHandler::ReadUDSAddresses,
        std::vector<quint32> { UDS_RESPOND_PGN }, controllerAddresses(), RouterId(UDS_ADDRESSES_ROUTER_ID));
}

AddressClaim ConnectionHandler::ownClaim()
{
    return AddressClaim(DIAGNOSTIC_TOOL_SA, getNetworkManagementName());
}

ConnectionHandler::ConnectionHandler(CANClient& client, QObject* parent)
    : ConnectionHandler(client, AdapterUse::Main, nullptr, parent)
{
}

ConnectionHandler::ConnectionHandler(
    CANClient& client, AdapterUse use, UDSConfigSettings* settings, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_use(use)
    , m_settings(settings)
    , m_lastRx(MonotonicClock::now())
{
    if (m_use == AdapterUse::Generator)
        return;
    const auto addresses = controllerAddresses();
    m_client.addRouter(std::make_shared<MessageRouter>([this](const J1939Message&) { onAnyFrame(); }));
    m_client.addRouter(
        std::make_shared<MessageRouter>([this](const J1939Message& m) { onSoftwareIdentification(m); },
            std::vector<quint32> { kSoftwareId }, addresses));
    m_client.addConstantRouter(udsAddressesRouter());
    // Claims and requests for the claim, for the adapters whose driver does
    // not claim the address itself (`claimsOwnAddress`).
    m_client.addRouter(std::make_shared<MessageRouter>([this](const J1939Message& m) { onAddressClaim(m); },
        std::vector<quint32> { AddressClaim::ADDRESS_CLAIM_PGN | AddressClaim::GLOBAL_ADDRESS }));
    m_client.addRouter(std::make_shared<MessageRouter>([this](const J1939Message& m) { onRequest(m); },
        std::vector<quint32> { kRequest | AddressClaim::GLOBAL_ADDRESS, kRequest | DIAGNOSTIC_TOOL_SA }));

    auto& hub = GlobalSignals();
    connect(&hub, &GlobalSignalsContainer::StartConnectionHandlerLoop, this, &ConnectionHandler::start);
    connect(&hub, &GlobalSignalsContainer::StopConnectionHandlerLoop, this, &ConnectionHandler::stop);
    connect(&hub, &GlobalSignalsContainer::KillThreads, this, &ConnectionHandler::stop);
    connect(&hub.RP1210, &RP1210SignalsContainer::StartConnect, this, &ConnectionHandler::startConnect);
    connect(&hub, &GlobalSignalsContainer::UserConnect, this, &ConnectionHandler::startConnect);
}

ConnectionHandler::~ConnectionHandler()
{
    shutdown();
}

UDSConfigSettings& ConnectionHandler::settings() const
{
    return m_settings ? *m_settings : uds_config();
}

int ConnectionHandler::state() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_state;
}

void ConnectionHandler::setState(int state)
{
    std::lock_guard<std::mutex> g(m_lock);
    // A reset asked for during the step drops the step's transition.
    if (!m_resetRequested)
        m_state = state;
}

void ConnectionHandler::pause(Seconds duration)
{
    if (m_pause) {
        m_pause(duration.count());
        return;
    }
    std::unique_lock<std::mutex> g(m_wakeMutex);
    m_wake.wait_for(g, duration, [this] {
        std::lock_guard<std::mutex> l(m_lock);
        return !m_threadFlag.load() || m_resetRequested;
    });
}

void ConnectionHandler::waitForConnectRequest()
{
    // A test's pause stands for the time a poll would take.
    if (m_pause) {
        m_pause(CONNECT_PERIOD.count());
        return;
    }
    // Not connected, the loop sleeps until startConnect, a reset or a stop
    // wakes it, instead of looking every CONNECT_PERIOD.
    std::unique_lock<std::mutex> g(m_wakeMutex);
    m_wake.wait(g, [this] {
        std::lock_guard<std::mutex> l(m_lock);
        return !m_threadFlag.load() || m_resetRequested || m_connectAdapterFlag.load();
    });
}

void ConnectionHandler::start()
{
    std::lock_guard<std::mutex> g(m_threadMutex);
    m_threadFlag = true;
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_state = Start;
    }
    // A stopped loop still inside its last step goes on instead of a second one.
    if (m_threadAlive.load())
        return;
    if (m_thread.joinable())
        m_thread.join();
    m_threadAlive = true;
    m_thread = std::thread([this] { loop(); });
}

void ConnectionHandler::stop()
{
    m_threadFlag = false;
    std::lock_guard<std::mutex> g(m_wakeMutex);
    m_wake.notify_all();
}

void ConnectionHandler::shutdown()
{
    stop();
    std::thread finished;
    {
        std::lock_guard<std::mutex> g(m_threadMutex);
        finished = std::move(m_thread);
    }
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
        finished.join();
}

void ConnectionHandler::startConnect()
{
    if (m_use == AdapterUse::Generator) {
        std::lock_guard<std::mutex> g(m_threadMutex);
        if (m_threadFlag.load())
            return;
        if (m_thread.joinable())
            m_thread.join();
        m_threadFlag = true;
        m_threadAlive = true;
        m_thread = std::thread([this] { generatorLoop(); });
        return;
    }
    reset();
    m_connectAdapterFlag = true;
    // The loop may be waiting in Start for this very request.
    std::lock_guard<std::mutex> g(m_wakeMutex);
    m_wake.notify_all();
}

void ConnectionHandler::reset()
{
    if (m_threadAlive.load() && std::this_thread::get_id() != m_loopThreadId.load()) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_resetRequested = true;
        }
        std::lock_guard<std::mutex> g(m_wakeMutex);
        m_wake.notify_all();
        return;
    }
    resetNow();
}

void ConnectionHandler::resetNow()
{
    m_client.stop_rx();
    m_client.disconnect();
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_lastRx = MonotonicClock::now();
        m_fedaBuffer.clear();
        m_partNumStr.clear();
        m_roster.clear();
        m_roundEndsLogin = false;
        m_listedSystem.clear();
        m_listedRev.clear();
        m_resetRequested = false;
        m_claimContested = false;
        m_state = Start;
    }
    m_claimed = false;
    m_sameNameSeen = false;
    GlobalVariables().clearAllAddresses();
    GlobalVariables().clearUdsAddresses();
    emit GlobalSignals().RP1210.DiscoveryCleared();
}

AdapterResult ConnectionHandler::connectOnce()
{
    std::lock_guard<std::mutex> g(generatorConnectLock());
    emit attemptStarted();
    UDSConfigSettings& saved = settings();
    saved.readFromFile();
    // An adapter type the generator does not know reads as disconnected.
    AdapterResult result = AdapterResult::disconnected();
    if (const std::optional<AdapterType> type
        = AdapterFactory::typeNamed(saved.getLastAdapterType_generator())) {
        const CANAdapter* adapter = m_client.adapter(*type);
        const std::optional<QString> protocol
            = adapter ? adapter->savedProtocol(AdapterUse::Generator, saved) : QString();
        result = m_client.connect(protocol.value_or(QString()));
    }
    const bool ok = result.ok();
    if (ok)
        m_threadFlag = false;
    emit attemptEnded(result.code(), ok, ok ? m_client.getVendorName() : QString());
    return result;
}

void ConnectionHandler::generatorLoop()
{
    while (m_threadFlag.load()) {
        connectOnce();
        if (!m_threadFlag.load())
            break;
        pause(GENERATOR_CONNECT_PERIOD);
    }
    std::lock_guard<std::mutex> g(m_threadMutex);
    m_threadAlive = false;
}

void ConnectionHandler::loop()
{
    m_loopThreadId = std::this_thread::get_id();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_threadMutex);
            if (!m_threadFlag.load()) {
                m_threadAlive = false;
                return;
            }
        }
        bool resetDue;
        {
            std::lock_guard<std::mutex> l(m_lock);
            resetDue = m_resetRequested;
        }
        if (resetDue)
            resetNow();
        int s = state();
        // A lost address stops the poll until the next connect.
        if (m_client.addressClaimLost() && (s == RequestAddresses || s == RequestSystem || s == ReadSystem)) {
            setState(ClaimAddress);
            s = ClaimAddress;
        }
        runStep(s);
        if (s == ClaimAddress || s == RequestAddresses || s == RequestSystem || s == ReadSystem)
            checkRxTimeout();
    }
}

void ConnectionHandler::runStep(int s)
{
    switch (s) {
    case Start:
        if (m_connectAdapterFlag.load())
            setState(ConnectAdapter);
        else
            waitForConnectRequest();
        break;
    case ConnectAdapter:
        ConnectAdapterState();
        break;
    case SetFilters:
        SetFiltersState();
        break;
    case WaitToClaim:
        WaitToClaimState();
        break;
    case ClaimAddress:
        ClaimAddressState();
        break;
    case RequestAddresses:
        RequestUDSAddresses();
        break;
    case RequestSystem:
        RequestSystemInfo();
        break;
    case ReadSystem:
        ReadSystemInfo();
        break;
    default:
        pause(UNKNOWN_STEP_PAUSE);
        resetNow();
        break;
    }
}

void ConnectionHandler::checkRxTimeout()
{
    double lastRx;
    {
        std::lock_guard<std::mutex> l(m_lock);
        lastRx = m_lastRx;
    }
    if (MonotonicClock::now() - lastRx < RX_TIMEOUT.count())
        return;
    auto& gui = GlobalSignals().GUI;
    emit gui.EnableUserConnect();
    emit gui.DisableCANDownload();
    emit gui.ClearFaultBox();
    emit gui.ClearAnalogInputs();
    emit gui.ManualModeEnabled(false);
    emit gui.DisableLogoutMenuAction(true);
    emit GlobalSignals().StatusBarLogininfo(QString());
    resetNow();
}

void ConnectionHandler::onConnectResult(const AdapterResult& result)
{
    auto& hub = GlobalSignals();
    if (result.ok()) {
        // The text now names no controller: the next poll round shows the
        // controllers again, also the ones listed before this connect (a
        // reconnect after flashing, or after a login that disconnected).
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_partNumStr.clear();
        }
        show(ConnectionStatusTexts::online(m_client, result));
        emit hub.GUI.EnableCANDownload();
        emit hub.GUI.ManualModeEnabled(true);
        emit hub.RP1210.EnableRx();
        m_client.start_rx();
        return;
    }
    show(ConnectionStatusTexts::connectFailed(m_client, result));
    emit hub.GUI.EnableUserConnect();
    emit hub.GUI.DisableCANDownload();
    emit hub.GUI.ManualModeEnabled(false);
    m_client.stop_rx();
}

void ConnectionHandler::ConnectAdapterState()
{
    auto& hub = GlobalSignals();
    const AdapterCapabilities caps = m_client.capabilities();
    // An adapter without driver filters keeps a live connection: it goes
    // straight back to its claim.
    if (!caps.hardwareFilters && m_client.adapterStatus().ok() && m_client.isReceiving()) {
        setState(ClaimAddress);
        return;
    }
    const std::optional<QString> protocol = m_client.savedProtocol(AdapterUse::Main, settings());
    if (!protocol) {
        show(ConnectionStatusTexts::unusable(m_client));
        m_client.stop_rx();
        pause(UNUSABLE_DRIVER_RETRY);
        return;
    }
    // A live connection is closed by the adapter before it connects again.
    const AdapterResult id = m_client.connect(*protocol);
    emit hub.StatusBarError(QVariant(id.code()));
    onConnectResult(id);
    if (id.ok()) {
        setState(caps.hardwareFilters ? SetFilters : ClaimAddress);
    } else {
        pause(CONNECT_PERIOD);
        setState(Start);
    }
}

void ConnectionHandler::SetFiltersState()
{
    const AdapterResult result = m_client.openAllFilters();
    emit GlobalSignals().StatusBarError(QVariant(result.code()));
    if (result.ok()) {
        setState(WaitToClaim);
        return;
    }
    pause(FILTER_RETRY_PAUSE);
    resetNow();
}

void ConnectionHandler::WaitToClaimState()
{
    for (int i = 0; i < 3; ++i) {
        double lastRx;
        {
            std::lock_guard<std::mutex> l(m_lock);
            lastRx = m_lastRx;
        }
        if (MonotonicClock::now() - lastRx <= RX_TIMEOUT.count()) {
            setState(ClaimAddress);
            return;
        }
        pause(FIRST_FRAME_CHECK);
    }
    pause(NO_FRAME_GRACE);
    checkRxTimeout();
}

AdapterResult ConnectionHandler::send(const AddressClaim::Frame& frame)
{
    return m_client.tx(frame.pgn, frame.pri, frame.sa, frame.da, frame.data);
}

void ConnectionHandler::sendOwnClaim()
{
    send(ownClaim().claim());
}

void ConnectionHandler::ClaimAddressState()
{
    auto& hub = GlobalSignals();
    AdapterResult result;
    if (m_client.capabilities().claimsOwnAddress) {
        result = m_client.claimAddress(DIAGNOSTIC_TOOL_SA, getNetworkManagementName());
    } else if (m_client.addressClaimLost()) {
        // Another node holds the address: the tool sends nothing from it
        // until the next connect.
        result = AdapterResult::refused();
    } else {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_claimContested = false;
        }
        result = send(ownClaim().claim());
        // The claim holds once no other node has contested it for 250 ms.
        if (result.ok()) {
            pause(CLAIM_CONTEST_WINDOW);
            if (m_client.addressClaimLost())
                result = AdapterResult::refused();
        }
    }
    const bool ok = result.ok();
    emit hub.StatusBarError(m_client.addressClaimLost() ? QVariant(QStringLiteral("ERR_ADDRESS_CLAIM_FAILED"))
                                                        : QVariant(result.code()));
    if (ok) {
        m_claimed = true;
        setState(RequestAddresses);
    } else {
        pause(CLAIM_RETRY_PAUSE);
    }
}

void ConnectionHandler::onAddressClaim(const J1939Message& msg)
{
    // Another node's claim for the tool's address: the lower NAME wins.
    if (m_client.capabilities().claimsOwnAddress || m_client.addressClaimLost())
        return;
    const AddressClaim ours = ownClaim();
    switch (ours.contest(msg.source(), msg.data())) {
    case AddressClaim::Contest::NotOurs:
        break;
    case AddressClaim::Contest::Lost:
        m_client.setAddressClaimLost(true);
        if (m_claimAnswers.take())
            send(ours.cannotClaim());
        Log::warning(QStringLiteral("Address 0xF9 lost to another node with a lower NAME"));
        emit GlobalSignals().StatusBarError(QVariant(QStringLiteral("ERR_ADDRESS_CLAIM_FAILED")));
        // The poll stops: the loop waits in ClaimAddress until a reconnect.
        m_claimed = false;
        break;
    case AddressClaim::Contest::SameName:
        // Another node with the very same NAME (a second copy of the tool):
        // no NAME decides it, and answering would make both answer each
        // other for ever. The tool does not contest it, and says so once.
        if (!m_sameNameSeen.exchange(true))
            Log::warning(
                QStringLiteral("Address 0xF9 is also claimed by another node with the tool's own NAME; "
                               "the claim is not contested"));
        break;
    case AddressClaim::Contest::Defended:
        if (m_claimAnswers.take())
            send(ours.claim());
        break;
    }
}

void ConnectionHandler::onRequest(const J1939Message& msg)
{
    // A request for the address claim: every node that holds an address answers.
    if (m_client.capabilities().claimsOwnAddress || !AddressClaim::requestsClaim(msg.data()))
        return;
    if (m_claimed.load() && !m_client.addressClaimLost() && m_claimAnswers.take())
        sendOwnClaim();
}

void ConnectionHandler::RequestUDSAddresses()
{
    const QByteArray request = QByteArray::fromHex("0322F18A") + QByteArray(4, REQUEST_STUFF_BYTES);
    m_client.tx(
        UDS_MULT_PGN | DEFAULT_CONTOLLER_ADDRESS, UDS_PRI, UDS_SA, DEFAULT_CONTOLLER_ADDRESS, request);
    pause(TIME_BETWEEN_REQUESTS);
    setState(RequestSystem);
}

void ConnectionHandler::RequestSystemInfo()
{
    const QByteArray request = QByteArray::fromHex("DAFE00");
    for (quint8 address : CONTROLLER_ADDRESSES) {
        m_client.tx(kRequest | address, 6, DIAGNOSTIC_TOOL_SA, address, request);
        pause(TIME_BETWEEN_REQUESTS);
    }
    pause(TIME_BETWEEN_REQUESTS);
    setState(ReadSystem);
}

void ConnectionHandler::ReadSystemInfo()
{
    std::deque<J1939Message> replies;
    {
        std::lock_guard<std::mutex> l(m_lock);
        replies.swap(m_fedaBuffer);
    }
    QString cycleSystem;
    QString cycleRev;
    bool heardListed = false;
    auto& rp = GlobalSignals().RP1210;
    auto& shared = GlobalVariables();
    // Newest first.
    for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
        const quint8 source = it->source();
        shared.addToAllAddresses(source);
        const SoftwareId id = parseSoftwareIdentification(source, it->data());
        if (id.oldEfan)
            shared.is_old_efan = *id.oldEfan;
        QString own;
        if (id.system == EFAN_SYSTEM || id.system == BTMS_SYSTEM) {
            cycleSystem = id.system;
            cycleRev = id.rev;
            own = id.system;
            heardListed = true;
            std::lock_guard<std::mutex> l(m_lock);
            m_roster.heard(source, id.pn);
        } else if (id.system == MCP_SYSTEM || id.system == ECP_SYSTEM || id.system == HARNEL_SYSTEM) {
            cycleSystem = EFAN_SYSTEM;
            own = EFAN_SYSTEM;
            if (id.system == MCP_SYSTEM)
                emit rp.MCPDetected();
            else if (id.system == ECP_SYSTEM)
                emit rp.ECPDetected();
            else
                emit rp.HarnelDetected();
        }
        shared.addAddressAndPartNumber(source, id.pn);
        shared.setSystem(source, cycleSystem);
        shared.setIdentifiedSystem(source, own);
    }
    DiscoveryRoster::Round round;
    {
        // A round without E-Fan or BTMS replies (late ones come next round)
        // keeps the system and revision of the list it still shows.
        std::lock_guard<std::mutex> l(m_lock);
        round = m_roster.endRound();
        if (heardListed) {
            m_listedSystem = cycleSystem;
            m_listedRev = cycleRev;
        } else if (!round.text.isEmpty()) {
            cycleSystem = m_listedSystem;
            cycleRev = m_listedRev;
        }
        m_roundEndsLogin = round.endsLogin;
    }
    emit rp.DiscoveryRoundEnded();
    UpdateSystemInfo(cycleSystem, round.text, cycleRev);
}

void ConnectionHandler::UpdateSystemInfo(const QString& system, const QString& pn, const QString& rev)
{
    auto& hub = GlobalSignals();
    const ConnectionStatus status = ConnectionStatusTexts::discovered(
        m_client.getVendorName(), int(m_client.getClientID()), m_client.getChannel(), pn, rev);
    if (!pn.isEmpty()) {
        // A part number new to the connection, or one that replaced another
        // at its address, ends a running login.
        bool newMember = false;
        QString previous;
        {
            std::lock_guard<std::mutex> l(m_lock);
            newMember = std::exchange(m_roundEndsLogin, false);
            previous = m_partNumStr;
        }
        if (newMember) {
            emit hub.GUI.StopDIDAuthentication();
            emit hub.GUI.DisableLogoutMenuAction(true);
            emit hub.StatusBarLogininfo(QString());
        }
        if (pn != previous) {
            QStringList addresses;
            for (int a : GlobalVariables().allAddresses())
                addresses << QStringLiteral("'0x%1'").arg(QString::number(a, 16).toUpper());
            Log::info(QStringLiteral("Connected controller(s): %1, [%2]")
                          .arg(pn, addresses.join(QStringLiteral(", "))));
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_partNumStr = pn;
            }
            emit hub.RP1210.PNDetected(pn);
            show(status);
            if (uds_config().getNotShowLandingPage() && !View::disable_autoswap.load()) {
                if (system == EFAN_SYSTEM) {
                    emit hub.GUI.SwitchView(QStringLiteral("efan"));
                    View::disable_autoswap = true;
                } else if (system == BTMS_SYSTEM) {
                    emit hub.GUI.SwitchView(QStringLiteral("btms"));
                    View::disable_autoswap = true;
                }
            }
        }
    }
    const bool good = m_client.adapterStatus().ok();
    setState(good ? RequestAddresses : ConnectAdapter);
    pause(TIME_BETWEEN_FEDA_LOOPS);
}

void ConnectionHandler::onAnyFrame()
{
    std::lock_guard<std::mutex> l(m_lock);
    m_lastRx = MonotonicClock::now();
}

void ConnectionHandler::onSoftwareIdentification(const J1939Message& msg)
{
    std::lock_guard<std::mutex> l(m_lock);
    if (int(m_fedaBuffer.size()) < MAX_BUFFER_SIZE)
        m_fedaBuffer.push_back(msg);
}

void ConnectionHandler::ReadUDSAddresses(const J1939Message& msg)
{
    GlobalVariables().addToAllAddresses(msg.source());
    GlobalVariables().setUdsAddresses({ msg.source() });
}

ConnectionHandler& ConnectionManager()
{
    return backend().connection();
}
