// The Setting panel on the emulated terminal: the login and logout bodies
// the terminal decoded for a table of forms, the warnings, and the lines
// each outcome adds to the log.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>

#include <string>

#include "gui_test_support.h"
#include "panel_road.h"
#include "resource_input.h"
#include "setting_widget.h"
#include "wym.request.pb.h"
#include "wym.response.pb.h"

namespace {

// A terminal that holds a single resource of type 7, whose seven bytes are the only thing its id
// is worked out from in userStyleId.
emterm::Profile withUserStyle()
{
    emterm::Profile p;
    emterm::Resource style;
    style.type = 7;
    style.data = {'u', 's', 'e', 'r', '-', 'a', 'd'};
    p.resources.push_back(style);
    return p;
}

// Computes the id from the content of the same profile, so a change to the bytes above carries
// over to every expected value.
std::string userStyleId()
{
    emterm::Resource r = withUserStyle().resources.back();
    return emterm::ResourceStore::id_for(r.data.data(), r.data.size());
}

// Compares the raw button text, in which the shortcut mark counts: callers must ask for "log&in",
// not "login".
QPushButton* button(QWidget* w, const QString& text)
{
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

QStringList logLines(SettingWidget* panel)
{
    // Empty lines are dropped, so an empty log gives an empty list and a trailing line break does
    // not raise the counts that tests wait for.
    return panel->logArea()->toPlainText().split('\n', Qt::SkipEmptyParts);
}

QString status(SettingWidget* panel)
{
    return panel->statusLabel()->text();
}

// Filled by position in the test table. The first six members have the same type, so reordering
// them would shift values between fields without a compile error.
struct Form {
    QString code, name, position, deptCode, deptName, other;
    int star = 0;
    bool useAd = false;
};

// Sets every input, empty ones included, and leaves surrounding spaces in place; trimming is the
// panel's work. The spin box holds star within 0 to 99, so a case outside that range would not
// arrive as written.
void fill(SettingWidget* panel, const Form& f)
{
    formField<QLineEdit>(panel, "UserCode")->setText(f.code);
    formField<QLineEdit>(panel, "UserName")->setText(f.name);
    formField<QSpinBox>(panel, "Star")->setValue(f.star);
    formField<QLineEdit>(panel, "position")->setText(f.position);
    formField<QLineEdit>(panel, "DeptCode")->setText(f.deptCode);
    formField<QLineEdit>(panel, "DeptName")->setText(f.deptName);
    formField<QCheckBox>(panel, "flags")->setChecked(f.useAd);
    formField<QLineEdit>(panel, "OtherData")->setText(f.other);
}

class SettingPanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
        panel = road.openPanel<SettingWidget>("Setting");
        ASSERT_NE(panel, nullptr);
    }

    PanelRoad road{withUserStyle()};
    SettingWidget* panel = nullptr;
};

TEST_F(SettingPanel, FormRowsRangesAndStyleInput)
{
    auto* star = formField<QSpinBox>(panel, "Star");
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->minimum(), 0);
    EXPECT_EQ(star->maximum(), 99);
    auto* style = formField<_ResourceWidget>(panel, "UserBackup");
    ASSERT_NE(style, nullptr);
    // The style is already chosen when the panel opens: the one resource the terminal holds, shown
    // by its id.
    EXPECT_EQ(style->comboBox()->currentText().toStdString(), userStyleId());
    // The box has a line edit, but its text cannot be typed over.
    EXPECT_TRUE(style->comboBox()->lineEdit()->isReadOnly());
    EXPECT_NE(style->fileAction(), nullptr);
    EXPECT_EQ(formField<QCheckBox>(panel, "flags")->text(), QStringLiteral("UseAd"));
    EXPECT_NE(button(panel, "log&in"), nullptr);
    EXPECT_NE(button(panel, "log&out"), nullptr);
    EXPECT_FALSE(tavroSaveScreenshot(panel, "tavro_test_setting_panel").isEmpty());
}

struct LoginCase {
    const char* name;
    Form form;
    // Whether a request must reach the terminal. This is separate from the warning, since a form
    // can raise a warning and still be sent.
    bool sent;
    const char* warning; // the status label's last warning, or null
};

