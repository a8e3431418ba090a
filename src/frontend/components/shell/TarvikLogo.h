#pragma once

// The maker's logo on the dashboards, drawn from logo.svg in the image
// folder; at least 420 by 130, keeping the picture's aspect ratio.

#include <QSvgWidget>

class TarvikLogo : public QSvgWidget {
    Q_OBJECT

public:
    explicit TarvikLogo(QWidget* parent = nullptr);
};
