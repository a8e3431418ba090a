#include "GeneratorMessage.h"

#include "CANClient.h"
#include "DebugPrinting.h"
#include "GlobalSignals.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <chrono>

namespace {

const DebugPrinting debug_print(true);

// Nominal widths and the longest text each field shows.
int fit(const QFontMetrics& fm, int nominal, const QString& longest, int margin = 14)
{
    return std::max(nominal, fm.horizontalAdvance(longest) + margin);
}

} // namespace

GeneratorMessage::Widths GeneratorMessage::widths(const QFont& font)
{
    const QFontMetrics fm(font);
    Widths w {};
    w.remove = fit(fm, 20, QStringLiteral("X"), 10);
    // Names of up to 40 characters of average width show whole.
    w.name = std::max(180, fm.averageCharWidth() * GeneratorRecord::NAME_FIELD_LENGTH + 14);
    w.pgn = fit(fm, 65, QStringLiteral("0xFFFFFF"));
    w.pri = fit(fm, 35, QStringLiteral("0x7"));
    w.sa = fit(fm, 40, QStringLiteral("0xFF"));
    w.da = fit(fm, 40, QStringLiteral("0xFF"));
    w.data = fit(fm, 140, QStringLiteral("0xFFFFFFFFFFFFFFFF"));
    w.size = fit(fm, 35, QStringLiteral("8"), 30);
    w.trigger = fit(fm, 80, QStringLiteral("Periodic"), 30);
    w.period = fit(fm, 40, QStringLiteral("0.125"));
    w.send = fit(fm, 80, QStringLiteral("Start"), 20);
    w.mark = fit(fm, 20, CHECK_MARK, 4);
    return w;
}

GeneratorMessage::GeneratorMessage(CANClient* client, QWidget* parent)
    : QWidget(parent)
    , m_client(client ? *client : GeneratorClient())
{
    const Widths w = widths(font());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(SPACING);

    auto field = [&](int width, int maxLength) {
        auto* f = new QLineEdit(this);
        f->setFixedWidth(width);
        f->setMaxLength(maxLength);
        layout->addWidget(f);
        return f;
    };

    removeBtn = new QPushButton(QStringLiteral("X"), this);
    removeBtn->setFixedWidth(w.remove);
    removeBtn->setToolTip(QStringLiteral("Remove this message"));
    layout->addWidget(removeBtn);
    nameField = field(w.name, GeneratorRecord::NAME_FIELD_LENGTH);
    pgnField = field(w.pgn, 8);
    priField = field(w.pri, 3);
    saField = field(w.sa, 4);
    daField = field(w.da, 4);
    dataField = field(w.data, 18);
    sizeBox = new QSpinBox(this);
    sizeBox->setRange(1, 8);
    sizeBox->setFixedWidth(w.size);
    layout->addWidget(sizeBox);
    triggerBox = new QComboBox(this);
    triggerBox->addItems({ GeneratorRecord::TRIGGER_SINGLE, GeneratorRecord::TRIGGER_CONTINUOUS });
    triggerBox->setFixedWidth(w.trigger);
    layout->addWidget(triggerBox);
    periodField = field(w.period, 5);
    periodField->setToolTip(QStringLiteral("Period in seconds"));
    sendBtn = new QPushButton(this);
    sendBtn->setFixedWidth(w.send);
    layout->addWidget(sendBtn);
    resultMark = new QLabel(this);
    resultMark->setFixedWidth(w.mark);
    resultMark->setTextFormat(Qt::PlainText);
    layout->addWidget(resultMark);
    layout->addStretch(1);

    connect(removeBtn, &QPushButton::clicked, this, [this] { emit remove_pressed(this); });
    connect(nameField, &QLineEdit::textEdited, this, &GeneratorMessage::setName);
    connect(pgnField, &QLineEdit::textEdited, this, &GeneratorMessage::setPGN);
    connect(priField, &QLineEdit::textEdited, this, &GeneratorMessage::setPRI);
    connect(saField, &QLineEdit::textEdited, this, &GeneratorMessage::setSA);
    connect(daField, &QLineEdit::textEdited, this, &GeneratorMessage::setDA);
    connect(dataField, &QLineEdit::textEdited, this, &GeneratorMessage::setData);
    connect(periodField, &QLineEdit::textEdited, this, &GeneratorMessage::setPeriod);
    for (QLineEdit* f : { nameField, pgnField, priField, saField, daField, dataField, periodField })
        connect(f, &QLineEdit::editingFinished, this, &GeneratorMessage::updateFields);
    connect(sizeBox, qOverload<int>(&QSpinBox::valueChanged), this,
        [this](int v) { setSize(QString::number(v)); });
    connect(triggerBox, qOverload<int>(&QComboBox::activated), this, &GeneratorMessage::triggerSelected);
    connect(sendBtn, &QPushButton::clicked, this, &GeneratorMessage::sendBtnPressed);
    connect(&GlobalSignals(), &GlobalSignalsContainer::KillThreads, this, &GeneratorMessage::turnOff);

    updateFields();
}

GeneratorMessage::~GeneratorMessage()
{
    turnOff();
}

GeneratorRecord GeneratorMessage::record() const
{
    std::lock_guard<std::mutex> g(m_recordLock);
    return m_record;
}

