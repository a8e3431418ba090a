#pragma once

// The RP1210 tab of the adapter window: the installed vendors, the devices,
// J1939 speeds and channels of the chosen one, the auto-connect box and
// OK/Cancel.
//
// Built once per adapter window. Its lists are filled from the RP1210
// adapter client of its CAN client and show the selection saved for its use
// ([RP1210] in main use, [Generator] in generator use). With the box set and
// RP1210 the saved adapter type of the use, construction applies the shown
// vendor and device to the client, and in main use asks the connection loop
// to connect (StartConnect).
//
// OK applies the selection, saves it (memory, then the whole file) with the
// use's adapter type "RP1210", and in main use switches the client to
// RP1210 and asks the connection loop to connect (UserConnect); in generator
// use it only makes RP1210 the client's current adapter. Cancel only hides
// the window.

#include "RP1210VendorList.h"
#include "adapters/RP1210Devices.h"

#include <QDialog>
#include <QString>

#include <optional>

class CANClient;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class UDSConfigSettings;

class AdapterSelectionWindow : public QDialog {
    Q_OBJECT
public:
    static inline const QString ADAPTER_TYPE = QStringLiteral("RP1210");
    // A device's MultiJ1939Channels beyond this lists this many channels.
    static constexpr int MAX_J1939_CHANNELS = 255;
    // A vendor with this API name is never listed.
    static inline const QString SKIPPED_API_NAME = QStringLiteral("VRP32");

    // `settings` null: the program's settings store.
    explicit AdapterSelectionWindow(CANClient& client, const QString& use = QStringLiteral("main"),
        QWidget* parent = nullptr, UDSConfigSettings* settings = nullptr);

    QComboBox* cmbVendor;
    QComboBox* cmbDevice;
    QComboBox* cmbBaud;
    QComboBox* cmbChannel;
    QCheckBox* autoConnectCheckbox;
    QDialogButtonBox* buttonBox;

    QString use() const { return m_use; }
    // The position in the RP1210 client's vendor list of a vendor row; -1
    // when `row` is no row.
    int vendorPositionOfRow(int row) const;

    // A device as a row of the device list: "ID - Description", the ID alone
    // when there is no description, "(Invalid Device)" for an unreadable ID.
    static QString deviceText(const RP1210::Device& device);
    // A vendor as a row of the vendor list: "API name - Name", with
    // "(Vendor Name Missing)" for a missing name.
    static QString vendorText(const RP1210::Vendor& vendor);

public slots:
    void populateVendors();
    void populateDevices(int row);
    void populateBaud(int row);
    void populateChannels();
    void showLastConfig();
    // Applies the selected vendor and device to the RP1210 client.
    void connectAdpater();
    void autoConnectAdapter();
    void acceptButtonPressed();
    void saveConfig();
    // Escape on the tab hides the adapter window, never the tab alone.
    void reject() override;

private:
    std::optional<RP1210::Vendor> vendorAtRow(int row) const;
    QString savedDll() const;
    int savedDevice() const;
    QString savedBaud() const;
    int savedChannel() const;
    bool savedAutoConnect() const;
    void hideWindow();

    CANClient& m_client;
    RP1210Devices m_devices; // the vendors and devices listed and selected
    UDSConfigSettings& m_settings;
    const QString m_use;
};
