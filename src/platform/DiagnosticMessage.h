#pragma once

// One decoded DM1 (active diagnostic trouble codes): the sender, the two lamp
// bytes and the trouble codes in the order they were sent.
//
// A value type around shared immutable data: copies are cheap, may cross
// threads, and no holder can change what another holder sees.

#include <QMetaType>
#include <QVector>
#include <QtGlobal>

#include <memory>

// One diagnostic trouble code of four bytes: SPN (19 bits), FMI (5 bits),
// conversion-method bit and occurrence count (7 bits).
struct DiagnosticTroubleCode {
    quint32 spn = 0;
    quint8 fmi = 0;
    quint8 occurrence_count = 0;
    bool conversion_method = false;

    // All four bytes zero: not a fault.
    bool isZero() const { return spn == 0 && fmi == 0 && occurrence_count == 0 && !conversion_method; }

    friend bool operator==(const DiagnosticTroubleCode& a, const DiagnosticTroubleCode& b)
    {
        return a.spn == b.spn && a.fmi == b.fmi && a.occurrence_count == b.occurrence_count
            && a.conversion_method == b.conversion_method;
    }
};

class DiagnosticMessage {
public:
    // The two-bit states of the four lamps in the first lamp byte.
    enum class Lamp { ProtectLamp = 0, AmberWarning = 2, RedStop = 4, Malfunction = 6 };

    // The empty record: no source, no lamp bits, no trouble code.
    DiagnosticMessage() = default;

    DiagnosticMessage(quint8 source, quint8 lamp_status, quint8 lamp_flash,
                      QVector<DiagnosticTroubleCode> dtcs)
        : d(std::make_shared<const Data>(Data{source, lamp_status, lamp_flash, std::move(dtcs)}))
    {
    }

    quint8 source() const { return d ? d->source : 0; }
    // First DM1 byte: lamp states; second byte: lamp flash states.
    quint8 lampStatus() const { return d ? d->lamp_status : 0; }
    quint8 lampFlash() const { return d ? d->lamp_flash : 0; }
    // The state (0 to 3) of one lamp in the status byte.
    int lampState(Lamp lamp) const { return (lampStatus() >> int(lamp)) & 0x3; }
    QVector<DiagnosticTroubleCode> dtcs() const { return d ? d->dtcs : QVector<DiagnosticTroubleCode>(); }

    friend bool operator==(const DiagnosticMessage& a, const DiagnosticMessage& b)
    {
        return a.source() == b.source() && a.lampStatus() == b.lampStatus()
            && a.lampFlash() == b.lampFlash() && a.dtcs() == b.dtcs();
    }
    friend bool operator!=(const DiagnosticMessage& a, const DiagnosticMessage& b) { return !(a == b); }

private:
    struct Data {
        quint8 source;
        quint8 lamp_status;
        quint8 lamp_flash;
        QVector<DiagnosticTroubleCode> dtcs;
    };
    std::shared_ptr<const Data> d;
};

Q_DECLARE_METATYPE(DiagnosticMessage)
