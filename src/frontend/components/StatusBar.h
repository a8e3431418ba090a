#pragma once

// The landing window's status bar. Instead of the connection text it shows
// three dots: the adapter and the controller, read from the connection
// texts by fixed pieces ("CID", "PN:", "Firmware ID:"), and the Security
// Access login. The connection text and the login text make the tooltip;
// the bus message rate stands at the right end. It follows the hub by
// itself; every slot runs on the GUI thread.

#include "ResultCodeText.h"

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

public slots:
    void updateText();
    // A connection text: tooltip part and both dots.
    void setAdapterAndController(const QString& msg);
    void setConnectionInfo(const QString& msg);
    // The frames received in the last second.
    void setMessagePerSec(const QVariant& msgPerSec);
    // "Access Level: <level> | " after a login; empty after a logout.
    void setLoginInfo(const QString& loginInfo);
    // An adapter result code (any number) or a ready text.
    void setError(const QVariant& code);

private:
    void setToolTipText(const QString& text);

    ResultCodeTranslator m_translate;
    QString m_toolTipText;
};
