// The standard error box as the programs raise it: an error escaping a handler of the tester's
// window goes through the guard to the application object's box, which is read from inside its
// own event loop and then confirmed as the operator would. The box belongs to the main window
// whichever window is active, and its button reads in the system's language; the language is
// the process's own, so each language is tried in a child run of this test binary.
#include "platform/widgets/ErrorBox.h"
#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"
#include "tester/Form1.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velmor;
using namespace velmor::testing;
using velmor::tester::TForm1;

namespace {

// What the first error box showed while it was open. The watch looks on every turn of the event
// loop, so it sees the box inside the box's own loop, and confirms it with its button.
class BoxWatch {
public:
    BoxWatch() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(0);
    }

    bool Seen = false;
    QPointer<QWidget> Parent;
    QPointer<QWindow> TransientParent;
    Qt::WindowModality Modality = Qt::NonModal;
    Qt::WindowFlags Flags;
    bool ModalWindow = false; // the window Qt holds the program's input for
    QString Text;
    QString Button;

private:
    void look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        timer_.stop();
        Seen = true;
        Parent = box->parentWidget();
        TransientParent = box->windowHandle() ? box->windowHandle()->transientParent() : nullptr;
        Modality = box->windowModality();
        Flags = box->windowFlags();
        ModalWindow = box->windowHandle() && QGuiApplication::modalWindow() == box->windowHandle();
        Text = box->text();
        const QList<QAbstractButton*> buttons = box->buttons();
        Button = buttons.size() == 1 ? buttons.front()->text()
                                     : QStringLiteral("<%1 buttons>").arg(buttons.size());
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer timer_;
};

// Every caption the tester's window shows, in one text: its title, its labels, its buttons and
// boxes, and the entries of its lists.
QString Captions(const TForm1& form) {
    QStringList captions{form.windowTitle()};
    for (const QLabel* label : form.findChildren<QLabel*>())
        captions << label->text();
    for (const QAbstractButton* button : form.findChildren<QAbstractButton*>())
        captions << button->text();
    for (const QComboBox* list : form.findChildren<QComboBox*>())
        for (int i = 0; i < list->count(); ++i)
            captions << list->itemText(i);
    return captions.join(QLatin1Char('|'));
}

const char ReportVariable[] = "VELMOR_TEST_BOX_REPORT";

// A pressing of "Подключить" with no port to open: the guard shows "Invalid port number".
void PressConnectWithNoPort(TForm1& form) {
    form.Button1->click();
}

} // namespace

TEST(ErrorBox, BelongsToTheMainWindowWhicheverWindowIsActive) {
    enum class Active { MainWindow, None, AnotherWindow };
    struct Case {
        const char* what;
        bool mainWindowShown;
        Active active;
    };
    const Case cases[] = {
        {"the main window active", true, Active::MainWindow},
        {"no window of the program active (the operator in another program)", true, Active::None},
        {"another window of the program active", true, Active::AnotherWindow},
        // Nothing on the screen to be transient for: the box stands alone, still modal.
        {"the main window not yet shown", false, Active::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortFolder ports;
        TForm1 form;
        ASSERT_EQ(MainWindow(), &form);
        QWidget other;
        other.setWindowTitle(QStringLiteral("another window"));
        other.resize(200, 100);
        if (c.mainWindowShown) {
            form.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        }
        switch (c.active) {
        case Active::MainWindow:
            form.activateWindow();
            ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &form; }));
            break;
        case Active::None:
            QApplication::setActiveWindow(nullptr);
            ASSERT_EQ(QApplication::activeWindow(), nullptr);
            break;
        case Active::AnotherWindow:
            other.show();
            other.activateWindow();
            ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &other; }));
            break;
        }

        BoxWatch box;
        PressConnectWithNoPort(form);
        ASSERT_TRUE(box.Seen);
        EXPECT_EQ(box.Text, "Invalid port number (COM0)");
        EXPECT_EQ(box.Modality, Qt::ApplicationModal);
        EXPECT_TRUE(box.ModalWindow);
        if (c.mainWindowShown) {
            EXPECT_EQ(box.Parent, &form);
            ASSERT_NE(form.windowHandle(), nullptr);
            EXPECT_EQ(box.TransientParent, form.windowHandle());
        } else {
            EXPECT_EQ(box.Parent, nullptr);
            EXPECT_EQ(box.TransientParent, nullptr);
        }
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box was not confirmed";
    }
}

TEST(ErrorBox, TheFirstMainWindowStaysTheMainWindowWhileItLives) {
    PortFolder ports;
    auto first = std::make_unique<TForm1>();
    {
        TForm1 second;
        EXPECT_EQ(MainWindow(), first.get());
    }
    first.reset();
    EXPECT_EQ(MainWindow(), nullptr);
    TForm1 next;
    EXPECT_EQ(MainWindow(), &next);
}

