// The Sign panel on the emulated terminal: the bodies the terminal decoded
// for a table of forms, a live signature drawn in the echo window with its
// result dialog, cancel on the wire, and the terminal leaving while the busy
// dialog runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGraphicsLineItem>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <map>

#include "gui_test_support.h"
#include "panel_road.h"
#include "resource_input.h"
#include "sign_result_dialog.h"
#include "sign_widget.h"
#include "signatureobserverwidget.h"
#include "wym.request.pb.h"
#include "wym.response.pb.h"

namespace {

// Fills in the Sign panel, sends its request to an emulated terminal and compares what the
// terminal decoded with the form. PanelRoad joins the two ends: tests find fields by their label,
// click Exec and then read the recorded requests. The resource built here, once, goes into the
// terminal's profile and also serves as the expected value. A test that needs the answer held back
// or delayed scripts the sign command before it clicks. Result and file dialogs wait for a user,
// so the code that answers them is armed before the step that opens them.
const emterm::Resource& readFile()
{
    static const emterm::Resource r = heldResource(2, "terms and conditions");
    return r;
}

// Takes the first default resource of type 3 and derives its id from the bytes, so the expected
// value follows the default data. Without such a resource the result is empty.
std::string backgroundId()
{
    for (const emterm::Resource& r : emterm::Profile::default_resources()) {
        if (r.type == 3) {
            return emterm::ResourceStore::id_for(r.data.data(), r.data.size());
        }
    }
    return std::string();
}

emterm::Profile signProfile()
{
    emterm::Profile p;
    // Added to what a new profile already holds, so the list is not replaced.
    p.resources.push_back(readFile());
    return p;
}

// Finds a box by its visible text and returns null when none matches. Callers use the result
// unchecked, so the texts in the table must match the panel's letter for letter.
QCheckBox* flag(SignWidget* panel, const QString& text)
{
    for (QCheckBox* b : formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

// Closes the next result dialog, keeping a copy of what it showed.
QPointer<QObject> closeResult(QImage* shown)
{
    // The handler runs later, when the dialog appears, so the image behind shown must live until
    // then. If several labels carry a picture, the last one wins.
    return answerNextWindow("SignResultDialog", [shown](QWidget* w) {
        for (QLabel* l : w->findChildren<QLabel*>()) {
            if (!l->pixmap(Qt::ReturnByValue).isNull()) {
                *shown = l->pixmap(Qt::ReturnByValue).toImage();
            }
        }
        w->close();
    });
}

class SignPanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A failed ASSERT here makes the framework skip the test body, so tests can use panel
        // without a check. TearDown runs all the same.
        ASSERT_TRUE(road.open());
        panel = road.openPanel<SignWidget>("Sign");
        ASSERT_NE(panel, nullptr);
    }
    void TearDown() override
    {
        // Echo windows outlive their panel; the test closes what is left.
        road.closePage();
        // topLevelWidgets() returns its list by value, so deleting a window does not disturb the
        // loop.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<SignatureObserverWidget*>(w) != nullptr) {
                delete w;
            }
        }
    }

    PanelRoad road{signProfile()};
    // Not owned: the panel goes away with its page. A test that expects this to happen watches it
    // through a QPointer, as this pointer would be left dangling.
    SignWidget* panel = nullptr;
};

