// The busy indicators on the offscreen screen: the ring's geometry and grey
// levels, its one timer, the temporary text, the dialog's close guard and
// error displays, and screenshots of each.
#include "chase_widget.h"
#include "gui_test_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimeLine>
#include <QVBoxLayout>
#include <QtMath>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

// Runs the event loop until done() holds or 10 s pass.
bool waitFor(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(10000);
    // Each round handles events for at most 20 ms, so the condition and the deadline are tested
    // often. The condition is asked once more at the end, so one met by the last round still
    // counts.
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// A ring that counts its paints and the timers that tick it.
class ProbeChase : public ChaseWidget {
  public:
    int paints = 0;
    // Keeps the timer ids and not just a count: a second timer running beside the first shows up
    // as a second id.
    std::vector<int> ticks;

  protected:
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        ChaseWidget::paintEvent(event);
    }
    void timerEvent(QTimerEvent* event) override
    {
        ticks.push_back(event->timerId());
        ChaseWidget::timerEvent(event);
    }
};

// Gives the first label found among the descendants, or null, which the callers assert against.
QLabel* labelOf(QWidget* widget)
{
    return widget->findChild<QLabel*>();
}

// The level of segment s is 255 - 28 * s for a ring that has not turned yet, so the last one, s =
// 8, has 255 - 224 = 31.
TEST(ChaseWidget, NineGreyLevelsFallingBy28)
{
    ChaseWidget chase;
    EXPECT_EQ(chase.segmentCount(), 9);
    EXPECT_EQ(chase.sizeHint(), QSize(32, 32));
    const int levels[] = {255, 227, 199, 171, 143, 115, 87, 59, 31};
    for (int s = 0; s < 9; ++s) {
        EXPECT_EQ(chase.colorForSegment(s), QColor(levels[s], levels[s], levels[s], 255)) << s;
    }
}

TEST(ChaseWidget, DrawsSevenPixelDotsEightPixelsOutAt40x40)
{
    ChaseWidget chase;
    chase.resize(40, 40);
    chase.setAnimated(true);
    // grab() renders the widget into a pixmap without showing it, and no event loop runs in
    // between, so no tick can turn the ring before the levels are compared.
    const QImage image = chase.grab().toImage();
    tavroSaveScreenshot(&chase, "chase_ring_40");
    for (int dot = 0; dot < 9; ++dot) {
        // The dot's rectangle (8, -3, 7 x 7) turned by -40 degrees per dot.
        const double a = qDegreesToRadians(-40.0 * (dot + 1));
        // Turns a point given relative to the ring's centre by the dot's angle and moves it to the
        // centre of the image at (20, 20). For dot 8 the angle is a full turn, so (11.5, 0.5)
        // lands on pixel (31, 20).
        const auto at = [&](double x, double y) {
            return QPoint(qFloor(20 + x * qCos(a) - y * qSin(a)),
                          qFloor(20 + x * qSin(a) + y * qCos(a)));
        };
        const int level = chase.colorForSegment(dot).red();
        // (11.5, 0.5) is the middle of the unturned rectangle, which spans 8 to 15 across and -3
        // to 4 down. The middle lies far enough from the edges to keep their blending out of the
        // sample.
        const QColor centre = image.pixelColor(at(11.5, 0.5));
        EXPECT_NEAR(centre.red(), level, 2) << "dot " << dot;
        EXPECT_EQ(centre.red(), centre.blue()) << "dot " << dot;
        // Nothing of the dot between the centre and its inner edge's gap.
        EXPECT_EQ(image.pixelColor(at(5.5, 0.5)), image.pixelColor(20, 20)) << "dot " << dot;
    }
}

TEST(ChaseWidget, TinyRingsAndPicturesPaint)
{
    // At 12 x 12 there is little room for dots; the test asks only that painting still yields an
    // image.
    ChaseWidget tiny;
    tiny.resize(12, 12);
    tiny.setAnimated(true);
    EXPECT_FALSE(tiny.grab().isNull());

    QPixmap picture(10, 10);
    picture.fill(Qt::red);
    ChaseWidget pictured(nullptr, picture, true);
    pictured.resize(20, 20);
    const QImage image = pictured.grab().toImage();
    // The picture is 10 x 10 in a widget of 20 x 20. Red at (5, 5) but not at (15, 15) shows that
    // it is drawn without being stretched over the widget.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::red));
    EXPECT_NE(image.pixelColor(15, 15), QColor(Qt::red));
    pictured.setPixmapEnabled(false);
    EXPECT_NE(pictured.grab().toImage().pixelColor(5, 5), QColor(Qt::red));
}

