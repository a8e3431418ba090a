#pragma once

// One raw CAN frame as the CANlib and XL layers hand it over: an 11-bit or
// 29-bit identifier, 0 to 8 data bytes, explicit flags and a time stamp.

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <optional>

struct CanFrame {
    static constexpr quint32 kMaxExtendedId = 0x1FFFFFFF;
    static constexpr quint32 kMaxStandardId = 0x7FF;

    quint32 id = 0;
    bool extended = true; // 29-bit identifier
    bool error = false;   // an error frame: identifier and data carry nothing
    bool remote = false;  // remote transmission request
    quint8 dlc = 0;
    std::array<quint8, 8> data{};
    quint64 timestampUs = 0; // as the adapter stamped it, in microseconds
    // Received from the bus, or one of our own frames that the adapter
    // reports back once sent.
    enum class Direction { Received, Sent } direction = Direction::Received;

    // The identifier fits its format and there are at most 8 data bytes.
    bool isValid() const
    {
        return dlc <= 8 && (extended ? id <= kMaxExtendedId : id <= kMaxStandardId);
    }

    QByteArray payload() const
    {
        return QByteArray(reinterpret_cast<const char*>(data.data()), qMin<int>(dlc, 8));
    }

    // A data frame, or nothing when it would not be valid.
    static std::optional<CanFrame> make(quint32 id, const QByteArray& bytes, bool extended = true)
    {
        CanFrame f;
        f.id = id;
        f.extended = extended;
        if (bytes.size() > 8)
            return std::nullopt;
        f.dlc = quint8(bytes.size());
        for (int i = 0; i < bytes.size(); ++i)
            f.data[size_t(i)] = quint8(bytes[i]);
        if (!f.isValid())
            return std::nullopt;
        return f;
    }

    friend bool operator==(const CanFrame& a, const CanFrame& b)
    {
        return a.id == b.id && a.extended == b.extended && a.error == b.error && a.remote == b.remote
            && a.payload() == b.payload();
    }
    friend bool operator!=(const CanFrame& a, const CanFrame& b) { return !(a == b); }
};
