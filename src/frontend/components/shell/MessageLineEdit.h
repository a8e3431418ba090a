#pragma once

// A line edit of fixed width for the tool windows' parameter tables. An
// option takes effect only when it is non-zero.
//
// Owners take the user's input from `textEdited`, not from `textChanged`,
// so that text set by the program never counts as an edit.

#include <QLineEdit>

class MessageLineEdit : public QLineEdit {
    Q_OBJECT

public:
    // `size` sets both the minimum and the maximum width; `max_length` is
    // the maximum text length in characters.
    explicit MessageLineEdit(int size = 0, int max_length = 0, QWidget* parent = nullptr);
};
