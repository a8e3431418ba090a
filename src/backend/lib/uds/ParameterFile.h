#pragma once

// Calibratable-parameter files: one INI section per parameter line, named
// by its position ("0", "1", ...), with the keys label, value, unit,
// did_id, did_size, factor, offset and did_type in that order.
//
// Reading takes only what can be written safely: every section with a
// label must name a DID of the master list, with the master list's size
// and kind, and a value that DID can hold (a number for a number line, 0, 1
// or 2 for a boolean, a text of at most 16 bytes for the text DID, which
// stays text whatever it looks like). Unit, factor and offset come from the
// master list. A section that fails is skipped with its reason (a size
// other than 1 to 4 bytes, or 16 for the text DID, always fails); the file
// is refused only when no section can be taken.

#include "IniFile.h"
#include "uds/DIDParameterData.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <vector>

// A line's record (`toINIDict`).
struct ParameterLineData {
    QString label;
    QVariant value; // 0 or 2, a number, or a text
    QString unit;
    int did_id = 0;
    int did_size = 0; // bytes
    std::optional<double> factor;
    std::optional<double> offset;
    int did_type = NUMBER;
};

namespace ParameterFile {

// The record's values as the file holds them, in key order.
std::vector<std::pair<QString, QString>> iniRecord(const ParameterLineData& line);
// One section per line in order.
IniDocument toConfigParser(const std::vector<ParameterLineData>& lines);

struct Content {
    std::vector<ParameterLineData> lines;
    int sections = 0;
    QStringList skipped; // "Section [n]: reason" of each section left out
    QString error; // set when the file is refused
    bool ok() const { return error.isEmpty(); }
};
Content read(const IniDocument& document, const DIDTable& masterList);

} // namespace ParameterFile
