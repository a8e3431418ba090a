#pragma once

// The part of the Vector XL Driver Library C interface our CAN access layer
// calls, as Vector's public documentation describes it: the classic CAN
// functions, their status codes and the structures they fill. Free of Qt so
// the bench's fake library shares it. Names are ours; values and layouts are
// the library's (the layouts of its 32-bit and 64-bit Windows builds, where a
// C `long` has 32 bits; hence the fixed-width fields).
//
// Receive notification: on Windows the library hands out an event handle to
// wait on. Elsewhere (the bench's library) the handle carries a file
// descriptor that is readable while events wait.

#include "VendorCall.h"

#include <cstdint>

namespace xl {

using Status = int16_t;
using PortHandle = int32_t;
using Access = uint64_t;
using Handle = void*;

constexpr PortHandle kInvalidPortHandle = -1;

// Status codes.
enum : Status {
    kSuccess = 0,
    kPending = 1,
    kErrQueueIsEmpty = 10,
    kErrQueueIsFull = 11,
    kErrTxNotPossible = 12,
    kErrNoLicense = 14,
    kErrWrongParameter = 101,
    kErrTwiceRegister = 110,
    kErrInvalidChanIndex = 111,
    kErrInvalidAccess = 112,
    kErrPortIsOffline = 113,
    kErrChanIsOnline = 116,
    kErrNotImplemented = 117,
    kErrInvalidPort = 118,
    kErrHwNotReady = 120,
    kErrCmdTimeout = 121,
    kErrCmdHandling = 122,
    kErrHwNotPresent = 129,
    kErrNotifyAlreadyActive = 131,
    kErrInvalidTag = 132,
    kErrInvalidReservedFld = 133,
    kErrInvalidSize = 134,
    kErrInsufficientBuffer = 135,
    kErrErrorCrc = 136,
    kErrBadExeFormat = 137,
    kErrNoSystemResources = 138,
    kErrNotFound = 139,
    kErrInvalidAddress = 140,
    kErrReqNotAccep = 141,
    kErrInvalidLevel = 142,
    kErrNoDataDetected = 143,
    kErrInternalError = 144,
    kErrUnexpNetErr = 145,
    kErrInvalidUserBuffer = 146,
    kErrInvalidPortAccessType = 147,
    kErrNoResources = 152,
    kErrWrongChipType = 153,
    kErrWrongCommand = 154,
    kErrInvalidHandle = 155,
    kErrReservedNotZero = 157,
    kErrInitAccessMissing = 158,
    kErrWrongVersion = 160,
    kErrCannotOpenDriver = 201,
    kErrWrongBusType = 202,
    kErrDllNotFound = 203,
    kErrInvalidChannelMask = 204,
    kErrNotSupported = 205,
    kErrConnectionBroken = 210,
    kErrConnectionClosed = 211,
    kErrInvalidStreamName = 212,
    kErrConnectionFailed = 213,
    kErrStreamNotFound = 214,
    kErrStreamNotConnected = 215,
    kErrQueueOverrun = 216,
    kError = 255,
    kErrInvalidDlc = 513,
    kErrInvalidCanId = 514,
    kErrInvalidFdFlagMode20 = 515,
    kErrEdlRtr = 516,
    kErrEdlNotSet = 517,
    kErrUnknownFlag = 518,
};

struct StatusName {
    Status status;
    const char* name;
};

constexpr StatusName kStatusNames[] = {
    {kSuccess, "XL_SUCCESS"},
    {kPending, "XL_PENDING"},
    {kErrQueueIsEmpty, "XL_ERR_QUEUE_IS_EMPTY"},
    {kErrQueueIsFull, "XL_ERR_QUEUE_IS_FULL"},
    {kErrTxNotPossible, "XL_ERR_TX_NOT_POSSIBLE"},
    {kErrNoLicense, "XL_ERR_NO_LICENSE"},
    {kErrWrongParameter, "XL_ERR_WRONG_PARAMETER"},
    {kErrTwiceRegister, "XL_ERR_TWICE_REGISTER"},
    {kErrInvalidChanIndex, "XL_ERR_INVALID_CHAN_INDEX"},
    {kErrInvalidAccess, "XL_ERR_INVALID_ACCESS"},
    {kErrPortIsOffline, "XL_ERR_PORT_IS_OFFLINE"},
    {kErrChanIsOnline, "XL_ERR_CHAN_IS_ONLINE"},
    {kErrNotImplemented, "XL_ERR_NOT_IMPLEMENTED"},
    {kErrInvalidPort, "XL_ERR_INVALID_PORT"},
    {kErrHwNotReady, "XL_ERR_HW_NOT_READY"},
    {kErrCmdTimeout, "XL_ERR_CMD_TIMEOUT"},
    {kErrCmdHandling, "XL_ERR_CMD_HANDLING"},
    {kErrHwNotPresent, "XL_ERR_HW_NOT_PRESENT"},
    {kErrNotifyAlreadyActive, "XL_ERR_NOTIFY_ALREADY_ACTIVE"},
    {kErrInvalidTag, "XL_ERR_INVALID_TAG"},
    {kErrInvalidReservedFld, "XL_ERR_INVALID_RESERVED_FLD"},
    {kErrInvalidSize, "XL_ERR_INVALID_SIZE"},
    {kErrInsufficientBuffer, "XL_ERR_INSUFFICIENT_BUFFER"},
    {kErrErrorCrc, "XL_ERR_ERROR_CRC"},
    {kErrBadExeFormat, "XL_ERR_BAD_EXE_FORMAT"},
    {kErrNoSystemResources, "XL_ERR_NO_SYSTEM_RESOURCES"},
    {kErrNotFound, "XL_ERR_NOT_FOUND"},
    {kErrInvalidAddress, "XL_ERR_INVALID_ADDRESS"},
    {kErrReqNotAccep, "XL_ERR_REQ_NOT_ACCEP"},
    {kErrInvalidLevel, "XL_ERR_INVALID_LEVEL"},
    {kErrNoDataDetected, "XL_ERR_NO_DATA_DETECTED"},
    {kErrInternalError, "XL_ERR_INTERNAL_ERROR"},
    {kErrUnexpNetErr, "XL_ERR_UNEXP_NET_ERR"},
    {kErrInvalidUserBuffer, "XL_ERR_INVALID_USER_BUFFER"},
    {kErrInvalidPortAccessType, "XL_ERR_INVALID_PORT_ACCESS_TYPE"},
    {kErrNoResources, "XL_ERR_NO_RESOURCES"},
    {kErrWrongChipType, "XL_ERR_WRONG_CHIP_TYPE"},
    {kErrWrongCommand, "XL_ERR_WRONG_COMMAND"},
    {kErrInvalidHandle, "XL_ERR_INVALID_HANDLE"},
    {kErrReservedNotZero, "XL_ERR_RESERVED_NOT_ZERO"},
    {kErrInitAccessMissing, "XL_ERR_INIT_ACCESS_MISSING"},
    {kErrWrongVersion, "XL_ERR_WRONG_VERSION"},
    {kErrCannotOpenDriver, "XL_ERR_CANNOT_OPEN_DRIVER"},
    {kErrWrongBusType, "XL_ERR_WRONG_BUS_TYPE"},
    {kErrDllNotFound, "XL_ERR_DLL_NOT_FOUND"},
    {kErrInvalidChannelMask, "XL_ERR_INVALID_CHANNEL_MASK"},
    {kErrNotSupported, "XL_ERR_NOT_SUPPORTED"},
    {kErrConnectionBroken, "XL_ERR_CONNECTION_BROKEN"},
    {kErrConnectionClosed, "XL_ERR_CONNECTION_CLOSED"},
    {kErrInvalidStreamName, "XL_ERR_INVALID_STREAM_NAME"},
    {kErrConnectionFailed, "XL_ERR_CONNECTION_FAILED"},
    {kErrStreamNotFound, "XL_ERR_STREAM_NOT_FOUND"},
    {kErrStreamNotConnected, "XL_ERR_STREAM_NOT_CONNECTED"},
    {kErrQueueOverrun, "XL_ERR_QUEUE_OVERRUN"},
    {kError, "XL_ERROR"},
    {kErrInvalidDlc, "XL_ERR_INVALID_DLC"},
    {kErrInvalidCanId, "XL_ERR_INVALID_CANID"},
    {kErrInvalidFdFlagMode20, "XL_ERR_INVALID_FDFLAG_MODE20"},
    {kErrEdlRtr, "XL_ERR_EDL_RTR"},
    {kErrEdlNotSet, "XL_ERR_EDL_NOT_SET"},
    {kErrUnknownFlag, "XL_ERR_UNKNOWN_FLAG"},
};

// The name of a status, or null when it has none.
inline const char* statusName(int status)
{
    for (const StatusName& s : kStatusNames) {
        if (s.status == status)
            return s.name;
    }
    return nullptr;
}

constexpr uint32_t kBusTypeCan = 0x00000001;
constexpr uint32_t kInterfaceVersion = 3;      // classic CAN events
constexpr uint32_t kActivateResetClock = 8;    // xlActivateChannel flag
constexpr uint32_t kCanExtMsgId = 0x80000000u; // identifier bit marking a 29-bit frame
constexpr int kMaxMsgLen = 8;
constexpr int kMaxLength = 31;          // text fields hold kMaxLength + 1 bytes
constexpr int kConfigMaxChannels = 64;  // channels in a driver configuration

// Event tags.
constexpr uint8_t kReceiveMsg = 1;
constexpr uint8_t kChipState = 4;
constexpr uint8_t kTransceiver = 6;
constexpr uint8_t kTimer = 8;
constexpr uint8_t kTransmitMsg = 10;

// Flags of a CAN message event.
constexpr uint16_t kCanMsgFlagErrorFrame = 0x01;
constexpr uint16_t kCanMsgFlagOverrun = 0x02;
constexpr uint16_t kCanMsgFlagNerr = 0x04;
constexpr uint16_t kCanMsgFlagWakeup = 0x08;
constexpr uint16_t kCanMsgFlagRemoteFrame = 0x10;
constexpr uint16_t kCanMsgFlagTxCompleted = 0x40;
constexpr uint16_t kCanMsgFlagTxRequest = 0x80;

// Hardware types used by the bench.
constexpr uint8_t kHwTypeVirtual = 1;
constexpr uint8_t kHwTypeVn1630 = 57;

// Bus capabilities bit for CAN.
constexpr uint32_t kBusCompatibleCan = 0x00000001;
constexpr uint32_t kBusActiveCapCan = 0x00010000;

#pragma pack(push, 1)
struct BusParams {
    uint32_t busType;
    union {
        struct {
            uint32_t bitRate;
            uint8_t sjw;
            uint8_t tseg1;
            uint8_t tseg2;
            uint8_t sam;
            uint8_t outputMode;
            uint8_t reserved[7];
            uint8_t canOpMode;
        } can;
        uint8_t raw[28];
    } data;
};

struct ChannelConfig {
    char name[kMaxLength + 1];
    uint8_t hwType;
    uint8_t hwIndex;
    uint8_t hwChannel;
    uint16_t transceiverType;
    uint16_t transceiverState;
    uint16_t configError;
    uint8_t channelIndex;
    uint64_t channelMask;
    uint32_t channelCapabilities;
    uint32_t channelBusCapabilities;
    uint8_t isOnBus;
    uint32_t connectedBusType;
    BusParams busParams;
    uint32_t doNotUse;
    uint32_t driverVersion;
    uint32_t interfaceVersion;
    uint32_t rawData[10];
    uint32_t serialNumber;
    uint32_t articleNumber;
    char transceiverName[kMaxLength + 1];
    uint32_t specialCabFlags;
    uint32_t dominantTimeout;
    uint8_t dominantRecessiveDelay;
    uint8_t recessiveDominantDelay;
    uint8_t connectionInfo;
    uint8_t currentlyAvailableTimestamps;
    uint16_t minimalSupplyVoltage;
    uint16_t maximalSupplyVoltage;
    uint32_t maximalBaudrate;
    uint8_t fpgaCoreCapabilities;
    uint8_t specialDeviceStatus;
    uint16_t channelBusActiveCapabilities;
    uint16_t breakOffset;
    uint16_t delimiterOffset;
    uint32_t reserved[3];
};

struct DriverConfig {
    uint32_t dllVersion;
    uint32_t channelCount;
    uint32_t reserved[10];
    ChannelConfig channel[kConfigMaxChannels];
};
#pragma pack(pop)

struct CanMsg {
    uint32_t id; // kCanExtMsgId marks a 29-bit identifier
    uint16_t flags;
    uint16_t dlc;
    uint64_t res1;
    uint8_t data[kMaxMsgLen];
    uint64_t res2;
};

union TagData {
    CanMsg msg;
    uint8_t raw[32];
};

struct Event {
    uint8_t tag;
    uint8_t chanIndex;
    uint16_t transId;
    uint16_t portHandle;
    uint8_t flags;
    uint8_t reserved;
    uint64_t timeStamp; // nanoseconds
    TagData tagData;
};

static_assert(sizeof(BusParams) == 32, "XL bus parameters are 32 bytes");
static_assert(sizeof(ChannelConfig) == 227, "XL channel configuration is 227 bytes, packed");
static_assert(sizeof(CanMsg) == 32, "XL CAN message is 32 bytes");
static_assert(sizeof(Event) == 48, "XL event is 48 bytes");

// Exported function names and types.
constexpr const char* kOpenDriverName = "xlOpenDriver";
constexpr const char* kCloseDriverName = "xlCloseDriver";
constexpr const char* kGetDriverConfigName = "xlGetDriverConfig";
constexpr const char* kOpenPortName = "xlOpenPort";
constexpr const char* kClosePortName = "xlClosePort";
constexpr const char* kCanSetChannelBitrateName = "xlCanSetChannelBitrate";
constexpr const char* kActivateChannelName = "xlActivateChannel";
constexpr const char* kDeactivateChannelName = "xlDeactivateChannel";
constexpr const char* kCanTransmitName = "xlCanTransmit";
constexpr const char* kReceiveName = "xlReceive";
constexpr const char* kSetNotificationName = "xlSetNotification";
constexpr const char* kGetErrorStringName = "xlGetErrorString";

using OpenDriverFn = Status(TARVIK_VENDOR_CALL*)();
using CloseDriverFn = Status(TARVIK_VENDOR_CALL*)();
using GetDriverConfigFn = Status(TARVIK_VENDOR_CALL*)(DriverConfig* config);
using OpenPortFn = Status(TARVIK_VENDOR_CALL*)(PortHandle* portHandle, char* userName, Access accessMask,
                                               Access* permissionMask, unsigned rxQueueSize,
                                               unsigned interfaceVersion, unsigned busType);
using ClosePortFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle);
using CanSetChannelBitrateFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle, Access accessMask,
                                                           unsigned long bitrate);
using ActivateChannelFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle, Access accessMask,
                                                      unsigned busType, unsigned flags);
using DeactivateChannelFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle, Access accessMask);
using CanTransmitFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle, Access accessMask,
                                                  unsigned* messageCount, void* events);
using ReceiveFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle, unsigned* eventCount, Event* events);
using SetNotificationFn = Status(TARVIK_VENDOR_CALL*)(PortHandle portHandle, Handle* handle, int queueLevel);
using GetErrorStringFn = const char*(TARVIK_VENDOR_CALL*)(Status status);

} // namespace xl
