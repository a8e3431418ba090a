#include "shell/TarvikLogo.h"

#include "core/ProgramPaths.h"

#include <QSvgRenderer>

TarvikLogo::TarvikLogo(QWidget* parent)
    : QSvgWidget(TARVIK_LOGO(), parent)
{
    renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
    setMinimumSize(420, 130);
}
