#pragma once

// The About dialog: stays on top of other windows, no context-help button,
// a fixed width of 400 px and one word-wrapped label.

#include <QDialog>

class QLabel;

class GeneratorAboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit GeneratorAboutDialog(QWidget* parent = nullptr);

    static inline const QString TITLE = QStringLiteral("About Tarvik Veltrane");
    static inline const QString TEXT
        = QStringLiteral("Welcome to the Veltrane!\n\nMore information is coming soon.");

    QLabel* label;
};
