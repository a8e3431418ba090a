#pragma once

// The Vector XL Driver Library, loaded at run time, with typed calls.
//
// The library: on Windows "vxlapi64.dll" (64-bit program) or "vxlapi.dll"
// (32-bit), from the Windows system folder only. Elsewhere the absolute path
// in $TARVIK_VXL_LIBRARY; without it the library counts as missing.
//
// Every call passes through one checker that keeps the XL status and the
// library's text for it.

#include "CanFrame.h"
#include "DynamicLibrary.h"
#include "VectorXlApi.h"

#include <QString>

#include <memory>
#include <optional>

struct XlCallResult {
    QString call;
    int status = xl::kSuccess;
    QString text; // the library's text of the status

    bool ok() const { return status == xl::kSuccess; }
};

class VectorXl {
public:
    struct LoadResult {
        DynamicLibrary::Outcome outcome = DynamicLibrary::Outcome::Missing;
        std::shared_ptr<VectorXl> library;
        QString error;
    };

    // Where the library is looked for (see above); empty when nowhere.
    static QString libraryLocation();
    static LoadResult load();
    static LoadResult loadFile(const QString& absolutePath);

    XlCallResult openDriver() const;
    XlCallResult closeDriver() const;
    XlCallResult getDriverConfig(xl::DriverConfig* config) const;
    XlCallResult openPort(xl::PortHandle* port, const QString& userName, xl::Access accessMask,
        xl::Access* permissionMask, unsigned rxQueueSize) const;
    XlCallResult closePort(xl::PortHandle port) const;
    XlCallResult setBitrate(xl::PortHandle port, xl::Access accessMask, unsigned long bitrate) const;
    XlCallResult activateChannel(xl::PortHandle port, xl::Access accessMask) const;
    XlCallResult deactivateChannel(xl::PortHandle port, xl::Access accessMask) const;
    // `count` in: events given; out: events the library took.
    XlCallResult transmit(
        xl::PortHandle port, xl::Access accessMask, xl::Event* events, unsigned* count) const;
    // `count` in: room in `events`; out: events received. kErrQueueIsEmpty when none waited.
    XlCallResult receive(xl::PortHandle port, xl::Event* events, unsigned* count) const;
    XlCallResult setNotification(xl::PortHandle port, xl::Handle* handle, int queueLevel) const;

    // The library's name of a status.
    QString statusText(int status) const;

    const QString& path() const { return m_library->path(); }

private:
    VectorXl() = default;
    XlCallResult check(const char* call, int status) const;

    std::shared_ptr<DynamicLibrary> m_library;
    xl::OpenDriverFn m_openDriver = nullptr;
    xl::CloseDriverFn m_closeDriver = nullptr;
    xl::GetDriverConfigFn m_getDriverConfig = nullptr;
    xl::OpenPortFn m_openPort = nullptr;
    xl::ClosePortFn m_closePort = nullptr;
    xl::CanSetChannelBitrateFn m_setBitrate = nullptr;
    xl::ActivateChannelFn m_activate = nullptr;
    xl::DeactivateChannelFn m_deactivate = nullptr;
    xl::CanTransmitFn m_transmit = nullptr;
    xl::ReceiveFn m_receive = nullptr;
    xl::SetNotificationFn m_setNotification = nullptr;
    xl::GetErrorStringFn m_errorString = nullptr;
    QString m_queueEmptyText; // the text of kErrQueueIsEmpty
};

// Conversions between CanFrame and XL events.
namespace VectorConvert {

// A transmit event for the frame.
xl::Event toEvent(const CanFrame& frame);
// The frame of a received-message event (its time stamp from nanoseconds to
// microseconds; own frames reported back marked Sent); nothing for other events.
std::optional<CanFrame> fromEvent(const xl::Event& event);

} // namespace VectorConvert
