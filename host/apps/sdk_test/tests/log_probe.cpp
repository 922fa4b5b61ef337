// Runs WymMessageOutput in a process of its own: log_probe <dir> <scenario>.
// The working directory becomes <dir>; the application name is the
// program's file name, as in the test program.
#include <QCoreApplication>
#include <QDir>

#include <stdio.h>
#include <string.h>

#include <thread>
#include <vector>

#include "wym_message_output.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <dir> <formats|threads>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    QDir::setCurrent(QString::fromLocal8Bit(argv[1]));
    qInstallMessageHandler(WymMessageOutput);
    if (strcmp(argv[2], "formats") == 0) {
        QMessageLogger(nullptr, 0, nullptr).debug("  own debug\n");
        QMessageLogger("/src/sdk_test/tavro_widget.cpp", 42, "void f()").warning("warn %d", 5);
        QMessageLogger("a.cpp", 7, nullptr).warning("no function");
        QMessageLogger("b.cpp", 12345, nullptr).critical("crit");
        QMessageLogger("c.cpp", 9, nullptr).info("100%% %%1 %%2 kept");
    } else if (strcmp(argv[2], "threads") == 0) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 1000; ++i) {
                    qDebug("thread %d message %d", t, i);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    } else {
        return 2;
    }
    return 0;
}
