// The Message panel on the emulated terminal: what each message type makes
// of the data input, the bodies the terminal decoded for a table of forms,
// the busy dialog with its cancel, and the outcome lines.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>

#include "gui_test_support.h"
#include "message_widget.h"
#include "panel_road.h"
#include "resource_input.h"
#include "wym.request.pb.h"

namespace {

const emterm::Resource& photo()
{
    static const emterm::Resource r = heldResource(4, "a photo to show");
    return r;
}

const emterm::Resource& background()
{
    static const emterm::Resource r = heldResource(5, "message background");
    return r;
}

// One resource for the Data list and one for Backup. The tests expect Photo to list exactly one
// entry, so another resource that Photo accepts would change that count.
emterm::Profile messageProfile()
{
    emterm::Profile p;
    p.resources = {photo(), background()};
    return p;
}

// SetUp looks up the data input once. The same widget stays in place when the type changes and
// only its entries and actions differ, so the tests may keep using the pointer after chooseType.
class MessagePanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
        panel = road.openPanel<MessageWidget>("Message");
        ASSERT_NE(panel, nullptr);
        data = formField<_ResourceWidget>(panel, "Data");
        ASSERT_NE(data, nullptr);
    }

    // Empty parts are dropped, so a trailing line feed or a blank line in the log area does not
    // count as an outcome line.
    QStringList lines() const
    {
        return panel->logArea()->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    // Selects by the stored number and not by position. A number the box does not hold makes
    // findData return -1, which leaves the box without a selection.
    void chooseType(int type)
    {
        auto* box = formField<QComboBox>(panel, "Type");
        box->setCurrentIndex(box->findData(type));
    }

    PanelRoad road{messageProfile()};
    MessageWidget* panel = nullptr;
    _ResourceWidget* data = nullptr;
};

TEST_F(MessagePanel, FormTypesAndRanges)
{
    auto* type = formField<QComboBox>(panel, "Type");
    QStringList items;
    for (int i = 0; i < type->count(); ++i) {
        items << QString("%1=%2").arg(type->itemText(i)).arg(type->itemData(i).toInt());
    }
    EXPECT_EQ(items,
              (QStringList{"QCode=1", "Text=2", "Gif=3", "Photo=4", "Html=5", "PDF=6", "Video=7"}));
    auto* timeout = formField<QSpinBox>(panel, "Timeout");
    EXPECT_EQ(timeout->minimum(), 30);
    EXPECT_EQ(timeout->maximum(), 3600);
    EXPECT_EQ(timeout->value(), 120);
    // Fields and boxes are found by the exact text on the panel, so "ViweTime" and "CallRetrun"
    // must be spelled here as the panel spells them.
    auto* view = formField<QSpinBox>(panel, "ViweTime");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->minimum(), 0);
    EXPECT_EQ(view->maximum(), 99);
    QStringList boxes;
    for (QCheckBox* b : formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>()) {
        boxes << b->text();
    }
    EXPECT_EQ(boxes, (QStringList{"ConfirmOff", "ViewOff", "TimerOff", "CallRetrun", "AudioOff"}));
    auto* back = formField<_ResourceWidget>(panel, "Backup");
    EXPECT_EQ(back->comboBox()->currentText().toStdString(), background().id);
    EXPECT_TRUE(back->comboBox()->lineEdit()->isReadOnly());
    EXPECT_NE(formField<QLineEdit>(panel, "ExMessage"), nullptr);
    EXPECT_FALSE(tavroSaveScreenshot(panel, "tavro_test_message_panel").isEmpty());
}

// Starts from the type a new panel shows, goes to one with a list and then to one without, so the
// last part also proves that the entries and both actions are taken away again.
TEST_F(MessagePanel, TypeChoosesTheDataInput)
{
    // QCode: typed text only.
    EXPECT_EQ(data->comboBox()->count(), 0);
    EXPECT_EQ(data->fileAction(), nullptr);
    EXPECT_FALSE(data->comboBox()->lineEdit()->isReadOnly());
    chooseType(kMessagePhoto);
    // Only the photo is offered; the other resource in the profile, the background, stays out of
    // this list.
    EXPECT_EQ(data->comboBox()->count(), 1);
    EXPECT_EQ(data->comboBox()->currentText().toStdString(), photo().id);
    EXPECT_NE(data->fileAction(), nullptr);
    EXPECT_NE(data->clearAction(), nullptr);
    // The input stays editable with a list present, which is what lets a case type an id by hand.
    EXPECT_FALSE(data->comboBox()->lineEdit()->isReadOnly());
    chooseType(kMessageText);
    EXPECT_EQ(data->comboBox()->count(), 0);
    EXPECT_EQ(data->fileAction(), nullptr);
    EXPECT_EQ(data->clearAction(), nullptr);
}

