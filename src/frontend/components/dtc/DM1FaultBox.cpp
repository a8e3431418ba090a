#include "dtc/DM1FaultBox.h"

#include "core/Backend.h"
#include "dtc/DM1FaultModel.h"
#include "shell/DisplayText.h"

#include <QStandardItemModel>

#include <algorithm>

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
    : DM1FaultBox(backend().faults(), enable_popup, parent)
{
}

DM1FaultBox::DM1FaultBox(DM1FaultModel& model, bool enable_popup, QWidget* parent)
    : QListView(parent)
    , faults(model)
    , model_(new QStandardItemModel(this))
    , popup_enabled(enable_popup)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    setMinimumHeight(40);
    setFrameShape(QFrame::Box);
    setResizeMode(QListView::Fixed);
    setModel(model_);
    sync();

    if (enable_popup)
        popup_ = std::make_unique<DM1FaultPopup>(faults);

    connect(&faults, &DM1FaultModel::changed, this, &DM1FaultBox::refresh);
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

void DM1FaultBox::refresh()
{
    // A hidden view (the other page, a closed pop-up) catches up when shown.
    if (!isVisible()) {
        stale = true;
        return;
    }
    sync();
    // Painted now, not at the window's next repaint pass, which waits
    // behind every event queued to the GUI thread before it; the list lays
    // its rows out first.
    executeDelayedItemsLayout();
    viewport()->repaint();
}

void DM1FaultBox::showEvent(QShowEvent* event)
{
    if (stale)
        sync();
    QListView::showEvent(event);
}

void DM1FaultBox::openDM1FaultWindow()
{
    if (!popup_enabled || !fault_detected || !popup_)
        return;
    popup_->show();
    popup_->raise();
}

void DM1FaultBox::sync()
{
    stale = false;
    const bool any = faults.hasFaults();
    showRows(any ? faults.rows() : QStringList { kNoActiveFaults }, any);
}

void DM1FaultBox::showRows(const QStringList& wanted, bool faults)
{
    // Rows alike at both ends stay; of the rest, as many as both lists have
    // change their text in place, and the surplus is inserted or removed.
    const int old_count = model_->rowCount();
    const int new_count = int(wanted.size());
    const auto textAt = [this](int r) { return model_->item(r)->text(); };
    int head = 0;
    while (head < old_count && head < new_count && textAt(head) == DisplayText::plain(wanted[head]))
        ++head;
    int tail = 0;
    while (tail < old_count - head && tail < new_count - head
        && textAt(old_count - 1 - tail) == DisplayText::plain(wanted[new_count - 1 - tail]))
        ++tail;
    const int old_mid = old_count - head - tail;
    const int new_mid = new_count - head - tail;
    const int common = std::min(old_mid, new_mid);
    for (int i = 0; i < common; ++i)
        model_->item(head + i)->setText(DisplayText::plain(wanted[head + i]));
    if (new_mid > old_mid) {
        for (int i = common; i < new_mid; ++i) {
            auto* item = new QStandardItem(DisplayText::plain(wanted[head + i]));
            item->setEditable(false);
            model_->insertRow(head + i, item);
        }
    } else if (old_mid > new_mid) {
        model_->removeRows(head + common, old_mid - new_mid);
    }

    fault_detected = faults;
    const QString& style = faults ? FAULTS_STYLE : NO_FAULTS_STYLE;
    if (styleSheet() != style)
        setStyleSheet(style);
}

DM1FaultPopup::DM1FaultPopup(DM1FaultModel& model, QWidget* parent)
    : DM1FaultBox(model, false, parent)
{
    setWindowFlag(Qt::Window, true);
    setWindowTitle(QStringLiteral("DM1 Fault Popup"));
    setMinimumSize(360, 600);
    hide();
}
