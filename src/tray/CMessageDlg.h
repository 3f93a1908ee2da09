#pragma once

#include <QDialog>

#include <memory>

class ClientSettings;
class CMessageStore;
class QKeyEvent;
class QShowEvent;

namespace Ui
{
class CMessageDlg;
}

inline constexpr int MSGDLG_MIN_WIDTH = 232;
inline constexpr int MSGDLG_MIN_HEIGHT = 178;

// The window in which the subscriber reads the operator's messages, one at a
// time: subject and date on top, the HTML body below, arrows to page, Delete
// and Close. Modeless; created hidden at start-up and only hidden when closed.
class CMessageDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CMessageDlg(QWidget* parent = nullptr);
    ~CMessageDlg() override;

    // Before the first show: the settings hold the window's rectangle, the
    // store the messages shown. The window moves to the saved rectangle.
    void Attach(ClientSettings* settings, CMessageStore* store);

    // Shows the store's current message; hides the window when the store is
    // empty. Runs whenever the window is shown and after paging or Delete; a
    // message that arrives in between changes nothing on screen until then.
    void ShowCurrent();

    // The window's rectangle (its client area, in screen coordinates, right
    // and bottom exclusive) into the settings' MessageDlg values.
    void SaveWindowRect();

    // An empty store keeps the window hidden, so it never flashes up.
    void setVisible(bool visible) override;

signals:
    // Delete was pressed. When connected (directly), the receiver deletes the
    // current message and decides what the user is told; otherwise the window
    // deletes it from the store itself. The window shows what is current next.
    void DeleteRequested();

public slots:
    // Title bar close, Escape and the Close button save the rectangle first.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void OnClose();
    void OnDelete();
    void OnOlder();
    void OnNewer();

private:
    std::unique_ptr<Ui::CMessageDlg> ui;
    ClientSettings* settings = nullptr;
    CMessageStore* store = nullptr;

    void SetTexts();
    void FitDateField();
    void DeleteCurrentMessage();
};