TEST(ChaseWidget, TwoStartsRunOneTimerAndAStopOfAStillRingDoesNothing)
{
    ProbeChase chase;
    chase.resize(40, 40);
    chase.show();
    // Waits for the first paint so that the count taken next is a baseline; a late first paint
    // would otherwise look like the effect of the stop.
    ASSERT_TRUE(waitFor([&] { return chase.paints > 0; }));
    const int painted = chase.paints;
    chase.setAnimated(false);
    QApplication::processEvents();
    EXPECT_EQ(chase.paints, painted);

    chase.setAnimated(true);
    ASSERT_TRUE(waitFor([&] { return !chase.ticks.empty(); }));
    // After at least one tick segment 0 has left its starting level of 255. No events run between
    // this reading and the next comparison, so only the second start could change the colour.
    const QColor stepped = chase.colorForSegment(0);
    EXPECT_NE(stepped, QColor(255, 255, 255));
    chase.setAnimated(true);
    EXPECT_EQ(chase.colorForSegment(0), stepped) << "the phase restarted";
    const size_t before = chase.ticks.size();
    // Three more ticks give a second timer, had one been started, the chance to show its id.
    ASSERT_TRUE(waitFor([&] { return chase.ticks.size() >= before + 3; }));
    EXPECT_EQ(std::set<int>(chase.ticks.begin(), chase.ticks.end()).size(), 1u);
    EXPECT_GT(chase.paints, painted);

    chase.setAnimated(false);
    // Read after the stop, so a timer left running would raise the count.
    const size_t stopped = chase.ticks.size();
    QApplication::processEvents(QEventLoop::AllEvents, 300);
    EXPECT_EQ(chase.ticks.size(), stopped);
}

TEST(LoadingChaseWidget, ATemporaryTextRestoresTheTextBeforeIt)
{
    LoadingChaseWidget widget("working");
    QLabel* label = labelOf(&widget);
    ASSERT_NE(label, nullptr);
    QElapsedTimer clock;
    clock.start();
    widget.setText("first", 100);
    widget.setText("second", 200);
    EXPECT_EQ(label->text(), "second");
    // The second call saved "first": that is what stays at the end.
    ASSERT_TRUE(waitFor([&] { return label->text() == "first"; }));
    // The clock started before both texts were set, so this shows that "first" did not come back
    // at once.
    EXPECT_GE(clock.elapsed(), 100);
    QApplication::processEvents(QEventLoop::AllEvents, 300);
    // Events handled after the restore must not bring back "working", the text the first call
    // replaced.
    EXPECT_EQ(label->text(), "first");
}

TEST(LoadingChaseWidget, CancelDisablesItselfAndSignals)
{
    LoadingChaseWidget widget("working");
    EXPECT_EQ(widget.sizeHint(), QSize(32, 32));
    std::vector<bool> cancel;
    QObject::connect(&widget, &LoadingChaseWidget::sigCancel,
                     [&](bool checked) { cancel.push_back(checked); });
    auto* button = widget.findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Cancel");
    button->click();
    EXPECT_FALSE(button->isEnabled());
    // The button is not checkable, so clicked carries false. Comparing the whole vector also
    // proves that the signal came exactly once.
    EXPECT_EQ(cancel, std::vector<bool>{false});
}

class ChaseDialog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dialog = new LoadingChaseDialog("Exectuing");
        dialog->show();
        ASSERT_TRUE(waitFor([&] { return dialog->isVisible(); }));
    }
    void TearDown() override
    {
        // The QPointer turns null if a test has already destroyed the dialog, and deleting null
        // does nothing.
        delete dialog;
    }

    // Null until the first refused close, because the dialog creates its time line then.
    QTimeLine* timeLine()
    {
        return dialog->findChild<QTimeLine*>();
    }
    QStringList labels()
    {
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            texts << label->text();
        }
        return texts;
    }

    // A plain pointer would dangle if the dialog were deleted within a test.
    QPointer<LoadingChaseDialog> dialog;
};

TEST_F(ChaseDialog, BusyItClosesOnlyOnASecondRequestWithinTwoSeconds)
{
    EXPECT_EQ(dialog->minimumSize(), QSize(480, 480));
    EXPECT_EQ(dialog->sizeHint(), QSize(32, 32));
    EXPECT_EQ(timeLine(), nullptr);
    QElapsedTimer clock;
    clock.start();
    // close() returns false when the close event is ignored, so the return value shows the
    // refusal.
    EXPECT_FALSE(dialog->close());
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_NE(timeLine(), nullptr);
    EXPECT_EQ(timeLine()->duration(), 2000);
    EXPECT_EQ(timeLine()->state(), QTimeLine::Running);
    EXPECT_TRUE(labels().contains("Press again to close this dialog box!"));
    // The hint goes after a second.
    ASSERT_TRUE(waitFor([&] { return labels().contains("Exectuing"); }));
    EXPECT_GE(clock.elapsed(), 1000);

    // 2.5 s after the first request: the window is over, the request is a first one again.
    timeLine()->setCurrentTime(2500);
    // Moving the time line past its 2000 ms ends it, which saves the test a real wait of that
    // length.
    ASSERT_EQ(timeLine()->state(), QTimeLine::NotRunning);
    EXPECT_FALSE(dialog->close());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(timeLine()->state(), QTimeLine::Running);
    // The second refusal restarts the existing time line and does not add another child.
    EXPECT_EQ(dialog->findChildren<QTimeLine*>().size(), 1);

    // 1.5 s after it: the dialog closes.
    timeLine()->setCurrentTime(1500);
    // At 1500 of 2000 ms the window for the second request is still open, and no events run before
    // the close below that could end it.
    ASSERT_EQ(timeLine()->state(), QTimeLine::Running);
    EXPECT_TRUE(dialog->close());
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ChaseDialog, RelaysCancelAndShowsTheBusyViewUntilAnError)
{
    dialog->setAnimated(true);
    int cancel = 0;
    QObject::connect(dialog.data(), &LoadingChaseDialog::sigCancel, [&] { ++cancel; });
    auto* button = dialog->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    tavroSaveScreenshot(dialog, "chase_dialog_busy");
    button->click();
    EXPECT_EQ(cancel, 1);
}

