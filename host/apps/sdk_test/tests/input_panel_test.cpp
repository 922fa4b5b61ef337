// The Input panel on the emulated terminal: the bodies the terminal decoded
// for a table of forms, inputs that yield nothing, the cancel on the wire
// and the terminal leaving while the busy dialog runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "gui_test_support.h"
#include "input_widget.h"
#include "panel_road.h"
#include "resource_input.h"
#include "wym.request.pb.h"

namespace {

// Built on the first call and kept for the whole run, so the profile and the checks read the same
// object and compare the same id.
const emterm::Resource& inputData()
{
    static const emterm::Resource r = heldResource(9, "<p>enter your PIN</p>");
    return r;
}

const emterm::Resource& inputBackground()
{
    static const emterm::Resource r = heldResource(10, "keypad background");
    return r;
}

// These are the two resources that Form expects to find preselected, one under "data" and one
// under "backup". The body tests count on the same ids whenever a case leaves an input alone.
emterm::Profile inputProfile()
{
    emterm::Profile p;
    p.resources = {inputData(), inputBackground()};
    return p;
}

// Each test builds its own road and panel, so the requests of one test are not counted in the
// next. A failed assertion in SetUp keeps the test body from running with a null panel.
class InputPanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
        panel = road.openPanel<InputWidget>("Input");
        ASSERT_NE(panel, nullptr);
    }

    // Gives null when no check box bears exactly this text. Form checks for that, while Body uses
    // the result directly, so the ticked texts in the table must match the labels letter for
    // letter.
    QCheckBox* flag(const QString& text)
    {
        for (QCheckBox* b : formField<QWidget>(panel, "flags")->findChildren<QCheckBox*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

    PanelRoad road{inputProfile()};
    // The panel can go before the fixture does: once the terminal has left, this pointer dangles,
    // which is why the last test watches a QPointer.
    InputWidget* panel = nullptr;
};

TEST_F(InputPanel, Form)
{
    auto* type = formField<QComboBox>(panel, "Type");
    QStringList items;
    for (int i = 0; i < type->count(); ++i) {
        // Label and stored value are joined so that one list comparison covers order, labels and
        // numbers: index 1 gives "Pay=2".
        items << QString("%1=%2").arg(type->itemText(i)).arg(type->itemData(i).toInt());
    }
    EXPECT_EQ(items, (QStringList{"Html=1", "Pay=2", "Number=3"}));
    auto* data = formField<_ResourceWidget>(panel, "data");
    auto* back = formField<_ResourceWidget>(panel, "backup");
    EXPECT_FALSE(data->comboBox()->lineEdit()->isReadOnly()) << "typed text allowed";
    EXPECT_TRUE(back->comboBox()->lineEdit()->isReadOnly());
    EXPECT_EQ(data->comboBox()->currentText().toStdString(), inputData().id);
    EXPECT_EQ(back->comboBox()->currentText().toStdString(), inputBackground().id);
    EXPECT_NE(flag("Reordering"), nullptr);
    EXPECT_FALSE(tavroSaveScreenshot(panel, "tavro_test_input_panel").isEmpty());
}

// typeIndex is the position in the Type box, type the number expected in the body. They differ by
// one: index 0 sends 1 and index 2 sends 3.
struct InputCase {
    const char* name;
    int typeIndex;
    QStringList ticked;
    QString title;
    bool clearData;
    bool clearBackground;
    int type;
    uint32_t flags;
};

class InputBodies : public InputPanel, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputBodies, Body)
{
    const InputCase& c = GetParam();
    formField<QComboBox>(panel, "Type")->setCurrentIndex(c.typeIndex);
    for (const QString& t : c.ticked) {
        flag(t)->setChecked(true);
    }
    formField<QLineEdit>(panel, "Title")->setText(c.title);
    // Both resource inputs start with a preselected id, so a body without the field is only
    // reached by clearing the input first.
    if (c.clearData) {
        formField<_ResourceWidget>(panel, "data")->clearAction()->trigger();
    }
    if (c.clearBackground) {
        formField<_ResourceWidget>(panel, "backup")->clearAction()->trigger();
    }
    clickAndAwaitReply(pushButton(panel, "Enter"));
    EXPECT_EQ(panel->busyDialog(), nullptr);
    std::vector<emterm::Frame> frames = road.requests(WYM_CMD_INPUT);
    // Fatal, because frames[0] is read next.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, 60u) << "the timeout in the header";
    auto body = road.bodies<wym::request::input>(WYM_CMD_INPUT, 1).at(0);
    EXPECT_EQ(body.type(), c.type);
    EXPECT_EQ(body.flags(), c.flags);
    // Presence follows the untrimmed text: a title of three spaces is still sent, and only an
    // empty one leaves the field out.
    EXPECT_EQ(body.has_title(), !c.title.isEmpty());
    EXPECT_EQ(QString::fromStdString(body.title()), c.title) << "sent as typed";
    EXPECT_EQ(body.has_data(), !c.clearData);
    if (!c.clearData) {
        EXPECT_EQ(body.data_type(), TAVRO_RESOURCE_DATA_ID);
        EXPECT_EQ(body.data(), inputData().id);
    }
    EXPECT_EQ(body.has_background(), !c.clearBackground);
    if (!c.clearBackground) {
        EXPECT_EQ(body.background(), inputBackground().id);
    }
}