// text, title and ex are what goes into the form; flags, data_type and data are what the terminal
// must have decoded. data holds raw bytes, so it is compared as UTF-8.
struct MessageCase {
    const char* name;
    int type;
    QString text; // typed into the data input; empty: the listed id
    QString title;
    QString ex;
    int view;
    QStringList ticked;
    uint32_t flags;
    int data_type;
    std::string data;
};

class MessageBodies : public MessagePanel, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageBodies, BodyAndLog)
{
    const MessageCase& c = GetParam();
    // The type comes first because it changes what the data input offers; the text is then typed
    // into the input in its final state.
    chooseType(c.type);
    if (!c.text.isEmpty()) {
        data->comboBox()->setEditText(c.text);
    }
    formField<QLineEdit>(panel, "Title")->setText(c.title);
    formField<QLineEdit>(panel, "ExMessage")->setText(c.ex);
    formField<QSpinBox>(panel, "ViweTime")->setValue(c.view);
    // Every box is set, ticked or not, so a box that starts out ticked cannot slip into the
    // expected flags.
    for (QCheckBox* b : formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>()) {
        b->setChecked(c.ticked.contains(b->text()));
    }
    clickAndAwaitReply(pushButton(panel, "&Enter"));
    EXPECT_EQ(panel->busyDialog(), nullptr);
    std::vector<emterm::Frame> frames = road.requests(WYM_CMD_MESSAGER);
    ASSERT_EQ(frames.size(), 1u);
    // No case touches the Timeout box, so this is its starting value of 120 as checked in
    // FormTypesAndRanges.
    EXPECT_EQ(frames[0].flags, 120u) << "the timeout in the header";
    auto body = road.bodies<wym::request::messager>(WYM_CMD_MESSAGER, 1).at(0);
    EXPECT_EQ(body.type(), c.type);
    EXPECT_EQ(body.flags(), c.flags);
    EXPECT_EQ(body.data_type(), c.data_type);
    EXPECT_EQ(body.data(), c.data);
    // Unlike the title on the Input panel, this one is trimmed before it is sent: "  Notice "
    // arrives as "Notice", and a text of spaces alone leaves the field out, as the photo case
    // shows for the extra text.
    EXPECT_EQ(body.has_title(), !c.title.trimmed().isEmpty());
    EXPECT_EQ(QString::fromStdString(body.title()), c.title.trimmed());
    EXPECT_EQ(body.has_ex_message(), !c.ex.trimmed().isEmpty()) << "an empty extra text stays out";
    EXPECT_EQ(QString::fromStdString(body.ex_message()), c.ex.trimmed());
    EXPECT_EQ(body.view_time(), c.view);
    EXPECT_EQ(body.background_type(), TAVRO_RESOURCE_DATA_ID);
    EXPECT_EQ(body.background(), background().id);
    // The first line stands for the call itself and the second carries the terminal's status, here
    // 0; a refused request logs the same first line with another number.
    EXPECT_EQ(lines(), (QStringList{"Message exec success", "exec return 0"}));
}

// ConfirmOff with AudioOff gives 0x21, and ViewOff, TimerOff and CallRetrun give 0x1A, so all five
// give 0x3B; the bit 0x04 belongs to none of them. QCode and Text send their typed text as
// TAVRO_RESOURCE_DATA_FILE, while Photo and Html send an id, whether it was picked from the list
// or typed. The Chinese text checks the encoding: three bytes for each of its two characters, one
// for the space and two for the last letter, nine in all.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageBodies,
    ::testing::Values(MessageCase{"QCodeText",
                                  kMessageQCode,
                                  "https://tavro.example/q",
                                  "",
                                  "",
                                  0,
                                  {},
                                  0,
                                  TAVRO_RESOURCE_DATA_FILE,
                                  "https://tavro.example/q"},
                      MessageCase{"TextWithTitleAndExtra",
                                  kMessageText,
                                  QString::fromUtf8("您好 ü"),
                                  "  Notice ",
                                  " read this ",
                                  30,
                                  {"ConfirmOff", "AudioOff"},
                                  0x21,
                                  TAVRO_RESOURCE_DATA_FILE,
                                  "\xe6\x82\xa8\xe5\xa5\xbd \xc3\xbc"},
                      MessageCase{"PhotoFromTheList",
                                  kMessagePhoto,
                                  "",
                                  "",
                                  "   ",
                                  99,
                                  {"ViewOff", "TimerOff", "CallRetrun"},
                                  0x1A,
                                  TAVRO_RESOURCE_DATA_ID,
                                  photo().id},
                      MessageCase{"TypedIdForHtml",
                                  kMessageHtml,
                                  QString::fromStdString(photo().id),
                                  "t",
                                  "",
                                  5,
                                  {"ConfirmOff", "ViewOff", "TimerOff", "CallRetrun", "AudioOff"},
                                  0x3B,
                                  TAVRO_RESOURCE_DATA_ID,
                                  photo().id}),
    [](const ::testing::TestParamInfo<MessageCase>& i) { return std::string(i.param.name); });