TEST_F(ChaseDialog, TwoErrorDisplaysKeepTheFirstCloseRow)
{
    // The error display must enable the dialog again, or its close button could not be pressed.
    dialog->setEnabled(false);
    dialog->onFinishAndShowError("error -28692");
    EXPECT_TRUE(dialog->isEnabled());
    dialog->onFinishAndShowError("error -1");
    // The exact list shows that the busy text and the first error are both gone, not merely
    // hidden.
    EXPECT_EQ(labels(), QStringList({"error -1"}));
    auto* layout = qobject_cast<QVBoxLayout*>(dialog->layout());
    ASSERT_NE(layout, nullptr);
    // Item 0 is the close row kept from the first display; the second display appended its label
    // and a row of its own behind it. That is also why there are two buttons below.
    ASSERT_EQ(layout->count(), 3);
    EXPECT_NE(layout->itemAt(0)->layout(), nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(layout->itemAt(1)->widget())->text(), "error -1");
    EXPECT_NE(layout->itemAt(2)->layout(), nullptr);
    const QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "&Close");
    EXPECT_NE(dialog->sizeHint(), QSize(32, 32));
    // Both calls arrive after the busy view has been replaced, so they must cope with its absence.
    dialog->setAnimated(true);
    dialog->setPixmapEnabled(true);
    // New children of a shown dialog show once the event loop runs.
    ASSERT_TRUE(waitFor([&] { return buttons[1]->isVisible(); }));
    tavroSaveScreenshot(dialog, "chase_dialog_two_errors");
    // Closing the error display is accepted at once.
    buttons[1]->click();
    // One click is enough here, whereas the busy dialog refuses the first request.
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ChaseDialog, AWidgetAsErrorDisplayAndTheSameWidgetAgain)
{
    QPointer<QLabel> first = new QLabel("first display");
    dialog->onFinishAndShowError(first.data());
    // Showing the widget that is already on display must not delete it as the old display, nor add
    // a second close button.
    dialog->onFinishAndShowError(first.data());
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first->parent(), dialog.data());
    EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 1);
    QPointer<QLabel> second = new QLabel("second display");
    dialog->onFinishAndShowError(second.data());
    // The dialog owns what it displays: a different widget replaces the first one and destroys it.
    EXPECT_TRUE(first.isNull());
    EXPECT_FALSE(second.isNull());
    EXPECT_TRUE(dialog->close());
}

TEST(ChaseDialogRef, IsClearedWhenTheDialogGoes)
{
    auto* dialog = new LoadingChaseDialog("busy");
    LoadingChaseDialog* ref = dialog;
    // Hands over the address of the caller's pointer, which the dialog sets to null when it is
    // destroyed. The pointer variable therefore has to outlive the dialog.
    dialog->setRef(&ref);
    delete dialog;
    EXPECT_EQ(ref, nullptr);
    // Without setRef nothing is touched.
    auto* other = new LoadingChaseDialog("busy");
    LoadingChaseDialog* kept = other;
    delete other;
    EXPECT_EQ(kept, other);
}

TEST(MessageChaseWidget, ReturnSignals)
{
    MessageChaseWidget widget("The terminal is gone.");
    widget.resize(320, 200);
    int back = 0;
    QObject::connect(&widget, &MessageChaseWidget::sigReturn, [&] { ++back; });
    QLabel* label = labelOf(&widget);
    ASSERT_NE(label, nullptr);
    // Word wrap lets a long message break into lines instead of widening the widget.
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    auto* button = widget.findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "&Return");
    tavroSaveScreenshot(&widget, "chase_message");
    button->click();
    EXPECT_EQ(back, 1);
}

TEST(ChaseWidgetShots, ALargeRing)
{
    ChaseWidget chase;
    chase.resize(120, 120);
    chase.setAnimated(true);
    // A non-empty result is what this test takes for a saved picture. The ring is taken once
    // turning and once still, so both looks can be compared by eye.
    EXPECT_FALSE(tavroSaveScreenshot(&chase, "chase_ring_120").isEmpty());
    chase.setAnimated(false);
    EXPECT_FALSE(tavroSaveScreenshot(&chase, "chase_ring_120_still").isEmpty());
}

} // namespace
