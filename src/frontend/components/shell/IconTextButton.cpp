#include "shell/IconTextButton.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>

IconTextButton::IconTextButton(const QString& iconPath, const QString& text, QWidget* parent)
    : QPushButton(parent)
    , label_(new QLabel(this))
{
    setIcon(QIcon(iconPath));
    setStyleSheet(QStringLiteral("text-align:left;"));
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(iconSize().width() + 10, 0, 0, 0);
    layout->addWidget(label_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    setLabelText(text);
}

QString IconTextButton::labelText() const
{
    return label_->text();
}

void IconTextButton::setLabelText(const QString& text)
{
    label_->setText(text);
    setAccessibleName(text);
    updateMinimumWidth();
}

void IconTextButton::updateMinimumWidth()
{
    const int icon = iconSize().width();
    setMinimumWidth(label_->sizeHint().width() + icon + 10 + icon + 10);
}
