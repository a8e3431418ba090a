#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Allocations that Qt's platform plugins and font handling keep until the
// process ends: not leaks of ours. Read by LeakSanitizer in sanitizer builds
// (the test list read at build time included).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen\n"
           "leak:libQt5Gui\n"
           "leak:libQt5XcbQpa\n"
           "leak:libfontconfig\n"
           "leak:libdbus\n";
}

// Qt locks its event queues with futexes that ThreadSanitizer does not see,
// so the hand-over of a queued signal looks like a race between the thread
// that posted it and the one that runs the slot.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:QtPrivate::QSlotObject\n"
           "race:QtPrivate::QFunctorSlotObject\n"
           "race:QtPrivate::FunctorCall\n"
           "race:QMetaCallEvent\n"
           "race:QObject::event\n"
           "race:libQt5Core.so\n";
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM",
        qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    ::testing::InitGoogleTest(&argc, argv);
    // A settings file of this process's own: test programs run in parallel
    // (ctest -j) would otherwise share the one beside their executables.
    QTemporaryDir settings;
    if (settings.isValid() && qEnvironmentVariableIsEmpty("TARVIK_SETTINGS_DIR"))
        qputenv("TARVIK_SETTINGS_DIR", settings.path().toLocal8Bit());
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