bool GeneratorMessage::edit(bool (GeneratorRecord::*setter)(const QString&), const QString& text)
{
    std::unique_lock<std::mutex> g(m_recordLock);
    const bool ok = (m_record.*setter)(text);
    g.unlock();
    if (ok)
        emit value_changed();
    return ok;
}

void GeneratorMessage::setName(const QString& text)
{
    edit(&GeneratorRecord::setName, text);
}
void GeneratorMessage::setPGN(const QString& text)
{
    edit(&GeneratorRecord::setPGN, text);
}
void GeneratorMessage::setPRI(const QString& text)
{
    edit(&GeneratorRecord::setPRI, text);
}
void GeneratorMessage::setSA(const QString& text)
{
    edit(&GeneratorRecord::setSA, text);
}
void GeneratorMessage::setDA(const QString& text)
{
    edit(&GeneratorRecord::setDA, text);
}
void GeneratorMessage::setData(const QString& text)
{
    edit(&GeneratorRecord::setData, text);
}
void GeneratorMessage::setPeriod(const QString& text)
{
    edit(&GeneratorRecord::setPeriod, text);
}

void GeneratorMessage::setSize(const QString& text)
{
    if (edit(qOverload<const QString&>(&GeneratorRecord::setSize), text))
        updateFields();
}

void GeneratorMessage::setTrigger(const QString& text)
{
    std::unique_lock<std::mutex> g(m_recordLock);
    const bool ok = m_record.setTrigger(text);
    g.unlock();
    if (!ok)
        return;
    if (text == GeneratorRecord::TRIGGER_SINGLE)
        turnOff();
    emit value_changed();
    updateFields();
}

QVector<std::pair<QString, QString>> GeneratorMessage::toINIDict() const
{
    return record().toINIDict();
}

void GeneratorMessage::setParams(const QVector<std::pair<QString, QString>>& section)
{
    {
        std::lock_guard<std::mutex> g(m_recordLock);
        m_record.setParams(section);
    }
    if (!record().isPeriodic())
        turnOff();
    updateFields();
}

void GeneratorMessage::updateFields()
{
    const GeneratorRecord r = record();
    // Rewriting a field must not count as the user's edit.
    nameField->setText(r.name());
    pgnField->setText(r.pgnText());
    priField->setText(r.priText());
    saField->setText(r.saText());
    daField->setText(r.daText());
    dataField->setText(r.dataText());
    {
        const QSignalBlocker block(sizeBox);
        sizeBox->setValue(r.size());
    }
    triggerBox->setCurrentIndex(r.isPeriodic() ? 1 : 0);
    if (r.isPeriodic()) {
        periodField->setEnabled(true);
        periodField->setText(r.periodText());
        sendBtn->setText(m_on.load() ? QStringLiteral("Stop") : QStringLiteral("Start"));
    } else {
        periodField->setText(QString());
        periodField->setEnabled(false);
        sendBtn->setText(QStringLiteral("Send"));
    }
    resultMark->clear();
}

AdapterResult GeneratorMessage::sendMessage()
{
    const GeneratorRecord r = record();
    const AdapterResult result = m_client.tx(r.pgn(), r.pri(), r.sa(), r.da(), r.dataBytes(), r.size());
    // Widgets change on the GUI thread only; a worker's result is queued.
    QMetaObject::invokeMethod(this, [this, result] { showResult(result); });
    return result;
}

void GeneratorMessage::showResult(const AdapterResult& result)
{
    resultMark->setText(result.ok() ? CHECK_MARK : X_MARK);
    emit msg_err_code(result.code());
}

void GeneratorMessage::sendBtnPressed()
{
    if (!record().isPeriodic()) {
        turnOff();
        sendMessage();
        return;
    }
    if (m_on.load()) {
        turnOff();
    } else {
        if (m_worker.joinable())
            m_worker.join();
        m_on.store(true);
        m_worker = std::thread([this] { continuousSendLoop(); });
    }
    const QString mark = resultMark->text();
    updateFields();
    resultMark->setText(mark);
}

void GeneratorMessage::triggerSelected(int index)
{
    const QString trigger
        = index == 1 ? GeneratorRecord::TRIGGER_CONTINUOUS : GeneratorRecord::TRIGGER_SINGLE;
    {
        std::lock_guard<std::mutex> g(m_recordLock);
        m_record.setTrigger(trigger);
    }
    if (trigger == GeneratorRecord::TRIGGER_SINGLE)
        turnOff();
    updateFields();
}

void GeneratorMessage::turnOff()
{
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_on.store(false);
    }
    m_wake.notify_all();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    if (sendBtn && record().isPeriodic())
        sendBtn->setText(QStringLiteral("Start"));
}

void GeneratorMessage::continuousSendLoop()
{
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (m_on.load()) {
        const GeneratorRecord r = record();
        if (!r.isPeriodic())
            break;
        try {
            sendMessage();
        } catch (const std::exception& e) {
            debug_print.error(QStringLiteral("In GeneratorMessage.continuousSendLoop: ")
                + QString::fromLocal8Bit(e.what()));
        }
        // A fixed schedule: the time a send takes does not stretch the
        // period; after a stall the schedule starts again from now.
        const auto period = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(std::max(r.period(), MIN_PERIOD)));
        next += period;
        const auto now = clock::now();
        if (next < now - period)
            next = now;
        std::unique_lock<std::mutex> g(m_wakeLock);
        m_wake.wait_until(g, next, [this] { return !m_on.load(); });
    }
}
