#pragma once

// The landing window's status bar. Instead of the connection text it shows
// three dots: the adapter and the controller, from the connection state the
// connection loop and the dashboards' firmware lines send as data
// (`ConnectionStatusChanged`), and the Security Access login. The
// connection text and the login text make the tooltip; the bus message rate
// stands at the right end. A text without a state (the start-up's "Please
// Select ...") changes the tooltip only: whether an adapter is connected is
// the loop's to say. It follows the hub by itself; every slot runs on the
// GUI thread.

#include "connection/ConnectionStatus.h"
#include "shell/ResultCodeText.h"

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QStatusBar>
#include <QString>
#include <QVariant>

class QLabel;

class StatusBar : public QStatusBar {
    Q_OBJECT
public:
    static inline const QString RED_DOT = QStringLiteral("\U0001F534");
    static inline const QString GREEN_DOT = QStringLiteral("\U0001F7E2");
    static inline const QString YELLOW_DOT = QStringLiteral("\U0001F7E1");

    // `parent` (the landing window, Qt's parent()); `translate` gives the
    // text of a numeric result code.
    explicit StatusBar(QWidget* parent = nullptr, ResultCodeTranslator translate = translateResultCode);

    QString adapterStatus;
    QString controllerStatus;
    QString loginStatus;
    // The connection part and the login part of the tooltip.
    QString connectionInfo;
    QString loginInfo;
    QString msgRate;
    // The text of the last adapter result; kept, not shown (the connection
    // text and its dots already say whether the adapter is connected).
    QString errorText;
    QWidget* msgRateWidget;
    QLabel* msgRateLabel;

    // The tooltip as plain text; the widget's tooltip shows it escaped.
    QString toolTipText() const { return m_toolTipText; }
    // Times the message (the dots) was laid out and drawn, for tests.
    int messageLayouts() const { return m_messageLayouts; }

public slots:
    void updateText();
    // A connection text: the tooltip part.
    void setAdapterAndController(const QString& msg);
    // A connection state with its text: both dots and the tooltip part.
    void setConnectionStatus(const ConnectionStatus& status);
    void setConnectionInfo(const QString& msg);
    // The frames received in the last second.
    void setMessagePerSec(const QVariant& msgPerSec);
    // "Access Level: <level> | " after a login; empty after a logout.
    void setLoginInfo(const QString& loginInfo);
    // An adapter result code (any number) or a ready text.
    void setError(const QVariant& code);

protected:
    // Paints as QStatusBar does, the message from a picture kept until the
    // message, its room, font or colour change: the rate changes every
    // second and each change repaints the whole bar, and laying the message
    // out loads the dots' colour glyphs (PNG images in the emoji font) anew.
    void paintEvent(QPaintEvent* event) override;

private:
    void setToolTipText(const QString& text);
    // Where QStatusBar draws the message: from the left end to the first
    // permanent widget.
    QRect messageRect() const;

    ResultCodeTranslator m_translate;
    QString m_toolTipText;
    // The message as drawn, and what it was drawn for.
    QPixmap m_messagePicture;
    QString m_pictureText;
    QSize m_pictureSize;
    QFont m_pictureFont;
    QColor m_pictureColour;
    qreal m_pictureRatio = 0;
    int m_messageLayouts = 0;
};
