#pragma once

// The calibratable-parameter master list and the value codecs of its three
// kinds of parameter.
//
// The master list `DID_master_list.toml` holds one table per data
// identifier (DID), read in the file's order. A record's kind: "Type"
// "BOOLEAN" is a boolean, otherwise the DID 8192 (0x2000) is the text DID,
// otherwise a number.
//
// Codecs (pure functions, shared by the lines, the initial read and the
// parameter files):
// - number: the value bytes are a signed big-endian integer (raw); shown =
//   raw x factor + offset whenever the factor is present and not 0 (a
//   missing offset counts as 0), else shown = raw. Writing inverts that,
//   cuts toward zero and refuses a raw value that the DID's bytes cannot
//   hold as the read reads them.
// - boolean: 0 is off (0), any other value on (2); written as 0 or 1.
// - text: 16 bytes of UTF-8, decoded whole (NUL bytes at the end dropped,
//   bytes that are no UTF-8 dropped); written padded with NUL bytes.
// Number and boolean DIDs hold 1 to 4 bytes (one single frame), the text
// DID 16.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>
#include <vector>

// The kinds, also a line's `did_type` and the file record's.
inline constexpr int NUMBER = 1;
inline constexpr int BOOLEAN = 2;
inline constexpr int DM19 = 3;

inline constexpr int TOGGLE_OFF = 0;
inline constexpr int TOGGLE_ON = 2;

inline constexpr int DM19_DID = 0x2000;
inline constexpr int DM19_SIZE = 16;
inline constexpr int MAX_SINGLE_FRAME_VALUE = 4;

// One record of the master list.
struct DIDRecord {
    QString key; // the table's name: the DID in decimal
    QString name; // "DID Name"
    int did = 0; // "Identifier(Decimal)"
    int sizeBits = 0; // "Size(Decimal)"
    QString type; // "Type"
    QString unit; // "Unit", empty for "NaN"
    std::optional<double> factor; // "Factor", none for "NaN"
    std::optional<double> offset; // "Offset", none for "NaN"
    QVariant value; // "Value": a number or a text
    // The initial read: the value came from the controller; otherwise why
    // not (empty when no read ran).
    bool read = false;
    QString readStatus;

    int kind() const;
    int sizeBytes() const { return sizeBits / 8; }
};
using DIDTable = std::vector<DIDRecord>;

// data/DID_master_list.toml in the program's data folder.
QString didMasterListPath();

// The master list in file order; empty (with ERROR logged and the reason in
// `error`) when the file is missing, unreadable or no valid TOML. A table
// without a usable identifier, or whose size is missing, not a whole number
// of bytes or not one its kind can hold (1 to 4 bytes, the text DID 16), is
// left out with an ERROR line and its reason added to `refused`.
DIDTable parseDIDParameterData(
    const QString& path = didMasterListPath(), QString* error = nullptr, QStringList* refused = nullptr);

namespace DIDValue {

inline const QString VALUE_OUT_OF_RANGE = QStringLiteral("Value out of range");
inline const QString UNSUPPORTED_SIZE = QStringLiteral("Unsupported DID size");
inline const QString TEXT_TOO_LONG = QStringLiteral("Text longer than 16 bytes");
inline const QString NOT_A_NUMBER = QStringLiteral("Value is not a number");

// The reason a DID of this kind and size cannot be read or written, or
// empty when it can.
QString sizeProblem(int kind, int sizeBytes);

bool hasScaling(const std::optional<double>& factor);
// The shown value of the raw value `raw`.
double scaled(double raw, const std::optional<double>& factor, const std::optional<double>& offset);

// The lowest and highest shown value a number DID of this size and scaling
// can hold (the signed raw range, scaled); nothing for a size it cannot have.
std::optional<std::pair<double, double>> numberRange(
    int sizeBytes, const std::optional<double>& factor, const std::optional<double>& offset);

double decodeNumber(
    const QByteArray& bytes, const std::optional<double>& factor, const std::optional<double>& offset);
// The value bytes of `shown`, or nothing with the reason in `error`.
std::optional<QByteArray> encodeNumber(double shown, int sizeBytes, const std::optional<double>& factor,
    const std::optional<double>& offset, QString* error = nullptr);

int decodeBoolean(const QByteArray& bytes);
std::optional<QByteArray> encodeBoolean(int state, int sizeBytes, QString* error = nullptr);

QString decodeText(const QByteArray& bytes);
std::optional<QByteArray> encodeText(const QString& text, QString* error = nullptr);

// The value bytes of `value` for a DID of this kind, size and scaling.
std::optional<QByteArray> encode(int kind, const QVariant& value, int sizeBytes,
    const std::optional<double>& factor, const std::optional<double>& offset, QString* error = nullptr);
// The shown value of `bytes` (a number, 0 or 2, or a text).
QVariant decode(int kind, const QByteArray& bytes, const std::optional<double>& factor,
    const std::optional<double>& offset);

} // namespace DIDValue
