#include "TarvikControllerFlashing.h"

#include "AtomicFile.h"
#include "Log.h"
#include "TarvikUserAuthentication.h"
#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"
#include "shell/DisplayText.h"
#include "shell/ScreenFit.h"
#include "uds/FlashingSequence.h"
#include "uds/UdsLink.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QSvgRenderer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <map>
#include <sstream>

namespace {

const QString GREEN = QStringLiteral("#80C342");
const QString BLACK = QStringLiteral("#000000");
const QString STAGE_TEXTS[3]
    = { QStringLiteral("File Upload"), QStringLiteral("Flashing"), QStringLiteral("ECU Reset") };

bool containsError(const QString& text)
{
    return text.contains(QLatin1String("error"), Qt::CaseInsensitive);
}

TarvikControllerFlashing::FileDialog& openDialog()
{
    static TarvikControllerFlashing::FileDialog d;
    return d;
}
TarvikControllerFlashing::FileDialog& saveDialog()
{
    static TarvikControllerFlashing::FileDialog d;
    return d;
}

QString iconPath(int stage, ControllerFlashingWidget::State state)
{
    using S = ControllerFlashingWidget::State;
    switch (stage) {
    case 1:
        return state == S::Plain     ? CF_FILE_UPLOAD_ICON()
            : state == S::InProgress ? CF_FILE_UPLOAD_IN_PROG_ICON()
            : state == S::Passed     ? CF_FILE_UPLOAD_PASS_ICON()
                                     : CF_FILE_UPLOAD_FAIL_ICON();
    case 2:
        return state == S::Plain     ? CF_FLASHING_ICON()
            : state == S::InProgress ? CF_FLASHING_IN_PROG_ICON()
            : state == S::Passed     ? CF_FLASHING_PASS_ICON()
                                     : CF_FLASHING_FAIL_ICON();
    default:
        return state == S::Plain     ? CF_ECU_RESET_ICON()
            : state == S::InProgress ? CF_ECU_RESET_IN_PROG_ICON()
            : state == S::Passed     ? CF_ECU_RESET_PASS_ICON()
                                     : CF_ECU_RESET_FAIL_ICON();
    }
}

// The log boxes by id, GUI thread only: log lines from any thread reach the
// box through a queued call that finds it here, if it still exists.
std::map<int, LoggerWidget*>& logBoxes()
{
    static std::map<int, LoggerWidget*> boxes;
    return boxes;
}

} // namespace

// --- StepperSvg --------------------------------------------------------------

StepperSvg::StepperSvg(QWidget* parent)
    : QSvgWidget(parent)
{
    setMinimumHeight(100);
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
    if (read())
        show();
}

bool StepperSvg::read()
{
    const pugi::xml_parse_result r = m_doc.load_file(STEPPER_ICON().toLocal8Bit().constData(),
        pugi::parse_default & ~pugi::parse_doctype & ~pugi::parse_pi, pugi::encoding_utf8);
    m_loaded = bool(r);
    if (!m_loaded) {
        emit failed(QStringLiteral("While loading BTMS SVG: ") + QString::fromUtf8(r.description()));
        return false;
    }
    const pugi::xml_node svg = m_doc.child("svg");
    const QStringList box
        = QString::fromUtf8(svg.attribute("viewBox").value()).split(' ', Qt::SkipEmptyParts);
    if (box.size() == 4 && box[2].toDouble() > 0 && box[3].toDouble() > 0)
        m_aspect = QSize(int(box[2].toDouble() * 100), int(box[3].toDouble() * 100));
    return true;
}

void StepperSvg::show()
{
    std::ostringstream out;
    m_doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    const std::string text = out.str();
    if (!renderer()->load(QByteArray(text.data(), int(text.size()))))
        emit failed(QStringLiteral("While loading BTMS SVG: the changed drawing does not render"));
    update();
}

void StepperSvg::setOnId(const QString& id, const char* name, const char* value)
{
    const std::string wanted = id.toStdString();
    const pugi::xpath_node_set nodes
        = m_doc.select_nodes(pugi::xpath_query(("//*[@id='" + wanted + "']").c_str()));
    for (const pugi::xpath_node& n : nodes) {
        pugi::xml_node node = n.node();
        pugi::xml_attribute a = node.attribute(name);
        if (!a)
            a = node.append_attribute(name);
        a.set_value(value);
    }
}

