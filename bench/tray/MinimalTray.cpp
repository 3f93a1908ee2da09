// The smallest tray program Qt allows: an icon, a popup menu with a submenu
// filled each time the menu opens, and an Exit item. No network, no files.
// The tray benchmark runs it beside zerkon_vistel, so that the client's
// start-up, memory, idle wakeups and menu latency can be read against what
// Qt itself costs on the same desktop.

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace
{
constexpr int MINIMAL_ICON_SIZE = 32;
constexpr int MINIMAL_SUBMENU_LINES = 12;

QIcon MakeIcon()
{
    QPixmap pixmap(MINIMAL_ICON_SIZE, MINIMAL_ICON_SIZE);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x3a, 0x93));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, MINIMAL_ICON_SIZE - 4, MINIMAL_ICON_SIZE - 4);
    return QIcon(pixmap);
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QMenu menu;
    QAction* onOff = menu.addAction(QStringLiteral("Switch internet off"));
    QMenu* account = menu.addMenu(QStringLiteral("Account information"));
    menu.addAction(QStringLiteral("Web cabinet"));
    menu.addAction(QStringLiteral("Messages"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Settings"));
    menu.addAction(QStringLiteral("About"));
    menu.addSeparator();
    QAction* exitAction = menu.addAction(QStringLiteral("Exit"));
    QObject::connect(exitAction, &QAction::triggered, &app, &QApplication::quit);
    Q_UNUSED(onOff);

    // Rebuilt on every opening, as a client with fresh account data does.
    QObject::connect(
        &menu, &QMenu::aboutToShow,
        [account]
        {
            account->clear();
            for (int i = 0; i < MINIMAL_SUBMENU_LINES; ++i)
                account->addAction(QStringLiteral("    Item: line %1").arg(i))->setEnabled(false);
        });

    QSystemTrayIcon icon(MakeIcon());
    icon.setToolTip(QStringLiteral("Balance: 1234.56"));
    icon.setContextMenu(&menu);
    icon.show();
    return app.exec();
}