// A new panel has the QCode type and nothing typed, so the click ends in a prompt instead of a
// request.
TEST_F(MessagePanel, NoDataShowsThePromptAndSendsNothing)
{
    clickAndAwaitReply(pushButton(panel, "&Enter"));
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("please input data"));
    EXPECT_TRUE(lines().isEmpty());
    // The prompt goes away by itself. Requests are counted only after that, so one sent late would
    // be noticed as well.
    EXPECT_TRUE(spinUntil([&] { return panel->statusLabel()->text().isEmpty(); }, 20000));
    EXPECT_TRUE(road.requests(WYM_CMD_MESSAGER).empty());
}

TEST_F(MessagePanel, TerminalStatusAndCancel)
{
    emterm::Script refuse;
    refuse.status = emterm::kStatusNoResource;
    // With times set to 1 the refusal covers the first request alone, and the slow script below
    // governs the second.
    refuse.times = 1;
    road.tasks.script(WYM_CMD_MESSAGER, refuse);
    // Without a text the panel would show its prompt and send nothing. The text stays in the input
    // and serves the second click too.
    data->comboBox()->setEditText("code");
    clickAndAwaitReply(pushButton(panel, "&Enter"));
    // A status other than 0 is still logged under "exec success"; only the number in the second
    // line tells that the terminal refused.
    EXPECT_EQ(lines(), (QStringList{"Message exec success", "exec return 3"}));

    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_MESSAGER, slow);
    clickWithBusy(pushButton(panel, "&Enter"), [&](LoadingChaseDialog* d) {
        QPointer<LoadingChaseDialog> busy(d);
        // The refused request is counted as well, so the pending one is the second, at index 1,
        // and the cancel must carry that one's req_id.
        ASSERT_TRUE(spinUntil([&] { return road.requests(WYM_CMD_MESSAGER).size() == 2; }));
        pushButton(d, "Cancel")->click();
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_REQUEST_CANCEL).empty(); }));
        auto cancel = road.bodies<wym::request::request_cancel>(WYM_CMD_REQUEST_CANCEL, 1).at(0);
        EXPECT_EQ(cancel.req_id(), road.requests(WYM_CMD_MESSAGER)[1].req_id);
        EXPECT_TRUE(spinUntil([&] { return busy.isNull(); }));
    });
    // Skips the two lines left by the refused request. The cancelled one adds its own pair, with
    // the cancel status as the number.
    EXPECT_EQ(lines().mid(2),
              (QStringList{"Message exec success",
                           QString("exec return %1").arg(emterm::kStatusCancelled)}));
}

TEST_F(MessagePanel, TerminalLeavesWhileTheBusyDialogRuns)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_MESSAGER, slow);
    data->comboBox()->setEditText("code");
    // Set before the click, because panel and data both dangle once the terminal has left; only
    // the QPointer may be asked afterwards.
    QPointer<MessageWidget> alive(panel);
    clickWithBusy(pushButton(panel, "&Enter"), [&](LoadingChaseDialog*) {
        // Waits until the request is under way, so that the terminal leaves with a reply still
        // owed and not before anything was sent.
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_MESSAGER).empty(); }));
        EXPECT_EQ(road.leave(), QStringLiteral("DeviceOffline"));
    });
    // The panel has to be gone by the time clickWithBusy returns, not at some later point, since
    // no further wait is made here.
    EXPECT_TRUE(alive.isNull());
}

} // namespace