QString StepperSvg::attribute(const QString& id, const char* name) const
{
    const pugi::xpath_node n
        = m_doc.select_node(pugi::xpath_query(("//*[@id='" + id.toStdString() + "']").c_str()));
    return n ? QString::fromUtf8(n.node().attribute(name).value()) : QString();
}

void StepperSvg::activate()
{
    if (!m_loaded)
        return;
    for (const char* id : STEP_IDS) {
        setOnId(QString::fromLatin1(id), "stroke", "#000000");
        setOnId(QString::fromLatin1(id) + QStringLiteral("Text"), "fill", "#000000");
    }
    for (const pugi::xpath_node& n : m_doc.select_nodes("//*[@inkscape:label='#line']")) {
        for (pugi::xml_node child : n.node().children()) {
            if (child.type() != pugi::node_element)
                continue;
            pugi::xml_attribute a = child.attribute("color");
            if (!a)
                a = child.append_attribute("color");
            a.set_value("#000000");
        }
    }
    show();
}

void StepperSvg::restart()
{
    if (read())
        activate();
}

void StepperSvg::inProgress(const QString& id)
{
    setOnId(id, "stroke-width", "1");
    setOnId(id + QStringLiteral("Text"), "font-weight", "bold");
}

void StepperSvg::updateStatusResult(const QString& id)
{
    setOnId(id, "stroke-width", "0.5");
    setOnId(id + QStringLiteral("Text"), "font-weight", "normal");
    setOnId(id, "fill", "#80C342");
}

void StepperSvg::updateCurrentStage(int stage)
{
    if (!m_loaded || stage < 1 || stage > 6)
        return;
    if (stage <= 5)
        inProgress(QString::fromLatin1(STEP_IDS[stage - 1]));
    if (stage >= 2)
        updateStatusResult(QString::fromLatin1(STEP_IDS[stage - 2]));
    show();
}

QSize StepperSvg::sizeHint() const
{
    return QSize(500, heightForWidth(500));
}

int StepperSvg::heightForWidth(int width) const
{
    return std::max(100, width * m_aspect.height() / std::max(1, m_aspect.width()));
}

// --- LoggerWidget ------------------------------------------------------------

LoggerWidget::LoggerWidget(QWidget* parent)
    : QWidget(parent)
{
    static int nextId = 1;
    m_id = nextId++;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* group = new QGroupBox(QStringLiteral("Status Log"), this);
    auto* inner = new QVBoxLayout(group);
    m_box = new QTextEdit(group);
    m_box->setReadOnly(true);
    QFont logFont = m_box->font();
    logFont.setPixelSize(12);
    m_box->setFont(logFont);
    m_box->setMinimumHeight(140);
    m_export = new QPushButton(QStringLiteral("Export logs"), group);
    m_export->setFixedHeight(30);
    inner->addWidget(m_box);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_export);
    inner->addLayout(row);
    outer->addWidget(group);
    connect(m_export, &QPushButton::clicked, this, &LoggerWidget::exportThread);

    logBoxes()[m_id] = this;
    const int id = m_id;
    m_listener = Log::addListener([id](Log::Level, const QString& time, const QString& message) {
        QMetaObject::invokeMethod(
            qApp,
            [id, time, message] {
                auto it = logBoxes().find(id);
                if (it != logBoxes().end())
                    it->second->append(time, message);
            },
            Qt::QueuedConnection);
    });
}

LoggerWidget::~LoggerWidget()
{
    Log::removeListener(m_listener);
    logBoxes().erase(m_id);
}

QString LoggerWidget::colourOf(const QString& line)
{
    const QString l = line.toLower();
    if (l.contains(QLatin1String("error")) || l.contains(QLatin1String("exception"))
        || l.contains(QLatin1String("fail")))
        return QStringLiteral("red");
    if (l.contains(QLatin1String("success")))
        return QStringLiteral("green");
    if (l.contains(QLatin1String("warning")))
        return QStringLiteral("blue");
    return QStringLiteral("black");
}

