#pragma once

// Kvaser CANlib, loaded at run time from a given folder (canlib32.dll on
// Windows, libcanlib.so elsewhere), with typed calls.
//
// Every call passes through one checker that keeps CANlib's status code (a
// number, 0 or negative) and its text as CANlib gives it, with the code in
// parentheses at the end ("Transmit buffer overflow (-13)").
//
// CanlibChannel is one open channel. It refuses every call once closed (no
// driver call is made on a closed handle); close waits for a read or write
// in progress, and reads and writes run side by side.

#include "CanFrame.h"
#include "CanlibApi.h"
#include "DynamicLibrary.h"

#include <QString>

#include <atomic>
#include <memory>
#include <shared_mutex>

struct CanlibStatus {
    QString call;
    int code = canlib::kOk;
    QString text; // CANlib's text of the code, then " (<code>)"

    bool ok() const { return code >= 0; }
};

class Canlib {
public:
    struct LoadResult {
        DynamicLibrary::Outcome outcome = DynamicLibrary::Outcome::Missing;
        std::shared_ptr<Canlib> library;
        QString error;
    };

    // "canlib32.dll" on Windows, "libcanlib.so" elsewhere.
    static QString libraryFileName();
    // Loads the library from `folder` and initialises it once.
    static LoadResult load(const QString& folder);

    CanlibStatus channelCount(int* count) const;
    // The channel's name (its channel data); empty on failure.
    CanlibStatus channelName(int channel, QString* name) const;
    CanlibStatus channelData(int channel, int item, void* buffer, std::size_t size) const;

    // The open handle (0 or more) in `handle`.
    CanlibStatus openChannel(int channel, int flags, int* handle) const;
    // One of the predefined bit rates (canlib::kBitrate500K, ...) or bits/s.
    CanlibStatus setBitrate(int handle, long bitrate) const;
    CanlibStatus busOn(int handle) const;
    CanlibStatus busOff(int handle) const;
    CanlibStatus close(int handle) const;
    // Waits at most `timeoutMs` for a frame (0: only one waiting now).
    // kErrNoMsg, without a text, when none came.
    CanlibStatus read(int handle, CanFrame* frame, unsigned long timeoutMs) const;
    // Sends and waits at most `timeoutMs` for the frame to leave.
    CanlibStatus writeWait(int handle, const CanFrame& frame, unsigned long timeoutMs) const;

    // Whether the library calls back when frames arrive (kvSetNotifyCallback).
    bool hasNotify() const { return m_setNotify != nullptr; }
    // Has `callback` called with `context` on the events of `flags`; a null
    // callback ends it. kErrNotImplemented without kvSetNotifyCallback.
    CanlibStatus setNotifyCallback(
        int handle, canlib::NotifyCallback callback, void* context, unsigned flags) const;

    // CANlib's text of a status code.
    QString errorText(int code) const;

    const QString& path() const { return m_library->path(); }

private:
    Canlib() = default;
    CanlibStatus check(const char* call, int code) const;

    std::shared_ptr<DynamicLibrary> m_library;
    canlib::GetNumberOfChannelsFn m_channelCount = nullptr;
    canlib::GetChannelDataFn m_channelData = nullptr;
    canlib::OpenChannelFn m_open = nullptr;
    canlib::SetBusParamsFn m_setBusParams = nullptr;
    canlib::BusOnFn m_busOn = nullptr;
    canlib::BusOffFn m_busOff = nullptr;
    canlib::CloseFn m_close = nullptr;
    canlib::ReadFn m_read = nullptr;
    canlib::ReadWaitFn m_readWait = nullptr;
    canlib::WriteWaitFn m_writeWait = nullptr;
    canlib::GetErrorTextFn m_errorText = nullptr;
    canlib::SetNotifyCallbackFn m_setNotify = nullptr;
};

// Conversions between CanFrame and CANlib's message arguments.
namespace CanlibConvert {

// The message flags for a frame: kMsgExt or kMsgStd, kMsgRtr for a remote frame.
unsigned flagsFor(const CanFrame& frame);
// A frame from what a read gave; CANlib's time (milliseconds) becomes microseconds.
CanFrame fromRead(long id, const unsigned char* data, unsigned dlc, unsigned flags, unsigned long timeMs);

} // namespace CanlibConvert

class CanlibChannel {
public:
    // Opens `channel` with `flags`, sets the bit rate and goes bus on. On
    // failure the handle is closed again and the status is returned.
    static std::shared_ptr<CanlibChannel> open(
        std::shared_ptr<const Canlib> library, int channel, int flags, long bitrate, CanlibStatus* status);
    ~CanlibChannel();

    int handle() const { return m_handle; }
    int channel() const { return m_channel; }
    bool isOpen() const { return m_open; }

    CanlibStatus read(CanFrame* frame, unsigned long timeoutMs);
    CanlibStatus writeWait(const CanFrame& frame, unsigned long timeoutMs);
    // kvSetNotifyCallback on this channel (refused once closed).
    CanlibStatus setNotify(canlib::NotifyCallback callback, void* context, unsigned flags);
    // Bus off and close; later calls are refused with kErrInvHandle.
    CanlibStatus close();

    // "channel 0, handle 3" for log lines.
    QString describe() const;

private:
    CanlibChannel(std::shared_ptr<const Canlib> library, int channel, int handle)
        : m_library(std::move(library))
        , m_channel(channel)
        , m_handle(handle)
    {
    }
    CanlibStatus closedStatus(const char* call) const;

    std::shared_ptr<const Canlib> m_library;
    const int m_channel;
    const int m_handle;
    mutable std::shared_mutex m_lifecycle; // close holds it exclusively
    std::atomic<bool> m_open { true };
};
