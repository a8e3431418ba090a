#pragma once

// The fan controller's fault records, decoded into the rows of the fault-log
// CSV file.
//
// A record is 255 bytes (counted from 0) with 0x55 in byte 1. The file has
// one header row of 29 column names, then one row per record; every field
// stands in double quotes and every row ends with CR LF. Integers are
// written in decimal, real numbers in the shortest form that reads back as
// the same double, with ".0" added to whole values (40.400000000000006,
// -40.0). A record whose fault-trigger code has no name gives a row without
// the 29th field.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace FaultLogCsv {

inline constexpr int RECORD_SIZE = 255;
// Byte 1 of every record.
inline constexpr char RECORD_MARKER = 0x55;

// The 29 column names, in order.
const QStringList& columnNames();

// A real number as the file writes it.
QString realText(double value);

// The name of a fault-trigger code; empty when the code has none.
QString faultTrigger(int code);

// The fields of one record (28 or 29). `record` holds RECORD_SIZE bytes.
QStringList row(const QByteArray& record);

// The whole file: the header row and one row per record.
QByteArray fileContents(const QVector<QByteArray>& records);

} // namespace FaultLogCsv
