#pragma once

// The main window's status bar. At the left: the connection text the core
// publishes, until the next one. At the right end: one permanent label with
// the login text, the text of the last adapter result and the bus message
// rate. It follows the hub by itself; every slot runs on the GUI thread.
// A connection text longer than its room ends in an ellipsis, and its
// tooltip gives it whole.

#include "shell/ResultCodeText.h"

#include <QStatusBar>
#include <QString>
#include <QVariant>

class QLabel;

class MainStatusBar : public QStatusBar {
    Q_OBJECT
public:
    // `translate` gives the text of a numeric result code.
    explicit MainStatusBar(ResultCodeTranslator translate = translateResultCode, QWidget* parent = nullptr);

    QLabel* error_label;
    QString login_info;
    QString error_text;
    QString msg_rate_text;

public slots:
    // The connection text replaces the message at the left, without time-out.
    void showConnectionText(const QString& text);
    // Rebuilds the label: login, a blank, error, a blank, rate, two blanks.
    void updateText();
    // A number becomes its translated text, a text is shown as it is,
    // anything else empties the error part.
    void setError(const QVariant& code);
    // A non-zero count becomes "(<count> msg/sec)"; zero empties the rate part.
    void setMessagePerSec(const QVariant& msg_per_sec);
    // The login text, as it is.
    void setLoginInfo(const QString& text);

public:
    // The room of the connection text, left of the permanent label, and the
    // text as drawn there.
    QRect messageArea() const;
    QString shownMessage() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* e) override;

private:
    ResultCodeTranslator m_translate;
};
