#pragma once

// The calibratable-parameter lines: one row per data identifier with its
// label, value field, unit, Read, Write and Restore buttons and a status
// mark whose tooltip is the status text. Three kinds: number (a spin box,
// scaled by factor and offset), boolean (a No/Yes switch) and the text DID
// 0x2000 (a line edit; its Restore button stays disabled).
//
// A line's exchanges run on its window's ParameterRunner (the parameters'
// session runner); outcomes come back to the GUI thread as typed values,
// where the line shows them. A write
// whose value its DID cannot hold is refused on the spot with the reason
// ("Value out of range", "Unsupported DID size", "Text longer than 16
// bytes") and nothing is sent.

#include "uds/DIDParameterData.h"
#include "uds/ParameterFile.h"
#include "uds/ParameterSession.h"

#include <QCheckBox>
#include <QColor>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class MessageButton;
class MessageLabel;
class MessageLineEdit;
class ParameterRunner;
class QHBoxLayout;
class QLabel;

// The window-local signal hub, one object for the run.
class DIDSignalsClass : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The last adapter status text the window's status row took, and
    // whether that result was a success.
    QString adapterConnectionStatus;
    bool adapterConnected = false;
signals:
    void StopSendingMsg();
    void RemoveDIDLine(QWidget* line);
    void DisplayRemoveMsg(const QString& text);
    void UncheckReadAll();
    void CloseDIDWindow();
    void DisableECUReset(bool disable);
    void ForceStopLoading();
};
DIDSignalsClass& DIDSignals();

inline const QString CHECK_MARK = QStringLiteral("\u2705");
inline const QString X_MARK = QStringLiteral("\u274C");
inline const QString SECURITY_ACCESS_DENIED = QStringLiteral("\u26D4");

inline constexpr int LABEL_FIELD_SIZE = 295;
// Wide enough for the text DID's sixteen characters.
inline constexpr int VALUE_FIELD_SIZE = 150;
inline constexpr int UNIT_FIELD_SIZE = 60;
inline constexpr int SEND_BUTTON_SIZE = 75;
inline constexpr int CHECKMARK_FIELD_SIZE = 50;
inline constexpr double MIN_32_BIT_INT = -2147483648.0;
inline constexpr double MAX_32_BIT_INT = 2147483647.0;

class DoubleSpinBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    DoubleSpinBox(double minimum, double maximum, int width, int decimals = 2, QWidget* parent = nullptr);
};

// A check box drawn as a sliding switch.
class Toggle : public QCheckBox {
    Q_OBJECT
    Q_PROPERTY(float handle_position READ handlePosition WRITE setHandlePosition)
public:
    explicit Toggle(int width = 0, QColor bar_color = Qt::gray, QColor checked_color = QColor("#00B0FF"),
        QColor handle_color = Qt::white, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hitButton(const QPoint& pos) const override;
    float handlePosition() const { return m_position; }
    void setHandlePosition(float position);
    // The handle's radius for a content height.
    static int handleRadius(int height);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QBrush m_barBrush;
    QBrush m_barCheckedBrush;
    QBrush m_handleBrush;
    QBrush m_handleCheckedBrush;
    float m_position = 0;
    int m_width = 0;
};

// "No" [switch] "Yes".
class ToggleButton : public QWidget {
    Q_OBJECT
public:
    explicit ToggleButton(QWidget* parent = nullptr);
    Toggle* toggle;
};

// The captions above the lines' columns.
class DIDTopLabelBar : public QWidget {
    Q_OBJECT
public:
    explicit DIDTopLabelBar(QWidget* parent = nullptr);
};

class DIDParameter : public QWidget {
    Q_OBJECT
public:
    DIDParameter(const QString& label, const QVariant& value, const QString& unit, int did_id, int did_size,
        std::optional<double> factor, std::optional<double> offset, int did_type, QWidget* parent = nullptr);

    // Where the line's exchanges run; their outcomes are shown while the
    // runner's owner (the window) exists.
    void attach(std::shared_ptr<ParameterRunner> runner);

    QString getLabel() const { return label; }
    QVariant getValue() const { return value; }
    QVariant getOldValue() const { return old_value; }
    QString getUnit() const { return unit; }
    int getId() const { return did_id; }
    int getSize() const { return msg_size; }
    std::optional<double> getFactor() const { return factor; }
    std::optional<double> getOffset() const { return offset; }
    int getType() const { return did_type; }
    QString errorMsg() const { return error_msg; }
    QString mark() const;
    QWidget* valueField() const { return value_field; }
    MessageButton* readButton() const { return m_read; }
    MessageButton* writeButton() const { return m_write; }
    MessageButton* restoreButton() const { return m_restore; }
    // Exchanges asked for and not yet shown.
    int pending() const { return m_pending; }

