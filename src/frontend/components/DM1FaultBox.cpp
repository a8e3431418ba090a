#include "DM1FaultBox.h"

#include "DM1MessageParser.h"
#include "DisplayText.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "Log.h"
#include "MonotonicClock.h"

#include <QItemSelectionModel>
#include <QStandardItemModel>

#include <exception>

namespace {
const QString kNoActiveFaults = QStringLiteral("(No Active Faults)");
}

DM1FaultLabel::DM1FaultLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setText(QStringLiteral("Active Faults (DM1)"));
    QFont f = font();
    f.setBold(true);
    setFont(f);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::MinimumExpanding);
}

DM1FaultBox::DM1FaultBox(bool enable_popup, QWidget* parent)
    : QListView(parent)
    , popup_enabled(enable_popup)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    setMinimumHeight(40);
    setFrameShape(QFrame::Box);
    setResizeMode(QListView::Fixed);
    showRows({kNoActiveFaults}, false);

    if (enable_popup)
        popup_ = std::make_unique<DM1FaultPopup>();

    connect(&GlobalSignals().GUI, &GUISignalsContainer::ClearFaultBox, this, &DM1FaultBox::resetFaultCodes);
    connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message, this, &DM1FaultBox::messageReceived);
    connect(this, &QAbstractItemView::clicked, this, &DM1FaultBox::openDM1FaultWindow);
}

DM1FaultBox::~DM1FaultBox() = default;

QStringList DM1FaultBox::rows() const
{
    QStringList out;
    for (int r = 0; r < model_->rowCount(); ++r)
        out << model_->item(r)->text();
    return out;
}

void DM1FaultBox::messageReceived(const DiagnosticMessage& message)
{
    try {
        const DM1MessageParser parser(message);
        const double now = MonotonicClock::now();
        if (parser.hasFaults())
            faults_by_source[message.source()] = {parser.getRows(), parser.isFireOn(), parser.isReverseOn(), now};
        else
            faults_by_source.erase(message.source());
        for (auto it = faults_by_source.begin(); it != faults_by_source.end();) {
            if (isTimedOut(it->second.received, GAUGE_TIMEOUT))
                it = faults_by_source.erase(it);
            else
                ++it;
        }

        QStringList shown;
        bool fire = false;
        bool reverse = false;
        for (const auto& [source, faults] : faults_by_source) {
            shown += faults.rows;
            fire = fire || faults.fire;
            reverse = reverse || faults.reverse;
        }
        const bool any = !faults_by_source.empty();
        showRows(any ? shown : QStringList{kNoActiveFaults}, any);

        emit GlobalSignals().GUI.FireOverride(fire);
        emit GlobalSignals().GUI.ReverseOverride(reverse);
    } catch (const std::exception& e) {
        Log::error(QStringLiteral("In DM1FaultBox.matrixReceived(): %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void DM1FaultBox::resetFaultCodes()
{
    faults_by_source.clear();
    showRows({kNoActiveFaults}, false);
    viewport()->update();
}

void DM1FaultBox::openDM1FaultWindow()
{
    if (!popup_enabled || !fault_detected || !popup_)
        return;
    popup_->show();
    popup_->raise();
}

void DM1FaultBox::showRows(const QStringList& rows, bool faults)
{
    auto* model = new QStandardItemModel(this);
    for (const QString& row : rows) {
        auto* item = new QStandardItem(DisplayText::plain(row));
        item->setEditable(false);
        model->appendRow(item);
    }
    QStandardItemModel* old_model = model_;
    QItemSelectionModel* old_selection = selectionModel();
    setModel(model);
    model_ = model;
    // The view replaces its selection model with the model; the old ones go.
    delete old_selection;
    delete old_model;

    fault_detected = faults;
    const QString& style = faults ? FAULTS_STYLE : NO_FAULTS_STYLE;
    if (styleSheet() != style)
        setStyleSheet(style);
}

DM1FaultPopup::DM1FaultPopup(QWidget* parent)
    : DM1FaultBox(false, parent)
{
    setWindowFlag(Qt::Window, true);
    setWindowTitle(QStringLiteral("DM1 Fault Popup"));
    setMinimumSize(360, 600);
    hide();
}
