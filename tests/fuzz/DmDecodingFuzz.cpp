// The diagnostic monitor's DM2 and DM22 decoding and the fault clearing:
// - DM2 data (as DM1: two lamp bytes, four bytes per DTC) gives one row per
//   whole field, each with exactly its field's SPN, FMI and count, texts
//   that read back as those values and a row ID that reads back as the
//   node and position;
// - the DM22 clear built from a row and answered by a simulated controller
//   gives a reply that names the row's DTC and has a text; it is positive
//   exactly when the controller held the DTC, which it then no longer holds;
// - any eight bytes as a DM22 reply have a text exactly when they are an
//   acknowledgement, positive exactly when the text says "Cleared".
//
// Input: source address, then eight bytes taken as a DM22 message, then the
// DM2 data (at most the 1785 bytes a transport-protocol message carries).

#include "DiagnosticFaults.h"
#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "dtc/DTCFunctions.h"

#include <algorithm>
#include <set>

namespace {

void loadTablesOnce()
{
    static const bool loaded = [] {
        loadDTCMonitorTables(QStringLiteral(TARVIK_FUZZ_DATA_DIR));
        return true;
    }();
    (void)loaded;
}

bool holds(const std::vector<bench::Dtc>& list, quint32 spn, quint8 fmi)
{
    return std::any_of(
        list.begin(), list.end(), [&](const bench::Dtc& d) { return d.spn == spn && d.fmi == fmi; });
}

void checkReply(const QByteArray& reply)
{
    const QString text = dm22ReplyText(reply);
    const bool acknowledgement = reply.size() >= 8
        && (quint8(reply[0]) == dtc::DM22_ACTIVE_ACK || quint8(reply[0]) == dtc::DM22_ACTIVE_NACK
            || quint8(reply[0]) == dtc::DM22_PREVIOUSLY_ACTIVE_ACK
            || quint8(reply[0]) == dtc::DM22_PREVIOUSLY_ACTIVE_NACK);
    FUZZ_CHECK(text.isEmpty() != acknowledgement);
    FUZZ_CHECK(dm22ReplyIsPositive(reply) == (text == QLatin1String("Cleared")));
    const auto named = dm22ReplyDTC(reply);
    FUZZ_CHECK(named.has_value() == (reply.size() >= 8));
    if (named)
        FUZZ_CHECK(named->first <= 0x7FFFF && named->second <= 0x1F);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    loadTablesOnce();
    const quint8 source = data[0];
    const QByteArray dm22(reinterpret_cast<const char*>(data + 1), 8);
    const QByteArray dm2(reinterpret_cast<const char*>(data + 9), int(std::min<size_t>(size - 9, 1785)));
    const QString system = (source & 1) ? QStringLiteral("Rooftop") : QString();

    checkReply(dm22);
    checkReply(dm22.left(source & 7));

    const std::vector<DecodedDTC> rows = splitDTCs(system, dm2);
    FUZZ_CHECK(int(rows.size()) == std::max(0, (dm2.size() - 2) / 4));
    std::vector<bench::Dtc> previous;
    std::set<std::pair<quint32, quint8>> listed;
    for (size_t i = 0; i < rows.size(); ++i) {
        const DecodedDTC& d = rows[i];
        const auto* b = reinterpret_cast<const quint8*>(dm2.constData()) + 2 + 4 * i;
        FUZZ_CHECK(d.spn == (quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2] >> 5) << 16));
        FUZZ_CHECK(d.fmi == (b[2] & 0x1F) && d.oc == (b[3] & 0x7F) && d.cm == bool(b[3] & 0x80));
        bool ok = false;
        FUZZ_CHECK(
            d.spnText.startsWith(QLatin1String("0x")) && d.spnText.mid(2).toUInt(&ok, 16) == d.spn && ok);
        FUZZ_CHECK(d.ocText.toInt(&ok) == d.oc && ok);
        const auto described = FMI_DESCRIPTION().values.constFind(QString::number(d.fmi));
        if (described != FMI_DESCRIPTION().values.constEnd())
            FUZZ_CHECK(d.fmiText == *described);
        else
            FUZZ_CHECK(d.fmiText == QStringLiteral("0x") + QString::number(d.fmi, 16).toUpper());
        FUZZ_CHECK(d.description.isEmpty());
        FUZZ_CHECK(d.isNoDTC() == (d.spn == 0));

