#pragma once

// The fan pages' one receiver of the hub's fan signals. The E-Fan page
// holds a page per fan layout (the dropdown's list), and each follows the
// fan banks; connected to the hub one by one, every frame from the receive
// thread queued one call per page to the GUI thread. The feed takes each
// hub signal once, queued to the GUI thread, and passes it on directly to
// the pages connected to it, in the order they connected: each page sees
// the same values in the same order as before, and the GUI thread's queue
// holds one call per frame instead of one per page.
//
// One feed for the program, built on first use on the GUI thread.

#include <QObject>

class FanPageFeed : public QObject {
    Q_OBJECT

public:
    static FanPageFeed& instance();

signals:
    void Bank1Update(int);
    void Bank2Update(int);
    void Bank3Update(int);
    void Bank_1_3_Update(double bank1, double bank3);
    void Bank1Timeout();
    void Bank2Timeout();
    void Bank3Timeout();
    void FanErrorWithBank(int fan, int state, int bank);
    void WAVEUpdate(double);
    void ACTMUpdate(double);
    void PCSUpdate(double);
    void WAVEError(int);
    void ACTMError(int);
    void PCSError(int);

private:
    FanPageFeed();
};
