#pragma once

// A label of fixed width for the rows and headers of the tool windows'
// message and parameter tables. An option takes effect only when it is
// given and non-zero (a non-empty text for the style sheet). The text is
// shown as plain text without control characters.

#include <QLabel>

class MessageLabel : public QLabel {
    Q_OBJECT

public:
    // `size` sets both the minimum and the maximum width.
    explicit MessageLabel(const QString& text, int size = 0, Qt::Alignment position = Qt::Alignment(),
        const QString& style = QString(), QWidget* parent = nullptr);
};
