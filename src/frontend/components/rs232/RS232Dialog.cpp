#include "rs232/RS232Dialog.h"

#include "AtomicFile.h"
#include "Log.h"
#include "OsPaths.h"
#include "SerialPort.h"
#include "core/GlobalSignals.h"
#include "rs232/FaultLogCsv.h"
#include "shell/DisplayText.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpacerItem>
#include <QVBoxLayout>

#ifndef _WIN32
#include <QSerialPortInfo>
#endif

#include <algorithm>

namespace {

const QString kInstruction = QStringLiteral("Select the port that the RS232 cable is connected to. ");
const QString kHint = QStringLiteral("It is usually the highest port!");

#ifndef _WIN32
// "ttyUSB10" after "ttyUSB9": the name without its trailing number, then the number.
bool naturalLess(const QString& a, const QString& b)
{
    static const QRegularExpression tail(QStringLiteral("^(.*?)(\\d+)$"));
    const QRegularExpressionMatch ma = tail.match(a);
    const QRegularExpressionMatch mb = tail.match(b);
    const QString pa = ma.hasMatch() ? ma.captured(1) : a;
    const QString pb = mb.hasMatch() ? mb.captured(1) : b;
    if (pa != pb)
        return pa < pb;
    const qlonglong na = ma.hasMatch() ? ma.captured(2).toLongLong() : -1;
    const qlonglong nb = mb.hasMatch() ? mb.captured(2).toLongLong() : -1;
    return na < nb;
}
#endif

} // namespace

RS232Dialog::RS232Dialog(QWidget* parent)
    : RS232Dialog(Options {}, parent)
{
}

RS232Dialog::RS232Dialog(const Options& options, QWidget* parent)
    : QDialog(parent)
    , options_(options)
    , download_(new FaultLogDownload(options.timing, this))
{
    if (!options_.candidatePorts)
        options_.candidatePorts = &RS232Dialog::candidatePorts;
    if (options_.outputFolder.isEmpty())
        options_.outputFolder = OsPaths::faultLogsFolder();
    if (!options_.now)
        options_.now = [] { return QDateTime::currentDateTime(); };
    connect(download_, &FaultLogDownload::finished, this, &RS232Dialog::onFinished);
    setupUi();
    retranslateUi();
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

RS232Dialog* RS232Dialog::openNew(QWidget* parent)
{
    auto* dialog = new RS232Dialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}

void RS232Dialog::followHub(QWidget* parent)
{
    QObject::connect(&GlobalSignals().GUI, &GUISignalsContainer::DownloadButtonPressed, parent,
        [parent] { openNew(parent); });
}

QStringList RS232Dialog::candidatePorts()
{
    QStringList names;
#ifdef _WIN32
    for (int n = 1; n <= 256; ++n)
        names << QStringLiteral("COM%1").arg(n);
#else
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos)
        names << info.portName();
    std::sort(names.begin(), names.end(), naturalLess);
    const QStringList extra
        = qEnvironmentVariable("TARVIK_SERIAL_PORTS").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString& path : extra)
        if (!names.contains(path))
            names << path;
#endif
    return names;
}

QStringList RS232Dialog::serial_ports()
{
    QStringList result;
    const QStringList candidates = options_.candidatePorts();
    for (const QString& name : candidates) {
        SerialPort port;
        port.setPortName(name);
        if (port.open(QIODevice::ReadWrite)) {
            port.close();
            result << name;
            continue;
        }
        switch (port.error()) {
        case SerialPort::DeviceNotFoundError:
        case SerialPort::PermissionError:
        case SerialPort::OpenError:
            break; // a port that does not open is skipped silently
        default:
            Log::error(QStringLiteral("In RS232Dialog.serial_ports(): %1: %2").arg(name, port.errorString()));
            break;
        }
    }
    return result;
}

