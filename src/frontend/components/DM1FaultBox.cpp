#include "DM1FaultBox.h"

#include "Backend.h"
#include "DM1FaultModel.h"
#include "DisplayText.h"

#include <QItemSelectionModel>
#include <QStandardItemModel>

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
    , popup_enabled(enable_popup)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    setMinimumHeight(40);
    setFrameShape(QFrame::Box);
    setResizeMode(QListView::Fixed);
    refresh();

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
    const bool any = faults.hasFaults();
    showRows(any ? faults.rows() : QStringList { kNoActiveFaults }, any);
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

DM1FaultPopup::DM1FaultPopup(DM1FaultModel& model, QWidget* parent)
    : DM1FaultBox(model, false, parent)
{
    setWindowFlag(Qt::Window, true);
    setWindowTitle(QStringLiteral("DM1 Fault Popup"));
    setMinimumSize(360, 600);
    hide();
}
