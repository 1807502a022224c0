#include "app/AppSetup.h"
#include "app/Main.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    PrepareApplication();
    Main();
    return app.exec();
}
