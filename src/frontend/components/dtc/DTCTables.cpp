#include "dtc/DTCTables.h"

#include "Log.h"
#include "bus/CANClient.h"
#include "dtc/DTCSignals.h"
#include "dtc/MonitorTableWidget.h"
#include "shell/DisplayText.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QColor GREY(0xA9, 0xA9, 0xA9);

const QStringList HISTORY_HEADER = { QStringLiteral("Time"), QStringLiteral("Node"), QStringLiteral("SPN"),
    QStringLiteral("FMI"), QStringLiteral("OC"), QStringLiteral("Description") };
const QStringList ID_HEADER = { QStringLiteral("ID"), QStringLiteral("Node"), QStringLiteral("SPN"),
    QStringLiteral("FMI"), QStringLiteral("OC"), QStringLiteral("Description") };

// A text from a file or the bus for a cell: control characters removed,
// the line breaks of a description kept.
QString cellText(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& l : lines)
        l = DisplayText::plain(l);
    return lines.join(QLatin1Char('\n'));
}

QPushButton* button(const QString& text, const QString& tip, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setToolTip(tip);
    b->setMinimumHeight(28);
    return b;
}

QLabel* resultLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setMaximumWidth(200);
    return l;
}

// The table on the left, the buttons in a column on the right.
QVBoxLayout* tabLayout(QWidget* tab, TableWidget* table)
{
    auto* row = new QHBoxLayout(tab);
    row->addWidget(table, 1);
    auto* column = new QVBoxLayout;
    row->addLayout(column);
    return column;
}

void greyRow(TableWidget* table, int row)
{
    for (int c = 0; c < table->columnCount(); ++c)
        if (QTableWidgetItem* i = table->item(row, c))
            i->setForeground(GREY);
}

} // namespace

