#pragma once

// The part of the Kvaser CANlib C interface our layer calls, as CANlib's
// public documentation describes it: function types, status codes, bit-rate
// constants, open and message flags, channel-data items. Free of Qt so the
// bench's fake library shares it. Names are ours; values are CANlib's.

#include "VendorCall.h"

#include <cstddef>

namespace canlib {

// Status codes (canStatus): 0 is success, negative values are errors.
enum Status : int {
    kOk = 0,
    kErrParam = -1,
    kErrNoMsg = -2,
    kErrNotFound = -3,
    kErrNoMem = -4,
    kErrNoChannels = -5,
    kErrInterrupted = -6,
    kErrTimeout = -7,
    kErrNotInitialized = -8,
    kErrNoHandles = -9,
    kErrInvHandle = -10,
    kErrIniFile = -11,
    kErrDriver = -12,
    kErrTxBufOverflow = -13,
    kErrHardware = -15,
    kErrDynaLoad = -16,
    kErrDynaLib = -17,
    kErrDynaInit = -18,
    kErrNotSupported = -19,
    kErrDriverLoad = -23,
    kErrDriverFailed = -24,
    kErrNoConfigMgr = -25,
    kErrNoCard = -26,
    kErrRegistry = -28,
    kErrLicense = -29,
    kErrInternal = -30,
    kErrNoAccess = -31,
    kErrNotImplemented = -32,
};

// Predefined bit rates for canSetBusParams.
constexpr long kBitrate1M = -1;
constexpr long kBitrate500K = -2;
constexpr long kBitrate250K = -3;
constexpr long kBitrate125K = -4;
constexpr long kBitrate100K = -5;
constexpr long kBitrate62K = -6;
constexpr long kBitrate50K = -7;
constexpr long kBitrate83K = -8;
constexpr long kBitrate10K = -9;

// canOpenChannel flags.
constexpr int kOpenNoFlag = 0;
constexpr int kOpenExclusive = 0x0008;
constexpr int kOpenRequireExtended = 0x0010;
constexpr int kOpenAcceptVirtual = 0x0020;
constexpr int kOpenOverrideExclusive = 0x0040;
constexpr int kOpenRequireInitAccess = 0x0080;
constexpr int kOpenNoInitAccess = 0x0100;
constexpr int kOpenAcceptLargeDlc = 0x0200;

// Message flags of canRead and canWrite.
constexpr unsigned kMsgRtr = 0x0001;
constexpr unsigned kMsgStd = 0x0002;
constexpr unsigned kMsgExt = 0x0004;
constexpr unsigned kMsgWakeup = 0x0008;
constexpr unsigned kMsgNerr = 0x0010;
constexpr unsigned kMsgErrorFrame = 0x0020;
constexpr unsigned kMsgTxAck = 0x0040;
constexpr unsigned kMsgTxRq = 0x0080;

// canGetChannelData items.
constexpr int kChannelDataChannelCap = 1;
constexpr int kChannelDataChanNoOnCard = 6;
constexpr int kChannelDataCardSerialNo = 7;
constexpr int kChannelDataChannelName = 13;
constexpr int kChannelDataDevDescrAscii = 26;
// A bit of the channel capabilities.
constexpr unsigned kChannelCapVirtual = 0x00010000;

constexpr unsigned long kInfinite = 0xFFFFFFFFul;

// Exported function names and types.
constexpr const char* kInitializeLibraryName = "canInitializeLibrary";
constexpr const char* kGetNumberOfChannelsName = "canGetNumberOfChannels";
constexpr const char* kGetChannelDataName = "canGetChannelData";
constexpr const char* kOpenChannelName = "canOpenChannel";
constexpr const char* kSetBusParamsName = "canSetBusParams";
constexpr const char* kBusOnName = "canBusOn";
constexpr const char* kBusOffName = "canBusOff";
constexpr const char* kCloseName = "canClose";
constexpr const char* kReadName = "canRead";
constexpr const char* kReadWaitName = "canReadWait";
constexpr const char* kWriteWaitName = "canWriteWait";
constexpr const char* kGetErrorTextName = "canGetErrorText";
// Optional: CANlib versions without it are read by waiting in canReadWait.
constexpr const char* kSetNotifyCallbackName = "kvSetNotifyCallback";
// kvSetNotifyCallback's event: frames were received.
constexpr unsigned kNotifyRx = 0x0001;

using InitializeLibraryFn = void(TARVIK_VENDOR_CALL*)();
using GetNumberOfChannelsFn = int(TARVIK_VENDOR_CALL*)(int* channelCount);
using GetChannelDataFn
    = int(TARVIK_VENDOR_CALL*)(int channel, int item, void* buffer, std::size_t bufferSize);
using OpenChannelFn = int(TARVIK_VENDOR_CALL*)(int channel, int flags); // a handle, or a status
using SetBusParamsFn = int(TARVIK_VENDOR_CALL*)(
    int handle, long freq, unsigned tseg1, unsigned tseg2, unsigned sjw, unsigned noSamp, unsigned syncMode);
using BusOnFn = int(TARVIK_VENDOR_CALL*)(int handle);
using BusOffFn = int(TARVIK_VENDOR_CALL*)(int handle);
using CloseFn = int(TARVIK_VENDOR_CALL*)(int handle);
using ReadFn = int(TARVIK_VENDOR_CALL*)(
    int handle, long* id, void* msg, unsigned* dlc, unsigned* flags, unsigned long* time);
using ReadWaitFn = int(TARVIK_VENDOR_CALL*)(int handle, long* id, void* msg, unsigned* dlc, unsigned* flags,
    unsigned long* time, unsigned long timeoutMs);
using WriteWaitFn = int(TARVIK_VENDOR_CALL*)(
    int handle, long id, void* msg, unsigned dlc, unsigned flags, unsigned long timeoutMs);
using GetErrorTextFn = int(TARVIK_VENDOR_CALL*)(int status, char* buffer, unsigned bufferSize);
using NotifyCallback = void(TARVIK_VENDOR_CALL*)(int handle, void* context, unsigned notifyEvent);
using SetNotifyCallbackFn
    = int(TARVIK_VENDOR_CALL*)(int handle, NotifyCallback callback, void* context, unsigned notifyFlags);

} // namespace canlib
