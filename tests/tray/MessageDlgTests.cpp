// Messages window: paging, Delete, the minimum size, the stored rectangle,
// links, what the view loads, and hostile message bodies.

#include "CExplorer.h"
#include "CMessageContent.h"
#include "CMessageDlg.h"
#include "CMessageStore.h"
#include "CWindowPlacement.h"
#include "ClientSettings.h"
#include "StringTable.h"
#include "WindowsTestSupport.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <memory>

// Registers DesktopRect as a metatype, which addColumn and QFETCH need for the fitSavedRect data
// columns.
Q_DECLARE_METATYPE(DesktopRect)

namespace
{
// Receives what QDesktopServices::openUrl would hand to the desktop.
class CUrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Every URL passed to Open, in order; init clears it before each test.
    QList<QUrl> opened;

public slots:
    // Invoked through setUrlHandler by the string "Open", so the name must stay.
    void Open(const QUrl& url) { opened.append(url); }
};
} // namespace

// Each test builds its own store file and window through MakeWindow; the temporary directory and
// the recorder last for the whole run.
class MessageDlgTests : public QObject
{
    Q_OBJECT

private:
    // Holds every store file and the pictures written by loadsNothingFromFilesOrTheNetwork.
    QTemporaryDir dir;
    CUrlRecorder recorder;
    std::unique_ptr<ClientSettings> settings;
    std::unique_ptr<CMessageStore> store;
    // Declared after settings and store, so it is destroyed before them while the pointers given
    // to Attach still point at live objects.
    std::unique_ptr<CMessageDlg> dlg;
    // Numbers the store files, messages1.msd, messages2.msd and so on, so no test reads a file
    // another test wrote.
    int fileNumber = 0;

    // Stops the run with qFatal on a missing control, so a renamed object fails at once instead of
    // crashing on null.
    template <typename T> T* Find(const char* name)
    {
        T* w = dlg->findChild<T*>(QString::fromLatin1(name));
        if (w == nullptr)
            qFatal("no control %s", name);
        return w;
    }
    QString Subject() { return Find<QLineEdit>("subjectEdit")->text(); }
    CExplorer* Browser() { return Find<CExplorer>("messageBrowser"); }

    // A store file with the messages "m0" (oldest) .. "m<n-1>" (newest) and a
    // window attached to it, not yet shown.
    void MakeWindow(int n)
    {
        // The old window goes first, before store is replaced, so it never holds a pointer to a
        // store that was already destroyed.
        dlg.reset();
        std::string path =
            dir.filePath(QStringLiteral("messages%1.msd").arg(++fileNumber)).toStdString();
        store = std::make_unique<CMessageStore>(path);
        for (int i = 0; i < n; ++i)
        {
            std::string id = "m" + std::to_string(i);
            // Subject, body and date text are all derived from i, e.g. i = 2 gives subject m2 and
            // body "body of m2", so a message is identified by its subject alone.
            store->Add(id, "<p>body of " + id + "</p>", "0" + std::to_string(i) + ".01.2026");
        }
        // Saved to disk before the window is attached, and deleting later checks the file through
        // a second store object.
        QVERIFY(store->Save());
        // Settings built with an 800 by 600 desktop, the same rectangle fitSavedRect uses.
        settings = std::make_unique<ClientSettings>(DesktopRect{0, 0, 800, 600});
        dlg = std::make_unique<CMessageDlg>();
        // Attached but not shown; tests call show themselves, and showing is what picks the
        // message to display.
        dlg->Attach(settings.get(), store.get());
    }

    // Both arrow keys are sent to the older button, so Right pages newer even while that button
    // has focus.
    void Act(const QString& action)
    {
        if (action == QLatin1String("older"))
            QTest::mouseClick(Find<QToolButton>("olderButton"), Qt::LeftButton);
        else if (action == QLatin1String("newer"))
            QTest::mouseClick(Find<QToolButton>("newerButton"), Qt::LeftButton);
        else if (action == QLatin1String("Left"))
            QTest::keyClick(Find<QToolButton>("olderButton"), Qt::Key_Left);
        else if (action == QLatin1String("Right"))
            QTest::keyClick(Find<QToolButton>("olderButton"), Qt::Key_Right);
        else if (action == QLatin1String("delete"))
            QTest::mouseClick(Find<QPushButton>("deleteButton"), Qt::LeftButton);
        else
            QFAIL("unknown action");
    }

    // loadResource may return a QPixmap or a QImage; anything else gives an invalid QSize, which
    // equals no real picture size.
    static QSize PictureSize(const QVariant& v)
    {
        if (v.typeId() == QMetaType::QPixmap)
            return v.value<QPixmap>().size();
        if (v.typeId() == QMetaType::QImage)
            return v.value<QImage>().size();
        return QSize();
    }

    // The viewport point in the middle of the first character of text.
    QPoint PointOfText(const QString& text)
    {
        CExplorer* b = Browser();
        // find selects the first match; a null cursor means the text is not in the document.
        QTextCursor c = b->document()->find(text);
        if (c.isNull())
            return QPoint(-1, -1);
        // Collapses the cursor to just after the first character, so cursorRect gives the caret
        // between the first and second characters.
        c.setPosition(c.selectionStart() + 1);
        QRect r = b->cursorRect(c);
        // Two pixels left of that caret falls inside the first character, on the vertical middle
        // of its line.
        return QPoint(r.left() - 2, r.center().y());
    }

private slots:
    // Registers the recorder for seven schemes, including ones the view should refuse, so a
    // refused link counts as zero opens instead of reaching the desktop.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
        for (const char* scheme : {"http", "https", "mailto", "javascript", "file", "ftp", "about"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "Open");
    }

