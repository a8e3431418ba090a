#pragma once

// The text of an adapter result code for the status bars: "NO_ERRORS" for
// success, a failure text for anything else, fractional codes (-2.5, -3.5,
// -1.5, -0.5) included.
//
// The translation is that of the main CAN client (`translateErrorCode` of
// `TarvikClient`, for its current adapter type); a ready text passes as it is.

#include <QString>
#include <QVariant>

#include <functional>

// Turns a result code (a number) into its text.
using ResultCodeTranslator = std::function<QString(const QVariant& code)>;

// The program's translation of a result code.
QString translateResultCode(const QVariant& code);
