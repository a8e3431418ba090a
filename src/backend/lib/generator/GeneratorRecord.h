#pragma once

// One hand-made J1939 message of the message generator, without widgets:
// the field rules (what a typed text stores), the display texts, the data
// bytes it sends and its section of a generator file.
//
// Integer fields take integer literals as a Python program would read them
// (int(text, 0)): an optional sign, decimal without leading zeros, or 0x,
// 0o, 0b prefixes, single underscores between digits, blanks around. Values
// of any size parse; each field then masks or limits the value.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <utility>

namespace GeneratorFields {

// An integer of any size: its sign, its magnitude modulo 2^64 and whether
// the magnitude reached 2^64.
struct BigInt {
    bool negative = false;
    quint64 low = 0;
    bool overflow = false;

    // The value's low bits in two's complement, AND `mask`.
    quint64 masked(quint64 mask) const;
    // The value limited to lo..hi.
    quint64 limited(quint64 lo, quint64 hi) const;
};

// int(text, 0): prefixes allowed, decimal without leading zeros.
std::optional<BigInt> parseIntLiteral(const QString& text);
// int(text): decimal only, leading zeros allowed.
std::optional<BigInt> parseDecimal(const QString& text);

// A finite decimal number (scientific notation allowed), rounded to three
// decimals; any negative value gives -1.
std::optional<double> parsePeriod(const QString& text);
// The shortest decimal text that reads back as `value`, with ".0" on whole
// numbers: 0.1, 1.0, 0.25.
QString shortestDecimal(double value);

} // namespace GeneratorFields

class GeneratorRecord {
public:
    static inline const QString DEFAULT_NAME = QString();
    static constexpr quint32 DEFAULT_PGN = 0;
    static constexpr int DEFAULT_PRI = 6;
    static constexpr int DEFAULT_SA = 0xF9;
    static constexpr int DEFAULT_DA = 0xFF;
    static constexpr int DEFAULT_SIZE = 1;
    static constexpr quint64 DEFAULT_DATA = 0;
    static inline const QString TRIGGER_SINGLE = QStringLiteral("Single");
    static inline const QString TRIGGER_CONTINUOUS = QStringLiteral("Periodic");
    static constexpr double CONTINUOUS_PERIOD = 0.1;
    static constexpr int NAME_FIELD_LENGTH = 40;
    // The largest PGN a frame carries: 18 bits.
    static constexpr quint32 MAX_PGN = 0x3FFFF;

    // Each setter parses a text as typed or read from a file and stores the
    // value; it returns false, storing nothing, when the text does not parse.
    bool setName(const QString& text);
    bool setPGN(const QString& text); // also sets DA to the low byte
    bool setPRI(const QString& text);
    bool setSA(const QString& text);
    bool setDA(const QString& text); // also replaces the PGN's low byte
    bool setSize(const QString& text); // decimal; limits the data anew
    bool setSize(int size);
    bool setData(const QString& text);
    bool setTrigger(const QString& text); // exactly "Single" or "Periodic"
    bool setPeriod(const QString& text);

    QString name() const { return m_name; }
    quint32 pgn() const { return m_pgn; }
    int pri() const { return m_pri; }
    int sa() const { return m_sa; }
    int da() const { return m_da; }
    int size() const { return m_size; }
    quint64 data() const { return m_data; }
    QString trigger() const { return m_trigger; }
    bool isPeriodic() const { return m_trigger == TRIGGER_CONTINUOUS; }
    double period() const { return m_period; }

    // Display texts: "0x" and upper-case hex digits.
    QString pgnText() const;
    QString priText() const;
    QString saText() const;
    QString daText() const;
    QString dataText() const;
    QString periodText() const;

    // Why the message cannot go on the bus as it stands (a field no frame
    // carries); nothing when it can.
    std::optional<QString> refusal() const;

    // The data value big-endian in exactly size() bytes.
    QByteArray dataBytes() const;

    // The line as a generator-file section: keys in their order, values in
    // lower-case hex.
    QVector<std::pair<QString, QString>> toINIDict() const;
    static const QStringList& INI_KEYS();
    // Fills the record from a section (keys in any case): the present keys
    // through the setters in key order, Size 8 when missing. Values that do
    // not parse leave what was there.
    void setParams(const QVector<std::pair<QString, QString>>& section);

private:
    QString m_name = DEFAULT_NAME;
    quint32 m_pgn = DEFAULT_PGN;
    int m_pri = DEFAULT_PRI;
    int m_sa = DEFAULT_SA;
    int m_da = DEFAULT_DA;
    int m_size = DEFAULT_SIZE;
    quint64 m_data = DEFAULT_DATA;
    QString m_trigger = TRIGGER_SINGLE;
    double m_period = CONTINUOUS_PERIOD;
    bool m_periodNegative = false;
};
