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

// Qt Core is not built with ThreadSanitizer: its own loads and stores are
// not seen, nor the futexes of its mutexes, only its calls into the C
// library. So Qt's hand-over of a queued call (the emitting thread copies
// the arguments into the call event, the receiving thread takes the event
// from its queue under Qt's lock, runs the slot and frees the copies) shows
// as a race between Qt's own allocation, copy and free calls of the event
// and its arguments. Those calls, made from libQt5Core itself, are left out
// (called_from_lib); every access made by our code stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so\n";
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
