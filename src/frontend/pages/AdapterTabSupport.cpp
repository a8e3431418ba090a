#include "AdapterTabSupport.h"

#include "Log.h"
#include "core/UDSConfigSettings.h"
#include "shell/DisplayText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWidget>

namespace AdapterTab {

QString savedAdapterType(const UDSConfigSettings& settings, const QString& use)
{
    return isGenerator(use) ? settings.getLastAdapterType_generator() : settings.getLastAdapterType();
}

void setSavedAdapterType(UDSConfigSettings& settings, const QString& use, const QString& type)
{
    if (isGenerator(use))
        settings.setLastAdapterType_generator(type);
    else
        settings.setLastAdapterType(type);
}

QString displayText(const QString& text)
{
    return DisplayText::plain(text).trimmed();
}

QFont sized(const QFont& base, int pointSize)
{
    QFont f(base);
    f.setPointSize(pointSize);
    return f;
}

SaveReport::SaveReport(UDSConfigSettings& settings, QWidget* parent)
    : m_settings(settings)
    , m_parent(parent)
{
    m_connection = QObject::connect(
        &settings, &UDSConfigSettings::writeFailed, [this](const QString& error) { m_errors << error; });
}

SaveReport::~SaveReport()
{
    QObject::disconnect(m_connection);
    if (m_errors.isEmpty())
        return;
    m_errors.removeDuplicates();
    const QString text = QStringLiteral("The adapter selection could not be saved: the settings file ")
        + m_settings.filePath() + QStringLiteral(" could not be written (")
        + m_errors.join(QStringLiteral("; "))
        + QStringLiteral("). The file stays as it was; the selection is used until the program ends.");
    Log::error(text);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvik Message"), text, QMessageBox::Ok,
        m_parent ? m_parent->window() : nullptr);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void SaveReport::add(const QString& error)
{
    m_errors << error;
}

void addListRow(
    QWidget* owner, QVBoxLayout* layout, const QString& caption, QComboBox* list, int minWidth, int maxWidth)
{
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(caption, owner);
    label->setFont(sized(label->font(), kLabelPt));
    label->setMinimumWidth(kLabelMinWidth);
    list->setFont(sized(list->font(), kListPt));
    list->setMinimumWidth(minWidth);
    if (maxWidth > 0)
        list->setMaximumWidth(maxWidth);
    row->addWidget(label);
    row->addWidget(list);
    layout->addLayout(row);
}

void addAutoConnectAndButtons(
    QWidget* owner, QVBoxLayout* layout, QCheckBox** autoConnect, QDialogButtonBox** buttons)
{
    *autoConnect = new QCheckBox(QStringLiteral("Automatically connect to this device"), owner);
    (*autoConnect)->setFont(sized((*autoConnect)->font(), kListPt));
    layout->addWidget(*autoConnect);

    *buttons = new QDialogButtonBox(Qt::Horizontal, owner);
    (*buttons)->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    (*buttons)->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    layout->addWidget(*buttons);
}

} // namespace AdapterTab
