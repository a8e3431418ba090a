#include "shell/ScreenFit.h"
#include "CalibratableParamsWindow.h"
#include "DTCMonitor.h"
#include "LandingPageWindow.h"
#include "TarvikControllerFlashing.h"
#include "TarvikDIDHistogram.h"
#include "TarvikJ1939Generator.h"
#include "TarvikUserAuthentication.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <functional>

namespace {

struct WindowCase {
    const char* name;
    std::function<QWidget*()> open;
};

// A widget inside a scroll area of the window's own scrolls there.
bool insideInnerScrollArea(QWidget* w, QWidget* content)
{
    for (QWidget* p = w->parentWidget(); p && p != content; p = p->parentWidget()) {
        if (qobject_cast<QAbstractScrollArea*>(p))
            return true;
    }
    return false;
}

// Every widget shown in the content either lies in the viewport already or
// comes into it when the scroll area is asked to show it.
void expectEveryWidgetReachable(ScreenFit* fit)
{
    QWidget* content = fit->content();
    QWidget* window = content->window();
    for (QWidget* w : content->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(content) || w->isWindow() || insideInnerScrollArea(w, content))
            continue;
        QWidget* frame = fit->scrolled() ? fit->scrollArea()->viewport() : window;
        if (fit->scrolled())
            fit->scrollArea()->ensureWidgetVisible(w, 0, 0);
        QCoreApplication::processEvents();
        const QRect shown(w->mapTo(frame, QPoint(0, 0)), w->size());
        const QRect room = frame->rect();
        if (w->width() <= room.width()) {
            EXPECT_TRUE(shown.left() >= room.left() && shown.right() <= room.right())
                << w->metaObject()->className() << " " << w->objectName().toStdString();
        }
        if (w->height() <= room.height()) {
            EXPECT_TRUE(shown.top() >= room.top() && shown.bottom() <= room.bottom())
                << w->metaObject()->className() << " " << w->objectName().toStdString();
        }
    }
}

} // namespace

TEST(ScreenFit, OnALaptopEveryWindowFitsAndScrollsOnALargeScreenNothingChanges)
{
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    const WindowCase cases[] = {
        { "landing_page", [] { return new LandingPageWindow; } },
        { "flashing_window",
            [] {
                auto* w = new TarvikControllerFlashing;
                w->setupUI();
                return w;
            } },
        { "calibratable_parameters",
            [] { return new CalibratableParamsWindow(nullptr, std::nullopt, QString()); } },
        { "histogram_report", [] { return new HistogramWindow(nullptr); } },
        { "dtc_monitor", [] { return new DTCMonitor; } },
        { "login_window", [] { return new TarvikUserAuthentication(2, [] {}); } },
        { "generator_window", [] { return new TarvikJ1939Generator; } },
    };
    const QSize laptop(1366, 728);
    const QSize large(2560, 1440);
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<QWidget> window = c.open();
        ASSERT_TRUE(window);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* fit = window->findChild<ScreenFit*>();
        ASSERT_TRUE(fit);

        // A large screen first: the window as it is given, no scroll bar.
        fit->setAvailableArea([large] { return large; });
        window->show();
        QCoreApplication::processEvents();
        const QSize natural = window->size();
        EXPECT_FALSE(fit->scrolled());
        EXPECT_TRUE(window->grab().save(folder + "/" + c.name + "_natural.png"));

        // Placed for its natural size, centred on the laptop's screen, it
        // sticks out above and to the left; fitted, its frame is on the screen.
        const QPoint screenTopLeft = window->screen()->availableGeometry().topLeft();
        window->move(screenTopLeft
            + QPoint(
                (laptop.width() - natural.width()) / 2 - 40, (laptop.height() - natural.height()) / 2 - 60));
        fit->setAvailableArea([laptop] { return laptop; });
        QCoreApplication::processEvents();
        EXPECT_LE(window->frameGeometry().width(), laptop.width());
        EXPECT_LE(window->frameGeometry().height(), laptop.height());
        EXPECT_TRUE(QRect(screenTopLeft, laptop).contains(window->frameGeometry()))
            << window->frameGeometry().x() << "," << window->frameGeometry().y();
        if (fit->scrolled()) {
            fit->scrollArea()->verticalScrollBar()->setValue(0);
            fit->scrollArea()->horizontalScrollBar()->setValue(0);
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(folder + "/" + c.name + "_1366x768.png"));
        expectEveryWidgetReachable(fit);

        // Back on the large screen, the window is as it was.
        fit->setAvailableArea([large] { return large; });
        QCoreApplication::processEvents();
        EXPECT_FALSE(fit->scrolled());
        EXPECT_EQ(window->size(), natural);
        delete window;
    }
}

TEST(ScreenFit, TheFlashingWindowWidensForALongFileName)
{
    QPointer<TarvikControllerFlashing> window = new TarvikControllerFlashing;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setupUI();
    auto* fit = window->findChild<ScreenFit*>();
    ASSERT_TRUE(fit);
    fit->setAvailableArea([] { return QSize(1366, 728); });
    auto* panel = window->findChild<ControllerFlashingWidget*>();
    ASSERT_TRUE(panel);
    panel->fileNameLabel()->setText(
        QStringLiteral("tarvik_thermal_management_controller_release_candidate_build_2026_12_17.hex"));
    panel->modifiedLabel()->setText(QStringLiteral("Last Modified: 2026-12-17 06:44:54"));
    QLabel* modified = panel->modifiedLabel();
    // The window grows with its layout, within the screen: the whole line shows.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QCoreApplication::processEvents();
        return modified->width() >= modified->sizeHint().width();
    }));
    // The window widened rather than scrolling sideways.
    QWidget* frame = fit->scrolled() ? fit->scrollArea()->viewport() : window.data();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QCoreApplication::processEvents();
        return modified->mapTo(frame, QPoint(modified->width(), 0)).x() <= frame->width();
    }));
    EXPECT_LE(window->frameGeometry().width(), 1366);
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    EXPECT_TRUE(window->grab().save(folder + "/flashing_window_long_file_name_1366x768.png"));
    delete window;
}