DropdownButton::DropdownButton(const QList<Action>& actions, QWidget* parent)
    : QToolButton(parent)
{
    setMinimumHeight(28);
    setPopupMode(QToolButton::MenuButtonPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* menu = new QMenu(this);
    for (const Action& a : actions) {
        QAction* action = menu->addAction(a.first);
        // The action that runs becomes the default, from the menu or not.
        connect(action, &QAction::triggered, this, [this, action, f = a.second] {
            setDefaultAction(action);
            f();
        });
    }
    setMenu(menu);
    if (!menu->actions().isEmpty())
        setDefaultAction(menu->actions().first());
}

QAction* DropdownButton::action(const QString& text) const
{
    for (QAction* a : menu()->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

DTCHistoryTableLayout::DTCHistoryTableLayout(QWidget* parent)
    : QWidget(parent)
    , hist_table(new TableWidget(HISTORY_HEADER, {}, this))
{
    hist_table->setCapped(true);
    QVBoxLayout* column = tabLayout(this, hist_table);
    clearButton = button(QStringLiteral("Clear"), QStringLiteral("Clear Table History"), this);
    column->addWidget(clearButton);
    column->addStretch(1);
    connect(clearButton, &QPushButton::clicked, hist_table, &TableWidget::removeVisibleRows);
}

ActiveDTCTableLayout::ActiveDTCTableLayout(TabInfoWidget* tabs, DTCSignals* dtcSignals, QWidget* parent)
    : QWidget(parent)
    , active_table(new TableWidget(ID_HEADER, {}, this))
    , m_tabs(tabs)
    , m_signals(dtcSignals)
{
    active_table->setSelectionMode(QAbstractItemView::SingleSelection);
    QVBoxLayout* column = tabLayout(this, active_table);
    requestButton
        = new DropdownButton({ { QStringLiteral("Request DM1"), [this] { requestDM1(); } },
                                 { QStringLiteral("Request DM1 (Global)"), [this] { requestDM1Global(); } } },
            this);
    clearAllButton = button(
        QStringLiteral("Clear/Reset All DTC"), QStringLiteral("Request DM11 - Clear/Reset DTC"), this);
    clearOneButton = button(QStringLiteral("Clear/Reset One DTC"),
        QStringLiteral("Request DM22 - Individual Clear/Reset DTC"), this);
    clearOneButton->setEnabled(false);
    clearResult = resultLabel(this);
    column->addWidget(requestButton);
    column->addWidget(clearAllButton);
    column->addWidget(clearOneButton);
    column->addWidget(clearResult);
    column->addStretch(1);
    connect(clearAllButton, &QPushButton::clicked, this, &ActiveDTCTableLayout::clearAll);
    connect(clearOneButton, &QPushButton::clicked, this, &ActiveDTCTableLayout::clearOne);
    connect(active_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { clearOneButton->setEnabled(!active_table->selectionModel()->selectedRows().isEmpty()); });
}

void ActiveDTCTableLayout::requestDM1()
{
    emit m_signals->RequestAddresses();
    for (quint8 a : m_tabs->targets())
        m_tabs->sender.request(dtc::DM1_PGN, a);
}

void ActiveDTCTableLayout::requestDM1Global()
{
    m_tabs->sender.request(dtc::DM1_PGN, dtc::GLOBAL_ADDRESS);
    emit m_signals->ClearLampTableSelection();
}

void ActiveDTCTableLayout::clearAll()
{
    m_tabs->forgetClearResults();
    emit m_signals->ClearLampTableSelection();
    m_tabs->sender.request(dtc::DM11_PGN, dtc::GLOBAL_ADDRESS);
}

void ActiveDTCTableLayout::clearOne()
{
    int address = 0, position = 0;
    if (!m_tabs->sendClearOne(active_table, clearResult, &address, &position))
        return;
    active_table->selectionModel()->clear(); // the current row too
    clearOneButton->setEnabled(false);
    emit m_signals->ClearOneDTCInTab(address, position);
    emit m_signals->ClearOneDTCInLampTable(address);
}

PreviouslyActiveDTCTable::PreviouslyActiveDTCTable(
    TabInfoWidget* tabs, DTCSignals* dtcSignals, QWidget* parent)
    : QWidget(parent)
    , prev_table(new TableWidget(ID_HEADER, {}, this))
    , m_tabs(tabs)
    , m_signals(dtcSignals)
{
    prev_table->setSelectionMode(QAbstractItemView::SingleSelection);
    QVBoxLayout* column = tabLayout(this, prev_table);
    requestButton
        = new DropdownButton({ { QStringLiteral("Request DM2"), [this] { requestDM2(); } },
                                 { QStringLiteral("Request DM2 (Global)"), [this] { requestDM2Global(); } } },
            this);
    clearButton
        = button(QStringLiteral("Clear/Reset DTC"), QStringLiteral("Request DM3 - Clear/Reset DTC"), this);
    clearOneButton = button(QStringLiteral("Clear/Reset One DTC"),
        QStringLiteral("Request DM22 - Individual Clear/Reset DTC"), this);
    clearOneButton->setEnabled(false);
    clearResult = resultLabel(this);
    column->addWidget(requestButton);
    column->addWidget(clearButton);
    column->addWidget(clearOneButton);
    column->addWidget(clearResult);
    column->addStretch(1);
    auto* status = new QHBoxLayout;
    auto* caption = new QLabel(QStringLiteral("DM2 Status:"), this);
    statusLabel = new QLabel(this);
    statusLabel->setTextFormat(Qt::PlainText);
    status->addWidget(caption);
    status->addWidget(statusLabel);
    status->addStretch(1);
    column->addLayout(status);
    connect(clearButton, &QPushButton::clicked, this, &PreviouslyActiveDTCTable::clearPreviouslyActive);
    connect(clearOneButton, &QPushButton::clicked, this, &PreviouslyActiveDTCTable::clearOne);
    connect(prev_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { clearOneButton->setEnabled(!prev_table->selectionModel()->selectedRows().isEmpty()); });
}

void PreviouslyActiveDTCTable::requestDM2()
{
    m_tabs->forgetClearResults();
    prev_table->removeVisibleRows();
    statusLabel->clear();
    emit m_signals->RequestAddresses();
    for (quint8 a : m_tabs->targets())
        m_tabs->sender.request(dtc::DM2_PGN, a);
}

void PreviouslyActiveDTCTable::requestDM2Global()
{
    m_tabs->forgetClearResults();
    prev_table->clearTableContent();
    statusLabel->clear();
    m_tabs->sender.request(dtc::DM2_PGN, dtc::GLOBAL_ADDRESS);
    emit m_signals->ClearLampTableSelection();
}

void PreviouslyActiveDTCTable::clearPreviouslyActive()
{
    m_tabs->forgetClearResults();
    emit m_signals->RequestAddresses();
    for (quint8 a : m_tabs->targets())
        m_tabs->sender.request(dtc::DM3_PGN, a);
    prev_table->removeVisibleRows();
    statusLabel->clear();
}

void PreviouslyActiveDTCTable::clearOne()
{
    int address = 0, position = 0;
    if (m_tabs->sendClearOne(prev_table, clearResult, &address, &position)) {
        prev_table->selectionModel()->clear(); // the current row too
        clearOneButton->setEnabled(false);
        emit m_signals->ClearOneDTCInLampTable(address);
    }
    statusLabel->clear();
}

TabInfoWidget::TabInfoWidget(DTCSignals* dtcSignals, QWidget* parent)
    : QWidget(parent)
    , tabs(new QTabWidget(this))
    , after([this](std::chrono::milliseconds delay, std::function<void()> action) {
        QTimer::singleShot(delay, this, std::move(action));
    })
    , m_signals(dtcSignals)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs);
    history = new DTCHistoryTableLayout(this);
    active = new ActiveDTCTableLayout(this, dtcSignals, this);
    previous = new PreviouslyActiveDTCTable(this, dtcSignals, this);
    tabs->addTab(history, QStringLiteral("History"));
    tabs->addTab(active, QStringLiteral("Active"));
    tabs->addTab(previous, QStringLiteral("Previously Active"));
    connect(&dm22Replies(), &DM22Replies::DM22Reply, this, &TabInfoWidget::dm22Reply);
}

std::vector<quint8> TabInfoWidget::targets() const
{
    std::vector<quint8> out;
    for (const QString& a : selected_addr) {
        bool ok = false;
        const uint v = a.toUInt(&ok, 16);
        if (ok && v <= 0xFF)
            out.push_back(quint8(v));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void TabInfoWidget::getAddresses(const QSet<QString>& addresses)
{
    selected_addr = addresses;
    active->selected_addr = addresses;
    previous->selected_addr = addresses;
}

void TabInfoWidget::selectiveDisplay(const QSet<QString>& names)
{
    history->selected_nodes = names;
    active->selected_nodes = names;
    previous->selected_nodes = names;
    history->hist_table->showSelectedNodes(names);
    active->active_table->showSelectedNodes(names);
    previous->prev_table->showSelectedNodes(names);
}

std::vector<DTCEntry> TabInfoWidget::decode(int address, const QString& name, const QByteArray& data) const
{
    std::vector<DTCEntry> out;
    for (const DecodedDTC& d : splitDTCs(systemOf(address), data))
        out.push_back(DTCEntry {
            name, d.spnText, cellText(d.fmiText), d.ocText, cellText(d.description), d.spn, d.fmi });
    return out;
}

void TabInfoWidget::receivedDMMessage(const QString& name, const QString& time, const J1939Message& message)
{
    if (message.pgn() == dtc::DM1_PGN) {
        processDM1Data(message.source(), name, time, message.data());
        return;
    }
    receivedOtherDMMessage(message);
}

void TabInfoWidget::receivedOtherDMMessage(const J1939Message& message)
{
    if (message.pgn() == dtc::DM1_PGN) {
        receivedDMMessage(DisplayText::plain(nodeName(message.source())), QString(), message);
        return;
    }
    if (message.pgn() == dtc::DM_RESPONSE_PGN)
        return;
    parsePrevDMresponse(message);
}

void TabInfoWidget::processDM1Data(
    int address, const QString& name, const QString& time, const QByteArray& data)
{
    try {
        const auto known = node_data.find(address);
        if (known != node_data.end() && known->second.data && *known->second.data == data)
            return;
        node_data[address] = NodeEntry { time, name, data };
        addOrUpdateDTCRow(address, time, decode(address, name, data));
    } catch (const std::exception& e) {
        Log::error(QString::fromLocal8Bit(e.what()));
    }
}

QVariantList TabInfoWidget::historyRow(const QString& time, const DTCEntry& e) const
{
    return { time, e.name, e.spn, e.fmi, e.oc, e.description };
}

void TabInfoWidget::addOrUpdateDTCRow(int address, const QString& time, const std::vector<DTCEntry>& entries)
{
    const auto oldIt = node_old_dtc_data.find(address);
    const bool known = oldIt != node_old_dtc_data.end();
    std::vector<std::optional<DTCEntry>> old
        = known ? oldIt->second : std::vector<std::optional<DTCEntry>> {};
    if (known) {
        bool same = old.size() == entries.size();
        for (size_t i = 0; same && i < entries.size(); ++i)
            same = old[i] && *old[i] == entries[i];
        if (same)
            return;
    }

    struct HistoryStep {
        DTCEntry entry;
        std::optional<DTCEntry> replaced;
    };
    std::vector<HistoryStep> steps;
    std::vector<DTCEntry> vanished;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!known || i >= old.size() || !old[i])
            steps.push_back({ entries[i], std::nullopt });
        else if (entries[i] != *old[i])
            steps.push_back({ entries[i], old[i] });
    }
    for (size_t i = entries.size(); i < old.size(); ++i)
        if (old[i])
            vanished.push_back(*old[i]);

    std::vector<std::optional<DTCEntry>> next;
    for (const DTCEntry& e : entries)
        next.push_back(e);
    node_old_dtc_data[address] = next;

    // History: new and changed entries, each followed by the entry it replaced, then the vanished ones,
    // greyed.
    TableWidget* hist = history->hist_table;
    {
        TableWidget::Batch batch(*hist);
        const auto append = [&](const DTCEntry& e, bool grey) {
            if (e.spn == QLatin1String("0x0"))
                return;
            const std::optional<int> row = hist->insertOneRow(historyRow(time, e));
            if (!row)
                return;
            hist->checkIfHideRow(*row, history->selected_nodes);
            if (grey)
                greyRow(hist, *row);
        };
        for (const HistoryStep& s : steps) {
            append(s.entry, false);
            if (s.replaced)
                append(*s.replaced, true);
        }
        try {
            for (const DTCEntry& e : vanished)
                append(e, true);
        } catch (const std::exception& e) {
            Log::error(QStringLiteral("While inserting extra old history rows: ")
                + QString::fromLocal8Bit(e.what()));
        }
    }

    // Active: the node's rows replaced by its current list.
    TableWidget* act = active->active_table;
    const QString prefix = rowID(address, 1).left(3);
    for (int r = act->rowCount() - 1; r >= 0; --r)
        if (act->text(r, 0).startsWith(prefix))
            act->removeRow(r);
    TableWidget::Batch batch(*act);
    for (size_t i = 0; i < entries.size(); ++i)
        appendIdRow(act, address, int(i), entries[i], active->selected_nodes);
}

void TabInfoWidget::appendIdRow(
    TableWidget* table, int address, int position, const DTCEntry& e, const QSet<QString>& names)
{
    const std::optional<int> row
        = table->insertOneRow({ rowID(address, position + 1), e.name, e.spn, e.fmi, e.oc, e.description });
    if (!row)
        return;
    if (QTableWidgetItem* id = table->item(*row, 0)) {
        id->setData(dtcrole::Address, address);
        id->setData(dtcrole::Position, position);
        id->setData(dtcrole::Spn, e.spnValue);
        id->setData(dtcrole::Fmi, e.fmiValue);
    }
    table->checkIfHideRow(*row, names);
}

void TabInfoWidget::parsePrevDMresponse(const J1939Message& message)
{
    try {
        const int address = message.source();
        const QString name = DisplayText::plain(nodeName(address));
        const std::vector<DTCEntry> entries = decode(address, name, message.data());
        previous->statusLabel->setText(CHECK_MARK);
        TableWidget::Batch batch(*previous->prev_table);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].spn != QLatin1String("0x0"))
                appendIdRow(previous->prev_table, address, int(i), entries[i], previous->selected_nodes);
    } catch (const std::exception& e) {
        Log::error(QString::fromLocal8Bit(e.what()));
    }
}

