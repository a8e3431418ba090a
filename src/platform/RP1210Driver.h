#pragma once

// One vendor's RP1210C driver library, loaded at run time, with typed calls.
//
// Every call passes through one checker that keeps the vendor's code: the
// raw 16-bit result, the RP1210C error it stands for (0 when none) and a
// text (the standard's name, with the driver's own description when it
// offers RP1210_GetErrorMsg).

#include "DynamicLibrary.h"
#include "RP1210Api.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct RP1210CallResult {
    QString call; // the function called
    int value = 0; // its result as the driver returned it
    int error = 0; // 0, or the RP1210C error code (128 and up)
    QString text; // "" on success, else the error's name and description

    bool ok() const { return error == 0; }
};

class RP1210Driver {
public:
    struct LoadResult {
        DynamicLibrary::Outcome outcome = DynamicLibrary::Outcome::Missing;
        std::shared_ptr<RP1210Driver> driver;
        QString error;
    };

    // Loads the library file; Failed when one of the five calls is missing.
    static LoadResult load(const QString& libraryPath);

    const QString& path() const { return m_library->path(); }

    // value: the client id 0 to 127.
    RP1210CallResult clientConnect(int deviceId, const QString& protocol, long txBufferBytes,
        long rxBufferBytes, bool appPacketizes = false) const;
    RP1210CallResult clientDisconnect(int clientId) const;
    RP1210CallResult sendMessage(int clientId, const QByteArray& message, bool block) const;
    // value: the bytes read into `out` (0: nothing waited).
    RP1210CallResult readMessage(int clientId, QByteArray* out, int bufferBytes, bool block) const;
    // The same into a buffer of the caller's, which is neither cleared nor
    // copied: a read allocates nothing unless it fails.
    RP1210CallResult readInto(int clientId, char* buffer, int bufferBytes, bool block) const;
    RP1210CallResult sendCommand(int command, int clientId, const QByteArray& data) const;

    // The driver's description of an error code; empty when it has none.
    QString errorMessage(int code) const;

private:
    RP1210Driver() = default;
    // Maps a call's raw result to its error: results of 0 to 127 (for a
    // read: any count of bytes) are success; a read's negative result is
    // the error negated; any other result is the error itself.
    RP1210CallResult check(const QString& call, int value, bool isRead = false) const;

    std::shared_ptr<DynamicLibrary> m_library;
    rp1210::ClientConnectFn m_connect = nullptr;
    rp1210::ClientDisconnectFn m_disconnect = nullptr;
    rp1210::SendMessageFn m_send = nullptr;
    rp1210::ReadMessageFn m_read = nullptr;
    rp1210::SendCommandFn m_command = nullptr;
    rp1210::GetErrorMsgFn m_errorMsg = nullptr;
};
