#pragma once

// The program-wide shared state, the current-view record and the gauge
// time-out test.
//
// The shared state is written from the GUI thread, the connection loop's
// thread and the receive thread. Its sets and maps are changed and copied
// only under its one lock (`mutex`), and readers get copies; its single
// values are atomic or read and written whole under the lock. Signals are
// emitted after the lock is released, so their receivers (on the GUI
// thread) get them in emission order.

#include "core/ProgramPaths.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

// True when more than `timeout` seconds have passed on the monotonic clock
// since `last_timestamp` (a MonotonicClock time); exactly `timeout` is not
// timed out.
bool isTimedOut(double last_timestamp, double timeout = GAUGE_TIMEOUT);

// The current dashboard page and the one-shot automatic page switch.
struct View {
    // No value at start; set by the main window to "efan" or "btms" (a saved
    // name that is neither is stored unchanged). Read whole from any thread.
    static std::optional<QString> page();
    static void setPage(const QString& page);
    // The page is set and equal to `name`.
    static bool pageIs(const QString& name);

    // Set by the connection loop when it switches page on its own, so that
    // the switch happens once per run.
    static inline std::atomic<bool> disable_autoswap { false };
};

// The last window built of each tool kind; touched on the GUI thread only.
// A slot becomes empty when its window is destroyed.
struct PageVariables {
    QPointer<QObject> J1939Generator;
    QPointer<QObject> CalibratableParameters;
    QPointer<QObject> Histogram;
    QPointer<QObject> DTCMonitor;
    QPointer<QObject> ControllerFlashing;
};

class GlobalVariablesContainer {
public:
    // `notShowLandingPage` and `adapterType` are the saved settings
    // `not_show_landing_page` and `main` of `Adapter_Type`.
    GlobalVariablesContainer(bool notShowLandingPage, const QString& adapterType);
    GlobalVariablesContainer(const GlobalVariablesContainer&) = delete;
    GlobalVariablesContainer& operator=(const GlobalVariablesContainer&) = delete;

    // Monotonic time (seconds) of the user's last activity, for the
    // inactivity logout; the build time at first.
    std::atomic<double> last_active_login;
    // No tracked window is open; false at start when the landing page is skipped.
    std::atomic<bool> zero_children_window_open;
    // A CAN capture is running.
    std::atomic<bool> can_capturing { false };
    // The E-Fan controller speaks the old status messages.
    std::atomic<bool> is_old_efan { false };

    // GUI thread only.
    PageVariables Pages;

    // Security Access level of the logged-in user; empty: not logged in.
    QString userSecurityLevel() const;
    void setUserSecurityLevel(const QString& level);

    // "RP1210", "Kvaser" or "Vector" (empty when the setting could not be read).
    QString adapterType() const;
    void setAdapterType(const QString& type);

    // The bus maker's BTMS variant is on the bus. Setting a new value emits,
    // in this order, ManualModeEnabled(!value), ShowLPHPGroup(!value) and
    // SwitchBTMSSchematic; setting the current value does nothing.
    bool quandraDetected() const;
    void setQuandraDetected(bool value);

    // The coach maker's BTMS unit is on the bus; setting emits nothing.
    bool zjx58rm0284Detected() const;
    void setZjx58rm0284Detected(bool value);

    // Source addresses that answered a discovery poll.
    std::set<int> allAddresses() const;
    void addToAllAddresses(int address);
    void clearAllAddresses();

    // UDS target addresses.
    std::set<int> udsAddresses() const;
    void setUdsAddresses(const std::set<int>& addresses);
    void addUdsAddress(int address);
    void clearUdsAddresses();

    // Part number per source address; kept for the program's life.
    std::map<int, QString> addrPnDict() const;
    // The part number of `address`; empty when unknown.
    QString partNumber(int address) const;

    // System per source address: "E-Fan", "BTMS" or empty; kept for the
    // program's life.
    std::map<int, QString> addrSysDict() const;
    // The system of `address`; empty when unknown.
    QString system(int address) const;
    void setSystem(int address, const QString& system);

    // The system that an address's own software identification named ("E-Fan"
    // for the fan controllers, "BTMS", or empty). Manual commands go only to
    // addresses that identified themselves; kept for the program's life.
    QString identifiedSystem(int address) const;
    void setIdentifiedSystem(int address, const QString& system);

    // The UDS target of the running login session: fixed when the login
    // starts (or by its first tester-present reply when none was known),
    // cleared when it ends. Every UDS tool opened while it is set uses it.
    std::optional<int> sessionUdsTarget() const;
    void setSessionUdsTarget(std::optional<int> address);

    // Forgets every address, UDS target, part number and system that
    // discovery stored: the state before the first discovery. The program
    // itself never does, as they outlive a connection.
    void forgetControllers();

    // Stores a part number for an address. Nothing happens when the address
    // already has exactly this one. A part number of the bus maker's second
    // BTMS unit ("58TN0633" or "58RM0327") then sets `quandraDetected`,
    // enables manual mode and shows the LP/HP switch group once more.
    void addAddressAndPartNumber(int address, const QString& part_number);

    // Emits ManualModeEnabled(enable), then ShowLPHPGroup(enable).
    void determineIfEnableManualMode(bool enable);
    // Emits SwitchBTMSSchematic.
    void changeBTMSSchematic();

private:
    // Guards every field below.
    mutable std::mutex mutex;
    QString user_security_level;
    QString adapter_type;
    bool quandra_detected = false;
    bool zjx_58rm0284_detected = false;
    std::set<int> all_addresses;
    std::set<int> uds_addresses;
    std::map<int, QString> addr_pn_dict;
    std::map<int, QString> addr_sys_dict;
    std::map<int, QString> identified_sys_dict;
    std::optional<int> session_uds_target;
};

// The one shared state of the program, built on first use from the saved
// settings. The start-up builds it after the settings store.
GlobalVariablesContainer& GlobalVariables();
