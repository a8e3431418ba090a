#include "dtc/LampIndicatorTable.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCFunctions.h"
#include "dtc/DTCSignals.h"
#include "dtc/MonitorTableWidget.h"
#include "shell/DisplayText.h"

#include <QDateTime>
#include <QHeaderView>
#include <QVBoxLayout>

#include <set>

namespace {
std::atomic<int> silenceWatchInterval { 1000 };
std::atomic<int> addressCheckInterval { LampIndicatorTable::ADDRESS_CHECK };

const QStringList HEADER = { QStringLiteral("Node"), QStringLiteral("Address"), QStringLiteral("MIL"),
    QStringLiteral("RSL"), QStringLiteral("AWL"), QStringLiteral("Protect") };
} // namespace

void LampIndicatorTable::setIntervals(int silenceWatchMs, int addressCheckMs)
{
    silenceWatchInterval = silenceWatchMs;
    addressCheckInterval = addressCheckMs;
}

LampIndicatorTable::LampIndicatorTable(DTCSignals* dtcSignals, QWidget* parent)
    : QWidget(parent)
    , TableLampsStatus(nullptr)
    , table(new TableWidget(HEADER, {}, this))
    , m_signals(dtcSignals)
    , m_watchMs(silenceWatchInterval.load())
{
    lampTable = table;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);

    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &LampIndicatorTable::selectRows);
    // Pressed, not clicked: the choice of sorting is made before the header
    // flips its sort indicator.
    connect(table->horizontalHeader(), &QHeaderView::sectionPressed, this, &LampIndicatorTable::clickedTable);
    connect(this, &LampIndicatorTable::remove_flashing, this, &LampIndicatorTable::removeFlashing,
        Qt::QueuedConnection);

    timer.setInterval(addressCheckInterval.load());
    connect(&timer, &QTimer::timeout, this, &LampIndicatorTable::loadControllerAddr);
    timer.start();
    m_watch.setInterval(m_watchMs);
    connect(&m_watch, &QTimer::timeout, this, &LampIndicatorTable::timeoutRow);
    m_watch.start();
}

LampIndicatorTable::~LampIndicatorTable()
{
    stopThread();
}

void LampIndicatorTable::stopThread()
{
    keep_finding = false;
    m_watch.stop();
}

void LampIndicatorTable::timeoutRow()
{
    if (!keep_finding)
        return;
    std::vector<int> silent;
    const double now = MonotonicClock::now();
    const std::map<int, double> snapshot = message_count;
    for (const auto& [address, last] : snapshot) {
        if (now - last > TIMEOUT) {
            message_count.erase(address);
            node_data[address] = QByteArray(106, '\0');
            silent.push_back(address);
        }
    }
    for (int address : silent)
        emit remove_flashing(address);
}

std::optional<std::optional<QByteArray>> LampIndicatorTable::nodeData(int address) const
{
    const auto it = node_data.find(address);
    if (it == node_data.end())
        return std::nullopt;
    return it->second;
}

bool LampIndicatorTable::isLive(int address) const
{
    return message_count.count(address) != 0;
}

int LampIndicatorTable::rowOf(int address) const
{
    const QString text = addressText(address);
    const int column = table->column(QStringLiteral("Address"));
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->text(r, column) == text)
            return r;
    return -1;
}

QList<QTableWidgetItem*> LampIndicatorTable::lampCells(int row) const
{
    QList<QTableWidgetItem*> cells;
    for (const QString& name : lamps::NAMES)
        if (QTableWidgetItem* i = table->item(row, table->column(name)))
            cells << i;
    return cells;
}

void LampIndicatorTable::receivedData(const J1939Message& message)
{
    try {
        const int sa = message.source();
        const QByteArray data = message.data();
        const QString name = DisplayText::plain(nodeName(sa));
        const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));

        bool isNew = false;
        bool changed = false;
        bool wasLive = false;
        {
            const auto it = node_data.find(sa);
            isNew = it == node_data.end();
            changed = isNew || !it->second || *it->second != data;
            node_data[sa] = data;
            wasLive = message_count.count(sa) != 0;
        }
        if (isNew)
            addNewNode(sa, true);
        if (changed)
            emit m_signals->AddDataToBottomTabs(name, time, message);
        if (!wasLive) {
            const int row = rowOf(sa);
            if (row >= 0)
                activeRow(row);
        }
        message_count[sa] = MonotonicClock::now();
        if (data.size() < 2) {
            Log::error(QStringLiteral("In determineLampStatus: a DM1 of ") + QString::number(data.size())
                + QStringLiteral(" bytes from ") + addressText(sa) + QStringLiteral(" has no lamp bytes"));
            return;
        }
        determineLampStatus(sa, quint8(data[0]), quint8(data[1]));
    } catch (const std::exception& e) {
        Log::error(QString::fromLocal8Bit(e.what()));
    }
}

void LampIndicatorTable::addNewNode(int address, bool atTop)
{
    const QVariantList row { DisplayText::plain(nodeName(address)), addressText(address), QString(),
        QString(), QString(), QString() };
    if (atTop)
        table->insertRowAtIndex(0, row);
    else
        table->insertRows({ row });
}