    void cleanupTestCase()
    {
        for (const char* scheme : {"http", "https", "mailto", "javascript", "file", "ftp", "about"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    // Only the recorder is reset; every test builds a fresh store and window through MakeWindow.
    void init() { recorder.opened.clear(); }

    void textsComeFromTheStringsFile()
    {
        MakeWindow(1);
        // The window title is the text of STR_MESSAGES, read through the local 8-bit codec.
        QCOMPARE(dlg->windowTitle(), QString::fromLocal8Bit(LoadText(STR_MESSAGES)));
        QCOMPARE(Find<QPushButton>("closeButton")->text(), QStringLiteral("Close"));
        QCOMPARE(Find<QPushButton>("deleteButton")->text(), QStringLiteral("Delete"));
        // Close is the default button, which is why Enter in a read-only field closes the window
        // in keyboard.
        QVERIFY(Find<QPushButton>("closeButton")->isDefault());
        QVERIFY(Find<QLineEdit>("subjectEdit")->isReadOnly());
        QVERIFY(Find<QLineEdit>("dateEdit")->isReadOnly());
        QVERIFY(Find<QLineEdit>("dateEdit")->alignment() & Qt::AlignRight);
        QVERIFY(!dlg->isVisible()); // created hidden
    }

    // With m0 to m2 stored, showing selects m2, the last one added.
    void showsTheNewestWhenShown()
    {
        MakeWindow(3);
        dlg->show();
        QVERIFY(dlg->isVisible());
        QCOMPARE(Subject(), QStringLiteral("m2"));
        QCOMPARE(Find<QLineEdit>("dateEdit")->text(), QStringLiteral("02.01.2026"));
        QCOMPARE(Browser()->toPlainText(), QStringLiteral("body of m2"));
    }

    // Three messages m0 to m2, showing m2 at the start; paging past either end stays on that end.
    void paging_data()
    {
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QString>("shown");
        QTest::newRow("left arrow shows the older") << QStringList{"older"} << "m1";
        QTest::newRow("Left key shows the older") << QStringList{"Left"} << "m1";
        QTest::newRow("two older") << QStringList{"older", "Left"} << "m0";
        QTest::newRow("older on the oldest stays")
            << QStringList{"older", "older", "older"} << "m0";
        QTest::newRow("right arrow on the newest stays") << QStringList{"newer"} << "m2";
        QTest::newRow("Right key on the newest stays") << QStringList{"Right"} << "m2";
        // Two steps older reach m0, one step newer returns to m1.
        QTest::newRow("back to newer") << QStringList{"older", "older", "newer"} << "m1";
        QTest::newRow("Right key shows the newer") << QStringList{"Left", "Left", "Right"} << "m1";
    }

    void paging()
    {
        QFETCH(QStringList, actions);
        QFETCH(QString, shown);
        MakeWindow(3);
        dlg->show();
        for (const QString& a : actions)
            Act(a);
        QCOMPARE(Subject(), shown);
        QCOMPARE(Browser()->toPlainText(), QStringLiteral("body of ") + shown);
    }

    // Deleting the newest shows the one before it; deleting any other shows the next newer;
    // deleting the last one hides the window.
    void deleting_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("shown");         // empty: the window hid
        QTest::addColumn<QStringList>("remaining"); // in the file, oldest first
        QTest::newRow("newest shows the one before")
            << 3 << QStringList{} << "m1" << QStringList{"m0", "m1"};
        QTest::newRow("middle shows the next newer")
            << 3 << QStringList{"older"} << "m2" << QStringList{"m0", "m2"};
        QTest::newRow("oldest shows the next newer")
            << 3 << QStringList{"older", "older"} << "m1" << QStringList{"m1", "m2"};
        QTest::newRow("the only message hides the window")
            << 1 << QStringList{} << "" << QStringList{};
    }

    // Each row pages with before, then deletes the message on screen.
    void deleting()
    {
        QFETCH(int, count);
        QFETCH(QStringList, before);
        QFETCH(QString, shown);
        QFETCH(QStringList, remaining);
        MakeWindow(count);
        dlg->show();
        for (const QString& a : before)
            Act(a);
        Act(QStringLiteral("delete"));
        QCOMPARE(dlg->isVisible(), !shown.isEmpty());
        if (!shown.isEmpty())
            QCOMPARE(Subject(), shown);

        // In the file at once, as another program would read it.
        CMessageStore reread(store->GetFilePath());
        // A second store object on the same path reads the file, so the deletion must already be
        // saved.
        QCOMPARE(static_cast<int>(reread.GetCount()), remaining.size());
        // remaining lists oldest first while the reread starts at the newest, so the index runs
        // backwards as MoveOlder steps back, e.g. {m0, m2} is checked as m2 then m0.
        for (int i = remaining.size() - 1; i >= 0; --i)
        {
            std::string subject, body, date;
            reread.GetCurrent(subject, body, date);
            QCOMPARE(QString::fromStdString(subject), remaining[i]);
            reread.MoveOlder();
        }
    }

    // Another store object appends to the file while the window is open; Delete is expected to
    // keep that message and remove only the one on screen.
    void deleteKeepsWhatAnotherProgramAppended()
    {
        MakeWindow(2);
        dlg->show();
        {
            // In its own block so this second store is gone before the window deletes.
            CMessageStore other(store->GetFilePath());
            other.Add("from vistelctl", "<p>x</p>", "09.01.2026");
            QVERIFY(other.Save());
        }
        Act(QStringLiteral("delete")); // deletes m1, the one on screen
        CMessageStore reread(store->GetFilePath());
        // Two left: m0 and the appended message, which stays the newest.
        QCOMPARE(reread.GetCount(), size_t{2});
        std::string subject, body, date;
        reread.GetCurrent(subject, body, date);
        QCOMPARE(subject, std::string("from vistelctl"));
        reread.MoveOlder();
        reread.GetCurrent(subject, body, date);
        QCOMPARE(subject, std::string("m0"));
    }

    // Enter and Space on a focused button press that button; Enter in a field
    // goes to the default button, Close.
    void keyboard_data()
    {
        // Enter and Space on a focused button press that button; Enter in a read-only field goes
        // to the default Close.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("shown"); // empty: the window hid
        QTest::addColumn<int>("remaining");
        // Delete from m2 shows m1 and leaves two messages in the store.
        QTest::newRow("Enter on Delete") << "deleteButton" << int(Qt::Key_Return) << "m1" << 2;
        QTest::newRow("keypad Enter on Delete")
            << "deleteButton" << int(Qt::Key_Enter) << "m1" << 2;
        QTest::newRow("Space on Delete") << "deleteButton" << int(Qt::Key_Space) << "m1" << 2;
        // Close hides the window and deletes nothing.
        QTest::newRow("Enter on Close") << "closeButton" << int(Qt::Key_Return) << "" << 3;
        QTest::newRow("Space on Close") << "closeButton" << int(Qt::Key_Space) << "" << 3;
        QTest::newRow("Enter on the left arrow")
            << "olderButton" << int(Qt::Key_Return) << "m1" << 3;
        QTest::newRow("Space on the left arrow")
            << "olderButton" << int(Qt::Key_Space) << "m1" << 3;
        QTest::newRow("Enter in the subject") << "subjectEdit" << int(Qt::Key_Return) << "" << 3;
        QTest::newRow("Enter in the date") << "dateEdit" << int(Qt::Key_Return) << "" << 3;
    }

    void keyboard()
    {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, shown);
        QFETCH(int, remaining);
        MakeWindow(3);
        dlg->show();
        // Activating the window lets setFocus move keyboard focus to the target.
        QApplication::setActiveWindow(dlg.get());
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        auto* target = dlg->findChild<QWidget*>(focus);
        QVERIFY(target != nullptr);
        target->setFocus(Qt::TabFocusReason);
        // Confirms focus really moved, so the key goes to the intended control.
        QCOMPARE(QApplication::focusWidget(), target);
        // Keypad Enter needs KeypadModifier to arrive as the keypad key rather than the main
        // Return key.
        QTest::keyClick(target, Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(dlg->isVisible(), !shown.isEmpty());
        if (!shown.isEmpty())
            QCOMPARE(Subject(), shown);
        QCOMPARE(static_cast<int>(store->GetCount()), remaining);
    }

    void emptyStoreKeepsTheWindowHidden()
    {
        // With no messages, show leaves the window hidden.
        MakeWindow(0);
        dlg->show();
        QVERIFY(!dlg->isVisible());
    }

    // A message added while the window is open does not replace the one on screen; hiding and
    // showing again picks the newest.
    void newMessageWaitsUntilShownAgainOrPaged()
    {
        MakeWindow(2);
        dlg->show();
        QCOMPARE(Subject(), QStringLiteral("m1"));
        store->Add("m2", "<p>body of m2</p>", "03.01.2026");
        QCOMPARE(Subject(), QStringLiteral("m1"));
        QCOMPARE(Browser()->toPlainText(), QStringLiteral("body of m1"));
        dlg->hide();
        dlg->show();
        QCOMPARE(Subject(), QStringLiteral("m2"));
    }

    // Resizing below MSGDLG_MIN_WIDTH by MSGDLG_MIN_HEIGHT is clamped to that size; larger sizes
    // are taken as given.
    void minimumSize()
    {
        MakeWindow(1);
        dlg->show();
        dlg->resize(100, 80);
        QCOMPARE(dlg->size(), QSize(MSGDLG_MIN_WIDTH, MSGDLG_MIN_HEIGHT));
        dlg->resize(500, 400);
        QCOMPARE(dlg->size(), QSize(500, 400));
    }

    void layoutProportions()
    {
        MakeWindow(1);
        dlg->show();
        dlg->resize(506, 300);
        // Processing events lets the layout apply the new size before geometries are read.
        QApplication::processEvents();
        auto* subject = Find<QLineEdit>("subjectEdit");
        auto* date = Find<QLineEdit>("dateEdit");
        auto* close = Find<QPushButton>("closeButton");
        // Subject and date share the width 3 : 2, the body takes the rest of
        // the height, the buttons keep their size in the bottom corners.
        double share = double(subject->width()) / (subject->width() + date->width());
        // A 3 : 2 split gives the subject 0.6 of the combined width; 0.01 either way is allowed
        // for rounding.
        QVERIFY2(share > 0.59 && share < 0.61, qPrintable(QString::number(share)));
        // A 3 px margin on each side; QRect::right() is left + width - 1, hence 506 - 3 - 1 = 502
        // for the right edge.
        QCOMPARE(subject->geometry().left(), 3);
        QCOMPARE(date->geometry().right(), 506 - 3 - 1);
        QCOMPARE(close->geometry().right(), 506 - 3 - 1);
        QVERIFY(300 - 1 - close->geometry().bottom() <= 6); // the bottom row, centred in it
        QCOMPARE(Find<QPushButton>("deleteButton")->geometry().bottom(),
                 close->geometry().bottom());
        // The body spans the width less both margins: 506 - 6 = 500.
        QCOMPARE(Browser()->width(), 506 - 6);
        int before = Browser()->height();
        dlg->resize(506, 400);
        QApplication::processEvents();
        // All 100 extra pixels of height go to the body.
        QCOMPARE(Browser()->height(), before + 100);
        // The buttons keep their size hint as the window grows.
        QCOMPARE(close->size(), close->sizeHint());
    }

    // The whole date stays readable at every size the window allows; a date
    // too long for any of them still leaves the subject room.
    void dateFitsAtTheSmallestSize_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<bool>("whole");
        QTest::newRow("date and time") << "12.12.2026 10:15" << true;
        QTest::newRow("with seconds") << "28.02.2026 23:59:59" << true;
        QTest::newRow("overlong") << QString(200, QLatin1Char('W')) << false;
    }

    // Checks three widths from the smallest, each at the minimum height.
    void dateFitsAtTheSmallestSize()
    {
        QFETCH(QString, date);
        QFETCH(bool, whole);
        // An empty store, then a single message added directly, so show displays it.
        MakeWindow(0);
        store->Add("A subject long enough to be cut in the smallest window", "<p>x</p>",
                   date.toStdString());
        dlg->show();
        for (int width : {MSGDLG_MIN_WIDTH, 300, 400})
        {
            dlg->resize(width, MSGDLG_MIN_HEIGHT);
            QApplication::processEvents();
            auto* field = Find<QLineEdit>("dateEdit");
            auto* subject = Find<QLineEdit>("subjectEdit");
            // Pixel width of the whole date text in the field's font.
            const int text = field->fontMetrics().horizontalAdvance(field->text());
            // The text area: the field less its frame and the line edit's margins.
            const int room = field->contentsRect().width() - 2 * 2 - 2;
            if (whole)
                QVERIFY2(text <= room,
                         qPrintable(
                             QStringLiteral("%1 > %2 at width %3").arg(text).arg(room).arg(width)));
            // Even with the overlong date the subject keeps at least 40 px.
            QVERIFY(subject->width() >= 40);
            // The date field stays at the right margin, 3 px from the window edge.
            QCOMPARE(field->geometry().right(), dlg->width() - 3 - 1);
        }
    }

    void storedRectangle_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close button") << "button";
        QTest::newRow("title bar") << "titlebar";
        QTest::newRow("Escape") << "escape";
    }