    void setErrorMsg(const QString& text);
    // The status of a value that did not come from the controller.
    void setNotRead(const QString& why);
    virtual void setValue(const QVariant& value) = 0;
    virtual void updateFields() = 0;
    ParameterLineData toINIDict() const;

    // The exchanges; `then` runs on the GUI thread once the outcome shows.
    void readBtnPressed();
    void writeBtnPressed();
    void restoreBtnPressed();
    void prepareReadMsg(std::function<void()> then = {});
    // False (with the reason shown, nothing sent) when the value does not fit.
    bool prepareWriteMsg(std::function<void()> then = {});
    void prepareRestoreMsg(std::function<void()> then = {});

    // The value bytes of the shown value, or nothing with the reason.
    virtual std::optional<QByteArray> getUDSWriteMsg(QString* error) const;

signals:
    void value_changed();

protected:
    ParameterSession::Request request() const;
    void buildRow(QWidget* field);
    void reevaluateWrite();
    void onOutcome(bool reading, const ParameterSession::Outcome& outcome);
    // Takes the value bytes of a positive read.
    virtual void takeReadValue(const QByteArray& bytes) = 0;
    void succeed();
    void fail(const QString& text, bool reading, int nrc);
    virtual bool differs() const;

    QString label;
    QVariant value;
    QVariant old_value;
    QString unit;
    int did_id;
    int msg_size;
    std::optional<double> factor;
    std::optional<double> offset;
    int did_type;
    QString error_msg;

    QWidget* value_field = nullptr;
    MessageLabel* m_label = nullptr;
    MessageLabel* m_unit = nullptr;
    MessageLabel* checkmark_label = nullptr;
    MessageButton* m_read = nullptr;
    MessageButton* m_write = nullptr;
    MessageButton* m_restore = nullptr;
    std::shared_ptr<ParameterRunner> m_runner;
    int m_pending = 0;
};

class DIDParameterNumber : public DIDParameter {
    Q_OBJECT
public:
    DIDParameterNumber(const QString& label = QStringLiteral("label"), const QVariant& value = 0.0,
        const QString& unit = QString(), int did_id = 0, int did_size = 0, std::optional<double> factor = {},
        std::optional<double> offset = {}, QWidget* parent = nullptr);
    DoubleSpinBox* field() const { return m_field; }
    void setValue(const QVariant& value) override;
    void updateFields() override;
    std::optional<QByteArray> getUDSWriteMsg(QString* error) const override;
    // "Range: -128 to 127 rpm": the values the DID's size and scaling can
    // hold, the value field's tooltip.
    QString rangeText() const;

protected:
    void takeReadValue(const QByteArray& bytes) override;
    bool differs() const override;

private:
    DoubleSpinBox* m_field;
};

class DIDParameterBoolean : public DIDParameter {
    Q_OBJECT
public:
    DIDParameterBoolean(const QString& label = QStringLiteral("label"),
        const QVariant& value = double(TOGGLE_ON), const QString& unit = QString(), int did_id = 0,
        int did_size = 0, QWidget* parent = nullptr);
    ToggleButton* field() const { return m_field; }
    void setValue(const QVariant& value) override;
    void updateFields() override;
    void toggleClicked();

protected:
    void takeReadValue(const QByteArray& bytes) override;

private:
    ToggleButton* m_field;
};

class DIDParameterDM19 : public DIDParameter {
    Q_OBJECT
public:
    DIDParameterDM19(const QString& label = QStringLiteral("label"), const QVariant& value = QString(),
        const QString& unit = QString(), int did_id = DM19_DID, int did_size = DM19_SIZE,
        QWidget* parent = nullptr);
    MessageLineEdit* field() const { return m_field; }
    void setValue(const QVariant& value) override;
    void updateFields() override;

protected:
    void takeReadValue(const QByteArray& bytes) override;
    bool differs() const override;

private:
    MessageLineEdit* m_field;
};

// A line of the record's kind (NUMBER, BOOLEAN, DM19); null when its value
// cannot be shown by that kind (a number line given a word).
DIDParameter* makeDIDParameter(const ParameterLineData& data, QWidget* parent = nullptr);
