// A shown fault box paints a change of the faults before the DM1's slot
// returns, with the new rows; a hidden one paints nothing.

#include "TestSupport.h"
#include "adapters/RP1210Support.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"

#include <QEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

DiagnosticMessage dm1(quint8 source, quint32 spn)
{
    DiagnosticTroubleCode d;
    d.spn = spn;
    d.fmi = 1;
    d.occurrence_count = 1;
    return DiagnosticMessage(source, 0x04, 0x00, { d });
}

// The rows a box's viewport showed at each of its paints.
struct PaintedRows : QObject {
    DM1FaultBox* box = nullptr;
    std::vector<QStringList> paints;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            paints.push_back(box->rows());
        return false;
    }
};

} // namespace

TEST(FaultBoxPaint, AShownBoxPaintsTheChangeAtOnce)
{
    DM1FaultModel model(DM1MessageParser::metadata());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* stack = new QStackedWidget;
    layout->addWidget(stack);
    auto* shown = new DM1FaultBox(model, false);
    auto* hidden = new DM1FaultBox(model, false);
    stack->addWidget(shown);
    stack->addWidget(hidden);
    window.resize(400, 200);
    window.show();
    PaintedRows onShown, onHidden;
    onShown.box = shown;
    onHidden.box = hidden;
    shown->viewport()->installEventFilter(&onShown);
    hidden->viewport()->installEventFilter(&onHidden);
    // The window's first paint.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !onShown.paints.empty(); }));
    onShown.paints.clear();

    const DiagnosticMessage first = dm1(0x4E, DM1_FAN_SPN_BEGIN);
    const QStringList rows = DM1MessageParser(first).getRows();
    model.messageReceived(first);
    // No event loop ran: the paint came from the change itself.
    ASSERT_FALSE(onShown.paints.empty());
    EXPECT_EQ(onShown.paints.back(), rows);
    EXPECT_TRUE(onHidden.paints.empty());

    // A row replaced in place (same count) paints at once too.
    onShown.paints.clear();
    const DiagnosticMessage second = dm1(0x4E, DM1_FAN_SPN_BEGIN + 1);
    model.messageReceived(second);
    ASSERT_FALSE(onShown.paints.empty());
    EXPECT_EQ(onShown.paints.back(), DM1MessageParser(second).getRows());

    // The same DM1 again changes nothing and paints nothing.
    onShown.paints.clear();
    model.messageReceived(second);
    EXPECT_TRUE(onShown.paints.empty());

    // The hidden box catches up when shown.
    EXPECT_TRUE(onHidden.paints.empty());
    stack->setCurrentWidget(hidden);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !onHidden.paints.empty(); }));
    EXPECT_EQ(onHidden.paints.front(), DM1MessageParser(second).getRows());
}
