// One case per panel through the proxy stand-in and the virtual USB bus:
// the request reaches the terminal and the reply reaches the panel.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTextEdit>

#include "ad_widget.h"
#include "evaluate_widget.h"
#include "input_widget.h"
#include "message_widget.h"
#include "proxy_panel_road.h"
#include "resource_input.h"
#include "resource_widget.h"
#include "setting_widget.h"
#include "sign_widget.h"
#include "signatureobserverwidget.h"
#include "wym.request.pb.h"

namespace {

emterm::Profile proxyProfile()
{
    emterm::Profile p;
    for (int32_t type : {6, 7, 9}) {
        emterm::Resource r;
        r.type = type;
        std::string text = "resource of type " + std::to_string(type);
        r.data.assign(text.begin(), text.end());
        p.resources.push_back(r);
    }
    return p;
}

class ProxyPanels : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
    }

    ProxyPanelRoad road{proxyProfile()};
};

TEST_F(ProxyPanels, Evaluate)
{
    auto* panel = road.openPanel<EvaluateWidget>("Evaluate");
    formField<QLineEdit>(panel, "Data")->setText("via proxy");
    clickAndAwaitReply(pushButton(panel, "&Enter"));
    auto body = road.bodies<wym::request::evaluate>(WYM_CMD_EVALUATE, 1).at(0);
    EXPECT_EQ(body.input_data(), "via proxy");
    EXPECT_EQ(
        panel->logArea()->toPlainText(),
        QString("evaluate execing\n%1").arg(QString::fromStdString(emterm::Profile().comment)));
}

TEST_F(ProxyPanels, Message)
{
    auto* panel = road.openPanel<MessageWidget>("Message");
    formField<QComboBox>(panel, "Type")->setCurrentIndex(1);
    formField<_ResourceWidget>(panel, "Data")->comboBox()->setEditText("hello");
    clickAndAwaitReply(pushButton(panel, "&Enter"));
    auto body = road.bodies<wym::request::messager>(WYM_CMD_MESSAGER, 1).at(0);
    EXPECT_EQ(body.type(), 2);
    EXPECT_EQ(body.data(), "hello");
    EXPECT_EQ(panel->logArea()->toPlainText(),
              QStringLiteral("Message exec success\nexec return 0"));
}

TEST_F(ProxyPanels, SignWithEcho)
{
    auto* panel = road.openPanel<SignWidget>("Sign");
    formField<QWidget>(panel, "Flags")->findChildren<QCheckBox*>().first()->setChecked(true);
    QImage shown;
    QPointer<QObject> watch = answerNextWindow("SignResultDialog", [&](QWidget* w) {
        for (QLabel* l : w->findChildren<QLabel*>()) {
            if (!l->pixmap(Qt::ReturnByValue).isNull()) {
                shown = l->pixmap(Qt::ReturnByValue).toImage();
            }
        }
        w->close();
    });
    size_t segments = 0;
    QPointer<QObject> counting = answerNextWindow("SignatureObserverWidget", [&](QWidget* w) {
        QPointer<SignatureObserverWidget> echo = qobject_cast<SignatureObserverWidget*>(w);
        spinUntil([&] {
            if (echo.isNull()) {
                return true;
            }
            for (const auto& s : echo->view()->signatureScene()->strokes()) {
                segments = std::max(segments, static_cast<size_t>(s.size()));
            }
            return segments > 0;
        });
    });
    pushButton(panel, "Exec")->click();
    EXPECT_TRUE(spinUntil([&] { return !shown.isNull(); }));
    delete watch.data();
    delete counting.data();
    EXPECT_GT(segments, 0u) << "pen events drawn";
    EXPECT_EQ(panel->echoWindow(), nullptr);
}

TEST_F(ProxyPanels, Setting)
{
    auto* panel = road.openPanel<SettingWidget>("Setting");
    formField<QLineEdit>(panel, "UserCode")->setText("E7");
    formField<QLineEdit>(panel, "UserName")->setText("Wang");
    pushButton(panel, "log&in")->click();
    auto body = road.bodies<wym::request::login>(WYM_CMD_LOGIN, 1).at(0);
    EXPECT_EQ(body.user_code(), "E7");
    EXPECT_TRUE(spinUntil(
        [&] { return panel->logArea()->toPlainText().contains("login success,sesssion id-->"); }));
}

TEST_F(ProxyPanels, Advertisement)
{
    auto* panel = road.openPanel<AdWidget>("Ad");
    ASSERT_TRUE(spinUntil([&] { return panel->thumbnails()->thumbnails().size() == 1; }));
    panel->thumbnails()->thumbnails().first()->checkBox()->setChecked(true);
    pushButton(panel, "Enter")->click();
    auto body = road.bodies<wym::request::advertisement_set>(WYM_CMD_ADVERTISEMENT_SET, 1).at(0);
    EXPECT_EQ(body.resource_id_size(), 1);
}

TEST_F(ProxyPanels, Resource)
{
    auto* panel = road.openPanel<ResourceWidget>("Resurce");
    pushButton(panel, "Search")->click();
    size_t held = proxyProfile().resources.size();
    EXPECT_TRUE(spinUntil([&] { return static_cast<size_t>(panel->table()->rowCount()) == held; }));
}

TEST_F(ProxyPanels, Input)
{
    auto* panel = road.openPanel<InputWidget>("Input");
    formField<QLineEdit>(panel, "Title")->setText("PIN");
    clickAndAwaitReply(pushButton(panel, "Enter"));
    auto body = road.bodies<wym::request::input>(WYM_CMD_INPUT, 1).at(0);
    EXPECT_EQ(body.title(), "PIN");
    EXPECT_EQ(body.type(), 1);
}

} // namespace
