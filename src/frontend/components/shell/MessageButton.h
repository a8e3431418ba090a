#pragma once

// A push button for the tool windows' message and parameter tables. An
// option takes effect only when it is given and non-zero (a non-empty text
// for the style sheet). The options are applied in the order size, width,
// height, style, so a given width overrides a given size.

#include <QPushButton>

class MessageButton : public QPushButton {
    Q_OBJECT

public:
    // `size` sets both the minimum and the maximum width; `width` and
    // `height` fix that dimension.
    explicit MessageButton(const QString& text, int size = 0, int width = 0, int height = 0,
        const QString& style = QString(), QWidget* parent = nullptr);
};