void TabInfoWidget::clearOneDTC(int address, int position)
{
    auto it = node_old_dtc_data.find(address);
    if (it == node_old_dtc_data.end())
        return;
    if (position >= 0 && size_t(position) < it->second.size())
        it->second[size_t(position)] = std::nullopt;
    const auto data = node_data.find(address);
    if (data != node_data.end())
        data->second.data = std::nullopt;
}

bool TabInfoWidget::sendClearOne(TableWidget* table, QLabel* result, int* address, int* position)
{
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return false;
    // Only a row the user sees and picked: never one the filter hides.
    if (table->isRowHidden(rows.first().row()))
        return false;
    const QTableWidgetItem* id = table->item(rows.first().row(), 0);
    if (!id)
        return false;
    const std::optional<DM22Request> clear = generateDM22Request(quint8(id->data(dtcrole::Address).toUInt()),
        id->data(dtcrole::Position).toInt(), id->data(dtcrole::Spn).toUInt(),
        quint8(id->data(dtcrole::Fmi).toUInt()));
    if (!clear)
        return false;
    const AdapterResult sent = sender.dm22(*clear);
    PendingClear pending { ++m_lastClearId, clear->address, id->data(dtcrole::Spn).toUInt(),
        quint8(id->data(dtcrole::Fmi).toUInt()), result };
    if (!sent.ok()) {
        Log::warning(clearText(pending) + QStringLiteral(" not sent: ") + QString::number(sent.code()));
        result->setText(clearText(pending) + QStringLiteral(": not sent"));
        return false;
    }
    result->setText(clearText(pending) + QStringLiteral(": sent"));
    // One clear of a DTC waits at a time: the newest.
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                        [&](const PendingClear& p) {
                            return p.address == pending.address && p.spn == pending.spn
                                && p.fmi == pending.fmi;
                        }),
        m_pending.end());
    m_pending.push_back(pending);
    after(dtc::RESPONSE_TIMEOUT, [this, clearId = pending.id] { replyTimedOut(clearId); });
    *address = clear->address;
    *position = clear->position;
    return true;
}

