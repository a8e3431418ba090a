#include "tools/DIDParameter.h"

#include "Log.h"
#include "core/GlobalSignals.h"
#include "shell/MessageButton.h"
#include "shell/MessageLabel.h"
#include "shell/MessageLineEdit.h"
#include "uds/ParameterRunner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace {

QString shownUnit(const QString& unit)
{
    if (unit.endsWith(QLatin1Char('C')) && !unit.endsWith(QStringLiteral("\u00B0C")))
        return unit.left(unit.size() - 1) + QStringLiteral("\u00B0C");
    return unit;
}

void reportActivity()
{
    emit GlobalSignals().GUI.UpdateLastActivityTime();
}

// Two lines' numbers are the same when they show the same two decimals.
bool sameNumber(const QVariant& a, const QVariant& b)
{
    return std::llround(a.toDouble() * 100.0) == std::llround(b.toDouble() * 100.0);
}

} // namespace

DIDSignalsClass& DIDSignals()
{
    static DIDSignalsClass hub;
    return hub;
}

DoubleSpinBox::DoubleSpinBox(double minimum, double maximum, int width, int decimals, QWidget* parent)
    : QDoubleSpinBox(parent)
{
    setDecimals(decimals);
    setRange(minimum, maximum);
    // The whole width for the number: ten digits and two decimals fit.
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    if (width > 0)
        setFixedWidth(width);
}

Toggle::Toggle(int width, QColor bar_color, QColor checked_color, QColor handle_color, QWidget* parent)
    : QCheckBox(parent)
    , m_barBrush(bar_color)
    , m_barCheckedBrush(checked_color.lighter())
    , m_handleBrush(handle_color)
    , m_handleCheckedBrush(checked_color)
    , m_width(width)
{
    setContentsMargins(8, 0, 8, 0);
    setCursor(Qt::PointingHandCursor);
    connect(
        this, &QCheckBox::stateChanged, this, [this](int s) { setHandlePosition(s == Qt::Checked ? 1 : 0); });
}

QSize Toggle::sizeHint() const
{
    return QSize(m_width, 35);
}

bool Toggle::hitButton(const QPoint& pos) const
{
    return contentsRect().contains(pos);
}

void Toggle::setHandlePosition(float position)
{
    m_position = position;
    update();
}

int Toggle::handleRadius(int height)
{
    return int(std::lround(height * 0.24));
}

void Toggle::paintEvent(QPaintEvent*)
{
    const QRect c = contentsRect();
    const int r = handleRadius(c.height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::transparent);
    const QRectF bar(0, 0, c.width() - r, 0.40 * c.height());
    QRectF barRect = bar;
    barRect.moveCenter(QRectF(c).center());
    const double rounding = barRect.height() / 2;
    const double trail = c.width() - 2 * r;
    const double x = c.x() + r + trail * m_position;
    if (isChecked()) {
        p.setBrush(m_barCheckedBrush);
        p.drawRoundedRect(barRect, rounding, rounding);
        p.setBrush(m_handleCheckedBrush);
    } else {
        p.setBrush(m_barBrush);
        p.drawRoundedRect(barRect, rounding, rounding);
        p.setPen(Qt::lightGray);
        p.setBrush(m_handleBrush);
    }
    p.drawEllipse(QPointF(x, barRect.center().y()), r, r);
}

ToggleButton::ToggleButton(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(QStringLiteral("No")));
    toggle = new Toggle(60);
    row->addWidget(toggle, 2);
    row->addWidget(new QLabel(QStringLiteral("Yes")));
    setFixedWidth(VALUE_FIELD_SIZE);
}

