#include "CalibratableParamsWindow.h"

#include "Log.h"
#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "shell/DisplayText.h"
#include "shell/FileDialogFolder.h"
#include "shell/MessageLabel.h"
#include "shell/MessageLineEdit.h"
#include "shell/ScreenFit.h"
#include "uds/ExchangeLine.h"
#include "uds/ParameterFile.h"
#include "uds/ParameterRunner.h"
#include "uds/SessionRunner.h"
#include "uds/UdsExchange.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"
#include "uds/UdsTimers.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

using namespace std::chrono_literals;

namespace {

void reportActivity()
{
    emit GlobalSignals().GUI.UpdateLastActivityTime();
}

const QString FILE_FILTER = QStringLiteral("Configuration files (*.ini)");

// The pause before the reset's and the restores' first frames.
constexpr std::chrono::microseconds UDS_WRITE_SLEEP = 1500us;

// The reset's wait has no time limit of its own: it ends with a decisive
// reply or with the dialog.
constexpr std::chrono::hours kResetWait { 24 };

// A job ends at once on its interrupt; this bounds the wait should a send
// hang in the adapter.
constexpr std::chrono::milliseconds kResetStopWait { 3000 };

} // namespace

// Menu bar.

CustomMenuBar::CustomMenuBar(QWidget* parent)
    : QMenuBar(parent)
{
    QMenu* file = addMenu(QStringLiteral("&File"));
    resetAction = file->addAction(QStringLiteral("Reset"));
    resetAction->setShortcut(QKeySequence::New);
    openAction = file->addAction(QStringLiteral("Open"));
    openAction->setShortcut(QKeySequence::Open);
    saveAction = file->addAction(QStringLiteral("Save"));
    saveAction->setShortcut(QKeySequence::Save);
    saveAsAction = file->addAction(QStringLiteral("Save as..."));
    saveAsAction->setShortcut(QKeySequence::SaveAs);
    exitAction = file->addAction(QStringLiteral("Exit"));
    exitAction->setShortcut(QKeySequence::Close);
    aboutAction = addAction(QStringLiteral("About"));
    aboutAction->setShortcut(QKeySequence::WhatsThis);
    ecuResetAction = addAction(QStringLiteral("ECU Reset"));
    ecuResetAction->setEnabled(false);
    toolMenuAction = addAction(QStringLiteral("Tool Menu"));
}

void CustomMenuBar::disableECUResetAction(bool disable_ecu)
{
    ecuResetAction->setEnabled(!disable_ecu && DIDSignals().adapterConnected);
}

// Status row.

CustomStatusBar::CustomStatusBar(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 0, 10, 3);
    adapterField = new QLabel(QStringLiteral("Welcome to the Tarvik Calibratable Parameters window!"));
    messageField = new QLabel;
    errorField = new QLabel;
    for (QLabel* l : { adapterField, messageField, errorField })
        l->setTextFormat(Qt::PlainText);
    row->addWidget(adapterField);
    row->addStretch(1);
    row->addWidget(messageField);
    row->addStretch(1);
    row->addWidget(errorField);
    messageTimer = new QTimer(this);
    messageTimer->setInterval(5000);
    connect(messageTimer, &QTimer::timeout, this, &CustomStatusBar::resetRemoveMessage);
}

void CustomStatusBar::setAdapterName(const QString& vendor)
{
    adapterField->setText(vendor);
}

void CustomStatusBar::setErrorCode(const QString& text, bool connected)
{
    // The ECU Reset rule reads the result before.
    emit DIDSignals().DisableECUReset(!connected);
    DIDSignals().adapterConnected = connected;
    DIDSignals().adapterConnectionStatus = text;
    errorField->setText(text);
}

void CustomStatusBar::setRemoveMessage(const QString& text)
{
    messageField->setText(text);
    messageTimer->start();
}

void CustomStatusBar::resetRemoveMessage()
{
    messageField->clear();
    messageTimer->stop();
}

// Bottom row.

