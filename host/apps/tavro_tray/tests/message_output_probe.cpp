// Child process of the log handler's tests: installs TavroMessageOutput,
// sets g_level and logs one scenario in the given working directory.
//   message_output_probe <dir> <g_level> types|nocontext|other|threads|fatal
#include "tavro_message_output.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4 || !QDir::setCurrent(QString::fromLocal8Bit(argv[1]))) {
        return 2;
    }
    g_level = atoi(argv[2]);
    qInstallMessageHandler(TavroMessageOutput);
    const char* scenario = argv[3];
    if (strcmp(scenario, "types") == 0) {
        QMessageLogger("src/tray/probe.cpp", 42, "void probe()").debug("debug text");
        QMessageLogger("src/tray/probe.cpp", 43, "void probe()").info("info text");
        QMessageLogger("src/tray/probe.cpp", 44, "void probe()").warning("warning %d%%", 50);
        QMessageLogger("src/tray/probe.cpp", 45, "void probe()").critical("critical %%1 text");
    } else if (strcmp(scenario, "nocontext") == 0) {
        QMessageLogger(nullptr, 0, nullptr).warning("no context");
    } else if (strcmp(scenario, "other") == 0) {
        TavroMessageOutput(static_cast<QtMsgType>(7), QMessageLogContext("probe.cpp", 7, "f", "c"),
                           "other type");
    } else if (strcmp(scenario, "threads") == 0) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i) {
                    QMessageLogger("probe.cpp", 100 + t, "worker")
                        .warning("thread %d message %d with a longer text to cross buffer sizes", t,
                                 i);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    } else if (strcmp(scenario, "fatal") == 0) {
        QMessageLogger("probe.cpp", 9, "f").fatal("fatal text");
    } else {
        return 2;
    }
    fflush(stderr);
    return 0;
}
