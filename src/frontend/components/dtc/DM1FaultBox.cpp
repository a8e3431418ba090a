#include "dtc/DM1FaultBox.h"

#include "core/Backend.h"
#include "dtc/DM1FaultModel.h"
#include "shell/DisplayText.h"

#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include <algorithm>
#include <optional>

namespace {
const QString kNoActiveFaults = QStringLiteral("(No Active Faults)");
}

// The list's delegate, which keeps each row text's size: the list view asks
// for a row's size at every rectangle and paint, and each answer lays the
// text out again. The sizes go at every full layout of the list and when
// the box's font or style changes.
class FaultRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString text = index.data(Qt::DisplayRole).toString();
        if (const std::optional<QSize> size = known(text))
            return *size;
        // The rows shown are few: sizes of texts gone do not pile up.
        if (sizes.size() >= kMaxSizes)
            sizes.clear();
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        sizes.insert(text, size);
        return size;
    }
    // The size of a row of `text`, when it was asked since the last forget.
    std::optional<QSize> known(const QString& text) const
    {
        const auto it = sizes.constFind(text);
        return it == sizes.constEnd() ? std::nullopt : std::optional<QSize>(*it);
    }
    void forget() { sizes.clear(); }

private:
    static constexpr int kMaxSizes = 64;
    mutable QHash<QString, QSize> sizes;
};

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
    , delegate_(new FaultRowDelegate(this))
    , popup_enabled(enable_popup)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    setMinimumHeight(40);
    setFrameShape(QFrame::Box);
    setResizeMode(QListView::Fixed);
    setItemDelegate(delegate_);
    // The viewport paints its background itself (paintEvent).
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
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
    QRegion changed = sync();
    // A clear that changed nothing still repaints the box.
    if (changed.isEmpty())
        changed = viewport()->rect();
    // Painted now, not at the window's next repaint pass, which waits
    // behind every event queued to the GUI thread before it; a change that
    // needs the rows laid out again has them laid out first.
    executeDelayedItemsLayout();
    viewport()->repaint(changed);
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

void DM1FaultBox::changeEvent(QEvent* event)
{
    // What a row's size depends on.
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::LayoutDirectionChange:
        delegate_->forget();
        break;
    default:
        break;
    }
    QListView::changeEvent(event);
}

void DM1FaultBox::doItemsLayout()
{
    delegate_->forget();
    QListView::doItemsLayout();
}

void DM1FaultBox::paintEvent(QPaintEvent* event)
{
    // The style sheet's background under the rows, in the painted region
    // only; the viewport is opaque, so nothing behind it paints.
    {
        QPainter painter(viewport());
        for (const QRect& r : event->region())
            painter.fillRect(r, background);
    }
    QListView::paintEvent(event);
}

void DM1FaultBox::dataChanged(
    const QModelIndex& topLeft, const QModelIndex& bottomRight, const QVector<int>& roles)
{
    if (keep_layout) {
        // The list view would lay every row out again; the item view
        // repaints the changed row and tells accessibility.
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    QListView::dataChanged(topLeft, bottomRight, roles);
}

QRegion DM1FaultBox::sync()
{
    stale = false;
    const bool any = faults.hasFaults();
    return showRows(any ? faults.rows() : QStringList { kNoActiveFaults }, any);
}

QRect DM1FaultBox::setRowText(int row, const QString& text)
{
    const QModelIndex index = model_->index(row, 0);
    // Where the row was laid out, and its height: that of the old text.
    const QRect before = visualRect(index);
    keep_layout = true;
    model_->item(row)->setText(text); // the item view asks for its new size
    keep_layout = false;
    const std::optional<QSize> known = delegate_->known(text);
    const QSize size = known ? *known : sizeHintForIndex(index);
    // The rows stay where they are when the height is the same; they are
    // as wide as the viewport when the new text fits it and no row was
    // wider.
    const int width = viewport()->width();
    if (before.isEmpty() || size.height() != before.height() || size.width() > width
        || contentsSize().width() > width)
        return QRect();
    return before;
}

QRegion DM1FaultBox::showRows(const QStringList& wanted, bool faults)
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
    QRegion changed;
    bool relayout = new_mid != old_mid;
    for (int i = 0; i < common; ++i) {
        const int row = head + i;
        const QString text = DisplayText::plain(wanted[row]);
        if (textAt(row) == text)
            continue;
        const QRect painted = setRowText(row, text);
        if (painted.isEmpty())
            relayout = true;
        changed += painted;
    }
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
    if (styleSheet() != style) {
        setStyleSheet(style);
        background = faults ? FAULTS_COLOUR : NO_FAULTS_COLOUR;
        relayout = true;
    }
    if (relayout) {
        // A new number of rows, a row that changed its height or needs
        // more width, or the other background: the list is laid out and
        // painted whole.
        scheduleDelayedItemsLayout();
        return viewport()->rect();
    }
    return changed & viewport()->rect();
}

DM1FaultPopup::DM1FaultPopup(DM1FaultModel& model, QWidget* parent)
    : DM1FaultBox(model, false, parent)
{
    setWindowFlag(Qt::Window, true);
    setWindowTitle(QStringLiteral("DM1 Fault Popup"));
    setMinimumSize(360, 600);
    hide();
}
