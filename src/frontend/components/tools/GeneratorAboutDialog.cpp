#include "tools/GeneratorAboutDialog.h"

#include <QLabel>
#include <QVBoxLayout>

GeneratorAboutDialog::GeneratorAboutDialog(QWidget* parent)
    : QDialog(parent)
    , label(new QLabel(TEXT, this))
{
    setWindowTitle(TITLE);
    setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    setFixedWidth(400);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
}