QString TabInfoWidget::clearText(const PendingClear& p)
{
    return QStringLiteral("DM22 to ") + addressText(p.address) + QStringLiteral(", SPN ") + spnText(p.spn)
        + QStringLiteral(" FMI ") + QString::number(p.fmi);
}

void TabInfoWidget::replyTimedOut(quint64 clearId)
{
    const auto it = std::find_if(
        m_pending.begin(), m_pending.end(), [&](const PendingClear& p) { return p.id == clearId; });
    if (it == m_pending.end())
        return;
    const double seconds = std::chrono::duration<double>(dtc::RESPONSE_TIMEOUT).count();
    it->result->setText(clearText(*it) + QStringLiteral(": no answer within ") + QString::number(seconds)
        + QStringLiteral(" s"));
    m_pending.erase(it);
}

void TabInfoWidget::forgetClearResults()
{
    m_pending.clear();
    active->clearResult->clear();
    previous->clearResult->clear();
}

void TabInfoWidget::dm22Reply(const J1939Message& message)
{
    const QByteArray data = message.data();
    const QString text = dm22ReplyText(data);
    const auto dtcOf = dm22ReplyDTC(data);
    if (text.isEmpty() || !dtcOf)
        return;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->address != message.source() || it->spn != dtcOf->first || it->fmi != dtcOf->second)
            continue;
        it->result->setText(clearText(*it) + QStringLiteral(": ") + text);
        m_pending.erase(it);
        return;
    }
}
