#include "shell/StatusBar.h"

#include "core/GlobalSignals.h"
#include "shell/DisplayText.h"
#include "shell/StatusBarFrame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleOption>

#include <algorithm>

namespace {

const QString kPN = QStringLiteral("PN:");
const QString kNoPartNumber = QStringLiteral("No Controller Part Number Read");
const QString kNotDetected = QStringLiteral("Not Detected");
const QString kTipBreak = QStringLiteral("|   ");
const QString kNotLoggedIn = QStringLiteral("Not Logged In");

} // namespace

StatusBar::StatusBar(QWidget* parent, ResultCodeTranslator translate)
    : QStatusBar(parent)
    , adapterStatus(QStringLiteral("Adapter: ") + RED_DOT)
    , controllerStatus(QStringLiteral("Controller: ") + RED_DOT)
    , loginStatus(QStringLiteral("Security Access: ") + YELLOW_DOT)
    , loginInfo(kNotLoggedIn)
    , msgRate(QStringLiteral("0 msg/sec"))
    , m_translate(std::move(translate))
{
    msgRateWidget = new QWidget(this);
    msgRateWidget->setAttribute(Qt::WA_TranslucentBackground);
    msgRateWidget->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QHBoxLayout(msgRateWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    msgRateLabel = new QLabel(msgRate, msgRateWidget);
    msgRateLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(msgRateLabel);
    addPermanentWidget(msgRateWidget);

    showMessage(
        adapterStatus + QStringLiteral(" | ") + controllerStatus + QStringLiteral(" | ") + loginStatus);
    setToolTipText(connectionInfo + QStringLiteral("  |  ") + loginInfo);

    GlobalSignalsContainer& hub = GlobalSignals();
    connect(&hub, &GlobalSignalsContainer::StatusBarUpdate, this, &StatusBar::setAdapterAndController);
    connect(&hub, &GlobalSignalsContainer::ConnectionStatusChanged, this, &StatusBar::setConnectionStatus);
    connect(&hub, &GlobalSignalsContainer::StatusBarError, this, &StatusBar::setError);
    connect(&hub, &GlobalSignalsContainer::StatusBarMessagePerSec, this, &StatusBar::setMessagePerSec);
    connect(&hub, &GlobalSignalsContainer::StatusBarLogininfo, this, &StatusBar::setLoginInfo);
}

void StatusBar::updateText()
{
    StatusBarFrame::setFittedText(*msgRateLabel, msgRate);
    showMessage(
        adapterStatus + QStringLiteral(" | ") + controllerStatus + QStringLiteral(" | ") + loginStatus);
    setToolTipText(connectionInfo + QStringLiteral("   |   ") + loginInfo);
}

void StatusBar::setAdapterAndController(const QString& msg)
{
    setConnectionInfo(msg);
    updateText();
}

void StatusBar::setConnectionStatus(const ConnectionStatus& status)
{
    setConnectionInfo(status.text);
    adapterStatus = QStringLiteral("Adapter: ") + (status.adapterConnected() ? GREEN_DOT : RED_DOT);
    controllerStatus = QStringLiteral("Controller: ") + (status.controllerFound() ? GREEN_DOT : RED_DOT);
    updateText();
}

void StatusBar::setConnectionInfo(const QString& msg)
{
    if (const int at = msg.indexOf(kPN); at >= 0) {
        connectionInfo = msg.left(at) + kTipBreak + msg.mid(at);
    } else if (const int phrase = msg.indexOf(kNoPartNumber); phrase >= 0) {
        connectionInfo = msg.left(phrase) + kTipBreak + kNoPartNumber;
    } else if (msg.contains(kNotDetected)) {
        connectionInfo = msg + QStringLiteral("   |   Controller Not Detected");
    } else {
        connectionInfo = msg;
    }
}

void StatusBar::setMessagePerSec(const QVariant& msgPerSec)
{
    bool isNumber = false;
    const double count = msgPerSec.toDouble(&isNumber);
    if (isNumber && count != 0)
        msgRate = QStringLiteral("%1 msg/sec").arg(msgPerSec.toString());
    else
        msgRate = QStringLiteral("0 msg/sec");
    updateText();
}

void StatusBar::setLoginInfo(const QString& text)
{
    if (!text.isEmpty()) {
        loginInfo = QStringLiteral("Security Access: ") + text.left(text.size() - 1);
        loginStatus = QStringLiteral("Security Access: ") + GREEN_DOT;
    } else {
        loginInfo = kNotLoggedIn;
        loginStatus = QStringLiteral("Security Access: ") + YELLOW_DOT;
    }
    updateText();
}

void StatusBar::setError(const QVariant& code)
{
    bool isNumber = false;
    code.toDouble(&isNumber);
    if (code.type() == QVariant::String)
        errorText = code.toString();
    else if (isNumber)
        errorText = m_translate ? m_translate(code) : QString();
    else
        errorText.clear();
    updateText();
}

void StatusBar::setToolTipText(const QString& text)
{
    if (text == m_toolTipText && !toolTip().isEmpty())
        return;
    m_toolTipText = text;
    // Part numbers and levels come from the bus and the user: shown as
    // text, never as markup, with the blanks kept.
    setToolTip(QStringLiteral("<p style=\"white-space:pre\">") + DisplayText::plain(text).toHtmlEscaped()
        + QStringLiteral("</p>"));
}

QRect StatusBar::messageRect() const
{
    // The rate is this bar's only widget, a permanent one.
    return StatusBarFrame::messageRoom(*this, *msgRateWidget);
}

void StatusBar::paintEvent(QPaintEvent* event)
{
    const QString message = currentMessage();
    QPainter p(this);
    StatusBarFrame::paintPanel(p, *this, *msgRateWidget, *event);
    if (message.isEmpty())
        return;
    const QRect room = messageRect();
    if (room.width() <= 0 || room.height() <= 0 || !event->rect().intersects(room))
        return;
    const QColor colour = palette().windowText().color();
    const qreal ratio = devicePixelRatioF();
    // Left to right, the text starts at the left end whatever room it has:
    // drawn once up to the bar's right end, it is cut at the rate's edge,
    // which moves when the rate's width changes.
    const QSize size = layoutDirection() == Qt::RightToLeft
        ? room.size()
        : QSize(std::max(room.width(), width() - room.left()), room.height());
    if (m_messagePicture.isNull() || message != m_pictureText || size != m_pictureSize
        || font() != m_pictureFont || colour != m_pictureColour || ratio != m_pictureRatio) {
        m_messagePicture = QPixmap(size * ratio);
        m_messagePicture.setDevicePixelRatio(ratio);
        m_messagePicture.fill(Qt::transparent);
        QPainter text(&m_messagePicture);
        text.setLayoutDirection(layoutDirection());
        text.setFont(font());
        text.setPen(colour);
        text.drawText(
            QRect(QPoint(0, 0), size), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, message);
        text.end();
        m_pictureText = message;
        m_pictureSize = size;
        m_pictureFont = font();
        m_pictureColour = colour;
        m_pictureRatio = ratio;
        ++m_messageLayouts;
    }
    p.setClipRect(room);
    p.drawPixmap(room.topLeft(), m_messagePicture);
}
