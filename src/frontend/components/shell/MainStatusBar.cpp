#include "shell/MainStatusBar.h"

#include "core/GlobalSignals.h"
#include "shell/DisplayText.h"
#include "shell/StatusBarFrame.h"

#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

#include <cmath>
#include <utility>

namespace {

bool isNumber(const QVariant& v)
{
    switch (static_cast<QMetaType::Type>(v.userType())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool isText(const QVariant& v)
{
    return v.userType() == QMetaType::QString;
}

} // namespace

MainStatusBar::MainStatusBar(ResultCodeTranslator translate, QWidget* parent)
    : QStatusBar(parent)
    , error_label(new QLabel(this))
    , m_translate(std::move(translate))
{
    setSizeGripEnabled(false);
    error_label->setTextFormat(Qt::PlainText);
    addPermanentWidget(error_label);

    GlobalSignalsContainer& hub = GlobalSignals();
    connect(&hub, &GlobalSignalsContainer::StatusBarUpdate, this, &MainStatusBar::showConnectionText);
    connect(&hub, &GlobalSignalsContainer::StatusBarError, this, &MainStatusBar::setError);
    connect(&hub, &GlobalSignalsContainer::StatusBarMessagePerSec, this, &MainStatusBar::setMessagePerSec);
    connect(&hub, &GlobalSignalsContainer::StatusBarLogininfo, this, &MainStatusBar::setLoginInfo);
}

void MainStatusBar::showConnectionText(const QString& text)
{
    showMessage(DisplayText::plain(text));
}

void MainStatusBar::updateText()
{
    StatusBarFrame::setFittedText(*error_label,
        login_info + QLatin1Char(' ') + error_text + QLatin1Char(' ') + msg_rate_text + QStringLiteral("  "));
}

void MainStatusBar::setError(const QVariant& code)
{
    if (isNumber(code))
        error_text = m_translate ? DisplayText::plain(m_translate(code)) : QString();
    else if (isText(code))
        error_text = DisplayText::plain(code.toString());
    else
        error_text.clear();
    updateText();
}

void MainStatusBar::setMessagePerSec(const QVariant& msg_per_sec)
{
    msg_rate_text.clear();
    if (isNumber(msg_per_sec)) {
        const double n = msg_per_sec.toDouble();
        if (n != 0.0) {
            const QString count = std::floor(n) == n && std::abs(n) < 1e15
                ? QString::number(static_cast<qint64>(n))
                : QString::number(n);
            msg_rate_text = QStringLiteral("(") + count + QStringLiteral(" msg/sec)");
        }
    }
    updateText();
}

void MainStatusBar::setLoginInfo(const QString& text)
{
    login_info = DisplayText::plain(text);
    updateText();
}

QRect MainStatusBar::messageArea() const
{
    return StatusBarFrame::messageRoom(*this, *error_label);
}

QString MainStatusBar::shownMessage() const
{
    return fontMetrics().elidedText(currentMessage(), Qt::ElideRight, messageArea().width());
}

void MainStatusBar::paintEvent(QPaintEvent* event)
{
    // As QStatusBar paints itself, with the message elided rather than cut.
    QPainter p(this);
    StatusBarFrame::paintPanel(p, *this, *error_label, *event);
    if (currentMessage().isEmpty())
        return;
    p.setPen(palette().windowText().color());
    p.drawText(messageArea(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shownMessage());
}

bool MainStatusBar::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(e);
        const QRect area = messageArea();
        if (area.contains(help->pos()) && shownMessage() != currentMessage()) {
            QToolTip::showText(help->globalPos(), currentMessage(), this, area);
            return true;
        }
    }
    return QStatusBar::event(e);
}