TEST_F(SignPanel, FormRowsAndTheNeedFileSwitch)
{
    auto* type = formField<QComboBox>(panel, "Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->count(), 2);
    EXPECT_EQ(type->currentText(), QStringLiteral("General"));
    auto* pen = formField<QSpinBox>(panel, "PenSize");
    EXPECT_EQ(pen->minimum(), 2);
    EXPECT_EQ(pen->maximum(), 10);
    EXPECT_EQ(pen->value(), 3);
    auto* timeout = formField<QSpinBox>(panel, "Timeout");
    EXPECT_EQ(timeout->minimum(), 60);
    EXPECT_EQ(timeout->maximum(), 600);
    EXPECT_EQ(timeout->value(), 180);
    auto* format = formField<QComboBox>(panel, "format");
    EXPECT_EQ(format->count(), 3);
    EXPECT_EQ(format->currentText(), QStringLiteral("png"));
    QStringList boxes;
    for (QCheckBox* b : formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>()) {
        boxes << b->text();
        EXPECT_FALSE(b->isChecked());
    }
    // Ten of these are ticked together in the case EveryFlagButEcho; the eleventh, SignEcho, is
    // used by the echo window tests.
    EXPECT_EQ(boxes.size(), 11);
    auto* read = formField<_ResourceWidget>(panel, "ReadFile");
    auto* time = formField<QSpinBox>(panel, "ReadTime");
    EXPECT_EQ(read->comboBox()->currentText().toStdString(), readFile().id);
    EXPECT_EQ(
        formField<_ResourceWidget>(panel, "Backgroud")->comboBox()->currentText().toStdString(),
        backgroundId());
    EXPECT_EQ(time->maximum(), 99);
    // The boxes start unchecked, so the first round changes nothing and tests the initial state;
    // the next two test switching on and off again.
    for (bool need : {false, true, false}) {
        flag(panel, "NeedFile")->setChecked(need);
        EXPECT_EQ(read->isEnabled(), need);
        EXPECT_EQ(time->isEnabled(), need);
        EXPECT_EQ(flag(panel, "MereSign")->isEnabled(), need);
    }
    EXPECT_FALSE(tavroSaveScreenshot(panel, "tavro_test_sign_panel").isEmpty());
}

// One row of the table: what is entered in the form, with combo boxes given by index, and the flag
// word expected in the body.
struct SignCase {
    const char* name;
    int type;
    QString name_text;
    QString title;
    int pen;
    QStringList ticked;
    int read_time;
    int format;
    uint32_t flags; // as sent: a group sets bit 31
};

class SignBodies : public SignPanel, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignBodies, BodyWithTheBusyDialog)
{
    const SignCase& c = GetParam();
    formField<QComboBox>(panel, "Type")->setCurrentIndex(c.type);
    formField<QLineEdit>(panel, "Name")->setText(c.name_text);
    formField<QLineEdit>(panel, "Title")->setText(c.title);
    formField<QSpinBox>(panel, "PenSize")->setValue(c.pen);
    for (const QString& t : c.ticked) {
        flag(panel, t)->setChecked(true);
    }
    // setValue() also works on a disabled spin box, which is how 40 gets into the form in the case
    // without NeedFile.
    formField<QSpinBox>(panel, "ReadTime")->setValue(c.read_time);
    formField<QComboBox>(panel, "format")->setCurrentIndex(c.format);
    QImage shown;
    // Armed before the click, because the result dialog may open while the click is still being
    // waited for.
    QPointer<QObject> watch = closeResult(&shown);
    clickAndAwaitReply(pushButton(panel, "Exec"));
    // Does nothing if the watcher has already deleted itself; otherwise it keeps a leftover one
    // from answering a later window.
    delete watch.data();
    EXPECT_FALSE(shown.isNull()) << "the signature's image";
    EXPECT_EQ(panel->busyDialog(), nullptr);

    // at(0) throws if nothing was recorded, where an index would read past the end.
    auto body = road.bodies<wym::request::sign>(WYM_CMD_SIGN, 1).at(0);
    // No case touches Timeout, so this is the form's initial value. It travels in the flags field
    // of the frame header, apart from the flags in the body compared next.
    EXPECT_EQ(road.requests(WYM_CMD_SIGN)[0].flags, 180u) << "the timeout in the header";
    EXPECT_EQ(body.flags(), c.flags);
    // Presence is tested apart from the value, since an absent field also reads as an empty
    // string. A name of three spaces is left out altogether, while " Contract " is sent as
    // "Contract".
    EXPECT_EQ(body.has_name(), !c.name_text.trimmed().isEmpty());
    EXPECT_EQ(QString::fromStdString(body.name()), c.name_text.trimmed());
    EXPECT_EQ(body.has_title(), !c.title.trimmed().isEmpty());
    EXPECT_EQ(QString::fromStdString(body.title()), c.title.trimmed());
    EXPECT_EQ(body.pen_size(), c.pen);
    EXPECT_EQ(body.format(), c.format);
    EXPECT_EQ(body.background_type(), TAVRO_RESOURCE_DATA_ID);
    EXPECT_EQ(body.background(), backgroundId());
    bool need = c.ticked.contains("NeedFile");
    EXPECT_EQ(body.has_read_file_data(), need);
    if (need) {
        EXPECT_EQ(body.read_file_data(), readFile().id);
        EXPECT_EQ(body.read_file_type(), TAVRO_RESOURCE_DATA_ID);
        EXPECT_EQ(body.read_file_time(), c.read_time);
    } else {
        EXPECT_EQ(body.read_file_time(), 0) << "ReadTime is ignored without NeedFile";
    }
}

