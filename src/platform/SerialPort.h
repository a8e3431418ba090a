#pragma once

// The serial port of the RS-232 download. On Linux it is Qt SerialPort's
// QSerialPort; on Windows our own layer over the Win32 communications API
// (SerialPortWin.h), which offers the part of QSerialPort's interface the
// download and the port list use, under the same names.

#ifdef _WIN32
#include "SerialPortWin.h"
using SerialPort = SerialPortWin;
#else
#include <QSerialPort>
using SerialPort = QSerialPort;
#endif
