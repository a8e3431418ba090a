#include "TarvikJ1939Generator.h"

#include "AdapterSelectionWindow.h"
#include "AdapterWindow.h"
#include "ChannelAdapterTab.h"
#include "IniFile.h"
#include "OsPaths.h"
#include "VectorConnectionWindow.h"
#include "adapters/AdapterFactory.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "kvaser/KvaserConnectionWindow.h"
#include "shell/FileDialogFolder.h"
#include "shell/ScreenFit.h"
#include "tools/GeneratorMessage.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

const DebugPrinting debug_print(true);

} // namespace

// ---------------------------------------------------------------------------

J1939GeneratorAboutDialog::J1939GeneratorAboutDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(TITLE);
    auto* layout = new QVBoxLayout(this);
    auto* body = new QLabel(text(), this);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    auto* warn = new QLabel(warning(), this);
    warn->setTextFormat(Qt::PlainText);
    warn->setWordWrap(true);
    QFont bold = warn->font();
    bold.setBold(true);
    warn->setFont(bold);
    layout->addWidget(body);
    layout->addWidget(warn);
    setMinimumWidth(480);
}

QString J1939GeneratorAboutDialog::text()
{
    return QStringLiteral("Welcome to the Tarvik J1939 Message Generator!\n\n"
                          "This is a quick and dirty tool to send J1939 messages via your RP1210 adapter. "
                          "Originally intended for internal use, we decided to make it available within the "
                          "diagnostic toolkit software so it can easily be used on any computer with the "
                          "diagnostic software installed.\n\n"
                          "While this isn't a complete replacement for a more sophisticated CAN software "
                          "package, we hope that this software makes diagnostics easier for you.\n");
}

QString J1939GeneratorAboutDialog::warning()
{
    return QStringLiteral(
        "WARNING: This software allows you to send ANY J1939 message of 8 bytes or less.\n\n"
        "THIS INCLUDES POTENTIALLY HAZARDOUS SIGNALS, ESPECIALLY IF THE SOFTWARE IS USED "
        "WHILE A VEHICLE OR ECU IS IN OPERATION.\n\n"
        "Use this software at your own risk!");
}

GeneratorMenuBar::GeneratorMenuBar(QWidget* parent)
    : QMenuBar(parent)
{
    QMenu* file = addMenu(QStringLiteral("&File"));
    auto action = [&](QMenu* menu, const QString& text, const QString& tip, QKeySequence::StandardKey key) {
        auto* a = new QAction(text, this);
        a->setStatusTip(tip);
        a->setShortcut(QKeySequence(key));
        if (menu)
            menu->addAction(a);
        else
            addAction(a);
        return a;
    };
    newAction = action(
        file, QStringLiteral("New"), QStringLiteral("Create a new, blank configuration"), QKeySequence::New);
    openAction = action(
        file, QStringLiteral("Open"), QStringLiteral("Open an existing configuration"), QKeySequence::Open);
    saveAction = action(
        file, QStringLiteral("Save"), QStringLiteral("Save the current configuration"), QKeySequence::Save);
    saveAsAction = action(file, QStringLiteral("Save as..."),
        QStringLiteral("Save the current configuration to a new file"), QKeySequence::SaveAs);
    exitAction = action(
        file, QStringLiteral("Exit"), QStringLiteral("Exit the message generator"), QKeySequence::Close);
    aboutAction = action(nullptr, QStringLiteral("About"), QStringLiteral("View program information"),
        QKeySequence::WhatsThis);
    toolMenuAction = new QAction(QStringLiteral("Tool Menu"), this);
    toolMenuAction->setStatusTip(QStringLiteral("Back to the tool menu"));
    addAction(toolMenuAction);
    connect(toolMenuAction, &QAction::triggered, this, [] { emit GlobalSignals().GUI.ShowLandingPage(); });
}

TopLabelBar::TopLabelBar(QWidget* parent)
    : QWidget(parent)
{
    const GeneratorMessage::Widths w = GeneratorMessage::widths(font());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(GeneratorMessage::SPACING);
    const std::pair<QString, int> columns[] = { { QString(), w.remove }, { QStringLiteral("Name"), w.name },
        { QStringLiteral("PGN"), w.pgn }, { QStringLiteral("PRI"), w.pri }, { QStringLiteral("SA"), w.sa },
        { QStringLiteral("DA"), w.da }, { QStringLiteral("Data"), w.data },
        { QStringLiteral("Size"), w.size }, { QStringLiteral("Trigger"), w.trigger },
        { GeneratorMessage::PERIOD_HEADER, w.period }, { QString(), w.send },
        { QStringLiteral("\u2713"), w.mark } };
    for (const auto& [caption, width] : columns) {
        auto* label = new QLabel(caption, this);
        label->setFixedWidth(width);
        if (caption == GeneratorMessage::PERIOD_HEADER)
            label->setToolTip(GeneratorMessage::PERIOD_TIP);
        layout->addWidget(label);
    }
    layout->addStretch(1);
}

