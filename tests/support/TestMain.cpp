#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The offscreen platform plugin's screen and cursor, made when the
// application starts, are never freed by Qt: not leaks of ours. Named by the
// plugin and the Qt functions that allocate them; read by LeakSanitizer in
// sanitizer builds (the test list read at build time included).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}

// ThreadSanitizer sees neither the futexes behind Qt's own mutexes nor the
// atomics inside libQt5Core, so Qt's hand-over of a queued call looks like a
// race: the emitting thread builds the arguments, Qt posts the call event
// under the receiving thread's event-queue lock, and that thread runs the
// slot from the event (QMetaCallEvent::placeMetaCall). Only that frame is
// named: every other access of ours stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:QMetaCallEvent::placeMetaCall\n";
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
