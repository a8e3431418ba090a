#include "TarvikUserAuthentication.h"

#include "Log.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"
#include "shell/DisplayText.h"
#include "shell/MessageButton.h"
#include "shell/ScreenFit.h"
#include "uds/SecurityAccessLogin.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

constexpr int KEY_LENGTH = 16;
const char* const SUCCESS_TEXT = "Success!";

QPointer<TarvikUserAuthentication>& lastMenuWindow()
{
    static QPointer<TarvikUserAuthentication> window;
    return window;
}

// Exactly 16 characters that are 16 bytes in UTF-8: the AES-128 key.
bool completeKey(const QString& text)
{
    return text.size() == KEY_LENGTH && text.toUtf8().size() == KEY_LENGTH;
}

} // namespace

PasswordInput::PasswordInput(QWidget* parent)
    : QLineEdit(parent)
{
    setEchoMode(QLineEdit::Password);
    setPlaceholderText(QStringLiteral("Key length has to be 128 bits (16 bytes)"));
    eye = addAction(QIcon(SHOW_PASSWORD_ICON()), QLineEdit::TrailingPosition);
    eye->setToolTip(QStringLiteral("Show or hide the key"));
    connect(eye, &QAction::triggered, this, &PasswordInput::togglePassword);
    // The key stays out of the clipboard and the undo history.
    setContextMenuPolicy(Qt::NoContextMenu);
}

void PasswordInput::togglePassword()
{
    if (isShown()) {
        setEchoMode(QLineEdit::Password);
        eye->setIcon(QIcon(SHOW_PASSWORD_ICON()));
    } else {
        setEchoMode(QLineEdit::Normal);
        eye->setIcon(QIcon(HIDE_PASSWORD_ICON()));
    }
}

