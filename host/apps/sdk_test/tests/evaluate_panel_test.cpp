// The Evaluate panel on the emulated terminal: the bodies the terminal
// decoded for a table of forms, the busy dialog and its cancel on the wire,
// the log lines of each outcome, and the terminal leaving while it runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>

#include "evaluate_widget.h"
#include "gui_test_support.h"
#include "panel_road.h"
#include "resource_input.h"
#include "wym.request.pb.h"

namespace {

const emterm::Resource& style()
{
    static const emterm::Resource r = heldResource(6, "five stars style");
    return r;
}

emterm::Profile withStyle()
{
    emterm::Profile p;
    p.resources.push_back(style());
    p.comment = "Sehr zufrieden, 很满意";
    return p;
}

QStringList lines(EvaluateWidget* panel)
{
    return panel->logArea()->toPlainText().split('\n', Qt::SkipEmptyParts);
}

class EvaluatePanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
        panel = road.openPanel<EvaluateWidget>("Evaluate");
        ASSERT_NE(panel, nullptr);
    }

    // Enter: its busy dialog runs until the reply deletes it.
    void run()
    {
        clickAndAwaitReply(pushButton(panel, "&Enter"));
        EXPECT_EQ(panel->busyDialog(), nullptr);
    }

    PanelRoad road{withStyle()};
    EvaluateWidget* panel = nullptr;
};

TEST_F(EvaluatePanel, Form)
{
    auto* timeout = formField<QSpinBox>(panel, "Timeout");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->minimum(), 20);
    EXPECT_EQ(timeout->maximum(), 60);
    EXPECT_EQ(timeout->value(), 30);
    auto* input = formField<_ResourceWidget>(panel, "Style");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->comboBox()->currentText().toStdString(), style().id);
    EXPECT_TRUE(input->comboBox()->lineEdit()->isReadOnly());
    EXPECT_NE(formField<QLineEdit>(panel, "Data"), nullptr);
    QStringList boxes;
    for (QCheckBox* b : formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>()) {
        boxes << b->text();
        EXPECT_FALSE(b->isChecked());
    }
    EXPECT_EQ(boxes, (QStringList{"UserInfo", "TimerOff", "AudioOff"}));
    EXPECT_FALSE(tavroSaveScreenshot(panel, "tavro_test_evaluate_panel").isEmpty());
}

struct EvaluateCase {
    const char* name;
    QString data;
    QStringList ticked;
    int timeout;
    uint32_t flags;
};

class EvaluateBodies : public EvaluatePanel, public ::testing::WithParamInterface<EvaluateCase> {};