MessageButtonBar::MessageButtonBar(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    addButton = new QPushButton(QStringLiteral("Add message"), this);
    addButton->setMinimumWidth(120);
    connectButton = new QPushButton(QStringLiteral("Connect an Adapter"), this);
    connectButton->setMinimumWidth(180);
    connectMark = new QLabel(this);
    connectMark->setMinimumWidth(20);
    layout->addWidget(addButton);
    layout->addStretch(1);
    layout->addWidget(connectButton);
    layout->addWidget(connectMark);
    layout->addSpacing(10);
}

GeneratorStatusBar::GeneratorStatusBar(CANClient& client, QWidget* parent)
    : QWidget(parent)
    , m_client(client)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    adapterLabel = new QLabel(WELCOME, this);
    adapterLabel->setTextFormat(Qt::PlainText);
    errorLabel = new QLabel(this);
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(adapterLabel, 1);
    layout->addWidget(errorLabel);
}

void GeneratorStatusBar::setAdapterName(const QString& name)
{
    adapterLabel->setText(QStringLiteral("Adapter: ") + name);
}

void GeneratorStatusBar::setErrorCode(double code)
{
    errorLabel->setText(m_client.translateErrorCode(code));
}

void GeneratorStatusBar::setRefusal(const QString& reason)
{
    errorLabel->setText(reason);
}

// ---------------------------------------------------------------------------

TarvikJ1939Generator::TarvikJ1939Generator(CANClient* client, UDSConfigSettings* settings)
    : QWidget(nullptr)
    , m_client(client ? *client : GeneratorClient())
    , m_settings(settings ? *settings : uds_config())
{
    Log::info(QStringLiteral("---------------- J1939 Generator ----------------"));

    // The adapter type, from the settings file as it is now.
    m_settings.readFromFile();
    m_client.change_client_variable(AdapterFactory::generatorAdapterType(m_settings));
    m_client.generator_tx.store(true);

    setWindowTitle(WINDOW_TITLE);
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));

    auto* layout = new QVBoxLayout(this);
    menuBar = new GeneratorMenuBar(this);
    layout->setMenuBar(menuBar);
    topLabels = new TopLabelBar(this);
    layout->addWidget(topLabels);
    m_lineLayout = new QVBoxLayout;
    m_lineLayout->setSpacing(4);
    layout->addLayout(m_lineLayout);
    layout->addStretch(1);
    buttons = new MessageButtonBar(this);
    layout->addWidget(buttons);
    statusBar = new GeneratorStatusBar(m_client, this);
    layout->addWidget(statusBar);

    DeviceSelect = new AdapterWindow(m_client, AdapterWindow::GENERATOR, nullptr, &m_settings);

    connect(buttons->addButton, &QPushButton::clicked, this, [this] { addLine(); });
    connect(buttons->connectButton, &QPushButton::clicked, DeviceSelect, [this] { DeviceSelect->show(); });
    // After each tab's own OK handling, which applies and saves its choice.
    connect(DeviceSelect->rp1210Win->buttonBox, &QDialogButtonBox::accepted, this,
        &TarvikJ1939Generator::StartConnect);
    if (KvaserConnectionWindow* kvaser = DeviceSelect->kvaserConnectionWindow(); kvaser && kvaser->buttonBox)
        connect(kvaser->buttonBox, &QDialogButtonBox::accepted, this, &TarvikJ1939Generator::StartConnect);
    if (DeviceSelect->vectorWin && DeviceSelect->vectorWin->buttonBox)
        connect(DeviceSelect->vectorWin->buttonBox, &QDialogButtonBox::accepted, this,
            &TarvikJ1939Generator::StartConnect);

    connect(menuBar->newAction, &QAction::triggered, this, &TarvikJ1939Generator::newFileAction);
    connect(menuBar->openAction, &QAction::triggered, this, &TarvikJ1939Generator::openFileAction);
    connect(menuBar->saveAction, &QAction::triggered, this, &TarvikJ1939Generator::saveFileAction);
    connect(menuBar->saveAsAction, &QAction::triggered, this, &TarvikJ1939Generator::saveAsAction);
    connect(menuBar->exitAction, &QAction::triggered, this, &QWidget::close);
    connect(menuBar->aboutAction, &QAction::triggered, this, &TarvikJ1939Generator::displayAboutDialog);
    m_connection = new ConnectionHandler(m_client, AdapterUse::Generator, &m_settings, this);
    connect(m_connection, &ConnectionHandler::attemptStarted, statusBar,
        [this] { statusBar->setAdapterName(QStringLiteral("Attempting Connection...")); });
    connect(m_connection, &ConnectionHandler::attemptEnded, this, &TarvikJ1939Generator::showConnectResult,
        Qt::QueuedConnection);
    connect(
        &GlobalSignals(), &GlobalSignalsContainer::KillThreads, this, &TarvikJ1939Generator::stopConnectLoop);

    adjustSize();
    setMaximumWidth(width());
    ScreenFit::install(this);
    show();
    addLine();

    if (checkIfAutoConnect())
        m_connection->startConnect();
}