// The flag values add up from one bit for each box: Reordering 0x1, TimerOff 0x2 and AudioOff 0x4,
// so all three ticked give 0x7. The last three rows cover each way of clearing the resource
// inputs: data only, background only, and both.
INSTANTIATE_TEST_SUITE_P(
    Table, InputBodies,
    ::testing::Values(InputCase{"HtmlNoFlags", 0, {}, "", false, false, 1, 0},
                      InputCase{"PayAllFlagsTitleOfSpaces",
                                1,
                                {"Reordering", "TimerOff", "AudioOff"},
                                "   ",
                                false,
                                false,
                                2,
                                0x7},
                      InputCase{"NumberWithoutData", 2, {"TimerOff"}, "PIN", true, false, 3, 0x2},
                      InputCase{"WithoutBackground", 0, {"AudioOff"}, "t", false, true, 1, 0x4},
                      InputCase{"WithNeither", 2, {"Reordering"}, "", true, true, 3, 0x1}),
    [](const ::testing::TestParamInfo<InputCase>& i) { return std::string(i.param.name); });

TEST_F(InputPanel, TypedDataIsAnId)
{
    auto* data = formField<_ResourceWidget>(panel, "data");
    data->comboBox()->setEditText("typed-id");
    clickAndAwaitReply(pushButton(panel, "Enter"));
    auto body = road.bodies<wym::request::input>(WYM_CMD_INPUT, 1).at(0);
    EXPECT_EQ(body.data_type(), TAVRO_RESOURCE_DATA_ID);
    EXPECT_EQ(body.data(), "typed-id");
}

TEST_F(InputPanel, CancelOnceWithTheKeptIdAndTheDialogWaitsForTheReply)
{
    emterm::Script slow;
    // Holds the reply back for a minute, so the request is still pending when Cancel is pressed.
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_INPUT, slow);
    clickWithBusy(pushButton(panel, "Enter"), [&](LoadingChaseDialog* d) {
        QPointer<LoadingChaseDialog> busy(d);
        // The request must have arrived before the cancel, since its req_id is compared below. A
        // fatal failure here leaves only the lambda; the test goes on after clickWithBusy.
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_INPUT).empty(); }));
        QPushButton* cancel = pushButton(d, "Cancel");
        cancel->click();
        // Read straight after the click, before events are processed again, while the dialog still
        // exists.
        EXPECT_FALSE(cancel->isEnabled()) << "one press";
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_REQUEST_CANCEL).empty(); }));
        EXPECT_EQ(
            road.bodies<wym::request::request_cancel>(WYM_CMD_REQUEST_CANCEL, 1).at(0).req_id(),
            road.requests(WYM_CMD_INPUT)[0].req_id);
        // The QPointer turns null when the dialog is destroyed; the plain pointer d could not show
        // that.
        EXPECT_TRUE(spinUntil([&] { return busy.isNull(); }));
    });
    EXPECT_EQ(road.requests(WYM_CMD_REQUEST_CANCEL).size(), 1u);
}

TEST_F(InputPanel, TerminalLeavesWhileTheBusyDialogRuns)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_INPUT, slow);
    QPointer<InputWidget> alive(panel);
    clickWithBusy(pushButton(panel, "Enter"), [&](LoadingChaseDialog*) {
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_INPUT).empty(); }));
        // The terminal goes while the request is unanswered and the dialog is still running on top
        // of the panel, so the panel is torn down underneath a click that has not returned.
        EXPECT_EQ(road.leave(), QStringLiteral("DeviceOffline"));
    });
    EXPECT_TRUE(alive.isNull());
}

} // namespace