// The cases reach both ends of the pen range, 2 and 10, and each of the three formats. Flag words
// can be checked by counting bits: 0x3D9E has ten for its ten boxes, and 0x80002410 has three for
// its boxes plus bit 31 for the group.
INSTANTIATE_TEST_SUITE_P(
    Table, SignBodies,
    ::testing::Values(
        SignCase{"GeneralPlain", 0, "", "", 3, {}, 0, 0, 0},
        SignCase{"GeneralSpacesNameIsLeftOut", 0, "   ", " Contract ", 2, {"Check"}, 40, 1, 0x2},
        SignCase{"GroupWithName",
                 1,
                 QString::fromUtf8(" 张三 "),
                 "",
                 10,
                 {"TimerOff", "AudioOff", "TimeoutOff"},
                 0,
                 2,
                 0x80002410u},
        SignCase{"NeedFileWithReadTime",
                 0,
                 "Li",
                 "t",
                 5,
                 {"NeedFile", "MereSign", "UserConfrim"},
                 30,
                 0,
                 0x80C},
        SignCase{"EveryFlagButEcho",
                 0,
                 "x",
                 "",
                 4,
                 {"Check", "NeedFile", "MereSign", "TimerOff", "CleanBtnOff", "BackspaceOff",
                  "AudioOff", "UserConfrim", "ExtConfrim", "TimeoutOff"},
                 99,
                 0,
                 0x3D9E}),
    [](const ::testing::TestParamInfo<SignCase>& i) { return std::string(i.param.name); });

TEST_F(SignPanel, AbandonedRequestsShowTheirPrompt)
{
    formField<QComboBox>(panel, "Type")->setCurrentIndex(1);
    // A blank name stops a request of type 1 only; with type 0 it is sent without a name, as the
    // table shows.
    formField<QLineEdit>(panel, "Name")->setText("   ");
    clickAndAwaitReply(pushButton(panel, "Exec"));
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("please name"));

    // Back to the type that accepts a blank name, so that the missing file is the only thing left
    // to stop the request.
    formField<QComboBox>(panel, "Type")->setCurrentIndex(0);
    flag(panel, "NeedFile")->setChecked(true);
    formField<_ResourceWidget>(panel, "ReadFile")->clearAction()->trigger();
    clickAndAwaitReply(pushButton(panel, "Exec"));
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("please choose read file"));
    // The condition is never true, so this spins for its full limit. A request sent by mistake
    // gets time to arrive; checking at once would prove little.
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(road.requests(WYM_CMD_SIGN).empty());
    EXPECT_TRUE(spinUntil([&] { return panel->statusLabel()->text().isEmpty(); }, 20000));
}

