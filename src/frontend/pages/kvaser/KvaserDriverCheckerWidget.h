#pragma once

// The page shown as the Kvaser tab when the Kvaser driver or CANlib is not
// installed: a note asking the user to install both, with a link to the
// download page that opens in the web browser. It has no lists and no buttons.

#include <QString>
#include <QWidget>

class QLabel;

class KvaserDriverCheckerWidget : public QWidget {
    Q_OBJECT
public:
    static inline const QString DOWNLOAD_URL = QStringLiteral("https://www.example.com/kvaser/downloads");

    explicit KvaserDriverCheckerWidget(QWidget* parent = nullptr);

    QLabel* label;

    // The rich text of the note.
    static QString missingDriverText();
};