// Run as a child with the report variable set, the test raises the box in its own language and
// writes what it read; run by ctest, it starts one such child for each language.
TEST(ErrorBox, ButtonReadsInTheSystemsLanguageAndTheCaptionsStay) {
    if (const QString report = qEnvironmentVariable(ReportVariable); !report.isEmpty()) {
        PortFolder ports;
        TForm1 form;
        form.show();
        BoxWatch box;
        PressConnectWithNoPort(form);
        QMessageBox twoButtons(QMessageBox::Critical, {}, {},
                               QMessageBox::Ok | QMessageBox::Cancel);
        QFile out(report);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(QJsonObject{
                                    {"seen", box.Seen},
                                    {"button", box.Button},
                                    {"cancel", twoButtons.button(QMessageBox::Cancel)->text()},
                                    {"captions", Captions(form)},
                                })
                      .toJson());
        return;
    }

    QString captions;
    {
        PortFolder ports;
        TForm1 form;
        captions = Captions(form);
    }
    ASSERT_TRUE(captions.contains(QStringLiteral("Подключить")));

    struct Case {
        QStringList environment;
        const char* button;
        // The catalogue in force shows in the box's other standard buttons too: Russian keeps
        // the Latin "OK" but not "Cancel".
        const char* cancel;
    };
    const Case cases[] = {
        {{"LANG=C.UTF-8"}, "OK", "Cancel"},
        {{"LANG=en_US.UTF-8"}, "OK", "Cancel"},
        {{"LANG=ru_RU.UTF-8"}, "OK", "Отмена"},
        {{"LANG=es_ES.UTF-8"}, "Aceptar", "Cancelar"},
        {{"LANG=en_US.UTF-8", "LANGUAGE=es:en"}, "Aceptar", "Cancelar"},
        {{"LANG=ru_RU.UTF-8", "LC_ALL=es_ES.UTF-8"}, "Aceptar", "Cancelar"},
    };
    const QString test = QString::fromUtf8(
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
    const QString name =
        QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        const QString shown = c.environment.join(QLatin1Char(' '));
        SCOPED_TRACE(shown.toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child runs this one test whole, whatever shard of the tests the parent runs.
        for (const char* variable : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
                                     "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"})
            environment.remove(QString::fromLatin1(variable));
        for (const QString& setting : c.environment)
            environment.insert(setting.section(QLatin1Char('='), 0, 0),
                               setting.section(QLatin1Char('='), 1));
        const QString report = dir.filePath(QStringLiteral("report.json"));
        QFile::remove(report);
        environment.insert(QString::fromLatin1(ReportVariable), report);

        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=%1.%2").arg(test, name)});
        ASSERT_TRUE(child.waitForFinished(60000)) << "the child run did not end";
        const QByteArray output = child.readAll();
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
        QFile in(report);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << output.toStdString();
        const QJsonObject got = QJsonDocument::fromJson(in.readAll()).object();
        EXPECT_TRUE(got.value("seen").toBool()) << output.toStdString();
        EXPECT_EQ(got.value("button").toString(), QString::fromUtf8(c.button));
        EXPECT_EQ(got.value("cancel").toString(), QString::fromUtf8(c.cancel));
        EXPECT_EQ(got.value("captions").toString(), captions);
    }
}

// The title bar's buttons and the modality are the box's own, not what Qt's message box has by
// default: a default box lacks the hint that makes the window manager draw only what is asked
// for (and asks for a fixed size in Windows' own way), and the box as raised differs from it.
// The error box's frame, as the main windows have theirs: a title, a close button, no sizing.
const Qt::WindowFlags ours = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                             Qt::MSWindowsFixedSizeDialogHint;

TEST(ErrorBox, CarriesTheMainWindowsTitleBarNotAMessageBoxsDefault) {
    const QMessageBox plain(QMessageBox::Critical, QStringLiteral("t"), QStringLiteral("x"),
                            QMessageBox::Ok);
    ASSERT_NE(plain.windowFlags(), ours) << "a default box would pass what follows";

    PortFolder ports;
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    BoxWatch box;
    PressConnectWithNoPort(form);
    ASSERT_TRUE(box.Seen);
    EXPECT_EQ(box.Flags, ours);
    EXPECT_EQ(box.Modality, Qt::ApplicationModal);
}

// A message box is already modal over the whole program here by default, so the box is made
// so whatever it started as: as a box with a parent starts on a system that shows it as a sheet
// of its window, or a box made modeless.
TEST(ErrorBox, IsMadeModalOverTheWholeProgramWhateverTheBoxStartedAs) {
    struct Start {
        const char* Name;
        std::function<void(QMessageBox&)> Make;
    };
    const Start starts[] = {
        {"as Qt makes it", [](QMessageBox&) {}},
        {"modal over its window", [](QMessageBox& box) { box.setWindowModality(Qt::WindowModal); }},
        {"modeless", [](QMessageBox& box) { box.setModal(false); }},
        {"a window with every title bar button",
         [](QMessageBox& box) {
             box.setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint |
                                Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint);
         }},
    };
    QWidget window;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.Name);
        QMessageBox box(QMessageBox::Critical, QStringLiteral("velmor-tester"),
                        QStringLiteral("Invalid port number (COM0)"), QMessageBox::Ok, &window);
        start.Make(box);
        PrepareErrorBox(box);
        EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(box.windowFlags(), ours);
    }
}