DIDTopLabelBar::DIDTopLabelBar(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    // Over the lines, which sit in the scroll area's frame and margin.
    row->setContentsMargins(10, 0, 0, 0);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    const auto caption = [&](const char* text, int size, Qt::Alignment align) {
        auto* l = new MessageLabel(QString::fromUtf8(text), size, align);
        l->setFont(small);
        row->addWidget(l);
    };
    caption("Label", LABEL_FIELD_SIZE, Qt::AlignLeft | Qt::AlignVCenter);
    caption("Value", VALUE_FIELD_SIZE, Qt::AlignLeft | Qt::AlignVCenter);
    caption("Unit", UNIT_FIELD_SIZE, Qt::AlignLeft | Qt::AlignVCenter);
    caption("READ", SEND_BUTTON_SIZE, Qt::AlignCenter);
    caption("WRITE", SEND_BUTTON_SIZE, Qt::AlignCenter);
    caption("RESTORE", SEND_BUTTON_SIZE, Qt::AlignCenter);
    caption("\u2713", CHECKMARK_FIELD_SIZE, Qt::AlignCenter);
    row->addStretch(1);
}

DIDParameter::DIDParameter(const QString& label_, const QVariant& value_, const QString& unit_, int did_id_,
    int did_size, std::optional<double> factor_, std::optional<double> offset_, int did_type_,
    QWidget* parent)
    : QWidget(parent)
    , label(label_)
    , value(value_)
    , old_value(value_)
    , unit(shownUnit(unit_))
    , did_id(did_id_)
    , msg_size(did_size)
    , factor(factor_)
    , offset(offset_)
    , did_type(did_type_)
{
}

void DIDParameter::attach(std::shared_ptr<ParameterRunner> runner)
{
    m_runner = std::move(runner);
}

void DIDParameter::buildRow(QWidget* field)
{
    value_field = field;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, row->contentsMargins().right(), 0);
    m_label = new MessageLabel(label, LABEL_FIELD_SIZE);
    m_label->setToolTip(label.toHtmlEscaped());
    m_unit = new MessageLabel(unit, UNIT_FIELD_SIZE);
    m_read = new MessageButton(QStringLiteral("Read"), SEND_BUTTON_SIZE);
    m_write = new MessageButton(QStringLiteral("Write"), SEND_BUTTON_SIZE);
    m_restore = new MessageButton(QStringLiteral("Restore"), SEND_BUTTON_SIZE);
    checkmark_label = new MessageLabel(QString(), CHECKMARK_FIELD_SIZE, Qt::AlignCenter);
    row->addWidget(m_label);
    row->addWidget(field);
    row->addWidget(m_unit);
    row->addWidget(m_read);
    row->addWidget(m_write);
    row->addWidget(m_restore);
    row->addWidget(checkmark_label);
    row->addStretch(1);
    m_write->setEnabled(false);
    connect(m_read, &QPushButton::clicked, this, [this] {
        reportActivity();
        readBtnPressed();
    });
    connect(m_write, &QPushButton::clicked, this, [this] {
        reportActivity();
        writeBtnPressed();
    });
    connect(m_restore, &QPushButton::clicked, this, [this] {
        reportActivity();
        restoreBtnPressed();
    });
}

QString DIDParameter::mark() const
{
    return checkmark_label ? checkmark_label->text() : QString();
}

void DIDParameter::setErrorMsg(const QString& text)
{
    error_msg = text;
    if (checkmark_label) {
        if (text.isEmpty())
            checkmark_label->setText(QString());
        checkmark_label->setToolTip(text.toHtmlEscaped());
    }
    emit value_changed();
}

void DIDParameter::setNotRead(const QString& why)
{
    error_msg = why;
    checkmark_label->setText(X_MARK);
    checkmark_label->setToolTip(why.toHtmlEscaped());
}

ParameterLineData DIDParameter::toINIDict() const
{
    ParameterLineData d;
    d.label = label;
    d.value = value;
    d.unit = unit;
    d.did_id = did_id;
    d.did_size = msg_size;
    d.factor = factor;
    d.offset = offset;
    d.did_type = did_type;
    return d;
}

ParameterSession::Request DIDParameter::request() const
{
    return { did_type, quint16(did_id), msg_size };
}

bool DIDParameter::differs() const
{
    return value != old_value;
}

void DIDParameter::reevaluateWrite()
{
    if (m_write)
        m_write->setEnabled(differs());
}

std::optional<QByteArray> DIDParameter::getUDSWriteMsg(QString* error) const
{
    return DIDValue::encode(did_type, value, msg_size, factor, offset, error);
}

void DIDParameter::readBtnPressed()
{
    emit DIDSignals().StopSendingMsg();
    prepareReadMsg();
}

