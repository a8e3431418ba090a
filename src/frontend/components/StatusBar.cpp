#include "StatusBar.h"

#include "DisplayText.h"
#include "GlobalSignals.h"

#include <QHBoxLayout>
#include <QLabel>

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
    msgRateLabel->setText(msgRate);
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
    m_toolTipText = text;
    // Part numbers and levels come from the bus and the user: shown as
    // text, never as markup, with the blanks kept.
    setToolTip(QStringLiteral("<p style=\"white-space:pre\">") + DisplayText::plain(text).toHtmlEscaped()
        + QStringLiteral("</p>"));
}