    void storedRectangle()
    {
        QFETCH(QString, how);
        MakeWindow(1);
        dlg->show();
        // Stored right and bottom are expected as left + width and top + height: 110 + 300 = 410,
        // 120 + 200 = 320, not QRect's inclusive edges.
        dlg->setGeometry(110, 120, 300, 200);
        if (how == QLatin1String("button"))
            QTest::mouseClick(Find<QPushButton>("closeButton"), Qt::LeftButton);
        else if (how == QLatin1String("titlebar"))
            dlg->close();
        else
            QTest::keyClick(dlg.get(), Qt::Key_Escape);
        // Each way of closing, button, title bar or Escape, hides the window and stores the
        // rectangle.
        QVERIFY(!dlg->isVisible());
        QCOMPARE(settings->MessageDlgLeft, 110);
        QCOMPARE(settings->MessageDlgTop, 120);
        QCOMPARE(settings->MessageDlgRight, 410);
        QCOMPARE(settings->MessageDlgBottom, 320);
    }

    // Deleting the only message hides the window but leaves the stored rectangle as it was.
    void lastDeleteDoesNotStoreTheRectangle()
    {
        MakeWindow(1);
        int32_t left = settings->MessageDlgLeft;
        dlg->show();
        dlg->setGeometry(10, 20, 300, 200);
        Act(QStringLiteral("delete"));
        QVERIFY(!dlg->isVisible());
        QCOMPARE(settings->MessageDlgLeft, left);
    }

