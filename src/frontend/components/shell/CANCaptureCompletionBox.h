#pragma once

// The message boxes of the CAN capture: the completion box that names the
// trace file and offers to open it, and the box that reports a failed save
// and offers another folder.

#include "bus/CANDataCapture.h"

#include <QString>

#include <functional>

class QWidget;

namespace CANCaptureCompletionBox {

// Each box is window-modal and opens without an event loop of its own; its
// `done` gets the user's answer.
// "CAN Capture Complete": true when the user chose Open.
void completeMsgBoxWindow(const QString& filename, QWidget* parent, std::function<void(bool open)> done);

// A failed save: true when the user accepts the other folder.
void offerOtherFolder(const QString& path, const QString& reason, const QString& alternative, QWidget* parent,
    std::function<void(bool accept)> done);

// A save failed again: the user chooses a folder (its path) or discards
// the trace (empty).
void chooseFolder(const QString& path, const QString& reason, QWidget* parent,
    std::function<void(const QString& folder)> done);

// Opens the file with the program the system associates with its type.
bool openCANTraceFile(const QString& filename);

// The capture's user interface made of the boxes above.
CANDataCapture::Ui ui(QWidget* parent = nullptr);

} // namespace CANCaptureCompletionBox