void LoggerWidget::append(const QString& time, const QString& message)
{
    // Log lines carry texts from files and the bus: escaped, never markup.
    auto html = [](const QString& line) {
        return QStringLiteral("<span style=\"color:") + colourOf(line) + QStringLiteral(";\">")
            + DisplayText::plain(line).toHtmlEscaped() + QStringLiteral("</span>");
    };
    // A message that one of the last few lines holds already (a full
    // transmit queue warned of at every retry, with the adapter's own line
    // beside it) is folded into that line: its count and latest time, so
    // the lines around it stay in view.
    for (Recent& r : m_recent) {
        if (r.message != message)
            continue;
        ++r.count;
        QTextCursor c(m_box->document()->findBlockByNumber(r.block));
        c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        c.removeSelectedText();
        c.insertHtml(html(time + QLatin1Char(' ') + message + QStringLiteral(" (") + QString::number(r.count)
            + QStringLiteral(" times)")));
        return;
    }
    m_box->append(html(time + QLatin1Char(' ') + message));
    m_recent.push_back({ message, m_box->document()->blockCount() - 1, 1 });
    if (m_recent.size() > kFoldWindow)
        m_recent.pop_front();
}

void LoggerWidget::exportThread()
{
    const QString last = uds_config().getLastFlashingFile();
    const int slash = last.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash >= 0 ? last.left(slash) : QString();
    // The dialog is the box's child: it goes with the box, unanswered.
    TarvikControllerFlashing::saveFileDialog(this, QStringLiteral("Save File"), dir,
        QStringLiteral("Text Files (*.txt)"), [this](const QString& path) {
            if (path.isEmpty())
                return;
            QString error;
            if (!exportToPlainText(path, &error)) {
                emit AllSignal().UpdateResultLabel(QStringLiteral("Error when exporting logs: ") + error);
                return;
            }
            Log::info(QStringLiteral("Successfully exported logs to file ") + path);
        });
}

bool LoggerWidget::exportToPlainText(const QString& path, QString* error)
{
    return AtomicFile::write(path, m_box->toPlainText().toLocal8Bit(), error);
}

// --- StatusBarLayout ---------------------------------------------------------

StatusBarLayout::StatusBarLayout(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 6, 0);
    row->addStretch();
    m_rate = new QLabel(QStringLiteral("0"), this);
    row->addWidget(m_rate);
    row->addWidget(new QLabel(QStringLiteral("msg/sec"), this));
}

void StatusBarLayout::updateMsgRate(int rate)
{
    m_rate->setText(QString::number(rate));
}

// --- ControllerFlashingWidget ------------------------------------------------

