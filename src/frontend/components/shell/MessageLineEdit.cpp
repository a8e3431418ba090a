#include "shell/MessageLineEdit.h"

MessageLineEdit::MessageLineEdit(int size, int max_length, QWidget* parent)
    : QLineEdit(parent)
{
    if (size != 0) {
        setMinimumWidth(size);
        setMaximumWidth(size);
    }
    if (max_length != 0)
        setMaxLength(max_length);
}