TEST_P(EvaluateBodies, BodyHeaderAndLog)
{
    const EvaluateCase& c = GetParam();
    formField<QLineEdit>(panel, "Data")->setText(c.data);
    for (QCheckBox* b : formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>()) {
        b->setChecked(c.ticked.contains(b->text()));
    }
    formField<QSpinBox>(panel, "Timeout")->setValue(c.timeout);
    run();
    std::vector<emterm::Frame> frames = road.requests(WYM_CMD_EVALUATE);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, static_cast<uint32_t>(c.timeout)) << "the timeout in the header";
    auto body = road.bodies<wym::request::evaluate>(WYM_CMD_EVALUATE, 1).at(0);
    EXPECT_EQ(body.flags(), c.flags);
    EXPECT_EQ(body.has_input_data(), !c.data.isEmpty());
    EXPECT_EQ(QString::fromStdString(body.input_data()), c.data);
    EXPECT_EQ(body.style_type(), TAVRO_RESOURCE_DATA_ID);
    EXPECT_EQ(body.style_data(), style().id);
    EXPECT_EQ(lines(panel),
              (QStringList{"evaluate execing", QString::fromUtf8("Sehr zufrieden, 很满意")}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvaluateBodies,
    ::testing::Values(EvaluateCase{"NoDataNoFlags", "", {}, 30, 0},
                      EvaluateCase{"DataAndUserInfo", "counter 4", {"UserInfo"}, 20, 0x1},
                      EvaluateCase{"AllFlags", "x", {"UserInfo", "TimerOff", "AudioOff"}, 60, 0x7},
                      EvaluateCase{
                          "NonAsciiData", QString::fromUtf8("请评价"), {"AudioOff"}, 45, 0x4}),
    [](const ::testing::TestParamInfo<EvaluateCase>& i) { return std::string(i.param.name); });

TEST_F(EvaluatePanel, ChosenStyleFileGoesAsBytes)
{
    QString path = road.dir.filePath("style.html");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html>stars</html>");
    f.close();
    answerNextWindow("QFileDialog", [path](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
    formField<_ResourceWidget>(panel, "Style")->fileAction()->trigger();
    run();
    auto body = road.bodies<wym::request::evaluate>(WYM_CMD_EVALUATE, 1).at(0);
    EXPECT_EQ(body.style_type(), TAVRO_RESOURCE_DATA_FILE);
    EXPECT_EQ(body.style_data(), "<html>stars</html>");
}

TEST_F(EvaluatePanel, NoStyleSendsNothing)
{
    formField<_ResourceWidget>(panel, "Style")->clearAction()->trigger();
    clickAndAwaitReply(pushButton(panel, "&Enter"));
    EXPECT_EQ(lines(panel), QStringList{"please choose  style!"});
    EXPECT_EQ(panel->busyDialog(), nullptr);
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(road.requests(WYM_CMD_EVALUATE).empty());
}

struct FailureCase {
    const char* name;
    emterm::Script script;
    QStringList log;
};

emterm::Script withStatus(uint32_t status)
{
    emterm::Script s;
    s.status = status;
    return s;
}

emterm::Script malformed()
{
    emterm::Script s;
    s.malformed = true;
    return s;
}

class EvaluateFailures : public EvaluatePanel, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EvaluateFailures, StatusTexts)
{
    road.tasks.script(WYM_CMD_EVALUATE, GetParam().script);
    run();
    EXPECT_EQ(lines(panel), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvaluateFailures,
    ::testing::Values(FailureCase{"TerminalStatus",
                                  withStatus(emterm::kStatusBadRequest),
                                  {"evaluate execing", "task exec erorr [1:]"}},
                      FailureCase{"UndecodableAnswer",
                                  malformed(),
                                  {"evaluate execing",
                                   QString("task exec erorr [%1:]").arg(TAVRO_ERR_DECODE)}}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST_F(EvaluatePanel, CancelGoesOnTheWireAndTheDialogWaitsForTheReply)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_EVALUATE, slow);
    clickWithBusy(pushButton(panel, "&Enter"), [&](LoadingChaseDialog* d) {
        QPointer<LoadingChaseDialog> busy(d);
        QApplication::processEvents();
        EXPECT_FALSE(tavroSaveScreenshot(d, "tavro_test_evaluate_busy_dialog").isEmpty());
        ASSERT_EQ(road.requests(WYM_CMD_EVALUATE).size(), 1u);
        uint64_t req_id = road.requests(WYM_CMD_EVALUATE)[0].req_id;
        pushButton(d, "Cancel")->click();
        EXPECT_FALSE(busy.isNull()) << "the dialog stays until the reply";
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_REQUEST_CANCEL).empty(); }));
        auto cancel = road.bodies<wym::request::request_cancel>(WYM_CMD_REQUEST_CANCEL, 1).at(0);
        EXPECT_EQ(cancel.req_id(), req_id);
        EXPECT_TRUE(spinUntil([&] { return busy.isNull(); }));
    });
    EXPECT_EQ(lines(panel),
              (QStringList{"evaluate execing",
                           QString("task exec erorr [%1:]").arg(emterm::kStatusCancelled)}));
}

TEST_F(EvaluatePanel, TerminalLeavesWhileTheBusyDialogRuns)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_EVALUATE, slow);
    QPointer<EvaluateWidget> alive(panel);
    clickWithBusy(pushButton(panel, "&Enter"), [&](LoadingChaseDialog*) {
        ASSERT_TRUE(spinUntil([&] { return !road.requests(WYM_CMD_EVALUATE).empty(); }));
        EXPECT_EQ(road.leave(), QStringLiteral("DeviceOffline"));
    });
    EXPECT_TRUE(alive.isNull());
}

TEST_F(EvaluatePanel, PanelDestroyedWhileItsBusyDialogRuns)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(60000);
    road.tasks.script(WYM_CMD_EVALUATE, slow);
    QPointer<EvaluateWidget> alive(panel);
    QPointer<LoadingChaseDialog> busy;
    clickWithBusy(pushButton(panel, "&Enter"), [&](LoadingChaseDialog* d) {
        busy = d;
        delete panel;
    });
    EXPECT_TRUE(alive.isNull());
    EXPECT_TRUE(busy.isNull()) << "the panel takes its busy dialog along";
}

} // namespace