ControllerFlashingWidget::ControllerFlashingWidget(CANClient& client, QWidget* parent)
    : QWidget(parent)
    , m_client(client)
{
    FlashingSignalsClass& hub = AllSignal();
    hub.SelectedAddr = 0;

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 20, 20, 20);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(14);

    auto titled = [this](const QString& title) {
        auto* box = new QGroupBox(title, this);
        box->setStyleSheet(QStringLiteral("QGroupBox { font-weight: bold; font-size: 15px; }"));
        return box;
    };
    auto plainFont = [](QWidget* w) {
        QFont f = w->font();
        f.setBold(false);
        f.setPixelSize(13);
        w->setFont(f);
    };

    // File Upload.
    QGroupBox* fileBox = titled(QStringLiteral("File Upload"));
    auto* fileLayout = new QVBoxLayout(fileBox);
    fileLayout->setContentsMargins(20, 20, 20, 20);
    auto* nodeRow = new QHBoxLayout;
    auto* nodeCaption = new QLabel(QStringLiteral("Connected node ID(s):\t\t"), fileBox);
    nodeRow->addWidget(nodeCaption);
    m_nodeLabel = new QLabel(fileBox);
    m_nodeLabel->setTextFormat(Qt::PlainText);
    nodeRow->addWidget(m_nodeLabel);
    m_nodeChoice = new QComboBox(fileBox);
    m_nodeChoice->setFixedSize(120, 30);
    m_nodeChoice->hide();
    nodeRow->addWidget(m_nodeChoice);
    nodeRow->addStretch();
    fileLayout->addLayout(nodeRow);

    auto* chooseRow = new QHBoxLayout;
    chooseRow->addWidget(new QLabel(QStringLiteral("Please select a .hex file:\t\t"), fileBox));
    m_previous = new QPushButton(QStringLiteral("Use previous file"), fileBox);
    m_previous->setStyleSheet(QStringLiteral("padding-left: 10px; padding-right: 10px;"));

    m_select = new QPushButton(QStringLiteral("Select..."), fileBox);
    m_select->setFixedSize(120, 30);
    chooseRow->addWidget(m_previous);
    chooseRow->addWidget(m_select);
    chooseRow->addStretch();
    fileLayout->addLayout(chooseRow);

    auto* infoRow = new QHBoxLayout;
    m_fileName = new QLabel(fileBox);
    m_crc = new QLabel(fileBox);
    m_modified = new QLabel(fileBox);
    for (QLabel* l : { m_fileName, m_crc, m_modified }) {
        l->setTextFormat(Qt::PlainText);
        infoRow->addWidget(l);
    }
    infoRow->addStretch();
    fileLayout->addLayout(infoRow);
    m_start = new QPushButton(QStringLiteral("Start Flashing"), fileBox);
    m_start->setFixedHeight(30);
    m_start->setStyleSheet(QStringLiteral("font-size: 12px;"));
    m_start->setEnabled(false);
    fileLayout->addWidget(m_start);

    // Flashing.
    QGroupBox* flashBox = titled(QStringLiteral("Flashing"));
    auto* flashLayout = new QVBoxLayout(flashBox);
    flashLayout->setContentsMargins(20, 20, 20, 20);
    flashLayout->setSpacing(10);
    auto* counterRow = new QHBoxLayout;
    counterRow->addWidget(
        new QLabel(QStringLiteral("Data blocks transfer progress (current / total): "), flashBox));
    m_blockCounter = new QLabel(flashBox);
    m_blockCounter->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 13px;"));
    counterRow->addWidget(m_blockCounter);
    counterRow->addStretch();
    flashLayout->addLayout(counterRow);
    m_stepper = new StepperSvg(flashBox);
    connect(m_stepper, &StepperSvg::failed, this,
        [](const QString& t) { emit AllSignal().UpdateResultLabel(t); });
    if (!m_stepper->loaded())
        emit hub.UpdateResultLabel(QStringLiteral("While loading BTMS SVG: cannot read ") + STEPPER_ICON());
    flashLayout->addWidget(m_stepper);
    m_progress = new QProgressBar(flashBox);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setAlignment(Qt::AlignCenter);
    m_progress->setFixedHeight(25);
    m_progress->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid grey; border-radius: 5px; background-color: "
                       "#E6E6E6; font-size: 12px; }"
                       "QProgressBar::chunk { background-color: #80C342; border-radius: 5px; }"));
    QSizePolicy keep = m_progress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_progress->setSizePolicy(keep);
    m_progress->hide();
    flashLayout->addWidget(m_progress);

    // ECU Reset.
    QGroupBox* resetBox = titled(QStringLiteral("ECU Reset"));
    auto* resetLayout = new QVBoxLayout(resetBox);
    resetLayout->setContentsMargins(20, 20, 20, 20);
    m_resetLabel = new QLabel(QStringLiteral("Waiting for previous steps..."), resetBox);
    m_resetLabel->setTextFormat(Qt::PlainText);
    m_resetLabel->setWordWrap(true);
    resetLayout->addWidget(m_resetLabel);
    resetLayout->addSpacing(30);
    m_close = new QPushButton(QStringLiteral("Close"), resetBox);
    m_close->setFixedHeight(30);
    m_close->setToolTip(QStringLiteral("Close the window"));
    m_close->setStyleSheet(QStringLiteral(
        "QPushButton { font-size: 12px; } QPushButton:hover { background-color: red; color: white; }"));
    m_close->hide();
    resetLayout->addWidget(m_close);

    for (QGroupBox* box : { fileBox, flashBox, resetBox }) {
        for (QWidget* w : box->findChildren<QWidget*>()) {
            if (w != m_blockCounter && w != m_start && w != m_close && !qobject_cast<QProgressBar*>(w))
                plainFont(w);
        }
    }
    // At least 120 wide, and as wide as their texts need.
    for (QPushButton* b : { m_previous, m_select })
        b->setFixedSize(std::max(120, b->fontMetrics().horizontalAdvance(b->text()) + 28), 30);

    grid->addWidget(stageColumn(1, QStringLiteral("Upload File")), 0, 0);
    grid->addWidget(fileBox, 0, 1);
    grid->addWidget(stageColumn(2, QStringLiteral("Flashing")), 1, 0);
    grid->addWidget(flashBox, 1, 1);
    grid->addWidget(stageColumn(3, QStringLiteral("ECU Reset")), 2, 0);
    grid->addWidget(resetBox, 2, 1);
    grid->setColumnStretch(1, 1);

    connect(m_previous, &QPushButton::clicked, this, &ControllerFlashingWidget::openLastFile);
    connect(m_select, &QPushButton::clicked, this, &ControllerFlashingWidget::openFileNameDialog);
    connect(m_start, &QPushButton::clicked, this, &ControllerFlashingWidget::clickedSubmitBtn);
    connect(m_close, &QPushButton::clicked, this, [] { emit AllSignal().CloseCtrlFlashWin(); });
    connect(
        m_nodeChoice, &QComboBox::textActivated, this, &ControllerFlashingWidget::selectControllerAddress);

    connect(
        &hub, &FlashingSignalsClass::UpdateResultLabel, this, &ControllerFlashingWidget::_updateResultLabel);
    connect(&hub, &FlashingSignalsClass::UpdateProgressBar, m_progress, &QProgressBar::setValue);
    connect(&hub, &FlashingSignalsClass::UpdateStepperStatus, m_stepper, &StepperSvg::updateCurrentStage);
    connect(&hub, &FlashingSignalsClass::HideCloseButton, m_close,
        [this](bool hide) { m_close->setVisible(!hide); });
    connect(&hub, &FlashingSignalsClass::SaveFilePath, this, &ControllerFlashingWidget::_saveFilePath);
    // The rate counts the frames handed over in each second from the
    // sequence's counter (no event per frame reaches the GUI thread).
    connect(&hub, &FlashingSignalsClass::StartMsgRateThread, this, [this] {
        m_rateBase = AllSignal().framesHandedOver.load();
        m_rateTimer.start();
    });
    connect(&hub, &FlashingSignalsClass::StopMsgRateThread, this, [this] { m_rateTimer.stop(); });
    m_rateTimer.setInterval(1000);
    connect(&m_rateTimer, &QTimer::timeout, this, [this] {
        const quint64 now = AllSignal().framesHandedOver.load();
        emit AllSignal().UpdateMessageRateLabel(int(now - m_rateBase));
        m_rateBase = now;
    });

    emit hub.StartMsgRateThread();
    showController();
    checkSavedFile();
}

