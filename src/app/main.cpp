#include "app/AppSetup.h"
#include "app/CommandLine.h"
#include "app/Main.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    // Before QApplication, which needs a display: help2man and the package
    // check run these on machines without one.
    if (const auto text = InfoOptionText(argc, argv)) {
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    PrepareApplication();
    Main();
    return app.exec();
}
