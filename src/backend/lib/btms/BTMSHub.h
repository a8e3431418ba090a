#pragma once

// The hub side of the BTMS decoders and watchdog: one value on its signal.

#include "btms/BTMSDecoding.h"

#include <QMetaObject>
#include <QObject>

#include <functional>

// Emits `value` on the hub signal `signal` stands for. Integer and bool
// signals take only a whole 32-bit value: anything else (the no-value
// marker among them) is refused, and false is returned without emitting.
bool emitBtmsSignal(BtmsSignal signal, double value);

// Connects `slot` to the hub signal `signal` stands for, with `context` as
// the receiver (so it runs on the context's thread); integer values arrive
// as whole numbers, bools as 1 and 0.
QMetaObject::Connection connectBtmsSignal(
    BtmsSignal signal, const QObject* context, std::function<void(double)> slot);
