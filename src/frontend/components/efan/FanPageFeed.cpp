#include "efan/FanPageFeed.h"

#include "core/GlobalSignals.h"

#include <QCoreApplication>
#include <QPointer>

FanPageFeed& FanPageFeed::instance()
{
    // Parented to the application, so it lives on the GUI thread and goes
    // with it; a later application gets a feed of its own.
    static QPointer<FanPageFeed> feed;
    if (!feed)
        feed = new FanPageFeed;
    return *feed;
}

FanPageFeed::FanPageFeed()
    : QObject(QCoreApplication::instance())
{
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    // Signal to signal: queued when the hub emits on another thread,
    // direct on this one.
    connect(&hub, &RP1210SignalsContainer::Bank1Update, this, &FanPageFeed::Bank1Update);
    connect(&hub, &RP1210SignalsContainer::Bank2Update, this, &FanPageFeed::Bank2Update);
    connect(&hub, &RP1210SignalsContainer::Bank3Update, this, &FanPageFeed::Bank3Update);
    connect(&hub, &RP1210SignalsContainer::Bank_1_3_Update, this, &FanPageFeed::Bank_1_3_Update);
    connect(&hub, &RP1210SignalsContainer::Bank1Timeout, this, &FanPageFeed::Bank1Timeout);
    connect(&hub, &RP1210SignalsContainer::Bank2Timeout, this, &FanPageFeed::Bank2Timeout);
    connect(&hub, &RP1210SignalsContainer::Bank3Timeout, this, &FanPageFeed::Bank3Timeout);
    connect(&hub, &RP1210SignalsContainer::FanErrorWithBank, this, &FanPageFeed::FanErrorWithBank);
    connect(&hub, &RP1210SignalsContainer::WAVEUpdate, this, &FanPageFeed::WAVEUpdate);
    connect(&hub, &RP1210SignalsContainer::ACTMUpdate, this, &FanPageFeed::ACTMUpdate);
    connect(&hub, &RP1210SignalsContainer::PCSUpdate, this, &FanPageFeed::PCSUpdate);
    connect(&hub, &RP1210SignalsContainer::WAVEError, this, &FanPageFeed::WAVEError);
    connect(&hub, &RP1210SignalsContainer::ACTMError, this, &FanPageFeed::ACTMError);
    connect(&hub, &RP1210SignalsContainer::PCSError, this, &FanPageFeed::PCSError);
}