TarvikJ1939Generator::~TarvikJ1939Generator()
{
    stopConnectLoop();
    delete DeviceSelect;
}

bool TarvikJ1939Generator::checkIfAutoConnect() const
{
    return AdapterFactory::generatorAutoConnect(m_settings);
}

bool TarvikJ1939Generator::isConnectLoopRunning() const
{
    return m_connection->isRunning();
}

QString TarvikJ1939Generator::lastFolder() const
{
    m_settings.readFromFile();
    QString folder = m_settings.getLastFolder_generator();
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = OsPaths::driveRoot();
    return folder;
}

GeneratorMessage* TarvikJ1939Generator::addLine()
{
    return addLineFrom(nullptr);
}

GeneratorMessage* TarvikJ1939Generator::addLineFrom(const QVector<std::pair<QString, QString>>* section)
{
    auto* line = new GeneratorMessage(&m_client, this);
    if (section)
        line->setParams(*section);
    m_lineLayout->addWidget(line);
    m_lines.push_back(line);
    connect(line, &GeneratorMessage::remove_pressed, this, &TarvikJ1939Generator::removeLine);
    connect(line, &GeneratorMessage::msg_err_code, statusBar, &GeneratorStatusBar::setErrorCode);
    connect(line, &GeneratorMessage::msg_refused, statusBar, &GeneratorStatusBar::setRefusal);
    connect(line, &GeneratorMessage::value_changed, this, &TarvikJ1939Generator::valueChanged);
    return line;
}

void TarvikJ1939Generator::removeLine(GeneratorMessage* line)
{
    const auto it = std::find(m_lines.begin(), m_lines.end(), line);
    if (it == m_lines.end()) {
        debug_print.error(
            QStringLiteral("At TarvikJ1939Generator.removeLine(): the line is not in the window"));
        return;
    }
    m_lines.erase(it);
    line->turnOff();
    m_lineLayout->removeWidget(line);
    line->hide();
    line->deleteLater();
}

void TarvikJ1939Generator::removeAllLines()
{
    while (!m_lines.empty())
        removeLine(m_lines.back());
}

void TarvikJ1939Generator::valueChanged()
{
    m_wasChanged = true;
}

void TarvikJ1939Generator::StartConnect()
{
    m_client.disconnect();
    if (checkIfAutoConnect())
        m_connection->startConnect();
    else
        m_connection->connectOnce();
}

void TarvikJ1939Generator::showConnectResult(double code, bool success, const QString& vendor)
{
    buttons->connectMark->setText(success ? GeneratorMessage::CHECK_MARK : GeneratorMessage::X_MARK);
    if (success)
        statusBar->setAdapterName(vendor);
    statusBar->setErrorCode(code);
}

void TarvikJ1939Generator::stopConnectLoop()
{
    m_connection->shutdown();
}

IniDocument TarvikJ1939Generator::toConfigParser() const
{
    IniDocument doc;
    int index = 0;
    for (const GeneratorMessage* line : m_lines) {
        const QString section = QString::number(index++);
        doc.addSection(section);
        for (const auto& [key, value] : line->toINIDict())
            doc.setValue(section, key.toLower(), value);
    }
    return doc;
}

bool TarvikJ1939Generator::saveToFile(QString* error)
{
    if (m_filePath.isEmpty())
        return false;
    QString why;
    if (!toConfigParser().writeFile(m_filePath, &why)) {
        debug_print.error(QStringLiteral("TarvikJ1939Generator.saveToFile(): ") + why);
        if (error)
            *error = why;
        return false;
    }
    m_wasSaved = true;
    m_wasChanged = false;
    return true;
}

