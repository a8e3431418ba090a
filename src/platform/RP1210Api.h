#pragma once

// The RP1210C driver interface as the standard describes it: the exported
// functions our layer calls, their numbers and codes. Written from the public
// RP1210C description; free of Qt so the bench's fake driver shares it.
//
// Return values are 16-bit: a client id 0 to 127 or an error code 128 and up
// from ClientConnect; 0 or an error code from the other calls, except
// ReadMessage, which gives the number of bytes read, 0 when nothing waits,
// or the error code negated.

#include "VendorCall.h"

#include <cstddef>

namespace rp1210 {

// Exported function names.
constexpr const char* kClientConnectName = "RP1210_ClientConnect";
constexpr const char* kClientDisconnectName = "RP1210_ClientDisconnect";
constexpr const char* kSendMessageName = "RP1210_SendMessage";
constexpr const char* kReadMessageName = "RP1210_ReadMessage";
constexpr const char* kSendCommandName = "RP1210_SendCommand";
constexpr const char* kGetErrorMsgName = "RP1210_GetErrorMsg";

using ClientConnectFn = short(TARVIK_VENDOR_CALL*)(void* hwndClient, short deviceId, char* protocol,
                                                   long txBufferSize, long rxBufferSize,
                                                   short isAppPacketizingIncomingMsgs);
using ClientDisconnectFn = short(TARVIK_VENDOR_CALL*)(short clientId);
using SendMessageFn = short(TARVIK_VENDOR_CALL*)(short clientId, char* message, short messageSize,
                                                 short notifyStatusOnTx, short blockOnSend);
using ReadMessageFn = short(TARVIK_VENDOR_CALL*)(short clientId, char* message, short bufferSize,
                                                 short blockOnRead);
using SendCommandFn = short(TARVIK_VENDOR_CALL*)(short commandNumber, short clientId, char* commandData,
                                                 short dataSize);
// `description` holds at least kErrorMsgBytes bytes.
using GetErrorMsgFn = short(TARVIK_VENDOR_CALL*)(short errorCode, char* description);
constexpr std::size_t kErrorMsgBytes = 80;

// Blocking flags of SendMessage and ReadMessage.
constexpr short kNonBlocking = 0;
constexpr short kBlocking = 1;

// SendCommand numbers used by the program and the bench.
enum Command : short {
    kResetDevice = 0,
    kSetAllFiltersToPass = 3,
    kSetAllFiltersToDiscard = 17,
    kProtectJ1939Address = 19,
    kSetBlockTimeout = 215,
};

// Last byte of the protect-address command data.
constexpr unsigned char kBlockUntilDone = 0;
constexpr unsigned char kReturnBeforeCompletion = 2;

// Bit 7 of the send layout's how-to-send/priority byte.
constexpr unsigned char kHowToSendBam = 0x80;

// The longest J1939 message, in data bytes (255 transport packets of 7).
constexpr int kMaxJ1939Data = 1785;

// Error codes of the standard.
enum Error : short {
    kErrDllNotInitialized = 128,
    kErrInvalidClientId = 129,
    kErrClientAlreadyConnected = 130,
    kErrClientAreaFull = 131,
    kErrFreeMemory = 132,
    kErrNotEnoughMemory = 133,
    kErrInvalidDevice = 134,
    kErrDeviceInUse = 135,
    kErrInvalidProtocol = 136,
    kErrTxQueueFull = 137,
    kErrTxQueueCorrupt = 138,
    kErrRxQueueFull = 139,
    kErrRxQueueCorrupt = 140,
    kErrMessageTooLong = 141,
    kErrHardwareNotResponding = 142,
    kErrCommandNotSupported = 143,
    kErrInvalidCommand = 144,
    kErrTxMessageStatus = 145,
    kErrAddressClaimFailed = 146,
    kErrCannotSetPriority = 147,
    kErrClientDisconnected = 148,
    kErrConnectNotAllowed = 149,
    kErrChangeModeFailed = 150,
    kErrBusOff = 151,
    kErrCouldNotTxAddressClaimed = 152,
    kErrAddressLost = 153,
    kErrCodeNotFound = 154,
    kErrBlockNotAllowed = 155,
    kErrMultipleClientsConnected = 156,
    kErrAddressNeverClaimed = 157,
    kErrWindowHandleRequired = 158,
    kErrMessageNotSent = 159,
    kErrMaxNotifyExceeded = 160,
    kErrMaxFiltersExceeded = 161,
    kErrHardwareStatusChange = 162,
    kErrIniFileNotInWinDir = 202,
    kErrIniSectionNotFound = 203,
    kErrIniKeyNotFound = 204,
    kErrInvalidKeyString = 205,
    kErrDeviceNotSupported = 206,
    kErrInvalidPortParam = 207,
    kErrCommandTimedOut = 213,
    kErrOsNotSupported = 220,
    kErrCommandQueueIsFull = 222,
    kErrCannotSetCanBaudrate = 224,
    kErrCannotClaimBroadcastAddress = 225,
    kErrOutOfAddressResources = 226,
    kErrAddressReleaseFailed = 227,
    kErrCommDeviceInUse = 230,
    kErrDataLinkConflict = 441,
    kErrAdapterNotResponding = 453,
    kErrCanBaudSetNonstandard = 454,
    kErrMultipleConnectionsNotAllowedNow = 455,
    kErrJ1708BaudSetNonstandard = 456,
    kErrJ1939BaudSetNonstandard = 457,
    kErrIso15765BaudSetNonstandard = 458,
};

struct ErrorName {
    short code;
    const char* name;
};

// Every error code above with its name, in code order.
constexpr ErrorName kErrorNames[] = {
    {kErrDllNotInitialized, "ERR_DLL_NOT_INITIALIZED"},
    {kErrInvalidClientId, "ERR_INVALID_CLIENT_ID"},
    {kErrClientAlreadyConnected, "ERR_CLIENT_ALREADY_CONNECTED"},
    {kErrClientAreaFull, "ERR_CLIENT_AREA_FULL"},
    {kErrFreeMemory, "ERR_FREE_MEMORY"},
    {kErrNotEnoughMemory, "ERR_NOT_ENOUGH_MEMORY"},
    {kErrInvalidDevice, "ERR_INVALID_DEVICE"},
    {kErrDeviceInUse, "ERR_DEVICE_IN_USE"},
    {kErrInvalidProtocol, "ERR_INVALID_PROTOCOL"},
    {kErrTxQueueFull, "ERR_TX_QUEUE_FULL"},
    {kErrTxQueueCorrupt, "ERR_TX_QUEUE_CORRUPT"},
    {kErrRxQueueFull, "ERR_RX_QUEUE_FULL"},
    {kErrRxQueueCorrupt, "ERR_RX_QUEUE_CORRUPT"},
    {kErrMessageTooLong, "ERR_MESSAGE_TOO_LONG"},
    {kErrHardwareNotResponding, "ERR_HARDWARE_NOT_RESPONDING"},
    {kErrCommandNotSupported, "ERR_COMMAND_NOT_SUPPORTED"},
    {kErrInvalidCommand, "ERR_INVALID_COMMAND"},
    {kErrTxMessageStatus, "ERR_TXMESSAGE_STATUS"},
    {kErrAddressClaimFailed, "ERR_ADDRESS_CLAIM_FAILED"},
    {kErrCannotSetPriority, "ERR_CANNOT_SET_PRIORITY"},
    {kErrClientDisconnected, "ERR_CLIENT_DISCONNECTED"},
    {kErrConnectNotAllowed, "ERR_CONNECT_NOT_ALLOWED"},
    {kErrChangeModeFailed, "ERR_CHANGE_MODE_FAILED"},
    {kErrBusOff, "ERR_BUS_OFF"},
    {kErrCouldNotTxAddressClaimed, "ERR_COULD_NOT_TX_ADDRESS_CLAIMED"},
    {kErrAddressLost, "ERR_ADDRESS_LOST"},
    {kErrCodeNotFound, "ERR_CODE_NOT_FOUND"},
    {kErrBlockNotAllowed, "ERR_BLOCK_NOT_ALLOWED"},
    {kErrMultipleClientsConnected, "ERR_MULTIPLE_CLIENTS_CONNECTED"},
    {kErrAddressNeverClaimed, "ERR_ADDRESS_NEVER_CLAIMED"},
    {kErrWindowHandleRequired, "ERR_WINDOW_HANDLE_REQUIRED"},
    {kErrMessageNotSent, "ERR_MESSAGE_NOT_SENT"},
    {kErrMaxNotifyExceeded, "ERR_MAX_NOTIFY_EXCEEDED"},
    {kErrMaxFiltersExceeded, "ERR_MAX_FILTERS_EXCEEDED"},
    {kErrHardwareStatusChange, "ERR_HARDWARE_STATUS_CHANGE"},
    {kErrIniFileNotInWinDir, "ERR_INI_FILE_NOT_IN_WIN_DIR"},
    {kErrIniSectionNotFound, "ERR_INI_SECTION_NOT_FOUND"},
    {kErrIniKeyNotFound, "ERR_INI_KEY_NOT_FOUND"},
    {kErrInvalidKeyString, "ERR_INVALID_KEY_STRING"},
    {kErrDeviceNotSupported, "ERR_DEVICE_NOT_SUPPORTED"},
    {kErrInvalidPortParam, "ERR_INVALID_PORT_PARAM"},
    {kErrCommandTimedOut, "ERR_COMMAND_TIMED_OUT"},
    {kErrOsNotSupported, "ERR_OS_NOT_SUPPORTED"},
    {kErrCommandQueueIsFull, "ERR_COMMAND_QUEUE_IS_FULL"},
    {kErrCannotSetCanBaudrate, "ERR_CANNOT_SET_CAN_BAUDRATE"},
    {kErrCannotClaimBroadcastAddress, "ERR_CANNOT_CLAIM_BROADCAST_ADDRESS"},
    {kErrOutOfAddressResources, "ERR_OUT_OF_ADDRESS_RESOURCES"},
    {kErrAddressReleaseFailed, "ERR_ADDRESS_RELEASE_FAILED"},
    {kErrCommDeviceInUse, "ERR_COMM_DEVICE_IN_USE"},
    {kErrDataLinkConflict, "ERR_DATA_LINK_CONFLICT"},
    {kErrAdapterNotResponding, "ERR_ADAPTER_NOT_RESPONDING"},
    {kErrCanBaudSetNonstandard, "ERR_CAN_BAUD_SET_NONSTANDARD"},
    {kErrMultipleConnectionsNotAllowedNow, "ERR_MULTIPLE_CONNECTIONS_NOT_ALLOWED_NOW"},
    {kErrJ1708BaudSetNonstandard, "ERR_J1708_BAUD_SET_NONSTANDARD"},
    {kErrJ1939BaudSetNonstandard, "ERR_J1939_BAUD_SET_NONSTANDARD"},
    {kErrIso15765BaudSetNonstandard, "ERR_ISO15765_BAUD_SET_NONSTANDARD"},
};

// The name of an error code, or null when the standard defines none.
inline const char* errorName(int code)
{
    for (const ErrorName& e : kErrorNames) {
        if (e.code == code)
            return e.name;
    }
    return nullptr;
}

} // namespace rp1210
