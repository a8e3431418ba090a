#include "shell/MessageLabel.h"

#include "shell/DisplayText.h"

MessageLabel::MessageLabel(
    const QString& text, int size, Qt::Alignment position, const QString& style, QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setText(DisplayText::plain(text));
    if (size != 0) {
        setMinimumWidth(size);
        setMaximumWidth(size);
    }
    if (position != Qt::Alignment())
        setAlignment(position);
    if (!style.isEmpty())
        setStyleSheet(style);
}