bool TarvikJ1939Generator::saveAs(const QString& path, QString* error)
{
    m_filePath = path;
    return saveToFile(error);
}

bool TarvikJ1939Generator::openFile(const QString& path, QString* error)
{
    const IniReadResult read = IniDocument::readFile(path);
    if (read.status != IniReadResult::Status::Ok) {
        const QString why = read.status == IniReadResult::Status::Missing
            ? QStringLiteral("the file cannot be read")
            : read.error;
        debug_print.error(
            QStringLiteral("TarvikJ1939Generator.openFile(): ") + path + QStringLiteral(": ") + why);
        if (error)
            *error = why;
        return false;
    }
    const IniDocument& doc = *read.document;
    if (doc.isEmpty()) {
        if (error)
            *error = QStringLiteral("the file holds no message");
        return false;
    }
    removeAllLines();
    m_wasLoaded = true;
    m_filePath = path;
    m_settings.setLastFolder_generator(QFileInfo(path).absolutePath());
    QString why;
    if (!m_settings.writeToFile(&why))
        debug_print.error(QStringLiteral("Can't save last folder: ") + why);
    for (const QString& name : doc.sectionNames()) {
        if (!doc.hasKey(name, QStringLiteral("pgn")))
            continue;
        QVector<std::pair<QString, QString>> section;
        for (const QString& key : doc.keys(name))
            section.append({ key, doc.value(name, key).value_or(QString()) });
        addLineFrom(&section);
    }
    return true;
}

void TarvikJ1939Generator::clearFile()
{
    removeAllLines();
    addLine();
    m_wasLoaded = m_wasSaved = m_wasChanged = false;
    m_filePath.clear();
}

void TarvikJ1939Generator::newFileAction()
{
    if ((m_wasLoaded || m_wasSaved) && m_wasChanged && !m_filePath.isEmpty()) {
        auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Do you want to save?"),
            QStringLiteral("There are unsaved changes. Do you want to save them?"),
            QMessageBox::Yes | QMessageBox::No, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, [this, box](int) {
            if (box->clickedButton() == box->button(QMessageBox::Yes)) {
                QString why;
                if (!saveToFile(&why))
                    showFileError(QStringLiteral("Save failed"),
                        QStringLiteral("The file ") + m_filePath + QStringLiteral(" could not be saved: ")
                            + why);
            }
            clearFile();
        });
        box->open();
        return;
    }
    clearFile();
}

void TarvikJ1939Generator::openFileAction()
{
    auto* dialog = new QFileDialog(this, QStringLiteral("Open Message Configuration File"),
        FileDialogFolder::forDialog(lastFolder()), FILE_FILTER);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        QString why;
        if (!path.isEmpty() && !openFile(path, &why))
            showFileError(QStringLiteral("Open failed"),
                QStringLiteral("The file ") + path + QStringLiteral(" cannot be opened: ") + why);
    });
    dialog->open();
}

void TarvikJ1939Generator::saveFileAction()
{
    if (m_filePath.isEmpty()) {
        saveAsAction();
        return;
    }
    QString why;
    if (!saveToFile(&why))
        showFileError(QStringLiteral("Save failed"),
            QStringLiteral("The file ") + m_filePath + QStringLiteral(" could not be saved: ") + why);
}

void TarvikJ1939Generator::saveAsAction()
{
    const QString start = m_filePath.isEmpty() ? lastFolder() : QFileInfo(m_filePath).absolutePath();
    auto* dialog = new QFileDialog(this, QStringLiteral("Save Message Configuration File"),
        FileDialogFolder::forDialog(start), FILE_FILTER);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("ini"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty())
            return;
        QString why;
        if (!saveAs(path, &why)) {
            debug_print.error(QStringLiteral("Generator: Failed to Save As: ") + why);
            showFileError(QStringLiteral("Save failed"),
                QStringLiteral("The file ") + path + QStringLiteral(" could not be saved: ") + why);
        }
    });
    dialog->open();
}

void TarvikJ1939Generator::showFileError(const QString& title, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TarvikJ1939Generator::displayAboutDialog()
{
    auto* dialog = new J1939GeneratorAboutDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void TarvikJ1939Generator::closeEvent(QCloseEvent* event)
{
    stopConnectLoop();
    // Sends of the generator's client are refused from now on.
    m_client.generator_tx.store(false);
    removeAllLines();
    DeviceSelect->hide();
    event->accept();
    emit GlobalSignals().GUI.CloseOneWindow(WINDOW_NAME);
    // A new window is built the next time the generator is opened.
    deleteLater();
}
