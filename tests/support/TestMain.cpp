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

// Qt Core is not built with ThreadSanitizer, so it does not see the lock
// under which Qt hands a queued call from the calling thread to the
// receiving one (the event queue's mutex is a futex inside libQt5Core):
// - a queued signal's call event and its copies of the arguments are
//   allocated, copied and freed by Qt Core's own calls into the C library,
//   which are left out (called_from_lib). Those calls come from Qt Core's
//   internal functions (queued_activate and the like), which Debian's
//   library has no symbols for, so only the library can be named;
// - a queued functor's slot object is allocated and filled with the
//   functor's captures by QMetaObject::invokeMethod, a template compiled
//   into our code, in the calling thread, and read and freed in the
//   receiving one: races on memory QMetaObject::invokeMethod allocated or on
//   accesses made inside it are left out (named as the symbol table, full
//   and line-table debug information spell it);
// - a queued signal's argument is copied into the call event, and freed
//   after the slot, by QtMetaTypePrivate::QMetaTypeFunctionHelper, a
//   template compiled into our code that Qt Core calls (QMetaType::create
//   and destroy) on either side of the hand-off.
// Every access made by our own code outside those three stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so\n"
           "race:QMetaObject::invokeMethod\n"
           "race:_ZN11QMetaObject12invokeMethod\n"
           "race:^invokeMethod<\n"
           "race:QtMetaTypePrivate::QMetaTypeFunctionHelper\n"
           "race:_ZN17QtMetaTypePrivate23QMetaTypeFunctionHelper\n";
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
