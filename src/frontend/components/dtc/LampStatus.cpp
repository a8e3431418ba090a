#include "dtc/LampStatus.h"

#include "dtc/DTCSignals.h"
#include "shell/MessageLabel.h"

#include <QTableWidget>

namespace lamps {

Values parseLampsData(int byte1, int byte2)
{
    Values v {};
    for (int i = 0; i < 4; ++i) {
        const int shift = 6 - 2 * i;
        v[size_t(i)] = (byte1 >> shift) & 0x3;
        v[size_t(i + 4)] = (byte2 >> shift) & 0x3;
    }
    return v;
}

int getMaxValidValue(int result, int value)
{
    const bool valueValid = value == 0 || value == 1;
    if (result == 0 || result == 1)
        return valueValid ? std::max(result, value) : result;
    return valueValid ? value : std::max(result, value);
}

Values mergeLamps(const QList<std::pair<int, int>>& lampBytes)
{
    Values merged;
    merged.fill(-1);
    for (const auto& [b1, b2] : lampBytes) {
        const Values v = parseLampsData(b1, b2);
        for (size_t i = 0; i < 8; ++i) {
            // The flash code of a lamp that is off says nothing: it neither
            // makes a steady lamp of another node flash nor a slow one fast.
            if (i >= 4 && v[i - 4] == 0)
                continue;
            merged[i] = getMaxValidValue(merged[i], v[i]);
        }
    }
    return merged;
}

} // namespace lamps

TableLampsStatus::TableLampsStatus(QTableWidget* table)
    : lampTable(table)
{
    tableSlowTimer.setInterval(lamps::SLOW_FREQ);
    tableFastTimer.setInterval(lamps::FAST_FREQ);
    QObject::connect(
        &tableSlowTimer, &QTimer::timeout, &tableSlowTimer, [this] { flashLamps(tableLamps.slow); });
    QObject::connect(
        &tableFastTimer, &QTimer::timeout, &tableFastTimer, [this] { flashLamps(tableLamps.fast); });
}

QString TableLampsStatus::glyphFor(const QTableWidgetItem* cell) const
{
    const QTableWidgetItem* header = lampTable->horizontalHeaderItem(cell->column());
    return header && header->text() == QLatin1String("AWL") ? YELLOW_DOT : RED_DOT;
}

void TableLampsStatus::alwaysOnLamps()
{
    for (QTableWidgetItem* c : qAsConst(tableLamps.steady))
        c->setText(glyphFor(c));
}

void TableLampsStatus::stopLamps(const QList<QTableWidgetItem*>& cells)
{
    for (QTableWidgetItem* c : cells)
        c->setText(QString());
}

void TableLampsStatus::stopLamps()
{
    stopLamps(tableLamps.off);
}

void TableLampsStatus::flashLamps(const QList<QTableWidgetItem*>& cells)
{
    bool anyDark = false;
    for (const QTableWidgetItem* c : cells)
        anyDark = anyDark || c->text().isEmpty();
    for (QTableWidgetItem* c : cells)
        c->setText(anyDark ? glyphFor(c) : QString());
}

void TableLampsStatus::setTableLampsRunning(bool on)
{
    if (on == running)
        return;
    running = on;
    if (on) {
        tableSlowTimer.start();
        tableFastTimer.start();
        return;
    }
    tableSlowTimer.stop();
    tableFastTimer.stop();
    for (int r = 0; r < lampTable->rowCount(); ++r)
        for (const QString& name : lamps::NAMES)
            for (int c = 0; c < lampTable->columnCount(); ++c) {
                const QTableWidgetItem* h = lampTable->horizontalHeaderItem(c);
                if (h && h->text() == name)
                    if (QTableWidgetItem* cell = lampTable->item(r, c))
                        cell->setText(QString());
            }
    tableLamps.clear();
}

SideLampsStatus::SideLampsStatus()
{
    for (const QString& name : lamps::NAMES) {
        nextColour[name] = onColour(name);
        background[name] = QStringLiteral("none");
    }
    sideSlowTimer.setInterval(lamps::SLOW_FREQ);
    sideFastTimer.setInterval(lamps::FAST_FREQ);
    QObject::connect(
        &sideSlowTimer, &QTimer::timeout, &sideSlowTimer, [this] { flashSideLamps(sideLamps.slow); });
    QObject::connect(
        &sideFastTimer, &QTimer::timeout, &sideFastTimer, [this] { flashSideLamps(sideLamps.fast); });
}

QString SideLampsStatus::onColour(const QString& lamp)
{
    return lamp == QLatin1String("AWL") ? QStringLiteral("yellow") : QStringLiteral("red");
}

QString SideLampsStatus::styleFor(const QString& colour)
{
    return QStringLiteral("background-color: ") + colour
        + QStringLiteral(
            "; font-size: 20px; padding: 10px 20px 10px 20px; border-style: solid; border-width: 2px; "
            "border-top-color: lightgrey; border-left-color: lightgrey; border-right-color: #FAFAFA; "
            "border-bottom-color: #FAFAFA;");
}

void SideLampsStatus::setBackground(const QString& lamp, const QString& colour)
{
    background[lamp] = colour;
    if (MessageLabel* l = lamp_dict.value(lamp))
        l->setStyleSheet(styleFor(colour));
}

void SideLampsStatus::flashSideLamps(const QStringList& names)
{
    bool anyNone = false;
    for (const QString& n : names) {
        setBackground(n, nextColour.value(n));
        anyNone = anyNone || nextColour.value(n) == QLatin1String("none");
    }
    for (const QString& n : names)
        nextColour[n] = anyNone ? onColour(n) : QStringLiteral("none");
}

void SideLampsStatus::setSideLampsRunning(bool on)
{
    if (on == running)
        return;
    running = on;
    if (on) {
        sideSlowTimer.start();
        sideFastTimer.start();
        return;
    }
    sideSlowTimer.stop();
    sideFastTimer.stop();
    for (const QString& name : lamps::NAMES) {
        setBackground(name, QStringLiteral("none"));
        nextColour[name] = onColour(name);
    }
    sideLamps.clear();
}

SideLampIndicator::SideLampIndicator(DTCSignals* dtcSignals, QWidget* parent)
    : QVBoxLayout(parent)
    , m_signals(dtcSignals)
{
    for (const QString& name : lamps::NAMES) {
        auto* label = new MessageLabel(name, 0, Qt::AlignCenter, styleFor(QStringLiteral("none")));
        lamp_dict.insert(name, label);
        addWidget(label);
    }
    addStretch(1);
}

void SideLampIndicator::setValues(
    int mil, int rsl, int awl, int protect, int milFlash, int rslFlash, int awlFlash, int protectFlash)
{
    const lamps::Values v { mil, rsl, awl, protect, milFlash, rslFlash, awlFlash, protectFlash };
    if (v != m_values) {
        emit m_signals->ChangeTableCheckBoxState(false);
        emit m_signals->ChangeSideCheckBoxState(false);
    }
    m_values = v;
    for (int i = 0; i < 4; ++i)
        lamps::checkLampStatus(sideLamps, v[size_t(i)], v[size_t(i + 4)], lamps::NAMES.at(i));
    for (const QString& n : qAsConst(sideLamps.off)) {
        setBackground(n, QStringLiteral("none"));
        nextColour[n] = onColour(n);
    }
    for (const QString& n : qAsConst(sideLamps.steady)) {
        setBackground(n, onColour(n));
        nextColour[n] = QStringLiteral("none");
    }
}