    void opensAtTheSavedRectangle()
    {
        MakeWindow(1);
        settings->MessageDlgLeft = 50;
        settings->MessageDlgTop = 60;
        settings->MessageDlgRight = 450;
        settings->MessageDlgBottom = 360;
        // Attach is called again after the saved fields change and before show.
        dlg->Attach(settings.get(), store.get());
        dlg->show();
        // The saved edges 50, 60, 450, 360 give a 400 by 300 window at (50, 60).
        QCOMPARE(dlg->geometry(), QRect(50, 60, 400, 300));
    }

    // Desktop 0 to 800 by 0 to 600; rows that grow keep the corner and become 232 by 178, e.g. 10
    // + 232 = 242; rows off the desktop are centred, a 400 by 300 rectangle at (800 - 400) / 2 =
    // 200 and (600 - 300) / 2 = 150.
    void fitSavedRect_data()
    {
        QTest::addColumn<DesktopRect>("saved");
        QTest::addColumn<DesktopRect>("expected");
        QTest::newRow("on the desktop")
            << DesktopRect{10, 20, 410, 320} << DesktopRect{10, 20, 410, 320};
        QTest::newRow("partly off stays")
            << DesktopRect{700, 500, 1000, 800} << DesktopRect{700, 500, 1000, 800};
        QTest::newRow("too small grows")
            << DesktopRect{10, 20, 20, 30} << DesktopRect{10, 20, 242, 198};
        QTest::newRow("inverted grows")
            << DesktopRect{300, 300, 100, 100} << DesktopRect{300, 300, 532, 478};
        QTest::newRow("off to the right is centred")
            << DesktopRect{5000, 20, 5400, 320} << DesktopRect{200, 150, 600, 450};
        QTest::newRow("above the desktop is centred")
            << DesktopRect{0, -900, 400, -600} << DesktopRect{200, 150, 600, 450};
        QTest::newRow("larger than the desktop shrinks")
            << DesktopRect{0, 0, 3000, 2000} << DesktopRect{0, 0, 800, 600};
        // Width 5 grows to 232 and is centred, (800 - 232) / 2 = 284; the huge height is cut to
        // the desktop's 600, with no overflow from the extreme edges.
        QTest::newRow("extreme values")
            << DesktopRect{INT32_MAX - 5, INT32_MIN, INT32_MAX, 0} << DesktopRect{284, 0, 516, 600};
    }

    void fitSavedRect()
    {
        QFETCH(DesktopRect, saved);
        QFETCH(DesktopRect, expected);
        DesktopRect r = CWindowPlacement::FitSavedRect(saved, DesktopRect{0, 0, 800, 600},
                                                       MSGDLG_MIN_WIDTH, MSGDLG_MIN_HEIGHT);
        QCOMPARE(r.left, expected.left);
        QCOMPARE(r.top, expected.top);
        QCOMPARE(r.right, expected.right);
        QCOMPARE(r.bottom, expected.bottom);
    }

