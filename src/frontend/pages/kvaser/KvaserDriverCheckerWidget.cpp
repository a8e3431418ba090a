#include "KvaserDriverCheckerWidget.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

const QString kKvaserParagraph
    = QStringLiteral("<p style=\"margin:0px; -qt-block-indent:0; text-indent:0px;\">");

} // namespace

QString KvaserDriverCheckerWidget::missingDriverText()
{
    return kKvaserParagraph + QStringLiteral("We detected you haven't ")
        + QStringLiteral("installed Kvaser Driver or CANlib SDK. To ")
        + QStringLiteral("continue to use Kvaser adapter, ") + QStringLiteral("</p>") + kKvaserParagraph
        + QStringLiteral("please install ") + QStringLiteral("<u>BOTH</u>")
        + QStringLiteral(" Kvaser Driver ") + QStringLiteral("and Kvaser CANlib SDK: ")
        + QStringLiteral("<a href=\"") + DOWNLOAD_URL
        + QStringLiteral("\"><span style=\"color:#0000ff;\">Download here</span></a></p>");
}

KvaserDriverCheckerWidget::KvaserDriverCheckerWidget(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("missingDriverLabel"));
    label->setTextFormat(Qt::RichText);
    label->setText(missingDriverText());
    label->setMargin(0);
    label->setIndent(0);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setOpenExternalLinks(true);
    layout->addWidget(label);
}