        const auto id = parseRowID(rowID(source, int(i) + 1));
        FUZZ_CHECK(id && id->first == source && id->second == int(i));
        if (!d.isNoDTC() && listed.insert({ d.spn, d.fmi }).second)
            previous.push_back(bench::Dtc { d.spn, d.fmi, quint8(d.oc) });
    }

    // The controller's DM2 of those DTCs decodes to them again.
    const bench::Bytes sent = bench::encodeDiagnosticMessage(0x00, 0x00, previous);
    const std::vector<DecodedDTC> again
        = splitDTCs(system, QByteArray(reinterpret_cast<const char*>(sent.data()), int(sent.size())));
    FUZZ_CHECK(again.size() == std::max<size_t>(previous.size(), 1));
    for (size_t i = 0; i < previous.size(); ++i)
        FUZZ_CHECK(again[i].spn == previous[i].spn && again[i].fmi == previous[i].fmi
            && again[i].oc == previous[i].occurrences);

    // The DM22 of a row (the input's DM22 bytes name the row and the
    // active list) and the controller's answer.
    // A DTC is on one list at a time, as the controller keeps them.
    std::vector<bench::Dtc> active;
    const bench::Dtc extra { quint32(quint8(dm22[2])) << 8 | quint8(dm22[3]), quint8(dm22[4] & 0x1F), 1 };
    if ((dm22[1] & 1) && !holds(previous, extra.spn, extra.fmi))
        active.push_back(extra);
    const size_t pick = rows.empty() ? 0 : quint8(dm22[0]) % rows.size();
    const quint32 spn = rows.empty() ? quint32(quint8(dm22[5])) << 12 | quint8(dm22[6]) : rows[pick].spn;
    const quint8 fmi = rows.empty() ? quint8(dm22[7]) : rows[pick].fmi;
    const std::optional<DM22Request> clear = generateDM22Request(source, int(pick), spn, fmi);
    FUZZ_CHECK(clear.has_value() == (spn <= 0x7FFFF && fmi <= 0x1F));
    if (clear) {
        FUZZ_CHECK(clear->size() == 8 && quint8(clear->data[0]) == dtc::DM22_CLEAR_ACTIVE);
        FUZZ_CHECK(clear->address == source && clear->position == int(pick));
        FUZZ_CHECK(dm22ReplyDTC(clear->data) == std::make_pair(spn, fmi));
        const bool held = holds(active, spn, fmi) || holds(previous, spn, fmi);
        const std::optional<uint8_t> refusal
            = (dm22[1] & 2) ? std::optional<uint8_t>(quint8(dm22[1]) >> 2) : std::nullopt;
        const bench::Bytes answer = bench::answerDm22(
            bench::Bytes(clear->data.begin(), clear->data.end()), active, previous, refusal);
        const QByteArray reply(reinterpret_cast<const char*>(answer.data()), int(answer.size()));
        FUZZ_CHECK(reply.size() == 8);
        FUZZ_CHECK(!dm22ReplyText(reply).isEmpty());
        FUZZ_CHECK(dm22ReplyDTC(reply) == std::make_pair(spn, fmi));
        FUZZ_CHECK(dm22ReplyIsPositive(reply) == (held && !refusal));
        if (!refusal)
            FUZZ_CHECK(!holds(active, spn, fmi) && !holds(previous, spn, fmi));
    }

    // The input's DM22 bytes as a request to the controller: answered only
    // when they ask for a clear, and then about the DTC they name.
    const bench::Bytes raw(dm22.begin(), dm22.end());
    const bench::Bytes answer = bench::answerDm22(raw, active, previous, std::nullopt);
    const bool asks = raw[0] == bench::kDm22ClearActive || raw[0] == bench::kDm22ClearPreviouslyActive;
    FUZZ_CHECK(answer.empty() != asks);
    if (asks) {
        const QByteArray reply(reinterpret_cast<const char*>(answer.data()), int(answer.size()));
        FUZZ_CHECK(dm22ReplyDTC(reply) == dm22ReplyDTC(dm22) && !dm22ReplyText(reply).isEmpty());
    }
    return 0;
}