    // Only http, https and mailto links reach the desktop; every other scheme, relative link and
    // fragment is refused.
    void links_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://www.example.com/a?b=1" << true;
        QTest::newRow("https") << "https://www.example.com/offer" << true;
        QTest::newRow("mailto") << "mailto:support@example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://example.com/x" << false;
        QTest::newRow("relative") << "other.html" << false;
        QTest::newRow("fragment") << "#top" << false;
        QTest::newRow("about") << "about:blank" << false;
    }

    void links()
    {
        QFETCH(QString, href);
        QFETCH(bool, opened);
        MakeWindow(0);
        store->Add("links",
                   "<p>Before <a href=\"" + href.toStdString() + "\">clickme</a> after</p>",
                   "01.01.2026");
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        CExplorer* b = Browser();
        // Kept to prove the click does not navigate the view.
        const QString htmlBefore = b->toHtml();
        QPoint p = PointOfText(QStringLiteral("clickme"));
        QVERIFY(p.x() >= 0);
        // The point is in viewport coordinates, the widget that receives the view's mouse events.
        QTest::mouseClick(b->viewport(), Qt::LeftButton, {}, p);

        if (opened)
        {
            QCOMPARE(recorder.opened.size(), 1);
            QCOMPARE(recorder.opened.first(), QUrl(href));
        }
        else
            QCOMPARE(recorder.opened.size(), 0);
        // The view keeps the message: no navigation inside it.
        QCOMPARE(b->toHtml(), htmlBefore);
        QVERIFY(b->source().isEmpty());
        QCOMPARE(Subject(), QStringLiteral("links"));
    }

    // The scheme is matched without regard to case; https needs a host and mailto needs an
    // address.
    void openableLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("HTTP upper case") << "HTTP://EXAMPLE.COM/" << true;
        QTest::newRow("https without host") << "https:///path" << false;
        QTest::newRow("mailto without address") << "mailto:" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("vbscript") << "vbscript:msgbox" << false;
        QTest::newRow("empty") << "" << false;
    }

    void openableLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(CMessageContent::IsOpenableLink(QUrl(url)), openable);
    }

    // Loads a body whose pictures point at a file, a relative name, a local network address and an
    // embedded data URL.
    void loadsNothingFromFilesOrTheNetwork()
    {
        // A real picture beside the store and in the current directory: the
        // view must not read either.
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::red);
        const QString absolute = dir.filePath(QStringLiteral("picture.png"));
        QVERIFY(picture.save(absolute));
        // The current directory becomes the temporary one, so the relative "picture.png" would
        // find the real file if the view read files.
        QVERIFY(QDir::setCurrent(dir.path()));
        QByteArray png;
        {
            QImage small(7, 5, QImage::Format_RGB32);
            small.fill(Qt::blue);
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            small.save(&buffer, "PNG");
        }
        // A 7 by 5 PNG carried inside the body as a base64 data URL.
        const QString dataUrl = QStringLiteral("data:image/png;base64,") + png.toBase64();
        const QString body = QStringLiteral("<p><img src=\"file://%1\"><img src=\"picture.png\">"
                                            "<img src=\"http://127.0.0.1:9/x.png\">"
                                            "<img src=\"%2\"></p>")
                                 .arg(absolute, dataUrl);
        MakeWindow(0);
        store->Add("pictures", body.toStdString(), "01.01.2026");
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        QTextDocument* doc = Browser()->document();
        // Forcing the layout makes the document ask for its pictures before they are checked.
        doc->documentLayout()->documentSize();
        for (const QString& name :
             {QStringLiteral("file://") + absolute, QStringLiteral("picture.png"),
              QStringLiteral("http://127.0.0.1:9/x.png")})
        {
            QVariant v = Browser()->loadResource(QTextDocument::ImageResource, QUrl(name));
            // Each outside source gets the 16 by 16 placeholder.
            QCOMPARE(PictureSize(v), QSize(16, 16)); // the placeholder
            QVariant cached = doc->resource(QTextDocument::ImageResource, QUrl(name));
            // The document's cache must not hold the real 40 by 30 picture either.
            QVERIFY2(PictureSize(cached) != QSize(40, 30), qPrintable(name));
        }
        // The embedded picture is the message's own and is shown.
        QVariant embedded = doc->resource(QTextDocument::ImageResource, QUrl(dataUrl));
        // The data URL picture is decoded at its real 7 by 5 size.
        QCOMPARE(PictureSize(embedded), QSize(7, 5));
        // A style sheet link is answered with nothing.
        QCOMPARE(Browser()->loadResource(QTextDocument::StyleSheetResource, QUrl("style.css")),
                 QVariant(QString(QLatin1String(""))));
    }

    // 5000 by 4000 one-bit pixels compress to a small PNG, so the placeholder shows the limit is
    // on pixels rather than on file length.
    void hugeEmbeddedPictureIsNotDecoded()
    {
        QImage big(5000, 4000, QImage::Format_Mono); // 20 million pixels, a small file
        big.fill(0);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(big.save(&buffer, "PNG"));
        const QUrl url(QStringLiteral("data:image/png;base64,") + png.toBase64());
        MakeWindow(0);
        QVariant v = Browser()->loadResource(QTextDocument::ImageResource, url);
        QCOMPARE(PictureSize(v), QSize(16, 16)); // the placeholder
    }

    // Both percent-encoded and base64 payloads decode; the base64 marker is matched without regard
    // to case.
    void dataUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("percent-encoded")
            << "data:text/plain,hello%20x" << true << QByteArray("hello x");
        QTest::newRow("base64") << "data:;base64,aGVsbG8=" << true << QByteArray("hello");
        QTest::newRow("base64 in capitals")
            << "data:image/png;BASE64,aGVsbG8=" << true << QByteArray("hello");
        QTest::newRow("bad base64") << "data:;base64,a*b" << false << QByteArray();
        QTest::newRow("no comma") << "data:text/plain" << false << QByteArray();
        // Not a data URL, so decoding fails even though a comma is present.
        QTest::newRow("not data") << "http://example.com/,x" << false << QByteArray();
    }

    void dataUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, ok);
        QFETCH(QByteArray, payload);
        QByteArray decoded;
        QCOMPARE(CMessageContent::DecodeDataUrl(QUrl(url), decoded), ok);
        if (ok)
            QCOMPARE(decoded, payload);
    }

    // Only Copy and Select All are offered, even over a link.
    void contextMenuOnlyCopies()
    {
        MakeWindow(0);
        store->Add("menu", "<p>Text with <a href=\"http://example.com/\">a link</a></p>",
                   "01.01.2026");
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        CExplorer* b = Browser();
        QStringList seen;
        // The zero-delay timer runs once the event loop runs again, while the popup is open; it
        // records the action names and closes the menu so the send below returns.
        QTimer::singleShot(0, this,
                           [&seen]
                           {
                               QWidget* popup = QApplication::activePopupWidget();
                               if (auto* menu = qobject_cast<QMenu*>(popup))
                               {
                                   for (QAction* a : menu->actions())
                                       seen << a->objectName();
                                   menu->close();
                               }
                           });
        QPoint p = PointOfText(QStringLiteral("a link"));
        // A mouse-reason context menu event at the link text, with both local and global
        // positions.
        QContextMenuEvent event(QContextMenuEvent::Mouse, p, b->viewport()->mapToGlobal(p));
        QApplication::sendEvent(b->viewport(), &event);
        // Exactly these two actions by object name: no entry to open or copy the link.
        QCOMPARE(seen, (QStringList{"edit-copy", "select-all"}));
    }

    // Bodies too big or too deep for layout; asHtml tells whether IsRenderableHtml accepts the
    // body.
    void hostileContent_data()
    {
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("asHtml");
        QByteArray paragraphs;
        // Repeats one paragraph until the body reaches at least 1 MiB.
        while (paragraphs.size() < 1024 * 1024)
            paragraphs +=
                "<p>Paragraph <b>bold</b> <a href='http://example.com/'>link</a> text</p>";
        // Past the layout work a message may cost: shown as text.
        QTest::newRow("1 MB of paragraphs") << QByteArray("big") << paragraphs << false;
        QTest::newRow("1 MB word") << QByteArray("word") << QByteArray(1024 * 1024, 'a') << false;
        // A 1 MiB subject with a short body: the subject is cut to MSGDLG_MAX_SUBJECT_CHARS.
        QTest::newRow("long subject")
            << QByteArray(1024 * 1024, 's') << QByteArray("<p>short</p>") << true;
        // Line breaks and a tab in the subject must not leave a newline in the one-line field.
        QTest::newRow("broken HTML")
            << QByteArray("broken\n\r\tsubject")
            << QByteArray("<html><body><p><b><i>unclosed <a href='x'>link <table><tr><td>cell"
                          "</p></b></table><<<>>>&amp;&#99999999;&#x110000;<!-- open <img src=")
            << true;
        // Byte sequences that are not valid UTF-8, in both the subject and the body.
        QTest::newRow("invalid UTF-8")
            << QByteArray("\xff\xfe subject \xc3")
            << QByteArray("<p>\xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80</p>") << true;
        // The elements past the nesting bounds are left out.
        QTest::newRow("20000 nested divs")
            << QByteArray("divs") << QByteArray("<div>").repeated(20000) << true;
        QTest::newRow("30 nested tables")
            << QByteArray("tables") << QByteArray("<table><tr><td>").repeated(30) << true;
        // 100000 cells in one row is past the layout work, so the body shows as text.
        QTest::newRow("100000 cells")
            << QByteArray("cells")
            << QByteArray("<table><tr>") + QByteArray("<td>a</td>").repeated(100000) << false;
        QTest::newRow("huge sizes")
            << QByteArray("sizes")
            << QByteArray("<img src='x.png' width=100000 height=100000><table><tr><td "
                          "colspan=1000000000 rowspan=1000000000>x</td></tr></table>"
                          "<p style='font-size:100000px;margin-left:1000000px'>y</p>")
            << true;
    }

    void hostileContent()
    {
        QFETCH(QByteArray, subject);
        QFETCH(QByteArray, body);
        QFETCH(bool, asHtml);
        MakeWindow(0);
        store->Add(subject.toStdString(), body.toStdString(), "01.01.2026");
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        // repaint paints at once, so any layout or painting cost happens inside the test.
        Browser()->viewport()->repaint();
        // The field text is held to MSGDLG_MAX_SUBJECT_CHARS.
        QVERIFY(Find<QLineEdit>("subjectEdit")->text().size() <= MSGDLG_MAX_SUBJECT_CHARS);
        // The view's plain text is held to MSGDLG_MAX_PLAIN_CHARS.
        QVERIFY(Browser()->toPlainText().size() <= MSGDLG_MAX_PLAIN_CHARS);
        QVERIFY(!Find<QLineEdit>("subjectEdit")->text().contains(QLatin1Char('\n')));
        QCOMPARE(CMessageContent::IsRenderableHtml(QString::fromUtf8(body)), asHtml);
        if (!asHtml) // shown as its source text
            QCOMPARE(Browser()->toPlainText().left(20), QString::fromUtf8(body).left(20));
        // Still usable: paging and closing work.
        Act(QStringLiteral("older"));
        dlg->close();
        QVERIFY(!dlg->isVisible());
    }

    // Deeper tables and spans are still accepted, their innermost elements left out; closed
    // tables, tables inside a comment and unclosed paragraphs do not count as nesting.
    void renderableHtml_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("renderable");
        QTest::newRow("plain") << "<p>Hello</p>" << true;
        QTest::newRow("8 nested tables") << QString("<table><tr><td>").repeated(8) << true;
        QTest::newRow("9 nested tables, the innermost left out")
            << QString("<table><tr><td>").repeated(9) << true;
        QTest::newRow("closed tables do not nest")
            << QString("<table><tr><td>x</td></tr></table>").repeated(50) << true;
        QTest::newRow("tables in a comment")
            << "<!--" + QString("<table>").repeated(50) + "-->" << true;
        QTest::newRow("256 nested spans") << QString("<span>").repeated(256) << true;
        QTest::newRow("257 nested spans, the innermost left out")
            << QString("<span>").repeated(257) << true;
        QTest::newRow("unclosed paragraphs do not nest") << QString("<p>x").repeated(2000) << true;
        // 900 cells pass, 4000 do not; cell tags are counted even in capitals, as the TH row
        // shows.
        QTest::newRow("900 cells") << "<table><tr>" + QString("<td>").repeated(900) << true;
        QTest::newRow("4000 cells: past the layout work")
            << "<table><tr>" + QString("<td>").repeated(4000) << false;
        QTest::newRow("4001 cells: past the layout work")
            << "<table><tr>" + QString("<TH>").repeated(4001) << false;
        // Lone angle brackets are not tags and do not make the body unrenderable.
        QTest::newRow("lone angle brackets") << QString("< <<< 1 < 2 >").repeated(1000) << true;
        // One character over MSGDLG_MAX_BODY_CHARS is refused whatever it contains.
        QTest::newRow("over the length bound")
            << QString(MSGDLG_MAX_BODY_CHARS + 1, QLatin1Char('a')) << false;
    }

    void renderableHtml()
    {
        QFETCH(QString, html);
        QFETCH(bool, renderable);
        QCOMPARE(CMessageContent::IsRenderableHtml(html), renderable);
    }

    void fieldText_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<int>("maxChars");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("Hello") << 10 << "Hello";
        // CR, LF and tab each become one space, so "a\r\nb\tc" gives "a", two spaces, "b", a
        // space, "c".
        QTest::newRow("line breaks") << QByteArray("a\r\nb\tc") << 10 << "a  b c";
        QTest::newRow("cut") << QByteArray("abcdef") << 3 << "abc";
        // Two-byte UTF-8 sequences are one character each, so a limit of 2 keeps the first two of
        // three.
        QTest::newRow("cyrillic") << QByteArray("\xd0\x9f\xd1\x80\xd0\xb8") << 2
                                  << QString::fromUtf8("\xd0\x9f\xd1\x80");
        // A four-byte sequence is a UTF-16 surrogate pair; with a limit of 2 only half would fit
        // after "a", so the pair is dropped whole.
        QTest::newRow("no half surrogate") << QByteArray("a\xf0\x9f\x98\x80") << 2 << "a";
    }

    void fieldText()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(int, maxChars);
        QFETCH(QString, expected);
        QCOMPARE(CMessageContent::ForField(utf8.toStdString(), maxChars), expected);
    }

    // Not a check: the layout times behind the view's bounds, for
    // docs/benchmarks.md (ZV_LAYOUT_TIMES=1 tray_MessageDlgTests layoutTimes).
    void layoutTimes()
    {
        // Skipped unless ZV_LAYOUT_TIMES is set, since it only prints timings.
        if (qEnvironmentVariableIsEmpty("ZV_LAYOUT_TIMES"))
            QSKIP("ZV_LAYOUT_TIMES is not set");
        QByteArray paragraphs;
        while (paragraphs.size() < 1024 * 1024)
            paragraphs +=
                "<p>Paragraph <b>bold</b> <a href='http://example.com/'>link</a> text</p>";
        // Bodies from ordinary to hostile, laid out by a plain QTextBrowser and by the messages
        // view.
        const struct
        {
            const char* name;
            QByteArray body;
        } cases[] = {
            {"1 MB of paragraphs", paragraphs},
            {"one 80 KB word", QByteArray(80 * 1024, 'a')},
            {"one 1 MB word", QByteArray(1024 * 1024, 'a')},
            {"256 nested divs", QByteArray("<div>").repeated(256)},
            {"4000 nested divs", QByteArray("<div>").repeated(4000)},
            {"8 nested tables", QByteArray("<table><tr><td>").repeated(8)},
            {"12 nested tables", QByteArray("<table><tr><td>").repeated(12)},
            {"16 nested tables", QByteArray("<table><tr><td>").repeated(16)},
            {"4000 cells", QByteArray("<table><tr>") + QByteArray("<td>a</td>").repeated(4000)},
            {"30000 cells", QByteArray("<table><tr>") + QByteArray("<td>a</td>").repeated(30000)},
            {"22 tables spelt with blanks", QByteArray("< table>< tr>< td>").repeated(22)},
            {"2000 nested spans", QByteArray("<span>").repeated(2000)},
            {"4000 rules over 1500 nested spans",
             "<style>" + QByteArray("* * * * * * * * {color:red}").repeated(4000) + "</style>" +
                 QByteArray("<span>").repeated(1500)},
            {"50 rows of colspan 20000",
             "<table>" + QByteArray("<tr><td colspan=20000>x").repeated(50)},
            // Near the layout-work bound: the slowest bodies still laid out.
            {"2100 paragraphs of words (110 KB)",
             QByteArray("<p>Some words of a paragraph, and some more of them.</p>").repeated(2100)},
            {"8 nested tables, 200 characters",
             QByteArray("<table><tr><td>").repeated(8) + QByteArray("word ").repeated(40)},
            {"4 nested tables, 200 paragraphs",
             QByteArray("<table><tr><td>").repeated(4) +
                 QByteArray("<p>words of text</p>").repeated(200)},
            {"900 cells in a row",
             "<table><tr>" + QByteArray("<td>a</td>").repeated(900) + "</tr></table>"},
            {"30 x 30 cells",
             "<table>" +
                 ("<tr>" + QByteArray("<td>cell</td>").repeated(30) + "</tr>").repeated(30)},
            {"63 x 63 cells in a table",
             "<table>" +
                 ("<tr>" + QByteArray("<td>cell</td>").repeated(63) + "</tr>").repeated(63)},
        };
        // Times setting the content, a forced full layout and an immediate repaint, in
        // milliseconds.
        auto time = [](QTextBrowser& view, const std::function<void()>& show)
        {
            QElapsedTimer timer;
            timer.start();
            show();
            view.document()->documentLayout()->documentSize();
            view.viewport()->repaint();
            return timer.elapsed();
        };
        // Prints a Markdown table to standard output.
        printf("| Body | QTextBrowser as it comes (ms) | the messages view (ms) | shown as |\n");
        printf("|---|---|---|---|\n");
        for (const auto& c : cases)
        {
            const QString html = QString::fromUtf8(c.body);
            QTextBrowser plain;
            plain.resize(480, 300);
            plain.show();
            // The unguarded view takes minutes on a 1 MB word and on the
            // hostile spellings: not run.
            const bool minutes = (c.body.size() > 100 * 1024 && !c.body.contains('<')) ||
                                 c.body.contains("< table") || c.body.contains("<style>") ||
                                 c.body.contains("colspan=20000") || c.body.count("<span>") > 1000;
            // -1 marks a body the plain view is not given.
            qint64 raw = minutes ? -1 : time(plain, [&] { plain.setHtml(html); });
            CExplorer guarded;
            guarded.resize(480, 300);
            guarded.show();
            // ShowBody on a bare CExplorer, without a dialog or store.
            qint64 ours = time(guarded, [&] { guarded.ShowBody(html); });
            printf("| %s | %s | %lld | %s |\n", c.name,
                   raw < 0 ? "not run (minutes)" : qPrintable(QString::number(raw)),
                   static_cast<long long>(ours),
                   CMessageContent::IsRenderableHtml(html) ? "HTML" : "plain text");
        }
    }

    // Not a check: the peak memory of showing one message with 28 different
    // 4096 x 4096 pictures (the budget decodes one), for docs/benchmarks.md
    // (ZV_LAYOUT_TIMES=1 tray_MessageDlgTests pictureMemory, alone, since the
    // peak is the process's).
    void pictureMemory()
    {
        // Skipped unless ZV_LAYOUT_TIMES is set.
        if (qEnvironmentVariableIsEmpty("ZV_LAYOUT_TIMES"))
            QSKIP("ZV_LAYOUT_TIMES is not set");
        QByteArray body;
        for (int i = 0; i < 28; ++i)
        {
            // Few bytes, many pixels: a different pattern in each.
            QImage picture(4096, 4096, QImage::Format_Mono);
            picture.fill(0);
            // Diagonal dots with step 29 + i, so each of the 28 pictures differs and none share
            // data.
            for (int x = 0; x < 4096; x += 29 + i)
                picture.setPixel(x, x, 1);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, "PNG");
            body += "<p><img src=\"data:image/png;base64," + png.toBase64() + "\"></p>";
        }
        MakeWindow(0);
        store->Add("pictures", body.toStdString(), "01.01.2026");
        // ru_maxrss is the process's peak resident size so far, read before and after showing.
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        QElapsedTimer timer;
        timer.start();
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        Browser()->document()->documentLayout()->documentSize();
        Browser()->viewport()->repaint();
        const qint64 ms = timer.elapsed();
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is divided by 1024 to print megabytes, taking it in kilobytes.
        printf("| 28 different 4096 x 4096 PNGs, %lld KB of body | %lld ms | peak RSS %ld MB "
               "(before showing %ld MB) |\n",
               static_cast<long long>(body.size() / 1024), static_cast<long long>(ms),
               after.ru_maxrss / 1024, before.ru_maxrss / 1024);
    }

    // Not a check: pictures for the README (scripts/screenshots-windows).
    void screenshots()
    {
        // Skipped unless ZV_SCREENSHOT_DIR is set.
        if (ScreenshotDir().isEmpty())
            QSKIP("ZV_SCREENSHOT_DIR is not set");
        struct Sample
        {
            const char* language;
            const char* subject;
            const char* date;
            const char* body;
        };
        const Sample samples[] = {
            {"eng", "Planned maintenance on 15 December", "12.12.2026 10:15",
             "<h3>Planned maintenance</h3><p>Dear subscriber,</p><p>on <b>15 December</b> from "
             "02:00 to 04:00 the network will be unavailable while we upgrade our equipment.</p>"
             "<ul><li>Your balance is not charged for this time.</li><li>No action is needed "
             "on your side.</li></ul><p>Details: <a href=\"https://www.example.com/news\">"
             "www.example.com/news</a></p><p><i>Your provider</i></p>"},
            {"rus",
             "\xd0\x9f\xd0\xbb\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb5 "
             "\xd1\x80\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd1\x8b 15 "
             "\xd0\xb4\xd0\xb5\xd0\xba\xd0\xb0\xd0\xb1\xd1\x80\xd1\x8f",
             "12.12.2026 10:15",
             "<h3>\xd0\x9f\xd0\xbb\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb5 "
             "\xd1\x80\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd1\x8b</h3>"
             "<p>\xd0\xa3\xd0\xb2\xd0\xb0\xd0\xb6\xd0\xb0\xd0\xb5\xd0\xbc\xd1\x8b\xd0\xb9 "
             "\xd0\xb0\xd0\xb1\xd0\xbe\xd0\xbd\xd0\xb5\xd0\xbd\xd1\x82!</p>"
             "<p><b>15 \xd0\xb4\xd0\xb5\xd0\xba\xd0\xb0\xd0\xb1\xd1\x80\xd1\x8f</b> "
             "\xd1\x81 02:00 \xd0\xb4\xd0\xbe 04:00 \xd1\x81\xd0\xb5\xd1\x82\xd1\x8c "
             "\xd0\xb1\xd1\x83\xd0\xb4\xd0\xb5\xd1\x82 \xd0\xbd\xd0\xb5\xd0\xb4\xd0\xbe"
             "\xd1\x81\xd1\x82\xd1\x83\xd0\xbf\xd0\xbd\xd0\xb0.</p>"
             "<p><a href=\"https://www.example.com/news\">www.example.com/news</a></p>"},
        };
        for (const Sample& sample : samples)
        {
            QVERIFY(UseScreenshotLanguage(sample.language));
            MakeWindow(0);
            // An older message is added first, so the sample is not the only one in the store.
            store->Add("older", "<p>older</p>", "01.12.2026 09:00");
            store->Add(sample.subject, sample.body, sample.date);
            // A saved 480 by 330 rectangle at (400, 220), set before Attach is called again.
            settings->MessageDlgLeft = 400;
            settings->MessageDlgTop = 220;
            settings->MessageDlgRight = 400 + 480;
            settings->MessageDlgBottom = 220 + 330;
            dlg->Attach(settings.get(), store.get());
            dlg->show();
            QVERIFY(SaveScreenshot(dlg.get(), QStringLiteral("messages-") + sample.language));
            // A second picture at the smallest size the window allows.
            dlg->resize(MSGDLG_MIN_WIDTH, MSGDLG_MIN_HEIGHT);
            QVERIFY(
                SaveScreenshot(dlg.get(), QStringLiteral("messages-smallest-") + sample.language));
            dlg->close();
        }
        // Returns to English for any later slot.
        QVERIFY(UseScreenshotLanguage("eng"));
    }
};

// Creates the QApplication and runs the private slots in declaration order.
QTEST_MAIN(MessageDlgTests)
#include "MessageDlgTests.moc"
