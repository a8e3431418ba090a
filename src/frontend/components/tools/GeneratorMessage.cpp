#include "tools/GeneratorMessage.h"

#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>

#include <algorithm>
#include <chrono>

namespace {

const DebugPrinting debug_print(true);

// Nominal widths and the longest text each field shows.
int fit(const QFontMetrics& fm, int nominal, const QString& longest, int margin = 14)
{
    return std::max(nominal, fm.horizontalAdvance(longest) + margin);
}

// The widest text of `length` characters a number field can hold: "0x" and
// hexadecimal digits, or decimal digits, each the font's widest.
QString widestNumber(const QFontMetrics& fm, int length)
{
    QChar hex = QLatin1Char('0');
    QChar dec = QLatin1Char('0');
    for (const QChar c : QStringLiteral("0123456789ABCDEF")) {
        if (fm.horizontalAdvance(c) > fm.horizontalAdvance(hex))
            hex = c;
        if (c.isDigit() && fm.horizontalAdvance(c) > fm.horizontalAdvance(dec))
            dec = c;
    }
    const QString asHex = QStringLiteral("0x") + QString(length - 2, hex);
    const QString asDecimal(length, dec);
    return fm.horizontalAdvance(asHex) >= fm.horizontalAdvance(asDecimal) ? asHex : asDecimal;
}

// A line edit's width for `longest`: its frame on both sides, the edit's
// own margins of 2 pixels each side, the cursor and a little room.
int fieldFit(const QFontMetrics& fm, int nominal, const QString& longest)
{
    const QStyle* style = QApplication::style();
    const int frame = style ? style->pixelMetric(QStyle::PM_DefaultFrameWidth) : 2;
    return std::max(nominal, fm.horizontalAdvance(longest) + 2 * frame + 2 * 2 + 1 + 2);
}

} // namespace

GeneratorMessage::Widths GeneratorMessage::widths(const QFont& font)
{
    const QFontMetrics fm(font);
    Widths w {};
    w.remove = fit(fm, 20, QStringLiteral("X"), 10);
    // Names of up to 40 characters of average width show whole.
    w.name = std::max(180, fm.averageCharWidth() * GeneratorRecord::NAME_FIELD_LENGTH + 14);
    w.pgn = fieldFit(fm, 65, widestNumber(fm, PGN_LENGTH));
    w.pri = fieldFit(fm, 35, widestNumber(fm, PRI_LENGTH));
    w.sa = fieldFit(fm, 40, widestNumber(fm, ADDRESS_LENGTH));
    w.da = w.sa;
    w.data = fieldFit(fm, 140, widestNumber(fm, DATA_LENGTH));
    w.size = fit(fm, 35, QStringLiteral("8"), 30);
    w.trigger = fit(fm, 80, QStringLiteral("Periodic"), 30);
    w.period = std::max(fieldFit(fm, 40, widestNumber(fm, PERIOD_LENGTH)), fit(fm, 0, PERIOD_HEADER));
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
    pgnField = field(w.pgn, PGN_LENGTH);
    priField = field(w.pri, PRI_LENGTH);
    saField = field(w.sa, ADDRESS_LENGTH);
    daField = field(w.da, ADDRESS_LENGTH);
    dataField = field(w.data, DATA_LENGTH);
    sizeBox = new QSpinBox(this);
    sizeBox->setRange(1, 8);
    sizeBox->setFixedWidth(w.size);
    layout->addWidget(sizeBox);
    triggerBox = new QComboBox(this);
    triggerBox->addItems({ GeneratorRecord::TRIGGER_SINGLE, GeneratorRecord::TRIGGER_CONTINUOUS });
    triggerBox->setFixedWidth(w.trigger);
    layout->addWidget(triggerBox);
    periodField = field(w.period, PERIOD_LENGTH);
    periodField->setToolTip(PERIOD_TIP);
    periodField->setPlaceholderText(QStringLiteral("s"));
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
    if (edit(&GeneratorRecord::setPeriod, text))
        followPeriod();
}

void GeneratorMessage::followPeriod()
{
    m_entry.setPeriod(PeriodicSchedule::fromSeconds(record().period()));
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
    else
        followPeriod();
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
    resultMark->setToolTip(QString());
}

AdapterResult GeneratorMessage::sendMessage()
{
    const GeneratorRecord r = record();
    const AdapterResult result = m_client.tx(r.pgn(), r.pri(), r.sa(), r.da(), r.dataBytes(), r.size());
    // A field the client refuses is the message's fault, not the adapter's.
    QString refusal;
    if (result.kind() == AdapterResult::Kind::FieldOutOfRange)
        refusal = r.refusal().value_or(QStringLiteral("Refused: a field is out of range; nothing was sent"));
    // Widgets change on the GUI thread only; a periodic send's result is queued.
    QMetaObject::invokeMethod(this, [this, result, refusal] { showResult(result, refusal); });
    return result;
}

void GeneratorMessage::showResult(const AdapterResult& result, const QString& refusal)
{
    resultMark->setText(result.ok() ? CHECK_MARK : X_MARK);
    resultMark->setToolTip(refusal);
    if (refusal.isEmpty())
        emit msg_err_code(result.code());
    else
        emit msg_refused(refusal);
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
        PeriodicSender& sender = m_sender ? *m_sender : backend().periodic();
        m_on.store(true);
        m_entry = sender.add(
            QStringLiteral("generator line"), PeriodicSchedule::fromSeconds(record().period()), [this] {
                continuousSend();
                return true;
            });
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
    m_on.store(false);
    m_entry.reset();
    if (sendBtn && record().isPeriodic())
        sendBtn->setText(QStringLiteral("Start"));
}

void GeneratorMessage::setSender(PeriodicSender* sender)
{
    m_sender = sender;
}

void GeneratorMessage::continuousSend()
{
    if (!m_on.load() || !record().isPeriodic())
        return;
    try {
        sendMessage();
    } catch (const std::exception& e) {
        debug_print.error(
            QStringLiteral("In GeneratorMessage.continuousSendLoop: ") + QString::fromLocal8Bit(e.what()));
    }
}
