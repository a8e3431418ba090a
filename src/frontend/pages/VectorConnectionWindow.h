#pragma once

// The Vector tab of the adapter window: the channel configurations of the
// Vector XL driver (virtual channels left out) and the bit rates "125k" to
// "1000k" and "all". Without the XL driver library the tab is a page that
// asks the user to install it, with no lists and no OK (buttonBox null).

#include "ChannelAdapterTab.h"

#include <QList>
#include <QPair>

#include <optional>

class QLabel;

class VectorConnectionWindow : public ChannelAdapterTab {
    Q_OBJECT
public:
    // Each entry and the bit rate (bit/s) passed; "all" passes none.
    static const QList<QPair<QString, std::optional<int>>>& BAUD_RATE_DICT();
    // The bit rate of an entry; none for "all" and for a text not in the table.
    static std::optional<int> bitRateOf(const QString& text);

    static inline const QString DRIVER_DOWNLOAD_URL
        = QStringLiteral("https://www.example.com/vector/driver-setup");

    // `settings` null: the program's settings store.
    explicit VectorConnectionWindow(CANClient& client, QWidget* parent = nullptr,
        const QString& use = QStringLiteral("main"), UDSConfigSettings* settings = nullptr);

    QStringList baudRateNames() const override;
    // Whether the XL driver library was found when the tab was built.
    bool isDriverLoaded() const { return m_driverLoaded; }
    // The driver-missing page's text; null when the driver is there.
    QLabel* missingDriverLabel = nullptr;

    // The rich text of the driver-missing page.
    static QString missingDriverText();

public slots:
    void chooseUI();
    void setupUI();
    void setupBlankUI();
    void populateChannel();
    // Hands the shown channel and bit rate to the Vector adapter client.
    void connectVector();

protected:
    void applySelection() override { connectVector(); }
    void applySaved(const QString& name, int channel, const QString& baud) override;

private:
    // The channel, its name and the bit rate of `baud` for the next connect.
    void choose(const QString& name, int channel, const QString& baud);
    bool m_driverLoaded = false;
};
