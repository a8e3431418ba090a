#include "shell/StatusBarFrame.h"

#include <QEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace {

// Holds a label at the size its text asks for. A label of fixed size gives
// its minimum size as its size hint, so the size its text asks for is that
// of a twin beside it, styled as it is (same parent, name, font and format)
// and never shown, which lays nothing out.
class LabelFit final : public QObject {
public:
    // A narrower text shrinks the label once this many in a row have come:
    // a rate that goes back and forth between 99 and 100 lays out nothing.
    static constexpr int kShrinkAfter = 10;

    explicit LabelFit(QLabel& label)
        : QObject(&label)
        , m_label(label)
    {
        setObjectName(name());
        m_twin = new QLabel(label.parentWidget());
        m_twin->hide();
        m_twin->setObjectName(label.objectName());
        m_twin->setTextFormat(label.textFormat());
        // Room the label holds beyond its text is on the message's side.
        label.setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        label.installEventFilter(this);
    }
    ~LabelFit() override { delete m_twin.data(); }
    static QString name() { return QStringLiteral("StatusBarFrame::LabelFit"); }

    // Fixes the label at the size its text asks for, unless it is fixed already.
    void hold()
    {
        if (m_label.minimumSize() != m_label.maximumSize())
            resize(textSize());
    }
    // After a new text: a larger size at once, a smaller one after
    // kShrinkAfter narrower texts in a row.
    void follow()
    {
        const QSize wanted = textSize();
        const QSize held = m_label.minimumSize();
        if (wanted == held) {
            m_narrower = 0;
        } else if (wanted.width() > held.width() || wanted.height() != held.height()) {
            resize(wanted);
        } else if (++m_narrower >= kShrinkAfter) {
            resize(wanted);
        }
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &m_label
            && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
            resize(textSize());
        return false;
    }

private:
    QSize textSize()
    {
        if (!m_twin)
            return m_label.minimumSize();
        if (m_label.testAttribute(Qt::WA_SetFont))
            m_twin->setFont(m_label.font());
        m_twin->setMargin(m_label.margin());
        m_twin->setIndent(m_label.indent());
        m_twin->setText(m_label.text());
        return m_twin->sizeHint();
    }
    void resize(const QSize& size)
    {
        m_narrower = 0;
        if (m_label.minimumSize() != size || m_label.maximumSize() != size)
            m_label.setFixedSize(size);
    }

    QLabel& m_label;
    QPointer<QLabel> m_twin;
    int m_narrower = 0;
};

LabelFit& fitOf(QLabel& label)
{
    if (QObject* fit = label.findChild<QObject*>(LabelFit::name(), Qt::FindDirectChildrenOnly))
        return *static_cast<LabelFit*>(fit);
    return *new LabelFit(label);
}

} // namespace

namespace StatusBarFrame {

QRect messageRoom(const QStatusBar& bar, const QWidget& permanent)
{
    int left = 6;
    int right = bar.width() - 12;
    if (permanent.isVisible()) {
        if (bar.layoutDirection() == Qt::RightToLeft)
            left = std::max(left, permanent.x() + permanent.width() + 2);
        else
            right = std::min(right, permanent.x() - 2);
    }
    return QRect(left, 0, std::max(0, right - left), bar.height());
}

void paintPanel(QPainter& p, QStatusBar& bar, const QWidget& permanent, const QPaintEvent& event)
{
    QStyleOption opt;
    opt.initFrom(&bar);
    bar.style()->drawPrimitive(QStyle::PE_PanelStatusBar, &opt, &p, &bar);
    if (!permanent.isVisible())
        return;
    const QRect frame = permanent.geometry().adjusted(-2, -1, 2, 1);
    if (!event.rect().intersects(frame))
        return;
    QStyleOption item;
    item.rect = frame;
    item.palette = bar.palette();
    item.state = QStyle::State_None;
    bar.style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &item, &p, &permanent);
}

void setFittedText(QLabel& label, const QString& text)
{
    if (label.text() == text)
        return;
    LabelFit& fit = fitOf(label);
    // Fixed before the text changes, so that the change itself lays nothing out.
    fit.hold();
    label.setText(text);
    fit.follow();
}

} // namespace StatusBarFrame