// Adds only the parameter interface, because SettingPanel already derives from Test and
// TestWithParam would bring in a second Test base.
class SettingLogin : public SettingPanel, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(SettingLogin, BodyAndLog)
{
    const LoginCase& c = GetParam();
    fill(panel, c.form);
    button(panel, "log&in")->click();
    if (c.warning != nullptr) {
        EXPECT_EQ(status(panel), QString(c.warning));
    }
    if (!c.sent) {
        // A refused form logs exactly one line with the argument error, and no line that speaks of
        // success.
        EXPECT_EQ(logLines(panel), QStringList{QString("login error %1").arg(TAVRO_ERR_ARG)});
        spinUntil([] { return false; }, 200);
        EXPECT_TRUE(road.requests(WYM_CMD_LOGIN).empty());
        return;
    }
    auto bodies = road.bodies<wym::request::login>(WYM_CMD_LOGIN, 1);
    ASSERT_EQ(bodies.size(), 1u);
    const wym::request::login& b = bodies[0];
    // A text that is empty after trimming must be absent from the body, not sent as an empty
    // string. So "  E1001 " has to arrive as "E1001", while three spaces must leave the field
    // unset.
    auto expect = [](bool has, const std::string& value, const QString& text) {
        QString trimmed = text.trimmed();
        EXPECT_EQ(has, !trimmed.isEmpty()) << text.toStdString();
        if (has) {
            EXPECT_EQ(value, trimmed.toStdString());
        }
    };
    expect(b.has_user_code(), b.user_code(), c.form.code);
    expect(b.has_user_name(), b.user_name(), c.form.name);
    expect(b.has_position(), b.position(), c.form.position);
    expect(b.has_dept_code(), b.dept_code(), c.form.deptCode);
    expect(b.has_dept_name(), b.dept_name(), c.form.deptName);
    expect(b.has_other_data(), b.other_data(), c.form.other);
    EXPECT_EQ(b.star(), c.form.star);
    EXPECT_EQ(b.flags(), c.form.useAd ? 1u : 0u);
    // The style does not depend on the form: each case expects type 0 and the id of the held
    // resource.
    EXPECT_EQ(b.style_type(), 0);
    EXPECT_EQ(b.style_data(), userStyleId());
    // The form has no input for these two, so they must stay unset.
    EXPECT_FALSE(b.has_telephone());
    EXPECT_FALSE(b.has_user_head_photo());

    // The first line is written when the request goes out, the second when the reply is in, hence
    // the wait for two.
    ASSERT_TRUE(spinUntil([&] { return logLines(panel).size() == 2; }));
    EXPECT_EQ(logLines(panel)[0], QStringLiteral("login success"));
    // Only the beginning is compared, as the id is the terminal's choice. The spelling is part of
    // the expected text.
    EXPECT_TRUE(logLines(panel)[1].startsWith("login success,sesssion id-->"));
}

// The cases separate warning from sending. A missing user code warns and stops the login, while a
// missing department name warns and lets it through. With everything empty the department name is
// the warning left standing, since the label keeps only the last one. The case name becomes part
// of the test name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingLogin,
    ::testing::Values(
        LoginCase{"EveryField",
                  {"E1001", "Zhang San", "Teller", "D7", "Deposits", "window 3", 7, true},
                  true,
                  nullptr},
        LoginCase{"SpacesOnlyAreAbsentButPassTheWarning",
                  {"E1001", "Zhang San", "   ", "  ", "Deposits", " \t ", 0, false},
                  true,
                  nullptr},
        LoginCase{"TrimmedTexts",
                  {"  E1001 ", " Zhang San", "Teller", "D7 ", "Deposits", "x", 99, false},
                  true,
                  nullptr},
        LoginCase{"MissingDeptNameWarnsAndStillSends",
                  {"E1001", "Zhang San", "", "D7", "", "", 1, false},
                  true,
                  "please input dept name!"},
        LoginCase{"MissingUserCodeWarns",
                  {"", "Zhang San", "", "D7", "Deposits", "", 1, false},
                  false,
                  "please input user_code!"},
        LoginCase{"EveryFieldEmptyEndsOnDeptName", {}, false, "please input dept name!"}),
    [](const ::testing::TestParamInfo<LoginCase>& i) { return std::string(i.param.name); });

TEST_F(SettingPanel, WarningClearsAfterTwoSeconds)
{
    button(panel, "log&in")->click();
    EXPECT_EQ(status(panel), QStringLiteral("please input dept name!"));
    // The 20 seconds are only an upper limit for slow machines; the test shows that the warning
    // goes, not how long it stays.
    EXPECT_TRUE(spinUntil([&] { return status(panel).isEmpty(); }, 20000));
}