ControllerFlashingWidget::~ControllerFlashingWidget()
{
    shutDown();
}

QWidget* ControllerFlashingWidget::stageColumn(int stage, const QString& caption)
{
    auto* w = new QWidget(this);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(w);
    icon->setFixedSize(STAGE_ICON_SIZE, STAGE_ICON_SIZE);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(insertPixmap(iconPath(stage, State::Plain)));
    m_icons[stage - 1] = icon;
    auto* text = new QLabel(caption, w);
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(QStringLiteral("font-size: 20px;"));
    l->addStretch();
    l->addWidget(icon, 0, Qt::AlignHCenter);
    l->addWidget(text, 0, Qt::AlignHCenter);
    l->addStretch();
    w->setMinimumWidth(170);
    return w;
}

QPixmap ControllerFlashingWidget::insertPixmap(const QString& path)
{
    QSvgRenderer renderer(path);
    QPixmap pix(STAGE_ICON_SIZE, STAGE_ICON_SIZE);
    pix.fill(Qt::transparent);
    if (!renderer.isValid())
        return pix;
    QSizeF size = renderer.defaultSize();
    size.scale(STAGE_ICON_SIZE, STAGE_ICON_SIZE, Qt::KeepAspectRatio);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&p,
        QRectF((STAGE_ICON_SIZE - size.width()) / 2, (STAGE_ICON_SIZE - size.height()) / 2, size.width(),
            size.height()));
    return pix;
}