void DIDParameter::writeBtnPressed()
{
    emit DIDSignals().StopSendingMsg();
    prepareWriteMsg();
}

void DIDParameter::restoreBtnPressed()
{
    emit DIDSignals().StopSendingMsg();
    prepareRestoreMsg();
}

void DIDParameter::prepareReadMsg(std::function<void()> then)
{
    if (!m_runner)
        return;
    setErrorMsg(QString());
    if (did_type == DM19)
        m_read->setEnabled(false);
    ++m_pending;
    const ParameterSession::Request req = request();
    QPointer<DIDParameter> self(this);
    m_runner->post<ParameterSession::Outcome>(
        [req](ParameterSession& s, const std::vector<quint8>& targets) { return s.read(req, targets); },
        [self, then](const ParameterSession::Outcome& o) {
            if (self)
                self->onOutcome(true, o);
            if (then)
                then();
        });
}

bool DIDParameter::prepareWriteMsg(std::function<void()> then)
{
    QString why;
    const std::optional<QByteArray> bytes = getUDSWriteMsg(&why);
    if (!bytes) {
        fail(why, false, 0);
        if (then)
            then();
        return false;
    }
    if (!m_runner)
        return false;
    setErrorMsg(QString());
    ++m_pending;
    const ParameterSession::Request req = request();
    QPointer<DIDParameter> self(this);
    const QByteArray data = *bytes;
    m_runner->post<ParameterSession::Outcome>(
        [req, data](
            ParameterSession& s, const std::vector<quint8>& targets) { return s.write(req, data, targets); },
        [self, then](const ParameterSession::Outcome& o) {
            if (self)
                self->onOutcome(false, o);
            if (then)
                then();
        });
    return true;
}

namespace {
// A restore's outcome: the write's, or the read back's after a good write.
struct RestoreOutcome {
    ParameterSession::Outcome outcome;
    bool reading = false;
};
} // namespace

void DIDParameter::prepareRestoreMsg(std::function<void()> then)
{
    if (!m_runner)
        return;
    if (const QString why = DIDValue::sizeProblem(did_type, msg_size); !why.isEmpty()) {
        fail(why, false, 0);
        if (then)
            then();
        return;
    }
    setErrorMsg(QString());
    ++m_pending;
    const ParameterSession::Request req = request();
    QPointer<DIDParameter> self(this);
    // Every byte of the DID 0xFF, then the value read back.
    const QByteArray pattern(msg_size, char(0xFF));
    m_runner->post<RestoreOutcome>(
        [req, pattern](ParameterSession& s, const std::vector<quint8>& targets) {
            RestoreOutcome r { s.write(req, pattern, targets), false };
            if (r.outcome.kind == ParameterSession::Outcome::Kind::Positive)
                r = RestoreOutcome { s.read(req, targets), true };
            return r;
        },
        [self, then](const RestoreOutcome& r) {
            if (self)
                self->onOutcome(r.reading, r.outcome);
            if (then)
                then();
        });
}

void DIDParameter::onOutcome(bool reading, const ParameterSession::Outcome& o)
{
    m_pending = std::max(0, m_pending - 1);
    if (did_type == DM19 && m_read)
        m_read->setEnabled(true);
    if (o.kind == ParameterSession::Outcome::Kind::Positive) {
        if (reading) {
            takeReadValue(o.value);
        } else {
            old_value = value;
        }
        reevaluateWrite();
        succeed();
        return;
    }
    fail(o.text(), reading, o.kind == ParameterSession::Outcome::Kind::Negative ? o.nrc : 0);
    reevaluateWrite();
}

void DIDParameter::succeed()
{
    error_msg = QStringLiteral("NO ERRORS");
    checkmark_label->setText(CHECK_MARK);
    checkmark_label->setToolTip(error_msg);
    emit value_changed();
}

