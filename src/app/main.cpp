#include "app/AppSetup.h"
#include "app/CommandLine.h"
#include "app/Main.h"
#include "platform/Display.h"
#include "platform/Language.h"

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
    std::string badLanguage;
    const auto language = LanguageArgument(argc, argv, badLanguage);
    if (!badLanguage.empty()) {
        std::fprintf(stderr, "tq84: %s\n", badLanguage.c_str());
        return 1;
    }
    const char *hint = "tq84 is a desktop window (tq84ctl does its work from a terminal)";
    if (DisplayUnset(argc, argv))
        return NoDisplay("tq84", hint);
    DisplayStartGuard guard("tq84", hint);
    QApplication app(argc, argv);
    guard.started();
    PrepareApplication(language ? platform::ParseLanguage(QString::fromStdString(*language)) : std::nullopt);
    Main();
    return app.exec();
}
