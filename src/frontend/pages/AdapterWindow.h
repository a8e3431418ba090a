#pragma once

// The adapter selection window: a top-level tab window "Please select an
// adapter" with the RP1210, Kvaser and Vector tabs, for one CAN client in
// one of two uses, fixed when it is built:
// - main use: the main window's one window for the main client, built
//   hidden; ConnectButtonPressed shows it. OK and auto-connect ask the
//   connection loop to connect.
// - generator use: one per generator window, for the generator's client;
//   the tabs only apply, save and switch the client.
//
// Building it builds the tabs in the order RP1210, Kvaser (or the page that
// asks for the Kvaser driver when it is not installed), Vector; each loads
// its saved selection and may auto-connect while it is built. Then the
// window hides.

#include "AdapterTabSupport.h"

#include <QMap>
#include <QString>
#include <QTabWidget>

class AdapterSelectionWindow;
class CANClient;
class KvaserConnectionWindow;
class UDSConfigSettings;
class VectorConnectionWindow;

class AdapterWindow : public QTabWidget {
    Q_OBJECT
public:
    static inline const QString MAIN = AdapterTab::MAIN;
    static inline const QString GENERATOR = AdapterTab::GENERATOR;
    // Tab position of each adapter type.
    static const QMap<QString, int>& ADPATER_TAB_INDEX();

    // `settings` null: the program's settings store.
    explicit AdapterWindow(CANClient& client, const QString& use = MAIN, QWidget* parent = nullptr,
        UDSConfigSettings* settings = nullptr);

    AdapterSelectionWindow* rp1210Win;
    // A KvaserConnectionWindow, or a KvaserDriverCheckerWidget without the Kvaser driver.
    QWidget* kvaserWin;
    VectorConnectionWindow* vectorWin;

    // The Kvaser tab; null when the driver-missing page stands in its place.
    KvaserConnectionWindow* kvaserConnectionWindow() const;
    QString use() const { return m_use; }

public slots:
    // Makes current the tab of the use's saved adapter type; tab 0 for an
    // empty or unknown type.
    void getLastAdapterType();
    // getLastAdapterType, then shows the window and brings it to the front.
    void show();

private:
    UDSConfigSettings& m_settings;
    const QString m_use;
};
