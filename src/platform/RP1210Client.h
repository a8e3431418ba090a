#pragma once

// The RP1210C adapter client: the installed vendors and their devices, the
// current choice of vendor and device, and the calls on one driver client.
//
// Nothing is loaded or connected at construction. connect() loads the
// current vendor's driver library (by plain file name from the driver
// folder, see RP1210VendorList.h) and connects its current device.
//
// Lifecycle: connect and disconnect exclude each other and every other
// driver call; reads, sends and commands run side by side. No driver call is
// made while no client is connected. A connect while connected disconnects
// the old client first.

#include "RP1210Driver.h"
#include "RP1210Messages.h"
#include "RP1210VendorList.h"
#include "RepeatedLog.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

struct RP1210Read {
    enum class Status {
        Message, // `bytes` holds time stamp and message
        Nothing, // nothing was waiting (or the blocking read timed out)
        NotConnected, // no client is connected: no driver call was made
        Failed, // the driver reported an error (in `call`)
    };
    Status status = Status::NotConnected;
    QByteArray bytes;
    RP1210CallResult call;
};

class RP1210Client {
public:
    static constexpr int kNotInitialized = rp1210::kErrDllNotInitialized; // client id before any connect

    // Reads the vendor list from the given folders.
    explicit RP1210Client(const QString& iniFolder = RP1210::iniFolder(),
        const QString& libraryFolder = RP1210::libraryFolder());
    virtual ~RP1210Client();
    RP1210Client(const RP1210Client&) = delete;
    RP1210Client& operator=(const RP1210Client&) = delete;

    // Reads the INI files again; the vendor and device indexes become 0.
    void reloadVendors();
    RP1210::VendorList vendorList() const;
    QList<RP1210::Vendor> vendors() const;

    int vendorIndex() const;
    int deviceIndex() const;
    // False (nothing changes) when `index` is not a vendor of the list. A
    // new vendor starts at device index 0.
    bool setVendorIndex(int index);
    // Any index 0 or more; one beyond the list reads as the first device.
    bool setDeviceIndex(int index);

    // The current vendor; an entry that is not valid when the list is empty.
    RP1210::Vendor getCurrentVendor() const;
    // The current device, the first when the index is beyond the list, an
    // entry with id -1 when the vendor has none.
    RP1210::Device getCurrentDevice() const;
    // The current vendor's name; "" when there is none.
    QString getVendorName() const;

    // 128 before the first connect, then the last connect's client id or error.
    int getClientID() const;
    bool isConnected() const;

    // How loading the driver library went at the last connect: Missing when
    // no vendor is installed, its INI file or its library file is not there;
    // Failed when the vendor or its library could not be used.
    DynamicLibrary::Outcome driverOutcome() const;
    QString driverError() const;

    // Connects the current device with `protocol`, a transmit buffer of
    // 8000 bytes and a receive buffer of 1 MiB (RP1210Messages.h).
    // The client id 0 to 127, or the error code (128 when the vendor is not
    // valid or its library cannot be loaded, 134 when it lists no device).
    int connect(const QString& protocol);
    // 0 or the driver's error code; 128 when no driver was ever loaded, 129
    // when no client is connected. The client id stays as it was.
    int disconnect();

    // One read into a buffer that holds the longest J1939 message.
    RP1210Read rx(bool blocking = false);
    // One read into the caller's buffer, for a reader thread of its own:
    // the bytes read in `bytes`, the driver's result in `call` (when
    // given). Made without holding the connection, so a disconnect ends a
    // blocked read instead of waiting for it; a read then returns Failed
    // (client disconnected) or NotConnected.
    RP1210Read::Status readInto(
        char* buffer, int size, bool blocking, int* bytes, RP1210CallResult* call = nullptr);
    // One message in the send layout; the driver's result.
    RP1210CallResult send(const QByteArray& message, bool blocking = false);

    // Command 3: every filter passes. 0 on success, else the driver's code.
    int setAllFiltersToPass();
    // Command 19 with the address, the 8-byte NAME and the blocking flag:
    // 0 on success, the driver's code (146: another node holds the
    // address), -1 when the command cannot be made.
    int protectJ1939Address(int address, const QByteArray& name, bool blocking);
    // Command 215: the longest wait of a blocking read. 0 on success.
    int setBlockTimeout(int milliseconds);

private:
    RP1210CallResult notConnectedResult(const char* call) const;
    int commandLocked(int command, const QByteArray& data);

    const QString m_iniFolder;
    const QString m_libraryFolder;

    // Vendor list and choice.
    mutable std::mutex m_selectionMutex;
    RP1210::VendorList m_list;
    int m_vendorIndex = 0;
    int m_deviceIndex = 0;

    // The connection; connect and disconnect hold it exclusively.
    mutable std::shared_mutex m_lifecycle;
    std::shared_ptr<RP1210Driver> m_driver; // the driver of the connected client
    // Read without the lifecycle lock, so status texts never wait for a connect.
    std::atomic<bool> m_connected { false };
    std::atomic<int> m_clientId { kNotInitialized };
    std::atomic<DynamicLibrary::Outcome> m_driverOutcome { DynamicLibrary::Outcome::Missing };
    // A connect retried while its failure lasts logs it once, then once a minute.
    RepeatedLog m_connectFailures;
    mutable std::mutex m_errorMutex;
    QString m_driverError;
};
