// ThreadSanitizer cannot see the synchronisation inside the uninstrumented
// libraries that the test bed brings into a process (GLib's futex locks,
// umockdev's and libudev's own state), and reports their internals as races.
// Calls that these libraries make to the sanitizer's interceptors are left
// out; the code of this project stays checked, also where GLib calls it.
// Qt's core library is one of them for the widget tests on the bus: its
// queued calls cross threads under Qt's own futex locks.
#if defined(__SANITIZE_THREAD__)
#define VUSB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VUSB_TSAN 1
#endif
#endif

#ifdef VUSB_TSAN
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libudev.so.1\n"
           "called_from_lib:libQt5Core.so.5\n";
}
#endif
