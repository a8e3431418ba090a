#pragma once

// What the Kvaser and Vector tabs of the adapter window share: a channel
// list and a bit-rate list, the auto-connect box, OK/Cancel, and the four
// settings of each use (name, channel, baud, auto-connect), every one of
// which is saved at once.
//
// A tab lists its channels and bit rates, loads the saved selection of its
// use, hands the saved values to its adapter client, and auto-connects when
// the box is set and the use's saved adapter type is its own: it applies
// the shown selection and, in main use, asks the connection loop to connect
// (StartConnect). OK applies the shown selection, saves it with the use's
// adapter type, and switches the CAN client: in main use it stops receiving,
// disconnects the adapter in use, makes this tab's adapter current and asks
// the connection loop to connect (UserConnect); in generator use it only
// makes this tab's adapter current. Cancel only hides the window.

#include <QDialog>
#include <QMap>
#include <QString>
#include <QStringList>

class CANClient;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class UDSConfigSettings;

class ChannelAdapterTab : public QDialog {
    Q_OBJECT
public:
    // The settings of one tab and use.
    struct Keys {
        QString (UDSConfigSettings::*getName)() const;
        void (UDSConfigSettings::*setName)(const QString&);
        int (UDSConfigSettings::*getChannel)() const;
        void (UDSConfigSettings::*setChannel)(int);
        QString (UDSConfigSettings::*getBaud)() const;
        void (UDSConfigSettings::*setBaud)(const QString&);
        bool (UDSConfigSettings::*getAutoConnect)() const;
        void (UDSConfigSettings::*setAutoConnect)(bool);
    };

    // Built only by setupUI; null on a page without lists.
    QComboBox* channelDropdown = nullptr;
    QComboBox* baudDropdwon = nullptr;
    QCheckBox* autoConnectCheckbox = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
    // Row text of each channel to its channel number.
    QMap<QString, int> nameChannelDict;

    const QString ADAPTER_TYPE;

    QString use() const { return m_use; }

    // The bit-rate entries of the tab, in list order.
    virtual QStringList baudRateNames() const = 0;

    // The shown selection: the channel row's text (empty when none), its
    // channel number (0 when none) and the bit-rate text.
    QString selectedName() const;
    int selectedChannel() const;
    QString selectedBaud() const;

public slots:
    void populateBaudRate();
    // Selects the saved channel row and bit rate, sets the box, hands the
    // saved values to the adapter client and auto-connects when asked.
    void loadConfig();
    void autoConnectAdapter(bool autoConnect);
    // OK after the apply step: saves, then switches the client.
    void updateAdapterType();
    void saveConfig(const QString& name, int channel, const QString& baud);
    // Escape on the tab hides the adapter window, never the tab alone.
    void reject() override;

protected:
    ChannelAdapterTab(CANClient& client, QWidget* parent, const QString& use, const QString& adapterType,
        const QString& title, const Keys& mainKeys, const Keys& generatorKeys, UDSConfigSettings* settings);

    // Lays out the rows, the box and the buttons; connects the buttons: OK
    // runs the apply step, updateAdapterType and hides the window, Cancel
    // hides it.
    void setupUI();
    // Adds a channel row.
    void addChannel(const QString& text, int channel);

    // The tab's own apply step of the shown selection (OK, auto-connect).
    virtual void applySelection() = 0;
    // Hands the saved values to the adapter client, as they are.
    virtual void applySaved(const QString& name, int channel, const QString& baud) = 0;

    void hideWindow();

    CANClient& m_client;
    UDSConfigSettings& m_settings;

private:
    const Keys& keys() const { return m_generator ? m_generatorKeys : m_mainKeys; }

    const QString m_use;
    const bool m_generator;
    const Keys m_mainKeys;
    const Keys m_generatorKeys;
};
