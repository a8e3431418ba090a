#pragma once

// The message boxes of the CAN capture: the completion box that names the
// trace file and offers to open it, and the box that reports a failed save
// and offers another folder.

#include "CANDataCapture.h"

#include <QString>

class QWidget;

namespace CANCaptureCompletionBox {

// "CAN Capture Complete": true when the user chose Open.
bool completeMsgBoxWindow(const QString& filename, QWidget* parent = nullptr);

// A failed save: true when the user accepts the other folder.
bool offerOtherFolder(
    const QString& path, const QString& reason, const QString& alternative, QWidget* parent = nullptr);

// A save failed again: the user chooses a folder (its path) or discards
// the trace (empty).
QString chooseFolder(const QString& path, const QString& reason, QWidget* parent = nullptr);

// Opens the file with the program the system associates with its type.
bool openCANTraceFile(const QString& filename);

// The capture's user interface made of the boxes above.
CANDataCapture::Ui ui(QWidget* parent = nullptr);

} // namespace CANCaptureCompletionBox
