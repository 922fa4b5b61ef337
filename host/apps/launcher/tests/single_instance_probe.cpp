// A program that is one instance of SingleApplication: prints "primary" or "secondary" and,
// as the first instance, "started" for each later start; it ends after the number of starts
// given as its second argument (0: never). The first argument is the timeout in ms.
#include "single_application.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int timeout = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int quitAfter = argc > 2 ? std::atoi(argv[2]) : 0;
    SingleApplication app(argc, argv, timeout);
    if (!app.isPrimary()) {
        std::printf("secondary\n");
        return 0;
    }
    std::printf("primary\n");
    std::fflush(stdout);
    int started = 0;
    QObject::connect(&app, &SingleApplication::instanceStarted, [&]() {
        std::printf("started\n");
        std::fflush(stdout);
        if (++started == quitAfter) {
            QCoreApplication::quit();
        }
    });
    return app.exec();
}
