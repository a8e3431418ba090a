#include "AdapterWindow.h"

#include "AdapterSelectionWindow.h"
#include "Log.h"
#include "VectorConnectionWindow.h"
#include "adapters/AdapterFactory.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "kvaser/KvaserConnectionWindow.h"
#include "kvaser/KvaserDriverCheckerWidget.h"

#include <QIcon>
#include <QTabBar>

const QMap<QString, int>& AdapterWindow::ADPATER_TAB_INDEX()
{
    static const QMap<QString, int> index {
        { QStringLiteral("RP1210"), 0 },
        { QStringLiteral("Kvaser"), 1 },
        { QStringLiteral("Vector"), 2 },
    };
    return index;
}

AdapterWindow::AdapterWindow(
    CANClient& client, const QString& use, QWidget* parent, UDSConfigSettings* settings)
    : QTabWidget(parent)
    , m_settings(settings ? *settings : uds_config())
    , m_use(use)
{
    // A window of its own, also when a generator window is its parent.
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Please select an adapter"));
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));

    rp1210Win = new AdapterSelectionWindow(client, m_use, this, &m_settings);
    addTab(rp1210Win, QStringLiteral("RP1210 Adapter"));
    if (AdapterFactory::kvaserDriverInstalled() && client.adapter(CANClient::Adapter::Kvaser))
        kvaserWin = new KvaserConnectionWindow(client, this, m_use, &m_settings);
    else
        kvaserWin = new KvaserDriverCheckerWidget;
    addTab(kvaserWin, QStringLiteral("Kvaser Adapter"));
    vectorWin = new VectorConnectionWindow(client, this, m_use, &m_settings);
    addTab(vectorWin, QStringLiteral("Vector Adapter"));

    // Tabs at least 150 px wide and as wide as their texts; the window never
    // gets narrower than its tabs, so none hides behind scroll arrows.
    tabBar()->setStyleSheet(QStringLiteral(
        "QTabBar { font-size: 16px; } QTabBar::tab { min-width: 150px; height: 30px; padding: 0px 12px; }"));
    tabBar()->setElideMode(Qt::ElideNone);
    setUsesScrollButtons(false);

    if (!AdapterTab::isGenerator(m_use))
        connect(&GlobalSignals().GUI, &GUISignalsContainer::ConnectButtonPressed, this, &AdapterWindow::show);
    hide();
}

KvaserConnectionWindow* AdapterWindow::kvaserConnectionWindow() const
{
    return qobject_cast<KvaserConnectionWindow*>(kvaserWin);
}

void AdapterWindow::getLastAdapterType()
{
    const QString type = AdapterTab::savedAdapterType(m_settings, m_use);
    const int tab = ADPATER_TAB_INDEX().value(type, 0);
    if (tab < 0 || tab >= count()) {
        Log::error(
            QStringLiteral("AdapterWindow.getLastAdapterType: no tab %1 for \"%2\"").arg(tab).arg(type));
        setCurrentIndex(0);
        return;
    }
    setCurrentIndex(tab);
}

void AdapterWindow::show()
{
    getLastAdapterType();
    QTabWidget::show();
    raise();
    activateWindow();
}