void DIDParameter::fail(const QString& text, bool reading, int nrc)
{
    error_msg = text;
    checkmark_label->setText(
        text == QLatin1String("Security Access Denied") ? SECURITY_ACCESS_DENIED : X_MARK);
    checkmark_label->setToolTip(text.toHtmlEscaped());
    emit value_changed();
    // A refused write (or restore) is said on the window's status line too,
    // with the controller's reason: the mark alone is easy to miss.
    if (!reading && nrc != 0)
        emit DIDSignals().DisplayRemoveMsg(label + QStringLiteral(": write refused - ") + text
            + QStringLiteral(" (0x") + QString::number(nrc, 16).toUpper().rightJustified(2, QLatin1Char('0'))
            + QLatin1Char(')'));
    // A DID the controller refuses to read is not one of its parameters.
    if (reading && (nrc == 0x31 || nrc == 0x10)) {
        emit DIDSignals().DisplayRemoveMsg(label + QStringLiteral(": ") + text);
        emit DIDSignals().RemoveDIDLine(this);
    }
}

// Number line.

DIDParameterNumber::DIDParameterNumber(const QString& label, const QVariant& value, const QString& unit,
    int did_id, int did_size, std::optional<double> factor, std::optional<double> offset, QWidget* parent)
    : DIDParameter(label, value, unit, did_id, did_size, factor, offset, NUMBER, parent)
{
    m_field = new DoubleSpinBox(MIN_32_BIT_INT, MAX_32_BIT_INT, VALUE_FIELD_SIZE);
    m_field->setToolTip(rangeText().toHtmlEscaped());
    buildRow(m_field);
    updateFields();
    connect(m_field, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double v) {
        setValue(v);
        reportActivity();
    });
    connect(m_field, &QDoubleSpinBox::editingFinished, this, [this] {
        updateFields();
        reportActivity();
    });
}

QString DIDParameterNumber::rangeText() const
{
    const auto range = DIDValue::numberRange(msg_size, factor, offset);
    if (!range)
        return DIDValue::UNSUPPORTED_SIZE;
    const auto number = [](double v) { return QString::number(v, 'g', 12); };
    QString text
        = QStringLiteral("Range: ") + number(range->first) + QStringLiteral(" to ") + number(range->second);
    if (!unit.isEmpty())
        text += QLatin1Char(' ') + unit;
    return text;
}

void DIDParameterNumber::setValue(const QVariant& v)
{
    if (v.type() == QVariant::String) {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        value = ok ? QVariant(d) : v;
    } else {
        value = v.toDouble();
    }
    reevaluateWrite();
    emit value_changed();
}

void DIDParameterNumber::updateFields()
{
    m_label->setText(label);
    {
        const QSignalBlocker block(m_field);
        m_field->setValue(value.toDouble());
    }
    value = m_field->value();
    m_unit->setText(unit);
    reevaluateWrite();
    checkmark_label->setText(QString());
    checkmark_label->setToolTip(error_msg.toHtmlEscaped());
    emit DIDSignals().StopSendingMsg();
}

bool DIDParameterNumber::differs() const
{
    return !sameNumber(value, old_value);
}

std::optional<QByteArray> DIDParameterNumber::getUDSWriteMsg(QString* error) const
{
    return DIDValue::encodeNumber(value.toDouble(), msg_size, factor, offset, error);
}

void DIDParameterNumber::takeReadValue(const QByteArray& bytes)
{
    const double shown = DIDValue::decodeNumber(bytes, factor, offset);
    if (!sameNumber(shown, value) || !sameNumber(shown, old_value)) {
        value = shown;
        old_value = shown;
        m_field->setValue(shown); // its change sets the value to what it shows
    }
}

// Boolean line.

DIDParameterBoolean::DIDParameterBoolean(const QString& label, const QVariant& value, const QString& unit,
    int did_id, int did_size, QWidget* parent)
    : DIDParameter(label, double(value.toDouble() != 0 ? TOGGLE_ON : TOGGLE_OFF), unit, did_id, did_size,
        std::nullopt, std::nullopt, BOOLEAN, parent)
{
    m_field = new ToggleButton;
    buildRow(m_field);
    value_field = m_field->toggle;
    updateFields();
    connect(m_field->toggle, &QCheckBox::clicked, this, [this] {
        toggleClicked();
        reportActivity();
    });
}

