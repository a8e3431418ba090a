// The adapter interface of the three clients: capabilities, and success
// told by the code itself, the same as its text says.

#include "adapters/AdapterFactory.h"
#include "adapters/CANAdapter.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "core/UDSConfigSettings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(AdapterInterface, CapabilitiesSayWhoClaimsFiltersListsAndReassembles)
{
    TarvikRP1210Client rp1210(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"), false);
    TarvikVectorClient vector;
    const CANAdapter& r = rp1210;
    const CANAdapter& v = vector;
    EXPECT_TRUE(r.capabilities().claimsOwnAddress);
    EXPECT_TRUE(r.capabilities().hardwareFilters);
    EXPECT_TRUE(r.capabilities().reassemblesLongMessages);
    EXPECT_FALSE(r.capabilities().listsChannels);
    EXPECT_FALSE(v.capabilities().claimsOwnAddress);
    EXPECT_FALSE(v.capabilities().hardwareFilters);
    EXPECT_FALSE(v.capabilities().reassemblesLongMessages);
    EXPECT_TRUE(v.capabilities().listsChannels);
    // The raw adapters need no protocol text; a vendor list without the
    // vendor's library gives none. In generator use the RP1210 text is the
    // generator's saved baud and channel (the defaults here), always.
    QTemporaryDir dir;
    UDSConfigSettings settings(dir.filePath(QStringLiteral("uds_config.ini")));
    EXPECT_EQ(v.savedProtocol(AdapterUse::Main, settings), std::optional<QString>(QString()));
    EXPECT_EQ(r.savedProtocol(AdapterUse::Main, settings), std::nullopt);
    EXPECT_EQ(v.savedProtocol(AdapterUse::Generator, settings), std::optional<QString>(QString()));
    EXPECT_EQ(r.savedProtocol(AdapterUse::Generator, settings),
        std::optional<QString>(QStringLiteral("J1939:Baud=Auto,Channel=1")));
}

TEST(AdapterInterface, SuccessIsTheCodeNotItsText)
{
    TarvikRP1210Client rp1210(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"), false);
    TarvikVectorClient vector;
    const double codes[]
        = { -518, -146, -128, -13, -3.5, -2.5, -2, -1.5, -1, -0.5, 0, 1, 5, 127, 128, 146, 0.5 };
    for (const CANAdapter* a :
        { static_cast<const CANAdapter*>(&rp1210), static_cast<const CANAdapter*>(&vector) }) {
        for (double code : codes)
            EXPECT_EQ(a->succeeded(code), a->resultText(code) == QLatin1String("NO_ERRORS")) << code;
    }
    for (double code : codes)
        EXPECT_EQ(code >= 0, TarvikKvaserClient::resultTextOf(code) == QLatin1String("NO_ERRORS")) << code;
    EXPECT_TRUE(rp1210.succeeded(0));
    EXPECT_FALSE(rp1210.succeeded(128));
    EXPECT_FALSE(vector.succeeded(-0.5));
}

} // namespace

namespace {

TEST(AdapterFactory, NamesEachTypeAndReadsNamesExactlyOrWithoutCase)
{
    struct Case {
        const char* name;
        Qt::CaseSensitivity cs;
        std::optional<AdapterType> type;
    } cases[] = {
        { "RP1210", Qt::CaseSensitive, AdapterType::RP1210 },
        { "Kvaser", Qt::CaseSensitive, AdapterType::Kvaser },
        { "Vector", Qt::CaseSensitive, AdapterType::Vector },
        { "vector", Qt::CaseSensitive, std::nullopt },
        { "vector", Qt::CaseInsensitive, AdapterType::Vector },
        { "KVASER", Qt::CaseInsensitive, AdapterType::Kvaser },
        { "rp1210", Qt::CaseInsensitive, AdapterType::RP1210 },
        { "", Qt::CaseInsensitive, std::nullopt },
        { "Nonsense", Qt::CaseInsensitive, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AdapterFactory::typeNamed(QString::fromLatin1(c.name), c.cs), c.type) << c.name;
        if (c.type && c.cs == Qt::CaseSensitive) {
            EXPECT_EQ(AdapterFactory::nameOf(*c.type), QString::fromLatin1(c.name));
        }
    }
}

TEST(AdapterFactory, TheGeneratorsAutoConnectIsThatOfItsSavedType)
{
    struct Case {
        const char* type;
        bool rp1210, kvaser, vector; // the three settings
        bool autoConnect;
    } cases[] = {
        { "RP1210", true, false, false, true },
        { "RP1210", false, true, true, false },
        { "Kvaser", false, true, false, true },
        { "Kvaser", true, false, true, false },
        { "Vector", false, false, true, true },
        { "Vector", true, true, false, false },
        { "vector", true, true, true, false }, // a type the settings do not name
        { "Nonsense", true, true, true, false },
    };
    QTemporaryDir dir;
    UDSConfigSettings settings(dir.filePath(QStringLiteral("uds_config.ini")));
    for (const Case& c : cases) {
        settings.setLastAdapterType_generator(QString::fromLatin1(c.type));
        settings.setAutoConnect_generator(c.rp1210);
        settings.setKvaserAutoConnect_generator(c.kvaser);
        settings.setVectorAutoConnect_generator(c.vector);
        EXPECT_EQ(AdapterFactory::generatorAutoConnect(settings), c.autoConnect) << c.type;
    }
}

} // namespace
