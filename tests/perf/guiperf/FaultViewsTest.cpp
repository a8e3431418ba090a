// The fault views follow the one fault model with the least work: a hidden
// view (the other page's box, a closed pop-up) does nothing for a DM1 and
// shows the current faults when it is shown; a shown view changes its rows
// in place, and a DM1 that changes no row changes nothing.

#include "FaultCodes.h"
#include "adapters/RP1210Support.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"

#include <QDir>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::dtc;

DiagnosticMessage dm1(quint8 source, QVector<DiagnosticTroubleCode> dtcs)
{
    return DiagnosticMessage(source, 0x04, 0x00, std::move(dtcs));
}

} // namespace

// Readable failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

QStringList rowsOf(const DiagnosticMessage& m)
{
    return DM1MessageParser(m).getRows();
}

// Every signal by which a list model tells its views of a change.
struct ModelSpy {
    explicit ModelSpy(QAbstractItemModel* m)
        : resets(m, &QAbstractItemModel::modelReset)
        , layouts(m, &QAbstractItemModel::layoutChanged)
        , inserts(m, &QAbstractItemModel::rowsInserted)
        , removes(m, &QAbstractItemModel::rowsRemoved)
        , changes(m, &QAbstractItemModel::dataChanged)
    {
    }
    int all() const
    {
        return resets.count() + layouts.count() + inserts.count() + removes.count() + changes.count();
    }
    QSignalSpy resets, layouts, inserts, removes, changes;
};

// Two dashboard pages in a stack, the E-Fan page's shown, each with its box
// and hidden pop-up, as the main window holds them.
struct Pages {
    Pages()
        : model(DM1MessageParser::metadata())
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(stack);
        efan = new DM1FaultBox(model, true);
        btms = new DM1FaultBox(model, true);
        stack->addWidget(efan);
        stack->addWidget(btms);
        stack->setCurrentIndex(0);
        window.show();
    }
    DM1FaultModel model;
    QWidget window;
    QStackedWidget* stack = new QStackedWidget(&window);
    DM1FaultBox* efan;
    DM1FaultBox* btms;
};

TEST(FaultViews, HiddenViewsDoNoWorkAndCatchUpWhenShown)
{
    Pages p;
    ASSERT_TRUE(p.efan->isVisible());
    ASSERT_FALSE(p.btms->isVisible());
    ModelSpy shown(p.efan->model());
    ModelSpy hiddenPage(p.btms->model());
    ModelSpy efanPopup(p.efan->popup()->model());
    ModelSpy btmsPopup(p.btms->popup()->model());

    const DiagnosticMessage fan = dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1), dtc(DM1_REVERSE_SPN, 31) });
    const DiagnosticMessage fire = dm1(0x9E, { dtc(DM1_FIRE_SPN, 31) });
    for (int i = 0; i < 20; ++i) {
        p.model.messageReceived(fan);
        p.model.messageReceived(i % 2 ? fire : dm1(0x9E, { DiagnosticTroubleCode {} }));
    }
    p.model.messageReceived(fire);

    EXPECT_EQ(hiddenPage.all(), 0);
    EXPECT_EQ(efanPopup.all(), 0);
    EXPECT_EQ(btmsPopup.all(), 0);
    EXPECT_EQ(p.efan->rows(), rowsOf(fan) + rowsOf(fire));
    EXPECT_TRUE(p.efan->hasFaults());
    EXPECT_EQ(p.efan->styleSheet(), DM1FaultBox::FAULTS_STYLE);
    EXPECT_GT(shown.all(), 0);
    EXPECT_EQ(shown.resets.count(), 0);

    // The BTMS page becomes current: its box shows the faults at once.
    p.stack->setCurrentIndex(1);
    EXPECT_EQ(p.btms->rows(), rowsOf(fan) + rowsOf(fire));
    EXPECT_TRUE(p.btms->hasFaults());
    EXPECT_EQ(p.btms->styleSheet(), DM1FaultBox::FAULTS_STYLE);
    EXPECT_EQ(hiddenPage.resets.count(), 0);
    // How the box looks once it caught up: every row, on red.
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    p.window.resize(420, 160);
    EXPECT_TRUE(p.window.grab().save(folder + QStringLiteral("/fault_box_caught_up.png")));

    // Now the E-Fan page's box is the hidden one; a clear reaches the shown
    // box now and the other when it is shown again.
    const int efanBefore = shown.all();
    p.model.clear(); // ClearFaultBox
    EXPECT_EQ(shown.all(), efanBefore);
    EXPECT_EQ(p.btms->rows(), QStringList { QStringLiteral("(No Active Faults)") });
    EXPECT_EQ(p.btms->styleSheet(), DM1FaultBox::NO_FAULTS_STYLE);
    p.stack->setCurrentIndex(0);
    EXPECT_EQ(p.efan->rows(), QStringList { QStringLiteral("(No Active Faults)") });
    EXPECT_FALSE(p.efan->hasFaults());

    // A pop-up opened later shows the current faults.
    p.model.messageReceived(fan);
    p.efan->openDM1FaultWindow();
    ASSERT_TRUE(p.efan->popup()->isVisible());
    EXPECT_EQ(p.efan->popup()->rows(), rowsOf(fan));
    EXPECT_EQ(p.efan->popup()->styleSheet(), DM1FaultBox::FAULTS_STYLE);
    EXPECT_EQ(btmsPopup.all(), 0);
    p.efan->popup()->close();
}