TarvikUserAuthentication::TarvikUserAuthentication(int dsc_session, OpenSignal signal, QWidget* parent)
    : QWidget(parent)
    , m_session(dsc_session)
    , m_signal(std::move(signal))
{
    Log::info(QStringLiteral("---------------- User Authentication ----------------"));
    setWindowTitle(QStringLiteral("Security Access Login Form"));
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));

    auto* layout = new QVBoxLayout(this);
    status = new QLabel(QStringLiteral("Please enter your security access level and key\n"), this);
    status->setTextFormat(Qt::PlainText);
    layout->addWidget(status);
    m_targetLabel = new QLabel(this);
    m_targetLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(m_targetLabel);
    showTarget();
    auto* levelLabel = new QLabel(QStringLiteral("Please select security level:"), this);
    layout->addWidget(levelLabel);
    level_box = new QComboBox(this);
    for (int i = 1; i <= 9; ++i)
        level_box->addItem(QString::number(i));
    layout->addWidget(level_box);
    layout->addWidget(new QLabel(QStringLiteral("Please enter key:"), this));
    PasswordInput_ = new PasswordInput(this);
    layout->addWidget(PasswordInput_);
    if (!m_signal) {
        auto_logout = new QCheckBox(QStringLiteral("Auto logout after a long period of inactivity."), this);
        auto_logout->setChecked(uds_config().getAutoLogout());
        layout->addWidget(auto_logout);
    }
    layout->addItem(new QSpacerItem(20, 50, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* goRow = new QVBoxLayout;
    goRow->setContentsMargins(10, 10, 10, 10);
    go = new MessageButton(QStringLiteral("Go"), 0, 0, 0, QString(), this);
    go->setEnabled(false);
    goRow->addWidget(go);
    layout->addLayout(goRow);

    connect(level_box, &QComboBox::currentTextChanged, this, &TarvikUserAuthentication::level_changed);
    connect(PasswordInput_, &QLineEdit::textChanged, this, &TarvikUserAuthentication::editingKey);
    connect(PasswordInput_, &QLineEdit::returnPressed, this, &TarvikUserAuthentication::buttonClicked);
    connect(go, &QPushButton::clicked, this, &TarvikUserAuthentication::buttonClicked);
    auto& anth = AnthSignals();
    connect(&anth, &AuthenticationSignals::SA_Success, this, &TarvikUserAuthentication::closeAuthWindow);
    connect(&anth, &AuthenticationSignals::SA_Failure, this, &TarvikUserAuthentication::SAFailed);
    connect(&anth, &AuthenticationSignals::Adpater_Failure, this,
        &TarvikUserAuthentication::adapterConnectionFailed);

    if (!m_signal) {
        if (TarvikUserAuthentication* old = lastMenuWindow()) {
            old->PasswordInput_->clear();
            old->hide();
            old->deleteLater();
        }
        lastMenuWindow() = this;
        setAttribute(Qt::WA_QuitOnClose, false);
    }
    ScreenFit::install(this);
    show();
    PasswordInput_->setFocus();
}

TarvikUserAuthentication::~TarvikUserAuthentication()
{
    PasswordInput_->clear();
}

TarvikUserAuthentication* TarvikUserAuthentication::menuWindow()
{
    return lastMenuWindow();
}

void TarvikUserAuthentication::setStatus(const QString& text, const char* colour)
{
    status->setStyleSheet(QStringLiteral("color: ") + QLatin1String(colour) + QLatin1Char(';'));
    status->setText(text);
}

void TarvikUserAuthentication::level_changed(const QString& text)
{
    m_level = text;
}

void TarvikUserAuthentication::editingKey(const QString& text)
{
    const bool complete = completeKey(text);
    go->setEnabled(complete);
    go->setDefault(complete);
}

void TarvikUserAuthentication::buttonClicked()
{
    const QString key = PasswordInput_->text();
    if (!completeKey(key))
        return;
    setStatus(QStringLiteral("Loading...\n"), "black");
    go->setDefault(false);
    auto& gui = GlobalSignals().GUI;
    if (auto_logout)
        uds_config().setAutoLogout(auto_logout->isChecked());
    else
        emit GlobalSignals().StopConnectionHandlerLoop();
    emit gui.StopDIDAuthentication();
    startSecurityAccessLogin(key, m_level.toInt(), m_session);
    showTarget();
}

void TarvikUserAuthentication::showTarget()
{
    // Before Go the target a login would start with; then the session's.
    const std::optional<quint8> target = currentUdsTarget();
    m_targetLabel->setText(DisplayText::plain(udsTargetText(target, true)));
}

void TarvikUserAuthentication::closeAuthWindow()
{
    setStatus(QString::fromLatin1(SUCCESS_TEXT), "green");
    showTarget();
    PasswordInput_->clear();
    emit GlobalSignals().GUI.DisableLogoutMenuAction(false);
    if (m_signal)
        m_signal();
    close();
}

void TarvikUserAuthentication::SAFailed(const QString& text)
{
    emit GlobalSignals().GUI.StopDIDAuthentication();
    PasswordInput_->clear();
    setStatus(
        QStringLiteral("Failed. Please check your security level and key.\n") + DisplayText::plain(text),
        "red");
    if (m_signal)
        resumeConnection();
}

void TarvikUserAuthentication::adapterConnectionFailed(const QString& text)
{
    emit GlobalSignals().GUI.StopDIDAuthentication();
    PasswordInput_->clear();
    setStatus(QStringLiteral("Failed to connect adapter. Please check your connection.\n")
            + DisplayText::plain(text),
        "red");
    if (m_signal)
        resumeConnection();
}

void TarvikUserAuthentication::resumeConnection()
{
    TarvikClient().disconnect();
    emit GlobalSignals().StartConnectionHandlerLoop();
}

void TarvikUserAuthentication::closeEvent(QCloseEvent* event)
{
    PasswordInput_->clear();
    if (m_signal) {
        emit GlobalSignals().GUI.CloseOneWindow(status->text() == QLatin1String(SUCCESS_TEXT)
                ? QStringLiteral("Security Access Done")
                : QStringLiteral("Security Access Close"));
    }
    QWidget::closeEvent(event);
}

void TarvikUserAuthentication::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const QSize hint = sizeHint();
    setMinimumSize(hint.width() + 150, hint.height());
}