void RS232Dialog::setupUi()
{
    setWindowTitle(QStringLiteral("Fault Log Download"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(this);
    QFont buttonFont = font();
    buttonFont.setPointSize(16);
    for (int i = 0; i < kPortButtons; ++i) {
        auto* button = new QPushButton(this);
        button->setFont(buttonFont);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->hide();
        connect(button, &QPushButton::clicked, this,
            [this, button] { serialDownload(button->property("port").toString()); });
        layout->addWidget(button);
        buttons_ << button;
    }
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    instruction_ = new QLabel(this);
    instruction_->setTextFormat(Qt::PlainText);
    instruction_->setAlignment(Qt::AlignCenter);
    layout->addWidget(instruction_);
    hint_ = new QLabel(this);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    QFont bold = hint_->font();
    bold.setBold(true);
    hint_->setFont(bold);
    layout->addWidget(hint_);
}

void RS232Dialog::retranslateUi()
{
    instruction_->setText(kInstruction);
    setHint(kHint);
    QStringList ports = serial_ports();
    if (ports.isEmpty()) {
        instruction_->setText(QStringLiteral("No ports found"));
        setHint(QStringLiteral("Please check connections and try again"));
    }
    if (ports.size() > kPortButtons)
        ports = ports.mid(ports.size() - kPortButtons);
    for (int i = 0; i < ports.size(); ++i) {
        buttons_[i]->setText(DisplayText::plain(ports[i]));
        buttons_[i]->setProperty("port", ports[i]);
        buttons_[i]->show();
    }
    adjustSize();
}

QString RS232Dialog::instructionText() const
{
    return instruction_->text();
}

QString RS232Dialog::hintText() const
{
    return hintText_;
}

bool RS232Dialog::isDownloading() const
{
    return download_->isRunning();
}

void RS232Dialog::setHint(const QString& text)
{
    hintText_ = text;
    // A long path may break after each of its separators (a zero-width
    // space there); the longest piece without a break sets the least
    // width, up to most of the screen, and the height then follows.
    QString shown = text;
    shown.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
    shown.replace(QLatin1Char('\\'), QStringLiteral("\\\u200B"));
    hint_->setText(shown);
    const QFontMetrics metrics(hint_->font());
    int widest = 0;
    static const QRegularExpression breaks(QStringLiteral("[ \u200B]"));
    for (const QString& piece : shown.split(breaks, Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(piece));
    const QScreen* onScreen = screen();
    const int most = onScreen ? onScreen->availableGeometry().width() * 8 / 10 : 1000;
    hint_->setMinimumWidth(std::min(widest, most));
    if (QLayout* l = layout())
        l->activate();
    adjustSize();
}

void RS232Dialog::setButtonsEnabled(bool enabled)
{
    for (QPushButton* b : qAsConst(buttons_))
        b->setEnabled(enabled);
}

void RS232Dialog::serialDownload(const QString& port)
{
    if (download_->isRunning())
        return;
    port_ = port;
    last_file.clear();
    setButtonsEnabled(false);
    setHint(QStringLiteral("Downloading the fault log from %1 ...").arg(DisplayText::plain(port)));
    download_->start(port);
}

void RS232Dialog::onFinished(const FaultLogResult& result)
{
    setButtonsEnabled(true);
    const QString port = DisplayText::plain(port_);
    switch (result.outcome) {
    case FaultLogOutcome::NoResponse:
        setHint(QStringLiteral("No response from ") + port + QStringLiteral(" try again."));
        emit downloadEnded(false);
        return;
    case FaultLogOutcome::PortError:
        setHint(QStringLiteral("%1 failed: %2. Try again.").arg(port, DisplayText::plain(result.reason)));
        emit downloadEnded(false);
        return;
    case FaultLogOutcome::Incomplete: {
        QString text = QStringLiteral("Fault log incomplete: %1.").arg(result.reason);
        if (!result.records.isEmpty()) {
            QString error;
            const QString path = writeToCSV(result.records, true, &error);
            if (path.isEmpty())
                text += QStringLiteral(" The %1 records read could not be written: %2")
                            .arg(result.records.size())
                            .arg(DisplayText::plain(error));
            else
                text += QStringLiteral(" The %1 records read were written to %2")
                            .arg(result.records.size())
                            .arg(DisplayText::plain(QDir::toNativeSeparators(path)));
        } else {
            text += QStringLiteral(" Nothing was written.");
        }
        setHint(text);
        Log::error(QStringLiteral("RS-232 download on %1: %2").arg(port_, text));
        emit downloadEnded(false);
        return;
    }
    case FaultLogOutcome::Complete: {
        QString error;
        const QString path = writeToCSV(result.records, false, &error);
        if (path.isEmpty()) {
            setHint(QStringLiteral("The fault log could not be written: %1").arg(DisplayText::plain(error)));
            Log::error(QStringLiteral("RS-232 download on %1: %2").arg(port_, error));
            emit downloadEnded(false);
            return;
        }
        emit downloadEnded(true);
        showCompletion(path);
        return;
    }
    }
}

QString RS232Dialog::writeToCSV(const QVector<QByteArray>& records, bool incomplete, QString* error)
{
    const QDir dir(options_.outputFolder);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error
            = QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(dir.absolutePath()));
        return {};
    }
    const QString stamp = options_.now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base
        = QStringLiteral("Fault_Log_") + stamp + (incomplete ? QStringLiteral("_incomplete") : QString());
    QString path = dir.absoluteFilePath(base + QStringLiteral(".csv"));
    // A file written earlier in the same second is never replaced.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir.absoluteFilePath(QStringLiteral("%1_%2.csv").arg(base).arg(n));

    QString why;
    if (!AtomicFile::write(path, FaultLogCsv::fileContents(records), &why)) {
        *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), why);
        return {};
    }
    last_file = path;
    return path;
}

void RS232Dialog::showCompletion(const QString& path)
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Fault log Dialog Window;"),
        QStringLiteral(" Fault log downloaded to ")
            + DisplayText::plain(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()))
            + QStringLiteral("\n\nFault log Download Complete"),
        QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, this, [this] { close(); });
    completion_box = box;
    box->open();
}
