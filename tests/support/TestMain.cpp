#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define TARVIK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIK_TEST_TSAN 1
#endif
#endif
#ifdef TARVIK_TEST_TSAN
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#endif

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
//
// What the calling thread wrote before it queued the call is ordered before
// the call by that same lock, which the sanitizer cannot see either; it
// sees the wake-up of the receiving thread's event loop only when that loop
// was asleep and reads it before it takes the call. So the hand-off is
// stated to it: every signal emitted (Qt's signal-spy hook, called on the
// emitting thread before a queued call is made) and every functor queued
// (QMetaObject::invokeMethodImpl, called from our code by the
// invokeMethod template) releases one token before the call is queued,
// and every event delivered acquires it.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so\n"
           "race:QMetaObject::invokeMethod\n"
           "race:_ZN11QMetaObject12invokeMethod\n"
           "race:^invokeMethod<\n"
           "race:QtMetaTypePrivate::QMetaTypeFunctionHelper\n"
           "race:_ZN17QtMetaTypePrivate23QMetaTypeFunctionHelper\n";
}

#ifdef TARVIK_TEST_TSAN
// Qt Core's signal-spy hook, as Qt 5.15 declares it (its private headers
// are not installed).
struct QSignalSpyCallbackSet {
    using BeginCallback = void (*)(QObject* caller, int signalOrMethodIndex, void** argv);
    using EndCallback = void (*)(QObject* caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback;
    BeginCallback slot_begin_callback;
    EndCallback signal_end_callback;
    EndCallback slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callbackSet);

namespace {
char queuedHandOff;

void releaseQueuedHandOff(QObject*, int, void**)
{
    __tsan_release(&queuedHandOff);
}

bool acquireQueuedHandOff(void**)
{
    __tsan_acquire(&queuedHandOff);
    return false; // the event is delivered as usual
}

QSignalSpyCallbackSet signalSpy { releaseQueuedHandOff, nullptr, nullptr, nullptr };
} // namespace

// Our code's invokeMethod calls land here first, then in Qt Core's own.
bool QMetaObject::invokeMethodImpl(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    using Impl = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const Impl qt = reinterpret_cast<Impl>(dlsym(RTLD_NEXT,
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv"));
    __tsan_release(&queuedHandOff);
    return qt(object, slot, type, ret);
}
#endif

int main(int argc, char** argv)
{
#ifdef TARVIK_TEST_TSAN
    QInternal::registerCallback(QInternal::EventNotifyCallback, acquireQueuedHandOff);
    qt_register_signal_spy_callbacks(&signalSpy);
#endif
    qputenv("QT_QPA_PLATFORM",
        qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    ::testing::InitGoogleTest(&argc, argv);
    // A settings file of this process's own: test programs run in parallel
    // (ctest -j) would otherwise share the one beside their executables.
    QTemporaryDir settings;
    if (settings.isValid() && qEnvironmentVariableIsEmpty("TARVIK_SETTINGS_DIR"))
        qputenv("TARVIK_SETTINGS_DIR", settings.path().toLocal8Bit());
    QApplication app(argc, argv);
    // The offscreen screen is 800 x 600: windows see a large screen unless a
    // test gives them another.
    app.setProperty("screenFitAvailableArea", QSize(2560, 1440));
    return RUN_ALL_TESTS();
}