int LampIndicatorTable::moveRow(int row, int to)
{
    for (QTableWidgetItem* c : lampCells(row))
        forgetCell(c);
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    QList<QTableWidgetItem*> items;
    for (int c = 0; c < table->columnCount(); ++c)
        items << table->takeItem(row, c);
    table->removeRow(row);
    to = std::min(std::max(to, 0), table->rowCount());
    table->insertRow(to);
    for (int c = 0; c < items.size(); ++c)
        table->setItem(to, c, items.at(c));
    if (sorting)
        table->setSortingEnabled(true);
    return items.first() ? items.first()->row() : to;
}

void LampIndicatorTable::setRowColour(int row, const QColor& colour)
{
    for (int c : { table->column(QStringLiteral("Node")), table->column(QStringLiteral("Address")) })
        if (QTableWidgetItem* i = table->item(row, c))
            i->setForeground(colour);
}

void LampIndicatorTable::activeRow(int row)
{
    setRowColour(moveRow(row, 0), Qt::black);
}

void LampIndicatorTable::inactiveRow(int row)
{
    setRowColour(moveRow(row, table->rowCount() - 1), GREY);
}

void LampIndicatorTable::determineLampStatus(int address, int byte1, int byte2)
{
    for (int r = 0; r < table->rowCount(); ++r)
        for (QTableWidgetItem* c : lampCells(r))
            c->setTextAlignment(Qt::AlignCenter);
    const lamps::Values v = lamps::parseLampsData(byte1, byte2);
    const int row = rowOf(address);
    if (row < 0) {
        Log::error(QStringLiteral("Cannot find row index for ") + QString::number(address));
        return;
    }
    for (int i = 0; i < 4; ++i)
        lamps::checkLampStatus(
            tableLamps, v[size_t(i)], v[size_t(i + 4)], table->item(row, table->column(lamps::NAMES.at(i))));
    alwaysOnLamps();
    stopLamps();
    getActiveMaxValueAndFreq();
}

void LampIndicatorTable::getActiveMaxValueAndFreq()
{
    QList<std::pair<int, int>> bytes;
    {
        for (const auto& [address, last] : message_count) {
            Q_UNUSED(last);
            const auto it = node_data.find(address);
            if (it == node_data.end() || !it->second || it->second->size() < 2)
                continue;
            const QByteArray& d = *it->second;
            if (d[0] == 0 && d[1] == 0)
                continue;
            bytes.append({ quint8(d[0]), quint8(d[1]) });
        }
    }
    const lamps::Values v = lamps::mergeLamps(bytes);
    emit m_signals->ReceiveSideLabelValues(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    emit m_signals->ChangeTableCheckBoxState(true);
    emit m_signals->ChangeSideCheckBoxState(true);
}

void LampIndicatorTable::removeFlashing(int address)
{
    const int row = rowOf(address);
    if (row < 0) {
        Log::error(QStringLiteral("Cannot find row index for ") + QString::number(address));
        return;
    }
    const QList<QTableWidgetItem*> cells = lampCells(row);
    for (QTableWidgetItem* c : cells) {
        tableLamps.slow.removeAll(c);
        tableLamps.fast.removeAll(c);
        tableLamps.steady.removeAll(c);
    }
    stopLamps(cells);
    emit m_signals->ChangeTableCheckBoxState(false);
    emit m_signals->ChangeSideCheckBoxState(false);
    inactiveRow(row);
}

void LampIndicatorTable::loadControllerAddr()
{
    const std::set<int> addresses = GlobalVariables().udsAddresses();
    for (int address : addresses) {
        if (node_data.count(address))
            continue;
        node_data[address] = QByteArray();
        message_count[address] = MonotonicClock::now();
        addNewNode(address, false);
    }
}

void LampIndicatorTable::selectRows(const QItemSelection&, const QItemSelection&)
{
    selected_nodes.clear();
    selected_addr.clear();
    const int node = table->column(QStringLiteral("Node"));
    const int addr = table->column(QStringLiteral("Address"));
    for (const QModelIndex& i : table->selectionModel()->selectedRows()) {
        selected_nodes.insert(table->text(i.row(), node));
        selected_addr.insert(table->text(i.row(), addr).mid(2));
    }
    emit m_signals->SelectedNodes(selected_nodes);
}

void LampIndicatorTable::getAddresses()
{
    if (!selected_addr.isEmpty()) {
        emit m_signals->ReturnAddresses(selected_addr);
        return;
    }
    QSet<QString> all;
    for (const auto& entry : node_data)
        all.insert(hexAddress(entry.first));
    emit m_signals->ReturnAddresses(all);
}

void LampIndicatorTable::clearOneDTCdata(int address)
{
    const auto it = node_data.find(address);
    if (it != node_data.end())
        it->second = std::nullopt;
}

void LampIndicatorTable::clickedTable(int column)
{
    const QString header = table->hdata.value(column);
    if (header == QLatin1String("Node") || header == QLatin1String("Address"))
        table->setSortingEnabled(true);
    else
        table->setSortingEnabled(false);
}
