#include "shell/MessageButton.h"

#include "shell/DisplayText.h"

MessageButton::MessageButton(
    const QString& text, int size, int width, int height, const QString& style, QWidget* parent)
    : QPushButton(DisplayText::plain(text), parent)
{
    if (size != 0) {
        setMinimumWidth(size);
        setMaximumWidth(size);
    }
    if (width != 0)
        setFixedWidth(width);
    if (height != 0)
        setFixedHeight(height);
    if (!style.isEmpty())
        setStyleSheet(style);
}
