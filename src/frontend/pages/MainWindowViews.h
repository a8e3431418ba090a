#pragma once

// The main window's page stack (E-Fan page at index 0, BTMS page at
// index 1). Its size hints are those of the page shown, so that the main
// window resized to its minimum size hint takes the size the current page
// asks for.

#include <QStackedWidget>

class MainWindowViews : public QStackedWidget {
    Q_OBJECT
public:
    explicit MainWindowViews(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};
