#ifndef TAVRO_INTERFACE_H
#define TAVRO_INTERFACE_H

/* The tray plug-in's boundary. The host resolves TavroInterfaceCreate in the
 * plug-in file, writes m_library right after it returns, calls init with the
 * interface itself and shows widget(); at the end it calls uninit, deletes
 * the object through the virtual destructor and unloads the library. The
 * slot order (destructor, deleting destructor, init, widget, widgetClean,
 * uninit) is the plug-in's binary interface. */

class QLibrary;
class QWidget;

class TavroInterface {
  public:
    virtual ~TavroInterface() = default;
    // 0 on success; any other value ends the host with that status.
    virtual int init(TavroInterface* self) = 0;
    // The window to show; the plug-in keeps ownership of its own window.
    virtual QWidget* widget() = 0;
    virtual int widgetClean() = 0;
    virtual int uninit() = 0;

    // The plug-in file, filled and read by the host only.
    QLibrary* m_library = nullptr;
};

/* The plug-in's factory, exported under its plain name: `path` is the
 * plug-in's own path (UTF-8), *out receives the interface. 0 on success. */
#define TAVRO_INTERFACE_CREATE "TavroInterfaceCreate"
extern "C" {
typedef int (*TavroInterfaceCreateFn)(const char* path, TavroInterface** out);
}

#endif