BottomButtonBar::BottomButtonBar(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    restoreAllButton = new QPushButton(QStringLiteral("Restore All"));
    restoreAllButton->setFixedWidth(110);
    row->addWidget(restoreAllButton);
    row->addStretch(1);
    auto* period = new QLabel(QStringLiteral("Period: "));
    period->setMinimumWidth(50);
    row->addWidget(period);
    periodField = new DoubleSpinBox(0.001, std::numeric_limits<double>::max(), 100, 3);
    periodField->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    periodField->setValue(1.0);
    row->addWidget(periodField);
    row->addWidget(new MessageLabel(QStringLiteral("sec"), 50));
    readAllBox = new QCheckBox(QStringLiteral("Read All"));
    row->addWidget(readAllBox);
    markLabel = new MessageLabel(QString(), 50);
    row->addWidget(markLabel);
}

// About.

QString AboutDialog::text()
{
    const QStringList lines = {
        QStringLiteral("Welcome to the Tarvik Calibratable Parameters Window!"),
        QString(),
        QStringLiteral(
            "This is a simple tool to read/write/restore data in the controller by sending UDS messages "
            "using J1939 protocol"),
        QStringLiteral("via your RP1210 adapter to a controller."),
        QString(),
        QStringLiteral("Read button -- read a single DID data from the controller"),
        QStringLiteral("*Write button -- write user input data to the controller"),
        QStringLiteral(
            "Read All checkbox -- query all listed DID data from the controller every user-defined "
            "period of time"),
        QStringLiteral("Period text field -- define the frequency of querying data. Default is 1.000 second"),
        QStringLiteral("*Restore All button -- set all DID values to zero and write to the controller"),
        QStringLiteral("*ECU Reset -- reset ECU. After executing this action, you need to re-login."),
        QString(),
        QStringLiteral(
            "You can save current configuration before closing the window. You can also open saved "
            "configuration or"),
        QStringLiteral("reset current configuration"),
        QString(),
        QStringLiteral("* means only authorized users can execute this action."),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("About Tarvik Calibratable Parameters"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(text());
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
}

// ECU reset.

QByteArray ResetECUDialog::getECUResetMsg(int subfn)
{
    QByteArray payload;
    payload.append(char(2)).append(char(UdsService::ECUReset)).append(char(subfn));
    return fill_bytes(payload);
}

ResetECUDialog::ResetECUDialog(CANClient& client, std::vector<quint8> targets, int subfn, QWidget* parent)
    : QDialog(parent)
    , m_subfn(subfn)
    , m_runner(backend().ecuResetRunner())
    , m_line(std::make_shared<ExchangeLine>())
{
    emit DIDSignals().UncheckReadAll();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("ECU Reset Status"));
    auto* layout = new QVBoxLayout(this);
    m_label = new QLabel;
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(m_label);
    m_targetLabel = new QLabel(DisplayText::plain(
        udsTargetText(targets.size() == 1 ? std::optional<quint8>(targets.front()) : std::nullopt)));
    m_targetLabel->setTextFormat(Qt::PlainText);
    m_targetLabel->setAlignment(Qt::AlignCenter);
    layout->insertWidget(0, m_targetLabel);
    setFixedSize(400, 200);

    if (targets.empty())
        return;
    // The reset's own reply decides (51 and the sub-function, or 7F 11 and
    // a code); a response pending keeps the wait going.
    UdsRequest request;
    request.payload.append(char(UdsService::ECUReset)).append(char(subfn));
    request.matches = [subfn](const QByteArray& p) { return p.size() >= 2 && quint8(p[1]) == subfn; };
    request.timeout = kResetWait;
    QPointer<ResetECUDialog> self(this);
    UdsLinkPort::Options options;
    SessionRunner* runner = &m_runner;
    const QPointer<QObject> guard(this);
    options.refused = [runner, guard, self](const QString& text) {
        runner->deliver<QString>(guard, text, [self](const QString& t) {
            self->setStatus(QStringLiteral("Failed to send message. Error: ") + t);
        });
    };
    // The request goes after the write pause (UDS_WRITE_SLEEP, 1.5 ms).
    m_runner.post<UdsResult>(this,
        std::function<UdsResult()>([line = m_line, client = &client, request, targets, options] {
            if (!line->pause(UDS_WRITE_SLEEP))
                return ExchangeLine::stoppedResult();
            UdsLinkPort port(*client, options);
            UdsExchange exchange(port, request, targets, line->sending());
            return line->run(exchange);
        }),
        std::function<void(const UdsResult&)>([self](const UdsResult& r) {
            if (r.kind == UdsResult::Kind::Positive || r.kind == UdsResult::Kind::Negative)
                self->onReply(r);
        }),
        [line = m_line] { line->stop(); });
}

ResetECUDialog::~ResetECUDialog()
{
    endReset();
}

void ResetECUDialog::done(int r)
{
    // A closed dialog waits no more.
    endReset();
    QDialog::done(r);
}

void ResetECUDialog::endReset()
{
    m_line->stop();
    if (!m_runner.cancel(this, kResetStopWait))
        Log::warning(QStringLiteral("Unclosed thread: ") + m_runner.name()
            + QStringLiteral(". Alive: True. Daemon: False"));
}

void ResetECUDialog::setStatus(const QString& text)
{
    m_status = text;
    m_label->setText(text);
}

void ResetECUDialog::onReply(const UdsResult& reply)
{
    if (reply.kind == UdsResult::Kind::Negative) {
        setStatus(QStringLiteral("Negative response.\n") + responseCodeText(reply.nrc));
        Log::info(QStringLiteral("ECU Reset failed: ") + responseCodeText(reply.nrc) + QStringLiteral("."));
        return;
    }
    setStatus(QStringLiteral("Successfully reset ECU. Please re-login."));
    emit GlobalSignals().GUI.DisableLogoutMenuAction(true);
    emit GlobalSignals().StatusBarLogininfo(QString());
    emit DIDSignals().CloseDIDWindow();
    Log::info(QStringLiteral("ECU Reset successfully."));
}

// Window.

CalibratableParamsWindow::Timing& CalibratableParamsWindow::Timing::current()
{
    static Timing t;
    return t;
}

CalibratableParamsWindow::CalibratableParamsWindow(
    CANClient* client, std::optional<std::vector<quint8>> targets, const QString& masterList)
    : m_client(client ? *client : TarvikClient())
    , m_targets(std::move(targets))
    , m_target(m_targets ? (m_targets->size() == 1 ? std::optional<quint8>(m_targets->front()) : std::nullopt)
                         : currentUdsTarget())
    , m_timing(Timing::current())
{
    Log::info(QStringLiteral("---------------- Calibratable Parameters Window ----------------"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(WINDOW_TITLE);
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));
    // The boxes are window-modal and open without a nested event loop; each
    // goes when answered, or with the window.
    question = [this](const QString& title, const QString& text, std::function<void(bool)> answer) {
        auto* box
            = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this,
            [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
        box->open();
    };
    chooseFile = [this](const QString& caption, const QString& folder, bool open,
                     std::function<void(const QString&)> chosen) {
        auto* dialog = new QFileDialog(this, caption, FileDialogFolder::forDialog(folder), FILE_FILTER);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog->setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        connect(dialog, &QFileDialog::fileSelected, this, [chosen = std::move(chosen)](const QString& path) {
            if (!path.isEmpty())
                chosen(path);
        });
        dialog->open();
    };
    warn = [this](const QString& title, const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText);
        box->open();
    };
    // The targets are read on the runner's thread when each exchange starts:
    // copies, not the window.
    m_runner = std::make_shared<ParameterRunner>(
        backend().parameterRunner(), m_client, m_timing.session,
        [targets = m_targets, target = m_target] { return targets ? *targets : targetOrFallback(target); },
        this);

    // Layout.
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    menuBar = new CustomMenuBar;
    main->addWidget(menuBar);
    auto* bodyWidget = new QWidget;
    m_body = new QVBoxLayout(bodyWidget);
    m_body->setContentsMargins(5, 0, 5, 5);
    m_targetLabel = new QLabel(DisplayText::plain(udsTargetText(m_target, !m_targets)));
    m_targetLabel->setTextFormat(Qt::PlainText);
    m_targetLabel->setObjectName(QStringLiteral("targetLabel"));
    m_body->addWidget(m_targetLabel);
    m_body->addWidget(new DIDTopLabelBar);
    m_scroll = new QScrollArea;
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    m_lineLayout = new QVBoxLayout(content);
    m_lineLayout->addStretch(1);
    m_scroll->setWidget(content);
    m_body->addWidget(m_scroll, 1);
    bottomRow = new BottomButtonBar;
    m_body->addWidget(bottomRow);
    main->addWidget(bodyWidget, 1);
    statusRow = new CustomStatusBar;
    statusRow->messageTimer->setInterval(int(m_timing.removeMessage.count()));
    main->addWidget(statusRow);

    loadingBar = new QProgressBar;
    loadingBar->setAlignment(Qt::AlignCenter);
    loadingBar->setTextVisible(true);
    loadingBar->setRange(0, 100);
    m_lineLayout->insertWidget(0, loadingBar);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(int(m_timing.progressStep.count()));
    connect(m_progressTimer, &QTimer::timeout, this, [this] {
        _setProgressVal(m_progress);
        if (++m_progress > 100)
            m_progressTimer->stop();
    });
    m_passTimer = new QTimer(this);
    m_passTimer->setSingleShot(true);
    connect(m_passTimer, &QTimer::timeout, this, &CalibratableParamsWindow::readAllPass);

    setMaximumWidth(100);
    setMinimumHeight(850);
    show();
    setMaximumWidth(QWIDGETSIZE_MAX);
    ScreenFit::install(this)->fit();
    centerWindow();

    // Connections.
    connect(bottomRow->restoreAllButton, &QPushButton::clicked, this, [this] {
        reportActivity();
        _RestoreBtnClicked();
    });
    connect(bottomRow->readAllBox, &QCheckBox::stateChanged, this, [this] {
        reportActivity();
        _checkboxClicked();
    });
    connect(bottomRow->periodField, &QDoubleSpinBox::textChanged, this, [] {
        emit DIDSignals().StopSendingMsg();
        reportActivity();
    });
    connect(menuBar->openAction, &QAction::triggered, this, &CalibratableParamsWindow::openFileAction);
    connect(menuBar->saveAction, &QAction::triggered, this, &CalibratableParamsWindow::saveFileAction);
    connect(menuBar->saveAsAction, &QAction::triggered, this, &CalibratableParamsWindow::saveAsAction);
    connect(menuBar->resetAction, &QAction::triggered, this, &CalibratableParamsWindow::resetFileAction);
    connect(menuBar->exitAction, &QAction::triggered, this, &QWidget::close);
    connect(menuBar->aboutAction, &QAction::triggered, this, [this] {
        auto* about = new AboutDialog(this);
        about->setAttribute(Qt::WA_DeleteOnClose);
        about->open();
    });
    connect(
        menuBar->ecuResetAction, &QAction::triggered, this, &CalibratableParamsWindow::displayResetECUMsgbox);
    connect(menuBar->toolMenuAction, &QAction::triggered, this,
        [] { emit GlobalSignals().GUI.ShowLandingPage(); });
    for (QAction* a : { menuBar->resetAction, menuBar->openAction, menuBar->saveAction, menuBar->saveAsAction,
             menuBar->exitAction, menuBar->aboutAction, menuBar->ecuResetAction })
        connect(a, &QAction::triggered, this, [] { reportActivity(); });
    connect(m_scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [] { reportActivity(); });

    DIDSignalsClass& hub = DIDSignals();
    connect(&hub, &DIDSignalsClass::RemoveDIDLine, this, &CalibratableParamsWindow::_removeLine);
    connect(&hub, &DIDSignalsClass::StopSendingMsg, this, [this] {
        if (!bottomRow->readAllBox->isChecked())
            read_flag.store(false);
    });
    connect(&hub, &DIDSignalsClass::CloseDIDWindow, this, &QWidget::close);
    connect(&hub, &DIDSignalsClass::UncheckReadAll, this, &CalibratableParamsWindow::_StopReadAll);
    connect(&hub, &DIDSignalsClass::DisplayRemoveMsg, statusRow, &CustomStatusBar::setRemoveMessage);
    connect(&hub, &DIDSignalsClass::DisableECUReset, menuBar, &CustomMenuBar::disableECUResetAction);

    _connectAdapter();
    QStringList refused;
    m_masterList
        = parseDIDParameterData(masterList.isEmpty() ? didMasterListPath() : masterList, nullptr, &refused);
    if (!refused.isEmpty())
        statusRow->setRemoveMessage(
            QStringLiteral("Left out of the master list: ") + refused.join(QStringLiteral("; ")));

    const AdapterResult connection = m_client.connectionResult();
    if (connection.ok()) {
        m_loading = true;
        m_progressTimer->start();
        startInitialRead();
    } else {
        Log::info(QStringLiteral("Failed to connect adapter/controller, client ID: ")
            + QString::number(connection.code()) + QStringLiteral(", ") + m_client.resultText(connection)
            + QStringLiteral(". Loading data from HTML."));
        _addContents(m_masterList);
    }
}

CalibratableParamsWindow::~CalibratableParamsWindow()
{
    closeSequence();
}

std::vector<quint8> CalibratableParamsWindow::targetsNow() const
{
    return m_targets ? *m_targets : targetOrFallback(m_target);
}

DIDParameter* CalibratableParamsWindow::line(int did) const
{
    for (DIDParameter* l : m_lines)
        if (l->getId() == did)
            return l;
    return nullptr;
}

bool CalibratableParamsWindow::readAllPassPending() const
{
    // A timer the event loop holds: a start that failed leaves none.
    return m_outstanding > 0 || m_passTimer->remainingTime() >= 0;
}

bool CalibratableParamsWindow::idle() const
{
    if (!m_runner->idle())
        return false;
    for (const DIDParameter* l : m_lines)
        if (l->pending() > 0)
            return false;
    return !m_restoring;
}

void CalibratableParamsWindow::_connectAdapter()
{
    connect(&GlobalSignals(), &GlobalSignalsContainer::StatusBarUpdate, this,
        [this](const QString&) { statusRow->setAdapterName(m_client.getVendorName()); });
    connect(&GlobalSignals(), &GlobalSignalsContainer::StatusBarError, this, [this](const QVariant& v) {
        // A result code from the hub; anything that is no number shows
        // empty and counts as a failure.
        bool ok = false;
        const double code = v.toDouble(&ok);
        statusRow->setErrorCode(
            ok ? m_client.translateErrorCode(code) : QString(), ok && m_client.succeeded(code));
    });
    statusRow->setAdapterName(m_client.getVendorName());
    const AdapterResult connection = m_client.connectionResult();
    statusRow->setErrorCode(m_client.resultText(connection), connection.ok());
}

void CalibratableParamsWindow::centerWindow()
{
    QWidget* ref = QApplication::activeWindow();
    if (!ref) {
        const auto tops = QApplication::topLevelWidgets();
        ref = tops.isEmpty() ? nullptr : tops.first();
    }
    QScreen* screen = ref && ref->screen() ? ref->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        Log::error(QStringLiteral("no screen to centre the window on"));
        return;
    }
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void CalibratableParamsWindow::startInitialRead()
{
    const std::vector<quint8> targets = targetsNow();
    m_processor
        = std::make_shared<InitialMessageProcessor>(m_client, m_masterList, targets, m_timing.initial);
    auto processor = m_processor;
    connect(
        &DIDSignals(), &DIDSignalsClass::ForceStopLoading, this, [processor] { processor->force_to_stop(); });
    // The first job of the window's runner: the lines' exchanges come after it.
    m_runner->runner().post<InitialMessageProcessor::Result>(
        this, [processor] { return processor->processReceivedData(); },
        [this](const InitialMessageProcessor::Result& result) {
            if (is_closing.load())
                return;
            if (result.timedOut)
                emit DIDSignals().DisplayRemoveMsg(InitialMessageProcessor::TIMEOUT_TEXT);
            _addContents(result.table);
        },
        [processor] { processor->force_to_stop(); });
}

void CalibratableParamsWindow::_setProgressVal(int val)
{
    if (is_closing.load() || !loadingBar)
        return;
    loadingBar->setValue(val);
    loadingBar->setFormat(QString::number(val) + QStringLiteral("%  Loading..."));
}

void CalibratableParamsWindow::_removeLoadingWidgets()
{
    if (is_closing.load())
        return;
    if (loadingBar) {
        m_lineLayout->removeWidget(loadingBar);
        loadingBar->deleteLater();
        loadingBar = nullptr;
    }
    m_progressTimer->stop();
    m_loading = false;
    if (m_notice) {
        m_lineLayout->removeWidget(m_notice);
        m_notice->deleteLater();
        m_notice = nullptr;
    }
}

void CalibratableParamsWindow::_addContents(const DIDTable& content)
{
    _removeLoadingWidgets();
    emit DIDSignals().DisableECUReset(false);
    all_did_data = content;
    if (content.empty()) {
        _handleNoLines();
        return;
    }
    for (const DIDRecord& r : content) {
        ParameterLineData p;
        p.label = r.name;
        p.value = r.value;
        p.unit = r.unit;
        p.did_id = r.did;
        p.did_type = r.kind();
        p.did_size = p.did_type == DM19 ? DM19_SIZE : r.sizeBytes();
        p.factor = r.factor && *r.factor != 0 ? r.factor : std::nullopt;
        p.offset = r.offset;
        _addLine(p, r.read ? QString() : r.readStatus);
    }
}

void CalibratableParamsWindow::_addLine(const ParameterLineData& params, const QString& notRead)
{
    if (is_closing.load())
        return;
    DIDParameter* l = makeDIDParameter(params);
    if (!l)
        return;
    l->attach(m_runner);
    if (!notRead.isEmpty())
        l->setNotRead(notRead);
    if (auto* n = qobject_cast<DIDParameterNumber*>(l))
        connect(n->field(), QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            [] { emit DIDSignals().StopSendingMsg(); });
    else if (auto* b = qobject_cast<DIDParameterBoolean*>(l))
        connect(
            b->field()->toggle, &QCheckBox::stateChanged, this, [] { emit DIDSignals().StopSendingMsg(); });
    else if (auto* t = qobject_cast<DIDParameterDM19*>(l))
        connect(t->field(), &QLineEdit::textEdited, this, [] { emit DIDSignals().StopSendingMsg(); });
    connect(l, &DIDParameter::value_changed, this, [this] { was_changed = true; });
    m_lineLayout->insertWidget(m_lineLayout->count() - 1, l);
    m_lines.push_back(l);
}

void CalibratableParamsWindow::_removeLine(QWidget* w)
{
    const auto it = std::find(m_lines.begin(), m_lines.end(), w);
    if (it == m_lines.end())
        return;
    m_lines.erase(it);
    m_lineLayout->removeWidget(w);
    w->hide();
    w->deleteLater();
    if (m_lines.empty())
        _handleNoLines();
}

void CalibratableParamsWindow::_removeAllLines()
{
    while (!m_lines.empty())
        _removeLine(m_lines.back());
}

void CalibratableParamsWindow::_handleNoLines()
{
    if (is_closing.load())
        return;
    if (was_loaded1) {
        was_loaded1 = false;
        return;
    }
    if (!m_notice) {
        m_notice = new QLabel(NOT_SUPPORTED);
        m_notice->setTextFormat(Qt::PlainText);
        m_notice->setStyleSheet(QStringLiteral("color: red;"));
        m_lineLayout->insertWidget(0, m_notice);
    }
    bottomRow->readAllBox->setChecked(false);
}

// Read All.

void CalibratableParamsWindow::_checkboxClicked()
{
    if (bottomRow->readAllBox->isChecked()) {
        read_flag.store(true);
        bottomRow->restoreAllButton->setEnabled(false);
        if (!m_passTimer->isActive() && m_outstanding == 0)
            readAllPass();
    } else {
        // Nothing stays scheduled: a pass still running ends without a next.
        m_passTimer->stop();
        emit DIDSignals().StopSendingMsg();
        bottomRow->restoreAllButton->setEnabled(true);
    }
}

void CalibratableParamsWindow::_StopReadAll()
{
    bottomRow->readAllBox->setChecked(false);
}

void CalibratableParamsWindow::readAllPass()
{
    if (!read_flag.load() || is_closing.load())
        return;
    const std::vector<DIDParameter*> pass = m_lines;
    if (pass.empty()) {
        ++m_passes;
        scheduleNextPass();
        return;
    }
    m_outstanding = int(pass.size());
    for (DIDParameter* l : pass) {
        l->prepareReadMsg([this] {
            if (--m_outstanding > 0)
                return;
            ++m_passes;
            scheduleNextPass();
        });
    }
}

void CalibratableParamsWindow::scheduleNextPass()
{
    if (!read_flag.load() || is_closing.load())
        return;
    const double seconds = bottomRow->periodField->value() > 0 ? bottomRow->periodField->value() : 1.0;
    // Periods past a million seconds (about 11.6 days) wait that long: the
    // timer's milliseconds would overflow, and its remaining time near them.
    constexpr double kLongestMs = 1e9;
    const double ms = std::clamp(seconds * 1000.0, 1.0, kLongestMs);
    m_passTimer->start(int(ms));
}

// Restore All.

void CalibratableParamsWindow::_RestoreBtnClicked()
{
    question(QStringLiteral("Do you want to Restore All?"),
        QStringLiteral("Restore All will lose all current changes.\nAre you sure?"), [this](bool yes) {
            if (!yes)
                return;
            Log::info(QStringLiteral(
                "In Calibratable Parameters window, user comfirmed `Restore All` to restore all DID "
                "values."));
            _RestoreConnect();
        });
}

void CalibratableParamsWindow::_RestoreConnect()
{
    for (DIDParameter* l : m_lines)
        l->setErrorMsg(QString());
    m_runner->pause(UDS_WRITE_SLEEP);
    bottomRow->readAllBox->setEnabled(false);
    bottomRow->restoreAllButton->setEnabled(false);
    bottomRow->restoreAllButton->setText(QStringLiteral("Restoring..."));
    m_restoring = true;
    // Every line but the first.
    const std::vector<DIDParameter*> pass(
        m_lines.size() > 1 ? m_lines.begin() + 1 : m_lines.end(), m_lines.end());
    auto left = std::make_shared<int>(int(pass.size()));
    const auto finish = [this] {
        if (is_closing.load())
            return;
        bottomRow->readAllBox->setEnabled(true);
        bottomRow->restoreAllButton->setEnabled(true);
        bottomRow->restoreAllButton->setText(QStringLiteral("Restore All"));
        m_restoring = false;
    };
    if (pass.empty()) {
        finish();
        return;
    }
    for (DIDParameter* l : pass)
        l->prepareRestoreMsg([left, finish] {
            if (--*left == 0)
                finish();
        });
}

// Write All.

void CalibratableParamsWindow::comfirmWriteAfterOpenConfigFile(const QStringList& skipped)
{
    QString note;
    if (!skipped.isEmpty())
        note = QStringLiteral("Not opened (left out of the file's lines):\n")
            + skipped.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
    question(QStringLiteral("Use Config File's data?"),
        note
            + QStringLiteral("Would you like to change ALL parameters' value in controller using the config "
                             "file?\n\nThis will WRITE ALL parameters."),
        [this](bool yes) {
            if (yes)
                _WriteAll();
        });
}

void CalibratableParamsWindow::_WriteAll()
{
    const std::vector<DIDParameter*> pass = m_lines;
    for (DIDParameter* l : pass)
        l->prepareWriteMsg();
}

// Files.

void CalibratableParamsWindow::openFileAction()
{
    chooseFile(QStringLiteral("Open Message Configuration File"), getLastDirectory(), true,
        [this](const QString& path) {
            if (!path.isEmpty())
                openFile(path);
        });
}

void CalibratableParamsWindow::openFile(const QString& path)
{
    const IniReadResult r = IniDocument::readFile(path);
    if (r.status != IniReadResult::Status::Ok) {
        const QString why = r.status == IniReadResult::Status::Missing
            ? QStringLiteral("the file cannot be read")
            : r.error;
        Log::error(
            QStringLiteral("Calibratable Parameters.openFile(): ") + path + QStringLiteral(": ") + why);
        warn(QStringLiteral("Cannot open the file"), path + QStringLiteral("\n") + why);
        return;
    }
    if (r.document->isEmpty())
        return;
    const ParameterFile::Content c = ParameterFile::read(*r.document, m_masterList);
    if (!c.ok()) {
        // Nothing of a file that would write what the controller does not hold.
        Log::error(
            QStringLiteral("Calibratable Parameters.openFile(): ") + path + QStringLiteral(": ") + c.error);
        statusRow->setRemoveMessage(QStringLiteral("File not opened: ") + c.error);
        warn(QStringLiteral("Cannot open the file"), path + QStringLiteral("\n") + c.error);
        return;
    }
    was_loaded = true;
    was_loaded1 = true;
    bottomRow->readAllBox->setChecked(false);
    _removeAllLines();
    _removeLoadingWidgets();
    file_path = path;
    saveLastDirectory();
    for (const ParameterLineData& d : c.lines)
        _addLine(d);
    if (!c.skipped.isEmpty()) {
        for (const QString& why : c.skipped)
            Log::error(QStringLiteral("Calibratable Parameters.openFile(): ") + path
                + QStringLiteral(": skipped ") + why);
        statusRow->setRemoveMessage(QStringLiteral("Skipped: ") + c.skipped.join(QStringLiteral("; ")));
    }
    comfirmWriteAfterOpenConfigFile(c.skipped);
}

bool CalibratableParamsWindow::saveToFile()
{
    if (file_path.isEmpty())
        return false;
    std::vector<ParameterLineData> records;
    for (const DIDParameter* l : m_lines)
        records.push_back(l->toINIDict());
    QString why;
    if (!ParameterFile::toConfigParser(records).writeFile(file_path, &why)) {
        Log::error(QStringLiteral("Calibratable Parameters.saveToFile(): ") + why);
        warn(QStringLiteral("Cannot save the file"), file_path + QStringLiteral("\n") + why);
        return false;
    }
    was_saved = true;
    was_changed = false;
    return true;
}

void CalibratableParamsWindow::saveFileAction()
{
    if (file_path.isEmpty())
        saveAsAction();
    else
        saveToFile();
}

void CalibratableParamsWindow::saveAsAction()
{
    const QString folder = file_path.isEmpty() ? getLastDirectory() : QFileInfo(file_path).absolutePath();
    chooseFile(QStringLiteral("Save Message Configuration File"), folder, false, [this](const QString& path) {
        if (path.isEmpty())
            return; // none: the current file stays
        file_path = path;
        saveToFile();
    });
}

void CalibratableParamsWindow::resetFileAction()
{
    if ((was_loaded || was_saved) && was_changed) {
        promptUserSave([this] { _reset(); });
        return;
    }
    _reset();
}

void CalibratableParamsWindow::promptUserSave(std::function<void()> then)
{
    if (file_path.isEmpty()) {
        then();
        return;
    }
    question(QStringLiteral("Do you want to save?"),
        QStringLiteral("There are unsaved changes. Do you want to save them?"),
        [this, then = std::move(then)](bool yes) {
            if (yes)
                saveToFile();
            then();
        });
}

void CalibratableParamsWindow::_reset()
{
    bottomRow->readAllBox->setChecked(false);
    _removeAllLines();
    const DIDTable content = all_did_data;
    _addContents(content);
    was_changed = false;
    was_saved = false;
    was_loaded = false;
    file_path.clear();
}

QString CalibratableParamsWindow::getLastDirectory() const
{
    return uds_config().getLastFolder_generator();
}

void CalibratableParamsWindow::saveLastDirectory()
{
    uds_config().setLastFolder_generator(QFileInfo(file_path).absolutePath());
    QString why;
    if (!uds_config().writeToFile(&why))
        Log::error(QStringLiteral("Can't save last folder: ") + why);
}

// ECU reset.

void CalibratableParamsWindow::displayResetECUMsgbox()
{
    emit GlobalSignals().GUI.StopDIDAuthentication();
    // Its own window: it stays open when a successful reset closes this one.
    auto* dialog = new ResetECUDialog(m_client, m_targets ? *m_targets : targetList(m_target), 2);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    m_resetDialog = dialog;
    dialog->show();
}

// Closing.

void CalibratableParamsWindow::closeSequence()
{
    if (m_closed)
        return;
    m_closed = true;
    is_closing.store(true);
    read_flag.store(false);
    emit DIDSignals().ForceStopLoading();
    if (m_processor)
        m_processor->force_to_stop();
    // The initial read and the exchanges end; nothing of this window runs
    // once it goes.
    m_runner->stop();
    m_passTimer->stop();
    m_progressTimer->stop();
    {
        const QSignalBlocker block(bottomRow->readAllBox);
        bottomRow->readAllBox->setChecked(false);
    }
    while (!m_lines.empty()) {
        DIDParameter* l = m_lines.back();
        m_lines.pop_back();
        l->hide();
        l->deleteLater();
    }
    emit GlobalSignals().GUI.DisableDIDMenuAction(QStringLiteral("all"));
}

void CalibratableParamsWindow::closeEvent(QCloseEvent* event)
{
    closeSequence();
    emit GlobalSignals().GUI.CloseOneWindow(WINDOW_NAME);
    event->accept();
}

void CalibratableParamsWindow::mouseMoveEvent(QMouseEvent* event)
{
    reportActivity();
    QWidget::mouseMoveEvent(event);
}

void CalibratableParamsWindow::mousePressEvent(QMouseEvent* event)
{
    reportActivity();
    QWidget::mousePressEvent(event);
}
