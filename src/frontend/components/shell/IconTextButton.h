#pragma once

// The look the dashboard buttons share: an icon, then the button's text as a
// label inside the button, left-aligned and vertically centred, with a left
// margin of the icon width plus 10. The button is at least as wide as the
// label with that margin, plus the icon width, plus 10.

#include <QPushButton>

class QLabel;

class IconTextButton : public QPushButton {
    Q_OBJECT

public:
    IconTextButton(const QString& iconPath, const QString& text, QWidget* parent = nullptr);

    // The text shown on the button.
    QString labelText() const;
    void setLabelText(const QString& text);

private:
    void updateMinimumWidth();

    QLabel* label_;
};