TEST(FaultViews, ARepeatedDM1ChangesNothing)
{
    Pages p;
    QSignalSpy changed(&p.model, &DM1FaultModel::changed);
    QSignalSpy fire(&GlobalSignals().GUI, &GUISignalsContainer::FireOverride);
    const DiagnosticMessage m = dm1(0x4E, { dtc(DM1_FAN_SPN_BEGIN, 1), dtc(DM1_FIRE_SPN, 31) });
    p.model.messageReceived(m);
    ModelSpy shown(p.efan->model());
    for (int i = 0; i < 50; ++i)
        p.model.messageReceived(m);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(shown.all(), 0);
    // The indicators still hear of every DM1.
    EXPECT_EQ(fire.count(), 51);
    EXPECT_TRUE(fire.last().at(0).toBool());
}

// A change of the faults touches only the rows it changes: counted are the
// rows inserted, removed and changed in place, and an index kept on a row
// that stays must still point at that row.
struct EditCase {
    const char* name;
    QVector<DiagnosticTroubleCode> before, after;
    int inserted, removed, changed;
    int keptRow; // a row of `before` that stays, -1 for none
};

void PrintTo(const EditCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultViewEdits : public ::testing::TestWithParam<EditCase> { };

TEST_P(FaultViewEdits, OnlyTheChangedRowsAreTouched)
{
    const EditCase& c = GetParam();
    Pages p;
    p.model.messageReceived(dm1(0x4E, c.before));
    QAbstractItemModel* m = p.efan->model();
    QPersistentModelIndex kept;
    QString keptText;
    if (c.keptRow >= 0) {
        kept = m->index(c.keptRow, 0);
        keptText = kept.data().toString();
    }
    ModelSpy spy(m);
    int inserted = 0, removed = 0, changed = 0;
    QObject::connect(m, &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int a, int b) { inserted += b - a + 1; });
    QObject::connect(
        m, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int a, int b) { removed += b - a + 1; });
    QObject::connect(m, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& a, const QModelIndex& b) { changed += b.row() - a.row() + 1; });

    p.model.messageReceived(dm1(0x4E, c.after));

    EXPECT_EQ(p.efan->rows(), rowsOf(dm1(0x4E, c.after)));
    EXPECT_EQ(inserted, c.inserted);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(spy.resets.count(), 0);
    EXPECT_EQ(spy.layouts.count(), 0);
    if (c.keptRow >= 0) {
        ASSERT_TRUE(kept.isValid());
        EXPECT_EQ(kept.data().toString(), keptText);
    }
}

const DiagnosticTroubleCode kFan1 = dtc(DM1_FAN_SPN_BEGIN, 1);
const DiagnosticTroubleCode kFan3 = dtc(DM1_FAN_SPN_BEGIN + 2, 0);
const DiagnosticTroubleCode kReverse = dtc(DM1_REVERSE_SPN, 31);
const DiagnosticTroubleCode kVoltage = dtc(DM1_VOLTAGE_SPN_BEGIN, 0);
const DiagnosticTroubleCode kNone {};

INSTANTIATE_TEST_SUITE_P(Cases, FaultViewEdits,
    ::testing::Values(EditCase { "a fault added in the middle", { kFan1, kReverse },
                          { kFan1, kFan3, kReverse }, 1, 0, 0, 1 },
        EditCase {
            "a fault gone from the middle", { kFan1, kFan3, kReverse }, { kFan1, kReverse }, 0, 1, 0, 2 },
        EditCase {
            "a fault replaced", { kFan1, kFan3, kReverse }, { kFan1, kVoltage, kReverse }, 0, 0, 1, 0 },
        EditCase { "a fault added at the end", { kFan1 }, { kFan1, kReverse }, 1, 0, 0, 0 },
        EditCase { "the first fault after none", { kNone }, { kFan1 }, 0, 0, 1, -1 },
        EditCase { "every fault gone", { kFan1, kFan3, kReverse }, { kNone }, 0, 2, 1, -1 }));

} // namespace