void DIDParameterBoolean::setValue(const QVariant& v)
{
    value = double(v.toDouble() != 0 ? TOGGLE_ON : TOGGLE_OFF);
    const QSignalBlocker block(m_field->toggle);
    m_field->toggle->setCheckState(value.toDouble() != 0 ? Qt::Checked : Qt::Unchecked);
    m_field->toggle->setHandlePosition(value.toDouble() != 0 ? 1 : 0);
    reevaluateWrite();
    emit value_changed();
}

void DIDParameterBoolean::updateFields()
{
    m_label->setText(label);
    {
        const QSignalBlocker block(m_field->toggle);
        m_field->toggle->setCheckState(value.toDouble() != 0 ? Qt::Checked : Qt::Unchecked);
        m_field->toggle->setHandlePosition(value.toDouble() != 0 ? 1 : 0);
    }
    m_unit->setText(unit);
    reevaluateWrite();
    checkmark_label->setText(QString());
    checkmark_label->setToolTip(error_msg.toHtmlEscaped());
    emit DIDSignals().StopSendingMsg();
}

void DIDParameterBoolean::toggleClicked()
{
    value = double(m_field->toggle->isChecked() ? TOGGLE_ON : TOGGLE_OFF);
    reevaluateWrite();
    emit value_changed();
    updateFields();
}

void DIDParameterBoolean::takeReadValue(const QByteArray& bytes)
{
    const double state = DIDValue::decodeBoolean(bytes);
    if (state != value.toDouble() || state != old_value.toDouble()) {
        old_value = state;
        setValue(state);
    }
}

// Text line.

DIDParameterDM19::DIDParameterDM19(const QString& label, const QVariant& value, const QString& unit,
    int did_id, int did_size, QWidget* parent)
    : DIDParameter(label, value.toString(), unit, did_id, did_size, std::nullopt, std::nullopt, DM19, parent)
{
    m_field = new MessageLineEdit(VALUE_FIELD_SIZE, 130);
    buildRow(m_field);
    m_restore->setEnabled(false);
    updateFields();
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString& t) {
        setValue(t);
        reportActivity();
    });
    connect(m_field, &QLineEdit::editingFinished, this, [this] {
        updateFields();
        reportActivity();
    });
}

void DIDParameterDM19::setValue(const QVariant& v)
{
    value = v.toString();
    if (m_field->text() != value.toString()) {
        m_field->setText(value.toString());
        m_field->setCursorPosition(0);
    }
    reevaluateWrite();
    emit value_changed();
}

void DIDParameterDM19::updateFields()
{
    m_label->setText(label);
    if (m_field->text() != value.toString()) {
        m_field->setText(value.toString());
        m_field->setCursorPosition(0);
    }
    m_unit->setText(unit);
    reevaluateWrite();
    checkmark_label->setText(QString());
    checkmark_label->setToolTip(error_msg.toHtmlEscaped());
    emit DIDSignals().StopSendingMsg();
}

bool DIDParameterDM19::differs() const
{
    return value.toString() != old_value.toString();
}

void DIDParameterDM19::takeReadValue(const QByteArray& bytes)
{
    const QString text = DIDValue::decodeText(bytes);
    value = text;
    if (text != old_value.toString()) {
        old_value = text;
        m_field->setText(text);
        m_field->setCursorPosition(0);
    }
}

DIDParameter* makeDIDParameter(const ParameterLineData& d, QWidget* parent)
{
    if (d.did_type == NUMBER) {
        if (d.value.type() == QVariant::String) {
            bool ok = false;
            d.value.toString().trimmed().toDouble(&ok);
            if (!ok) {
                Log::error(QStringLiteral("At CalibratableParameters.addLine(): a number line cannot show \"")
                    + d.value.toString() + QStringLiteral("\""));
                return nullptr;
            }
        }
        return new DIDParameterNumber(
            d.label, d.value, d.unit, d.did_id, d.did_size, d.factor, d.offset, parent);
    }
    if (d.did_type == BOOLEAN)
        return new DIDParameterBoolean(d.label, d.value, d.unit, d.did_id, d.did_size, parent);
    return new DIDParameterDM19(d.label, d.value, d.unit, d.did_id, d.did_size, parent);
}