TEST_F(SignPanel, LiveSignatureInTheEchoWindowThenItsImage)
{
    // The whole signature streams; the test sends the answer itself.
    emterm::Script hold;
    hold.answer = false;
    // Has to be set before Exec, or the terminal would answer by its usual script.
    road.tasks.script(WYM_CMD_SIGN, hold);
    flag(panel, "SignEcho")->setChecked(true);
    clickAndAwaitReply(pushButton(panel, "Exec"));
    SignatureObserverWidget* echo = panel->echoWindow();
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(echo->isVisible());
    EXPECT_TRUE(echo->isWindow());
    SignatureScene* scene = echo->view()->signatureScene();
    const std::vector<emterm::PenEvent> events = emterm::Profile().signature;
    std::map<uint32_t, int> segments;
    for (const emterm::PenEvent& e : events) {
        // A pen-down only gives the starting point; each move and the final pen-up add one line.
        // Down, move, move, up thus counts as 3.
        if (e.code == emterm::kPenMove || e.code == emterm::kPenUp) {
            ++segments[e.stroke];
        }
    }
    auto drawn = [&] {
        std::map<uint32_t, int> got;
        for (auto it = scene->strokes().constBegin(); it != scene->strokes().constEnd(); ++it) {
            got[it.key()] = it.value().size();
        }
        return got;
    };
    // The maps must be equal in strokes and in counts, so a line too many fails as surely as one
    // too few. The text after << is built only on failure.
    ASSERT_TRUE(spinUntil([&] { return drawn() == segments; })) << [&] {
        std::string d;
        for (auto& kv : drawn()) {
            d += std::to_string(kv.first) + ":" + std::to_string(kv.second) + " ";
        }
        d += "expected ";
        for (auto& kv : segments) {
            d += std::to_string(kv.first) + ":" + std::to_string(kv.second) + " ";
        }
        return d;
    }();
    EXPECT_EQ(scene->sceneRect(), QRectF(-1, -1, 600, 300)) << "the terminal's area";

    // Highlight the second stroke where the watermark does not cover it.
    SignatureView* view = echo->view();
    // An unknown key gives an empty list, so the loop would click nothing and the drawId() check
    // below would fail.
    for (QGraphicsLineItem* line : scene->strokes().value(0x01000002)) {
        QPoint p = view->mapFromScene(line->line().center());
        // The middle of the line is rounded to a whole pixel and something may lie on top of it.
        // The click is made only where the line is the topmost item at that pixel.
        if (scene->itemAt(view->mapToScene(p), view->transform()) == line) {
            // Sent to the viewport, since that child widget receives a graphics view's mouse
            // events.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, p);
            break;
        }
    }
    EXPECT_EQ(view->drawId(), 0x01000002u);
    EXPECT_FALSE(tavroSaveScreenshot(echo, "tavro_test_sign_echo_live").isEmpty());

    QImage shown;
    QPointer<SignatureObserverWidget> echoAlive(echo);
    bool echoDuringResult = false;
    QString saved = road.dir.filePath("signature.png");
    QPointer<QObject> watch = answerNextWindow("SignResultDialog", [&](QWidget* w) {
        // Read first, while the result dialog is still open, because the echo window goes away
        // once it is closed. The captured locals stay valid, as the handler runs inside the
        // spinUntil further down.
        echoDuringResult = !echoAlive.isNull() && echoAlive->isVisible();
        for (QLabel* l : w->findChildren<QLabel*>()) {
            if (!l->pixmap(Qt::ReturnByValue).isNull()) {
                shown = l->pixmap(Qt::ReturnByValue).toImage();
            }
        }
        QApplication::processEvents();
        tavroSaveScreenshot(w, "tavro_test_sign_result_of_live_signature");
        // Armed before Save is clicked, since the click may not return until the file dialog is
        // closed.
        answerNextWindow("QFileDialog", [saved](QWidget* f) {
            auto* d = qobject_cast<QFileDialog*>(f);
            d->selectFile(saved);
            // accept() is protected in QFileDialog but public in QDialog. The call through the
            // base is virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(d)->accept();
        });
        pushButton(w, "&Save")->click();
        w->close();
    });
    const emterm::Frame request = road.requests(WYM_CMD_SIGN).at(0);
    wym::response::sign answer;
    // The body field has 32 bits, so the id is narrowed here, while the frame below carries it as
    // received. Together with the sid it ties the answer to the waiting request.
    answer.set_req_id(static_cast<uint32_t>(request.req_id));
    answer.set_format(0);
    answer.set_use_time(3);
    answer.set_flags(0);
    answer.set_width(600);
    answer.set_height(300);
    // Drawn from the same pen events at the size stated in the answer, so picture and header
    // fields agree.
    std::vector<uint8_t> image = emterm::encode_png(emterm::draw_signature(events, 600, 300));
    answer.set_data(image.data(), image.size());
    std::string body = answer.SerializeAsString();
    road.tasks.send(emterm::make_frame(WYM_TYPE_RSP, WYM_CMD_SIGN, 0, request.req_id,
                                       emterm::Bytes(body.begin(), body.end()), request.sid));
    ASSERT_TRUE(spinUntil([&] { return echoAlive.isNull(); }, 20000));
    delete watch.data();
    EXPECT_TRUE(echoDuringResult) << "the echo window stays while the result is shown";
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), QSize(600, 300));
    QImage file(saved);
    ASSERT_FALSE(file.isNull());
    // Both are brought to one format first: QImage compares images of unlike formats as different
    // even when their pixels match.
    EXPECT_EQ(file.convertToFormat(QImage::Format_RGB32),
              shown.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(panel->echoWindow(), nullptr);
}

TEST_F(SignPanel, CancelInTheEchoWindowGoesOnTheWire)
{
    emterm::Script slow;
    // Long enough to keep the request pending, so that there is something to cancel.
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_SIGN, slow);
    flag(panel, "SignEcho")->setChecked(true);
    clickAndAwaitReply(pushButton(panel, "Exec"));
    QPointer<SignatureObserverWidget> echo = panel->echoWindow();
    ASSERT_FALSE(echo.isNull());
    // Cancel is clicked only after the sign request has arrived; this also ensures that the [0]
    // below has an entry to read.
    ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_SIGN).empty(); }));
    echo->cancelButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_REQUEST_CANCEL).empty(); }));
    auto cancel = road.bodies<wym::request::request_cancel>(WYM_CMD_REQUEST_CANCEL, 1).at(0);
    EXPECT_EQ(cancel.req_id(), road.requests(WYM_CMD_SIGN)[0].req_id);
    EXPECT_TRUE(spinUntil([&] { return echo.isNull(); })) << "the cancelled reply closes it";
}

TEST_F(SignPanel, TerminalLeavesWhileTheBusyDialogRuns)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_SIGN, slow);
    QPointer<SignWidget> alive(panel);
    // The callback runs while the busy dialog is open, so the panel is destroyed with its own Exec
    // handler still on the call stack.
    clickWithBusy(pushButton(panel, "Exec"), [&](LoadingChaseDialog*) {
        // Makes sure the terminal leaves with a request in progress. An ASSERT that fails inside
        // the lambda ends only the lambda, and the check after it still runs.
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_SIGN).empty(); }));
        EXPECT_EQ(road.leave(), QStringLiteral("DeviceOffline"));
    });
    EXPECT_TRUE(alive.isNull());
}

} // namespace