void ControllerFlashingWidget::showController()
{
    // The login that opened this content fixed the target for its session;
    // later discovery replies do not move it.
    const std::optional<quint8> target = currentUdsTarget();
    if (!target) {
        m_nodeLabel->setText(QStringLiteral("Cannot find node ID. Please try again."));
        // Nothing to flash: the file choice and Start stay locked.
        m_previous->setEnabled(false);
        m_select->setEnabled(false);
        m_start->setEnabled(false);
        _updateResultLabel(QStringLiteral("Error - Cannot find node ID. Please try again."));
        return;
    }
    AllSignal().SelectedAddr = *target;
    m_nodeLabel->setText(DisplayText::plain(udsTargetName(*target)));
}

void ControllerFlashingWidget::selectControllerAddress(const QString& text)
{
    bool ok = false;
    const int address = text.mid(2).toInt(&ok, 16);
    if (ok && text.startsWith(QLatin1String("0x")))
        AllSignal().SelectedAddr = address;
}

void ControllerFlashingWidget::checkSavedFile()
{
    m_lastFilePath = uds_config().getLastFlashingFile();
    m_lastFileDir.clear();
    const bool haveTarget = currentUdsTarget().has_value();
    if (!m_lastFilePath.isEmpty() && QFileInfo::exists(m_lastFilePath)) {
        const int slash = m_lastFilePath.lastIndexOf(QLatin1Char('/'));
        m_lastFileDir = slash >= 0 ? m_lastFilePath.left(slash) : QString();
        if (!QFileInfo(m_lastFileDir).isDir()) {
            emit AllSignal().UpdateResultLabel(QStringLiteral("Saved hex file directory is invalid: ")
                + m_lastFilePath + QLatin1Char(' ') + m_lastFileDir);
            m_lastFileDir.clear();
        }
        m_previous->setEnabled(haveTarget);
        return;
    }
    m_lastFilePath.clear();
    m_previous->setEnabled(false);
}

void ControllerFlashingWidget::openLastFile()
{
    emit AllSignal().UpdateResultLabel(QString());
    Log::info(QStringLiteral("`Use previous file` button clicked - ") + m_lastFilePath);
    _checksumFile(m_lastFilePath);
}

void ControllerFlashingWidget::openFileNameDialog()
{
    emit AllSignal().UpdateResultLabel(QString());
    TarvikControllerFlashing::openFileDialog(this, QStringLiteral("Select a hex file"), m_lastFileDir,
        QStringLiteral("HEX Files (*.hex)"), [this](const QString& path) {
            Log::info(QStringLiteral("`Select...` button clicked - ") + path);
            if (path.isEmpty())
                return;
            m_currFilePath = path;
            _checksumFile(path);
        });
}

