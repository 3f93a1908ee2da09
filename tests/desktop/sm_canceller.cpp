// Another program of the desktop session, as an editor with unsaved work is:
// it answers every request of the session manager to save its data, and with
// --cancel it cancels every logout that lets it interact. It prints one line
// per request ("committed" or "cancelled") so a scenario can follow the
// session manager.
#include <QGuiApplication>
#include <QSessionManager>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const bool cancel = argc > 1 && std::strcmp(argv[1], "--cancel") == 0;
    QObject::connect(&app, &QGuiApplication::commitDataRequest,
                     [cancel](QSessionManager& manager)
                     {
                         // Interaction is offered at a logout, not at a checkpoint.
                         if (cancel && manager.allowsInteraction())
                         {
                             manager.cancel();
                             manager.release();
                             std::puts("cancelled");
                         }
                         else
                         {
                             std::puts("committed");
                         }
                         std::fflush(stdout);
                     });
    std::printf("session %s\n", qPrintable(app.sessionId()));
    std::fflush(stdout);
    return QGuiApplication::exec();
}
