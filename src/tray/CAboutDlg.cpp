/*
 * Builds the modeless about box, taking its caption and link address from the string table and its
 * icon from a resource, then sizes it and centres it on the desktop. A left-button press is
 * swallowed and the release decides: a release inside the link label's rectangle opens the link
 * text in the default browser.
 */
#include "CAboutDlg.h"

#include "ui_CAboutDlg.h"

#include "CAccountService.h"
#include "CWindowPlacement.h"
#include "DesktopGeometry.h"
#include "StringTable.h"

#include <QDesktopServices>
#include <QIcon>
#include <QMouseEvent>
#include <QUrl>

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::CAboutDlg>())
{
    ui->setupUi(this);
    setModal(false);
    setWindowTitle(QString::fromLocal8Bit(LoadText(STR_MENU_ABOUT)));
    ui->versionLabel->setText(QStringLiteral("Version ") + QString::fromLatin1(CLIENT_VERSION));

    QIcon icon(QString::fromLatin1(ABOUT_ICON_PATH));
    ui->iconLabel->setPixmap(icon.pixmap(ABOUT_ICON_SIZE, ABOUT_ICON_SIZE));
    ui->iconLabel->setMinimumSize(ABOUT_ICON_SIZE + 4, ABOUT_ICON_SIZE + 4);
    // The link is its text alone: the label is as wide as the text (the
    // layout keeps it at the right), the hand shows and a click counts only
    // over it.
    ui->linkLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui->linkLabel->setCursor(Qt::PointingHandCursor);

    // The size must be settled first, so that frameGeometry gives the final frame for centring.
    // The DesktopRect built from it uses exclusive right and bottom edges, x plus width.
    adjustSize();
    QRect frame = frameGeometry();
    DesktopRect window{frame.x(), frame.y(), frame.x() + frame.width(), frame.y() + frame.height()};
    DesktopRect r = CWindowPlacement::CentreOnDesktop(window, GetDesktopRect());
    move(r.left, r.top);
}

CAboutDlg::~CAboutDlg() = default;

bool CAboutDlg::IsOverLink(const QPoint& pos) const
{
    // This is the label's rectangle in the dialog's coordinates, the same space the mouse
    // positions arrive in.
    QRect link(ui->linkLabel->mapTo(this, QPoint(0, 0)), ui->linkLabel->size());
    return link.contains(pos);
}

void CAboutDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
    {
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void CAboutDlg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && IsOverLink(event->position().toPoint()))
    {
        QUrl url(QString::fromLocal8Bit(LoadText(STR_ABOUT_LINK)), QUrl::TolerantMode);
        QDesktopServices::openUrl(url);
        event->accept();
        return;
    }
    QDialog::mouseReleaseEvent(event);
}