void ControllerFlashingWidget::_checksumFile(const QString& path)
{
    if (m_started)
        return;
    const FlashImage::ReadResult r = FlashImage::readHexFile(path);
    const std::optional<QString> crc = FlashImage::get_crc32_hash(path);
    if (!crc) {
        // The file cannot be read: the labels keep their text.
        m_image.reset();
        m_start->setEnabled(false);
        _updateStatusStyle(1, State::Failed);
        emit AllSignal().UpdateResultLabel(QStringLiteral("Error when parsing hex file: ") + r.error());
        return;
    }
    m_fileName->setText(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    m_crc->setText(QStringLiteral("CRC-32: ") + *crc);
    m_modified->setText(QStringLiteral("Last Modified: ") + FlashImage::get_last_modified_time(path));
    if (!r.ok()) {
        // A file that fails leaves nothing to flash, whatever passed before.
        m_image.reset();
        m_start->setEnabled(false);
        _updateStatusStyle(1, State::Failed);
        emit AllSignal().UpdateResultLabel(
            r.checksumMismatch ? r.reason : QStringLiteral("Error when parsing hex file: ") + r.error());
        return;
    }
    m_image = r.image;
    QString table;
    for (const FlashImage::Block& b : m_image->blocks) {
        table += (table.isEmpty() ? QString() : QStringLiteral(", ")) + b.key + QStringLiteral(": ")
            + QString::number(b.data.size());
    }
    Log::info(QStringLiteral("Addresses (blocks) and numbers of requests: {") + table + QStringLiteral("}"));
    _updateStatusStyle(1, State::Passed);
    m_start->setEnabled(AllSignal().SelectedAddr != 0);
}

void ControllerFlashingWidget::_saveFilePath()
{
    if (!m_currFilePath.isEmpty())
        uds_config().setLastFlashingFile(m_currFilePath);
}

void ControllerFlashingWidget::lockControls()
{
    m_nodeChoice->setEnabled(false);
    m_previous->setEnabled(false);
    m_select->setEnabled(false);
    m_start->setEnabled(false);
}

bool ControllerFlashingWidget::flashingRunning() const
{
    return m_sequence && m_sequence->running();
}

void ControllerFlashingWidget::clickedSubmitBtn()
{
    if (m_started || !m_image || AllSignal().SelectedAddr == 0)
        return;
    m_started = true;
    const quint8 target = quint8(AllSignal().SelectedAddr.load());
    m_sequence = std::make_unique<FlashingSequence>(m_client, backend().flashingRunner(), target, *m_image);
    FlashingSequence* seq = m_sequence.get();
    connect(seq, &FlashingSequence::blockStarted, this, [this](int n, int total, bool first) {
        m_blockCounter->setText(QString::number(n) + QStringLiteral(" / ") + QString::number(total));
        if (first) {
            m_stepper->activate();
        } else {
            m_stepper->restart();
            m_progress->setValue(0);
            m_progress->hide();
        }
    });
    connect(&AllSignal(), &FlashingSignalsClass::UpdateStepperStatus, this, [this](int stage) {
        if (stage == 3)
            m_progress->show();
    });
    connect(seq, &FlashingSequence::resetStarted, this, [this] {
        _updateStatusStyle(2, State::Passed);
        _updateStatusStyle(3, State::InProgress);
    });
    connect(seq, &FlashingSequence::finished, this, [this](bool success) {
        m_close->show();
        if (success) {
            _updateStatusStyle(3, State::Passed);
            m_resetLabel->setText(QStringLiteral("Successfully reset ECU, you may close the window.\n\n"
                                                 "  - Please re-login to use advanced features.\n"
                                                 "  - If you don't see any message rates, the baud rate \n"
                                                 "    might have changed after flashing."));
        } else {
            _updateStatusStyle(3, State::Failed);
            m_resetLabel->setText(QStringLiteral("Failed to reset ECU"));
        }
    });
    connect(seq, &FlashingSequence::stopped, this, [this, seq] {
        QString text = QStringLiteral("Flashing stopped. The Status Log says why.");
        if (seq->programMayBeIncomplete())
            text += QStringLiteral("\nThe controller may now hold no complete program and must be flashed "
                                   "again before it is used.");
        m_resetLabel->setText(text);
    });
    lockControls();
    _updateStatusStyle(2, State::InProgress);
    seq->start();
}

void ControllerFlashingWidget::_updateResultLabel(const QString& text)
{
    if (text.isEmpty()) {
        m_close->hide();
        return;
    }
    if (!containsError(text)) {
        Log::info(text);
        m_close->hide();
        return;
    }
    Log::error(text);
    if (m_sequence)
        m_sequence->stop();
    _updateStatusStyle(m_currStatus, State::Failed);
    m_close->show();
}

void ControllerFlashingWidget::_updateStatusStyle(int stage, State state)
{
    if (stage < 1 || stage > 3)
        return;
    m_states[stage - 1] = state;
    m_icons[stage - 1]->setPixmap(insertPixmap(iconPath(stage, state)));
    m_currStatus = stage;
    m_stageText = STAGE_TEXTS[stage - 1];
    if (m_sequence)
        m_sequence->timer().updateStage(m_stageText);
}

void ControllerFlashingWidget::shutDown(const QString& why)
{
    m_rateTimer.stop();
    if (m_sequence) {
        m_sequence->cutOff(why);
        m_sequence->timer().StopTimer();
    }
}

// --- TarvikControllerFlashing -----------------------------------------------

TarvikControllerFlashing::TarvikControllerFlashing(QWidget* parent)
    : TarvikControllerFlashing(TarvikClient(), parent)
{
}

TarvikControllerFlashing::TarvikControllerFlashing(CANClient& client, QWidget* parent)
    : QDialog(parent)
    , m_client(client)
{
    setWindowTitle(QStringLiteral("Controller Flashing (Beta)"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));
    setMinimumWidth(650);
    setModal(true);
    connect(&AllSignal(), &FlashingSignalsClass::CloseCtrlFlashWin, this, [this] {
        if (m_panel)
            close();
    });
    // A login that ends without success leaves nothing to show.
    connect(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow, this, [this](const QString& name) {
        if (name == QLatin1String("Security Access Close") && !m_panel)
            deleteLater();
    });
    // The program ends (File > Exit, a termination signal, a newer
    // instance): a download under way is logged as cut off and the file
    // chosen is kept, as at the close; the connection loop is not started
    // again, since it stops too.
    connect(&GlobalSignals(), &GlobalSignalsContainer::KillThreads, this, [this] {
        if (!m_panel || m_closed)
            return;
        m_panel->_saveFilePath();
        m_panel->shutDown(QStringLiteral("the program ends"));
    });
    QPointer<TarvikControllerFlashing> self(this);
    m_login = new TarvikUserAuthentication(2, [self] {
        emit AllSignal().OpenCtrlFlashWin();
        if (self)
            self->setupUI();
    });
    m_login->show();
}

TarvikControllerFlashing::~TarvikControllerFlashing()
{
    if (m_login)
        m_login->deleteLater();
}

void TarvikControllerFlashing::setupUI()
{
    if (m_panel || m_closed)
        return;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 3, 3);
    // The log box first, so that it hears the panel's first lines.
    m_log = new LoggerWidget;
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setContentsMargins(0, 0, 0, 0);
    splitter->setHandleWidth(6);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle { image: none; border-top: 2px solid #E6E6E6; "
                                           "margin-left: 15px; margin-right: 15px; }"));
    m_panel = new ControllerFlashingWidget(m_client);
    auto* logFrame = new QFrame;
    auto* logLayout = new QVBoxLayout(logFrame);
    logLayout->setContentsMargins(10, 0, 10, 0);
    logLayout->addWidget(m_log);
    splitter->addWidget(m_panel);
    splitter->addWidget(logFrame);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);
    m_rate = new StatusBarLayout(this);
    layout->addWidget(m_rate);
    connect(
        &AllSignal(), &FlashingSignalsClass::UpdateMessageRateLabel, m_rate, &StatusBarLayout::updateMsgRate);
    resize(760, 940);
    ScreenFit::install(this);
    show();
    raise();
    activateWindow();
}

