/*
 * Tests the thin layer between the application and Qt: posted tasks, the clipboard, values bound
 * to widgets, system events and the opening of web pages. Each test causes the event on the Qt
 * side, by turning the event loop, changing the clipboard, emitting a signal or registering a URL
 * handler, and checks what comes out at the other end. The URL test replaces handlers and a log
 * sink that belong to the whole process, so it puts them back at its end.
 */
#include "app/shell/observable_binding.h"
#include "app/shell/qt_main_thread.h"
#include "app/shell/qt_pasteboard.h"
#include "app/shell/qt_system_events.h"
#include "app/shell/settings_url_opener.h"

#include "platform/fake/fake_log_sink.h"
#include "tests/shell/shell_test_harness.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QThread>
#include <QUrl>

#include <thread>

namespace {

TEST(QtMainThread, RunsPostedTasksInOrderOnTheGuiThreadAfterTheCurrentOne) {
    shell::QtMainThread mainThread;
    std::vector<int> ran;
    bool onGuiThread = true;
    // join() returns only after all three posts, which places them ahead of the ones made below.
    // Each task copies `i`, since the loop is over by the time it runs.
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            mainThread.post([&, i] {
                // The && makes a failure stick: one task on the wrong thread leaves the flag false
                // for good.
                onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
                ran.push_back(i);
            });
    }).join();
    // The inner post comes before the push of 3, yet 4 must end up last. A post() that ran its
    // task on the spot when already on the GUI thread would give 4, 3.
    mainThread.post([&] {
        mainThread.post([&] { ran.push_back(4); });
        ran.push_back(3);  // the inner task has not run yet
    });
    EXPECT_TRUE(ran.empty());
    // A task posted by a task may need another turn of the loop. The limit of 100 turns makes a
    // lost task fail the comparison below where an open loop would hang.
    for (int i = 0; i < 100 && ran.size() < 5; ++i) shell_test::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onGuiThread);
}

TEST(QtPasteboard, WritesTheLinkMarkedSecretAndCountsEveryChange) {
    shell::QtPasteboard pasteboard;
    // Only the order of the counts is checked, not by how much each change raises them.
    const long start = pasteboard.changeCount();
    pasteboard.writeConcealedText("halcyrine://pair?v=1");
    shell_test::processEvents();
    // The clipboard owns this object, so it is read in full before setText() below replaces it.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text().toStdString(), "halcyrine://pair?v=1");
    // These formats are conventions by which clipboard managers recognise text to keep out of
    // their history.
    EXPECT_EQ(data->data("x-kde-passwordManagerHint").toStdString(), "secret");
    EXPECT_TRUE(data->hasFormat("org.nspasteboard.ConcealedType"));
    EXPECT_TRUE(data->hasFormat("org.nspasteboard.TransientType"));
    const long afterWrite = pasteboard.changeCount();
    EXPECT_GT(afterWrite, start);

    // This change bypasses the pasteboard object, so the count has to follow the clipboard itself
    // and not just the object's own writes.
    QGuiApplication::clipboard()->setText(QStringLiteral("copied elsewhere"));
    shell_test::processEvents();
    EXPECT_GT(pasteboard.changeCount(), afterWrite);
    const long afterOther = pasteboard.changeCount();
    pasteboard.clear();
    shell_test::processEvents();
    EXPECT_GT(pasteboard.changeCount(), afterOther);
}

TEST(ObservableBinding, AppliesNowAndOnEachChangeWhileTheWidgetLives) {
    host::Observable<std::string> name{"first"};
    std::vector<std::string> applied;
    // It has no parent and is deleted by hand below, which is how the test ends the binding.
    auto* label = new QLabel;
    shell::bindObservable(name, label, [&, label](const std::string& value) {
        label->setText(QString::fromStdString(value));
        applied.push_back(value);
    });
    EXPECT_EQ(label->text().toStdString(), "first");
    name.set("second");
    name.set("second");  // unchanged: not applied again
    EXPECT_EQ(label->text().toStdString(), "second");
    delete label;
    // The callback holds the raw label pointer, so a call now would write to a deleted widget.
    // "third" must therefore be missing from the list.
    name.set("third");
    EXPECT_EQ(applied, (std::vector<std::string>{"first", "second"}));
}

TEST(QtSystemEvents, BecomingActiveAndWakingReachEverySubscriber) {
    shell::QtSystemEvents events;
    std::vector<std::string> heard;
    // The handlers copy `name`, because the loop variable ends with each round. The third handler
    // is left null.
    for (const std::string name : {"a", "b"})
        events.subscribe({[&, name] { heard.push_back(name + " active"); },
                          [&, name] { heard.push_back(name + " woke"); }, nullptr});
    // Turning inactive must stay silent: nothing in the expected list stands for it.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    // logind's PrepareForSleep: true before sleeping, false after waking.
    QMetaObject::invokeMethod(&events, "prepareForSleep", Q_ARG(bool, true));
    // The method is found by its name and bool argument at run time, so a rename would not fail to
    // compile. On the object's own thread the call is direct, and the list can be read right
    // after.
    QMetaObject::invokeMethod(&events, "prepareForSleep", Q_ARG(bool, false));
    EXPECT_EQ(heard, (std::vector<std::string>{"a active", "b active", "a woke", "b woke"}));
}

// Receives the URLs that Qt would otherwise hand to the desktop. QDesktopServices finds the slot
// by the name "open", so the name and its QUrl parameter have to stay; Q_OBJECT inside a .cpp file
// needs the .moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }
};

TEST(SettingsURLOpener, HandsOnlyWebPagesToTheDesktopAndLogsTheRest) {
    UrlCatcher catcher;
    // Schemes that must be refused are caught too, so a URL forwarded by mistake lands in the list
    // and not on the desktop.
    for (const char* scheme : {"https", "http", "x-apple.systempreferences", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
    auto sink = std::make_shared<platform::FakeLogSink>();
    const auto previous = platform::setLogSink(sink);
    EXPECT_FALSE(shell::openSettingsURL(
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
    EXPECT_FALSE(shell::openSettingsURL("file:///etc/passwd"));
    EXPECT_TRUE(shell::openSettingsURL("https://velmora.app/help"));
    // EXPECT checks do not leave the test, so the sink and the handlers are put back even when one
    // of the checks above has failed.
    platform::setLogSink(previous);
    for (const char* scheme : {"https", "http", "x-apple.systempreferences", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    EXPECT_EQ(catcher.urls, std::vector<std::string>{"https://velmora.app/help"});
    EXPECT_EQ(sink->messages("shell"),
              (std::vector<std::string>{
                  "no settings page to open for "
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                  "no settings page to open for file:///etc/passwd"}));
}

}  // namespace

#include "qt_adapters_test.moc"
