#include "CMessageDlg.h"

#include "ui_CMessageDlg.h"

#include "CMessageContent.h"
#include "CMessageStore.h"
#include "CWindowPlacement.h"
#include "ClientSettings.h"
#include "StringTable.h"
#include "Utf8ToDisplay.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

namespace
{
// The blank a line edit keeps on either side of its text.
constexpr int MSGDLG_LINE_EDIT_MARGIN = 2;
// The narrowest the subject field gets beside a long date.
constexpr int MSGDLG_MIN_SUBJECT_WIDTH = 48;

QString Text(int id)
{
    return QString::fromLocal8Bit(LoadText(id));
}

// The whole desktop over every screen, so a window on a second screen stays there.
DesktopRect GetVirtualDesktop()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return SETTINGS_FALLBACK_DESKTOP;
    QRect g = screen->virtualGeometry();
    return DesktopRect{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
}
} // namespace

CMessageDlg::CMessageDlg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::CMessageDlg>())
{
    ui->setupUi(this);
    setModal(false);
    setMinimumSize(MSGDLG_MIN_WIDTH, MSGDLG_MIN_HEIGHT);
    SetTexts();

    connect(ui->closeButton, &QPushButton::clicked, this, &CMessageDlg::OnClose);
    connect(ui->deleteButton, &QPushButton::clicked, this, &CMessageDlg::OnDelete);
    connect(ui->olderButton, &QToolButton::clicked, this, &CMessageDlg::OnOlder);
    connect(ui->newerButton, &QToolButton::clicked, this, &CMessageDlg::OnNewer);
    // The arrows are one control for the keyboard: Left shows the older
    // message, Right the newer one. Every push button takes Enter itself when
    // it has the focus (autoDefault); Close takes it from the fields.
    ui->olderButton->installEventFilter(this);
    ui->newerButton->installEventFilter(this);
    // The first control of the tab order, and the default button.
    ui->closeButton->setFocus();
}

CMessageDlg::~CMessageDlg() = default;

void CMessageDlg::SetTexts()
{
    setWindowTitle(Text(STR_MESSAGES));
    ui->closeButton->setText(Text(STR_MSG_CLOSE));
    ui->deleteButton->setText(Text(STR_MSG_DELETE));
}

void CMessageDlg::Attach(ClientSettings* clientSettings, CMessageStore* messageStore)
{
    settings = clientSettings;
    store = messageStore;
    if (settings == nullptr)
        return;
    DesktopRect saved{settings->MessageDlgLeft, settings->MessageDlgTop, settings->MessageDlgRight,
                      settings->MessageDlgBottom};
    DesktopRect r = CWindowPlacement::FitSavedRect(saved, GetVirtualDesktop(), MSGDLG_MIN_WIDTH,
                                                   MSGDLG_MIN_HEIGHT);
    setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void CMessageDlg::setVisible(bool visible)
{
    if (visible && !isVisible() && (store == nullptr || store->IsEmpty()))
        return;
    QDialog::setVisible(visible);
}

void CMessageDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        ShowCurrent();
}

void CMessageDlg::ShowCurrent()
{
    if (store == nullptr || store->IsEmpty())
    {
        if (isVisible())
            done(Accepted);
        return;
    }
    std::string subject;
    std::string body;
    std::string dateText;
    store->GetCurrent(subject, body, dateText);
    ui->messageBrowser->ShowBody(Utf8ToDisplay(body));
    ui->subjectEdit->setText(CMessageContent::ForField(subject, MSGDLG_MAX_SUBJECT_CHARS));
    ui->subjectEdit->setCursorPosition(0);
    ui->dateEdit->setText(CMessageContent::ForField(dateText, MSGDLG_MAX_DATE_CHARS));
    ui->dateEdit->setCursorPosition(0);
    FitDateField();
}

void CMessageDlg::FitDateField()
{
    // The date keeps its whole text at every size the window allows: the
    // subject gives way below the 3 : 2 share. An overlong date (the server's
    // text) is held to what leaves the subject a little room, and scrolls.
    QLineEdit* date = ui->dateEdit;
    QStyleOptionFrame option;
    option.initFrom(date);
    option.rect = date->rect();
    option.lineWidth = date->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, date);
    const QMargins margins = date->textMargins() + date->contentsMargins();
    const QFontMetrics fm(date->font());
    QSize contents(fm.horizontalAdvance(date->text()) + 2 * MSGDLG_LINE_EDIT_MARGIN +
                       margins.left() + margins.right() + 1,
                   fm.height());
    int needed =
        date->style()->sizeFromContents(QStyle::CT_LineEdit, &option, contents, date).width();
    const QMargins outer = layout()->contentsMargins();
    const int spacing = ui->headerLayout->spacing();
    const int most =
        MSGDLG_MIN_WIDTH - outer.left() - outer.right() - spacing - MSGDLG_MIN_SUBJECT_WIDTH;
    date->setMinimumWidth(std::min(needed, most));
}

void CMessageDlg::SaveWindowRect()
{
    if (settings == nullptr)
        return;
    QRect g = geometry();
    settings->MessageDlgLeft = g.x();
    settings->MessageDlgTop = g.y();
    settings->MessageDlgRight = g.x() + g.width();
    settings->MessageDlgBottom = g.y() + g.height();
}

void CMessageDlg::reject()
{
    if (isVisible())
        SaveWindowRect();
    QDialog::reject();
}

void CMessageDlg::OnClose()
{
    SaveWindowRect();
    accept();
}

void CMessageDlg::OnDelete()
{
    if (isSignalConnected(QMetaMethod::fromSignal(&CMessageDlg::DeleteRequested)))
        emit DeleteRequested();
    else
        DeleteCurrentMessage();
    ShowCurrent();
}

void CMessageDlg::DeleteCurrentMessage()
{
    if (store == nullptr)
        return;
    // Saved at once, under the store's lock and after taking in what another
    // program appended, so a crash right after never brings the message back
    // and no message of another writer is lost. A failed save is not shown:
    // the message is gone from the window and stays in the file.
    store->DeleteCurrentAndSave();
}

void CMessageDlg::OnOlder()
{
    if (store != nullptr)
        store->MoveOlder();
    ShowCurrent();
}

void CMessageDlg::OnNewer()
{
    if (store != nullptr)
        store->MoveNewer();
    ShowCurrent();
}

bool CMessageDlg::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == ui->olderButton || watched == ui->newerButton) &&
        event->type() == QEvent::KeyPress)
    {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Left)
        {
            OnOlder();
            return true;
        }
        if (key->key() == Qt::Key_Right)
        {
            OnNewer();
            return true;
        }
        // Enter on the focused arrow presses it, as Space does, rather than
        // going to the default button.
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier)
        {
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            {
                static_cast<QToolButton*>(watched)->click();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}
