#pragma once

// The data side of the run-time and duty-cycle reports, without widgets:
// the histogram master list, the request frames, the assembly of one reply
// into a record, the decoding of records into bin edges and values, and
// the texts the report window shows.
//
// A histogram record is 40 bytes, ten unsigned 32-bit big-endian numbers:
// the bin edges (x axis) or the seconds spent in each bin (y axis), each
// scaled as raw x factor + offset. Total run time and rated life are 4-byte
// records of whole seconds.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

namespace Histogram {

inline constexpr int HISTOGRAM_DATA_LENGTH = 40;
inline constexpr double HISTOGRAM_READ_SLEEP = 0.02; // s, request to flow control
inline constexpr double HISTOGRAM_WRITE_SLEEP = 0.005; // s, between reset frames
inline constexpr double HISTOGRAM_RESPOND_TIMEOUT = 2.0; // s, each wait for a reply
// After a response-pending reply, the longest wait for the final one
// (P2*server of ISO 14229-2).
inline constexpr double HISTOGRAM_PENDING_TIMEOUT = 5.0;
inline const QString DEGREE_SYMBOL = QStringLiteral("\u00B0");

enum class Role { Total, YAxis, XAxis, Life };

// One record of the master list.
struct Record {
    QString name;
    int did = 0;
    QString unit; // after the degree rule
    double factor = 1.0;
    double offset = 0.0;
};

struct Group {
    QString name;
    // The roles in the order of their first records.
    std::vector<std::pair<Role, Record>> roles;

    const Record* find(Role role) const;
};

// "C" and "F" become "°C" and "°F"; anything else stays.
QString degreeRule(const QString& unit);
// The role and group name a record's "DID Name" gives.
std::pair<Role, QString> roleOf(const QString& didName);

// Reads the master list at `path`: groups in the order of their first
// records. Empty, with the reason in `error`, when any part of it cannot be
// read (a partly read file gives nothing).
std::vector<Group> parseDIDParameterHistogramData(const QString& path, QString* error = nullptr);
// The same from the file's bytes; `path` names it in errors.
std::vector<Group> parseDIDParameterHistogramBytes(
    const QByteArray& bytes, const QString& path, QString* error = nullptr);
// The program's master list, data/DID_master_list_histogram.toml.
QString masterListPath();

// The tab of a group that has both axes.
struct Tab {
    QString group;
    int x_did = 0;
    int y_did = 0;
    double x_factor = 1, x_offset = 0, y_factor = 1, y_offset = 0;
    QString x_label;
    std::optional<int> total_did;
    std::optional<int> life_did;
};
// Every DID of every group in reading order, and the tabs.
std::vector<int> readingOrder(const std::vector<Group>& groups);
std::vector<Tab> tabsOf(const std::vector<Group>& groups);

// Frames (eight bytes each).
QByteArray getReadMsg(int did);
QByteArray readFlowControl();
std::vector<QByteArray> getUDSResetMsg(int did);

// Ten edges and ten values from two records of 40 bytes (shorter records
// give as many as both hold in whole groups of four).
struct Decoded {
    std::vector<double> edges;
    std::vector<double> values; // seconds
};
Decoded decode(
    const QByteArray& x, const QByteArray& y, double xFactor, double xOffset, double yFactor, double yOffset);
// 4-byte record: whole seconds.
std::optional<quint64> secondsOf(const QByteArray& record);

// The shortest decimal text that reads back as `value`, with a digit after
// the point, in exponent form below 1e-4 and from 1e16: 50.0, 0.30000000000000004, 1e+16.
QString numberText(double value);
// Bin-edge labels: "Off" for a zero edge, "≤ e", and "> e" for the last;
// with unit "°F" the edges are converted (rounded to 2 decimals) first.
QStringList edgeLabels(const std::vector<double>& edges, const QString& unit);

// Values shown in hours above 3600 s, minutes above 60 s, else seconds.
struct Shown {
    std::vector<double> values;
    QString unitWord;
};
Shown autoTimeConversion(const std::vector<double>& seconds);

QString format_time_hhmmss(double seconds);
QString format_time_hhmmss_unit(double seconds);

// The totals of a tab.
struct Totals {
    QString totalText; // "Total Time: ..."
    bool lifeDisplay = false;
    int percentage = 0;
    QString remaining; // "Remaining Time: ..."
    QString barFormat;
    QString barStyle;
};
Totals totalsOf(double sumSeconds, std::optional<quint64> runTime, std::optional<quint64> life);

// "Reading error: " / "Writing error: " texts of the report window.
QString readErrorText(const QString& text, bool noTabLeft);
QString writeErrorText(const QString& text);
inline const QString NOT_SUPPORTED_TEXT
    = QStringLiteral("Histogram is not supported by your Tarvik thermal system controller.");

} // namespace Histogram