void TarvikControllerFlashing::reject()
{
    close();
}

void TarvikControllerFlashing::closeEvent(QCloseEvent* event)
{
    if (m_closed) {
        event->accept();
        return;
    }
    m_closed = true;
    FlashingSignalsClass& hub = AllSignal();
    emit hub.SaveFilePath();
    emit hub.StopMsgRateThread();
    if (m_panel)
        m_panel->shutDown();
    emit hub.RemoveAllRouters();
    emit GlobalSignals().GUI.StopDIDAuthentication();
    emit GlobalSignals().StartConnectionHandlerLoop();
    if (m_login) {
        m_login->deleteLater();
        m_login.clear();
    }
    event->accept();
    emit GlobalSignals().GUI.CloseOneWindow(QString::fromLatin1(WINDOW_NAME));
    deleteLater();
}

void TarvikControllerFlashing::setFileDialogs(FileDialog open, FileDialog save)
{
    openDialog() = std::move(open);
    saveDialog() = std::move(save);
}

namespace {

void askForFile(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
    QFileDialog::AcceptMode mode, TarvikControllerFlashing::FileChosen chosen)
{
    auto* dialog = new QFileDialog(parent, caption, dir, filter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
        const QStringList files = dialog->selectedFiles();
        chosen(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
    });
    dialog->open();
}

} // namespace

void TarvikControllerFlashing::openFileDialog(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter, FileChosen chosen)
{
    if (openDialog()) {
        chosen(openDialog()(parent, caption, dir, filter));
        return;
    }
    askForFile(parent, caption, dir, filter, QFileDialog::AcceptOpen, std::move(chosen));
}

void TarvikControllerFlashing::saveFileDialog(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter, FileChosen chosen)
{
    if (saveDialog()) {
        chosen(saveDialog()(parent, caption, dir, filter));
        return;
    }
    askForFile(parent, caption, dir, filter, QFileDialog::AcceptSave, std::move(chosen));
}