TEST_F(SettingPanel, SessionIdFrom2Pow31IsPrintedSigned)
{
    wym::response::login reply;
    reply.set_flags(0);
    // 0x80000005 is 2147483653. Read as a signed 32-bit number it is 2147483653 - 4294967296 =
    // -2147483643, the value expected in the log.
    reply.set_session_id(0x80000005u);
    emterm::Script s;
    // Makes the terminal answer with the bytes given here, which allows a session id of the test's
    // choosing.
    s.own_body = true;
    std::string bytes = reply.SerializeAsString();
    s.body.assign(bytes.begin(), bytes.end());
    road.tasks.script(WYM_CMD_LOGIN, s);
    fill(panel, {"E1001", "Zhang San", "", "D7", "Deposits", "", 1, false});
    button(panel, "log&in")->click();
    ASSERT_TRUE(spinUntil([&] { return logLines(panel).size() == 2; }));
    EXPECT_EQ(logLines(panel)[1], QStringLiteral("login success,sesssion id-->-2147483643"));
}

TEST_F(SettingPanel, TerminalStatusIsShown)
{
    emterm::Script s;
    s.status = emterm::kStatusBadRequest;
    road.tasks.script(WYM_CMD_LOGIN, s);
    road.tasks.script(WYM_CMD_LOGOUT, s);
    fill(panel, {"E1001", "Zhang San", "", "D7", "Deposits", "", 1, false});
    button(panel, "log&in")->click();
    // Both clicks come without running the event loop in between, so the two lines for sending
    // stand before the two results. Logout writes the same "login success" line when it is sent.
    button(panel, "log&out")->click();
    ASSERT_TRUE(spinUntil([&] { return logLines(panel).size() == 4; }));
    EXPECT_EQ(logLines(panel), (QStringList{"login success", "login success", "task exec erorr [1]",
                                            "task exec erorr [1]"}));
}

TEST_F(SettingPanel, LogoutSendsAnEmptyBodyAndReportsSessionZero)
{
    button(panel, "log&out")->click();
    auto bodies = road.bodies<wym::request::logout>(WYM_CMD_LOGOUT, 1);
    ASSERT_EQ(bodies.size(), 1u);
    // An unset number also reads as 0, so this holds for a body without any field.
    EXPECT_EQ(bodies[0].session_id(), 0u);
    ASSERT_TRUE(spinUntil([&] { return logLines(panel).size() == 2; }));
    EXPECT_EQ(logLines(panel), (QStringList{"login success", "logout success,sesssion id-->0"}));
}

TEST_F(SettingPanel, UndecodableAnswerReportsTheSdksCode)
{
    emterm::Script s;
    // The answer arrives but cannot be decoded, so the log shows the SDK's own error code where
    // TerminalStatusIsShown has the terminal's status.
    s.malformed = true;
    road.tasks.script(WYM_CMD_LOGIN, s);
    fill(panel, {"E1001", "Zhang San", "", "D7", "Deposits", "", 1, false});
    button(panel, "log&in")->click();
    ASSERT_TRUE(spinUntil([&] { return logLines(panel).size() == 2; }));
    EXPECT_EQ(logLines(panel)[1], QString("task exec erorr [%1]").arg(TAVRO_ERR_DECODE));
}

TEST_F(SettingPanel, PanelReplacedWithLoginPendingDropsItsReply)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(300);
    road.tasks.script(WYM_CMD_LOGIN, slow);
    fill(panel, {"E1001", "Zhang San", "", "D7", "Deposits", "", 1, false});
    button(panel, "log&in")->click();
    // The login must have arrived before the panel is replaced, so that its reply, delayed by 300
    // ms, finds the old panel gone.
    ASSERT_EQ(road.bodies<wym::request::login>(WYM_CMD_LOGIN, 1).size(), 1u);
    QPointer<SettingWidget> old(panel);
    // Opening the entry again deletes the first panel before the call returns. From here on the
    // panel member must not be used; only the guarded pointer may be asked.
    ASSERT_NE(road.openPanel<SettingWidget>("Setting"), nullptr);
    EXPECT_TRUE(old.isNull());
    EXPECT_TRUE(road.tasks.wait_idle());
    // Lets the late reply come through the event loop; the test holds if nothing reaches for the
    // deleted panel.
    spinUntil([] { return false; }, 500);
}

} // namespace
